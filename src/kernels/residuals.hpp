// The conditional residual recursion of an ARMA(p, q) model.
//
// With the model y_t - mu = sum_k phi_k (y_{t-k} - mu) + e_t + sum_k theta_k e_{t-k}, the
// innovations are recovered for t = r, ..., n - 1 (r = max(p, q)) as
//
//     e_t = ((y_t - c) - sum_k phi_k y_{t-k}) - sum_k theta_k e_{t-k},   c = (1 - sum_k phi_k) mu,
//
// with the start-up values e_0 = ... = e_{r-1} = 0. The MA coefficients enter the model with a
// plus sign and are therefore subtracted here; mu is the mean level, not the intercept.
//
// A gap (y_t NaN) is filled by its one-step prediction, the conditional treatment of a value
// that was not observed:
//
//     y~_t = (c + sum_k phi_k y~_{t-k}) + sum_k theta_k e_{t-k},   e_t = 0,
//
// so its residual is zero and carries no information, and later steps read y~_t in place of
// y_t. A gap among the start-up values (t < r) is filled by mu, the prediction without a past.
// Objectives over these residuals sum and count over the observed positions only.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/gaps.hpp"
#include "kernels/scalar.hpp"
#include "kernels/scratch.hpp"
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

// The recursion through a series with gaps: the residuals, zero at the gaps, and in *filled
// (when given) the series with every gap replaced by its one-step prediction (mu before r). An
// observed lag enters as the double y_{t-k}, as in the complete recursion; only the fills,
// which depend on the parameters, are values of T, and only the last p of them are kept.
//
// `series`, when given, holds the n values the recursion reads in place of the model's y (the
// errors of a regression), with the gaps where the model's y has them.
template <class T, class S = double>
vec<T> arma_residuals_with_gaps(const arma_model& model, const vec<T>& phi, const vec<T>& theta,
                                const T& mu, vec<T>* filled = nullptr,
                                const S* series = nullptr) {
    const std::int32_t n = model.n;
    const std::int32_t p = model.p;
    const S* y = series_values(model.y, series);
    vec<T> e = vec<T>::Constant(n, T(0.0));
    if (filled != nullptr) {
        filled->resize(n);
        for (std::int32_t t = 0; t < n; ++t) {
            (*filled)[t] = observed_at(model.y, t) ? T(y[t]) : mu;
        }
    }
    // recent[k - 1] is the value the recursion reads for y_{t-k}: its fill at a gap (mu before
    // r), unused at an observed value.
    vec<T> recent = vec<T>::Constant(p, mu);
    const T c = (1.0 - ordered_sum(phi)) * mu;
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (std::int32_t k = 1; k <= p; ++k) {
            if (observed_at(model.y, t - k)) {
                a += phi[k - 1] * y[t - k];
            } else {
                a += phi[k - 1] * recent[k - 1];
            }
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * e[t - k];
        }
        T fill(0.0);
        if (observed_at(model.y, t)) {
            e[t] = ((y[t] - c) - a) - b;
        } else {
            fill = (c + a) + b;
            if (filled != nullptr) {
                (*filled)[t] = fill;
            }
        }
        if (p > 0) {
            for (std::int32_t k = p - 1; k >= 1; --k) {
                recent[k] = recent[k - 1];
            }
            recent[0] = fill;
        }
    }
    return e;
}

// The n residuals of the recursion above; elements 0 ... r - 1 are the start-up zeros, and all
// are zero when r >= n; a gap has residual zero (see arma_residuals_with_gaps). Requires
// n == y.size(), r >= p, r >= q, phi.size() >= p and theta.size() >= q (the estimators check
// the model before they call it).
//
// `series`, when given, holds the n values the recursion reads in place of the model's y (of
// the model's length; with gaps where the model's y has them).
template <class T, class S = double>
vec<T> arma_residuals(const arma_model& model, vec<T> phi, vec<T> theta, T mu,
                      const S* series = nullptr) {
    if (model.missing > 0) {
        return arma_residuals_with_gaps<T, S>(model, phi, theta, mu, nullptr, series);
    }
    const std::int32_t n = model.n;
    // From a scratch buffer (see kernels/scratch.hpp): the start-up zeros are written here and
    // every later element by the recursion.
    vec<T> e = take<T>(n);
    e.head(std::min(model.r, n)).setConstant(T(0.0));
    if (model.r >= n) {
        return e;
    }
    const T c = (1.0 - ordered_sum(phi)) * mu;
    const S* y = series_values(model.y, series);
    // The lags whose coefficient is not zero in every part (see nonzero_lags): the same
    // residuals, at the cost of the few non-zero terms of a seasonal model.
    const std::vector<std::int32_t> ar = nonzero_lags(phi, model.p);
    const std::vector<std::int32_t> ma = nonzero_lags(theta, model.q);
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (const std::int32_t k : ar) {
            a += phi[k - 1] * y[t - k];
        }
        T b(0.0);
        for (const std::int32_t k : ma) {
            b += theta[k - 1] * e[t - k];
        }
        e[t] = ((y[t] - c) - a) - b;
    }
    return e;
}

}  // namespace vornake
