// Conditional least squares: the objective is the sum of squared residuals of the recursion.
#pragma once

#include "estimators/jet_cost.hpp"
#include "kernels/residuals.hpp"
#include "vornake/records.hpp"

namespace vornake::ols {

// f(phi, theta, mu) = sum_t e_t^2 over all n residuals (the r start-up zeros add nothing). The
// residual is f itself, not its square root; f >= 0, so minimising f^2 / 2 minimises f.
class cost {
  public:
    explicit cost(arma_model model) : model(std::move(model)) {}

    // `series`, when given, is read in place of the model's y (see arma_residuals).
    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        auto [phi, theta, mu] = unpack_parameters(model, blocks);
        vec<T> e = arma_residuals(model, std::move(phi), std::move(theta), mu, series);
        T sum(0.0);
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            sum += e[t] * e[t];
        }
        give(std::move(e));
        residual[0] = sum;
        return true;
    }

    arma_model model;
};

}  // namespace vornake::ols

namespace vornake {

// One residual recursion per evaluation: pairs of passes pay for the helper on longer series.
template <>
struct paired_passes_from<ols::cost> {
    static constexpr Eigen::Index length = 50000;
};

}  // namespace vornake

