// The conditional residual recursion of an ARMA(p, q) model.
//
// With the model y_t - mu = sum_k phi_k (y_{t-k} - mu) + e_t + sum_k theta_k e_{t-k}, the
// innovations are recovered for t = r, ..., n - 1 (r = max(p, q)) as
//
//     e_t = ((y_t - c) - sum_k phi_k y_{t-k}) - sum_k theta_k e_{t-k},   c = (1 - sum_k phi_k) mu,
//
// with the start-up values e_0 = ... = e_{r-1} = 0. The MA coefficients enter the model with a
// plus sign and are therefore subtracted here; mu is the mean level, not the intercept.
#pragma once

#include <tuple>

#include "kernels/scalar.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake {

// Splits the solver's three parameter blocks (AR: p values, MA: q values, location: 1 value)
// into (phi, theta, mu). The counts come from the model; an empty block's pointer is not read.
template <class T>
std::tuple<vec<T>, vec<T>, T> unpack_parameters(const arma_model& model, T const* const* blocks) {
    vec<T> phi(model.p);
    for (std::int32_t k = 0; k < model.p; ++k) {
        phi[k] = blocks[0][k];
    }
    vec<T> theta(model.q);
    for (std::int32_t k = 0; k < model.q; ++k) {
        theta[k] = blocks[1][k];
    }
    return {std::move(phi), std::move(theta), blocks[2][0]};
}

// The n residuals of the recursion above; elements 0 ... r - 1 are the start-up zeros, and all
// are zero when r >= n. Requires n == y.size(), r >= p, r >= q, phi.size() >= p and
// theta.size() >= q (the estimators check the model before they call it).
template <class T>
vec<T> arma_residuals(const arma_model& model, vec<T> phi, vec<T> theta, T mu) {
    const std::int32_t n = model.n;
    vec<T> e = vec<T>::Constant(n, T(0.0));
    if (model.r >= n) {
        return e;
    }
    const T c = (1.0 - ordered_sum(phi)) * mu;
    const double* y = model.y.data();
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            a += phi[k - 1] * y[t - k];
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * e[t - k];
        }
        e[t] = ((y[t] - c) - a) - b;
    }
    return e;
}

}  // namespace vornake
