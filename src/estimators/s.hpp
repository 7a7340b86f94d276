// The S estimator: the parameters whose residuals have the smallest robust scale.
#pragma once

#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "vornake/records.hpp"

namespace vornake::s {

// The right-hand side of the scale equation, half the bound 3.25 of rho_s.
inline constexpr double scale_b = 1.625;

// J(phi, theta, mu) = the M-scale s of the n residuals e of the recursion,
//
//     (1/n) sum_{t=0..n-1} rho_s(e_t / s) = 1.625,   rho_s(x) = rho_opt(x / 0.405),
//
// the r start-up zeros included: they count in the median that starts the iteration and add
// rho_s(0) = 0 to every mean. With jets the whole iteration runs in dual arithmetic, so the
// gradient is that of the iterate returned. With gaps the M-scale runs over the entries at the
// observed positions only. J >= 0, so minimising J^2 / 2 minimises J. When
// more than half of the entries are zero (r > n/2, or a perfect fit) J = 0 and its jet
// derivative is not finite.
class cost {
  public:
    explicit cost(arma_model model) : model(std::move(model)) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        auto [phi, theta, mu] = unpack_parameters(model, blocks);
        vec<T> e = observed_residuals(
            model, arma_residuals(model, std::move(phi), std::move(theta), mu, series));
        residual[0] = m_scale(e, T(scale_b), rho_function<T>(&rho_s<T>));
        give(std::move(e));
        return true;
    }

    arma_model model;
};

}  // namespace vornake::s

