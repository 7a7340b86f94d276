// The MM estimator: the S estimate refined at a fixed residual scale.
#pragma once

#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "vornake/records.hpp"

namespace vornake::mm {

// With the fixed scale s (a plain double, no derivative part),
//
//     J(phi, theta, mu) = (1 / (n - p)) sum_{t=0..n-1} rho_opt(e_t / s)
//
// over the n residuals of the recursion, the r start-up zeros included (rho_opt(0) = 0). The
// divisor is n - p, not n - r; with gaps n counts the observed values (a gap's residual is zero
// and adds nothing to the sum). A scaled residual beyond 3 adds the bound 3.25 / (n - p) and no
// gradient, so no single residual moves the estimate far. J >= 0, so minimising J^2 / 2
// minimises J. With s = 0 every scaled residual is infinite or NaN and J = 3.25 n / (n - p)
// everywhere.
class cost {
  public:
    cost(arma_model model, double scale) : model(std::move(model)), scale(scale) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        auto [phi, theta, mu] = unpack_parameters(model, blocks);
        vec<T> e = arma_residuals(model, std::move(phi), std::move(theta), mu, series);
        const double inverse_scale = 1.0 / scale;
        T total(0.0);
        for (Eigen::Index t = 0; t < e.size(); ++t) {
            total += rho_opt(T(e[t] * inverse_scale));
        }
        give(std::move(e));
        residual[0] = total * (1.0 / static_cast<double>(observed_count(model) - model.p));
        return true;
    }

    arma_model model;
    double scale;
};

}  // namespace vornake::mm

