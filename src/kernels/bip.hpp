// Kernels of the bounded innovation propagation (BIP) form of an ARMA model.
//
// In the BIP-ARMA(p, q) model a past innovation u_{t-k} reaches later observations only through
// the bounded function sigma psi(u_{t-k} / sigma), so that one outlier cannot spread through the
// residual recursion. With psi = psi_opt (x for |x| <= 2, zero beyond 3) the residuals are,
// for t = r, ..., n - 1 (r = max(p, q)) with the start-up values u_0 = ... = u_{r-1} = 0,
//
//     u_t = (y_t - c) - sum_k phi_k (y_{t-k} - u_{t-k})
//                     - sum_k theta_k sigma psi(u_{t-k} / sigma)
//                     - sum_k phi_k sigma psi(u_{t-k} / sigma),       c = (1 - sum_k phi_k) mu,
//
// that is u_t = (y_t - mu) - sum phi_k (y_{t-k} - mu) + sum phi_k (u_{t-k} - sigma psi(.))
// - sum theta_k sigma psi(.). While every past |u / sigma| <= 2 this is the ordinary recursion
// of kernels/residuals.hpp; a past residual beyond 3 sigma drops out of the MA part, and the AR
// part then sees y_{t-k} - u_{t-k} in place of y_{t-k}.
//
// A gap (y_t NaN) is filled by its one-step prediction, as in the ordinary recursion: its
// residual is zero (so it adds sigma psi(0) = 0 to later steps) and later steps read the
// prediction in place of y_t; a gap among the start-up values (t < r) is filled by mu.
//
// Everything is generic over the scalar type (double or jet); branch tests look at real parts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "kernels/gaps.hpp"
#include "kernels/rho.hpp"
#include "kernels/scalar.hpp"
#include "kernels/scratch.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake {

// kappa^2 with kappa = 0.8725 (the double product 0.8725 * 0.8725), in the innovation scale
// sigma_u = sigma / (1 + kappa^2 sum_j lambda_j^2) of the BIP-S objective.
constexpr double bip_kappa2 = 0.7612562500000001;

// The count of weights of the fixed buffer that the BIP-S scale had: 99 - p (see ma_weights),
// and the relative size of the tail of the sum at which the weights of a longer model end.
constexpr int bip_weight_count = 99;
constexpr double bip_weight_tolerance = 1e-12;

// The MA(infinity) weights lambda_1, lambda_2, ... of the BIP-S scale: the power-series
// coefficients of (1 - sum_j theta_j z^j) / (1 - sum_k phi_k z^k), by the recursion
//
//     lambda_0 = 1,   lambda_i = sum_{k=1..p} phi_k lambda_{i-k} - theta_i   (lambda_{<0} = 0,
//                                                                            theta_{>q} = 0),
//
// over the non-zero AR lags only (a seasonal phi(z) Phi(z^s) has a few among p + sP). The MA
// coefficients enter with a minus sign: for p = 1 lambda_1 = phi_1 - theta_1 and lambda_j =
// phi_1 lambda_{j-1} after it.
//
// How many. The sum of their squares has no end, and the part left out must be negligible.
// Past lag q every weight follows from the p weights before it, so once those p (at least one)
// have decayed the rest of a stationary AR decays with them: the tail is about their sum of
// squares times 1 / (1 - rho^2), rho the largest inverse root of phi.
//
// - Models with 2p + q <= 99: the 99 - p weights that the estimator has always summed (it kept
//   them in buffers of 99), which hold every MA coefficient and at least p weights beyond the
//   last. Every ARMA model of small order and the monthly seasonal ones are here, and their
//   fits are the ones the estimator always gave, to the bit. The tail left out is of relative
//   size rho^(2 (99 - p)): negligible unless an AR root is near the unit circle (4e-5 for an
//   AR(1) at 0.95), where it is kept as it was so that those fits do not move.
// - Longer models (a seasonal MA at s = 52 or 168 has q = 104 or 168; a seasonal AR at s = 52
//   p = 53): the old count would leave out MA coefficients, or every weight of a seasonal AR
//   lag beyond it. The weights run on to lag p + q (every MA coefficient, then a whole cycle of
//   the AR part) and then in steps of max(p, 1), and end at the first step at which the squares
//   of the last max(p, 1) weights add up to at most 1e-12 (1 + the sum so far): a relative
//   error of sigma_u far below the tolerance (1e-6) of the M-scale it enters. A long seasonal
//   AR (lambda_{ks} = Phi^k for 1 - Phi B^s) thus runs on for as many seasons as its decay
//   needs: 124 seasons, 20,832 weights, for Phi = 0.9 at s = 168. A non-stationary phi never
//   decays: its weights end after p + q + 200 max(p, 50), where the objective is already
//   enormous (sigma_u near 0).
template <class T>
vec<T> ma_weights(const vec<T>& phi, const vec<T>& theta) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    const std::vector<std::int32_t> lags = nonzero_lags(phi);
    const Eigen::Index window = std::max<Eigen::Index>(p, 1);
    const bool within_buffer = 2 * p + q <= bip_weight_count;
    const Eigen::Index first_look = within_buffer ? bip_weight_count - p : p + q;
    const Eigen::Index last =
        within_buffer ? first_look : first_look + 200 * std::max<Eigen::Index>(p, 50);
    // a[p + i] = lambda_i, with the p leading zeros of lambda_{<0}.
    std::vector<T> a(static_cast<std::size_t>(p + 1), T(0.0));
    a.back() = T(1.0);
    double sum = 0.0;  // the real part of the sum of squares so far (for the stopping rule)
    Eigen::Index look = first_look;
    for (Eigen::Index i = 1; i <= last; ++i) {
        if (i > look) {
            double tail = 0.0;
            for (Eigen::Index j = i - window; j < i; ++j) {
                const double value = real_part(a[static_cast<std::size_t>(p + j)]);
                tail += value * value;
            }
            if (tail <= bip_weight_tolerance * (1.0 + sum)) {
                break;
            }
            look += window;
        }
        T value(0.0);
        for (const std::int32_t k : lags) {
            value += phi[k - 1] * a[static_cast<std::size_t>(p + i - k)];
        }
        if (i <= q) {
            value -= theta[i - 1];
        }
        sum += real_part(value) * real_part(value);
        a.push_back(value);
    }
    vec<T> lambda(static_cast<Eigen::Index>(a.size()) - p - 1);
    for (Eigen::Index j = 0; j < lambda.size(); ++j) {
        lambda[j] = a[static_cast<std::size_t>(p + 1 + j)];
    }
    return lambda;
}

// The BIP recursion through a series with gaps (see above): the residuals, zero at the gaps.
// `series`, when given, holds the values read in place of the model's y, with the gaps where
// the model's y has them.
template <class T, class S = double>
vec<T> bip_residuals_with_gaps(const arma_model& model, const vec<T>& phi, const vec<T>& theta,
                               const T& mu, const T& sigma, const S* series = nullptr) {
    const std::int32_t n = model.n;
    vec<T> u = vec<T>::Constant(n, T(0.0));
    if (model.r >= n) {
        return u;
    }
    const T c = (1.0 - ordered_sum(phi)) * mu;
    const S* y = series_values(model.y, series);
    // recent[k - 1] is the value the recursion reads for y_{t-k} at a gap: its fill (mu before
    // r); unused at an observed value.
    vec<T> recent = vec<T>::Constant(model.p, mu);
    const std::int32_t lags = std::max(model.p, model.q);
    vec<T> bounded(lags);
    for (std::int32_t k = 1; k <= lags; ++k) {
        bounded[k - 1] = sigma * psi_opt(T(u[model.r - k] / sigma));
    }
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            if (observed_at(model.y, t - k)) {
                a += phi[k - 1] * (y[t - k] - u[t - k]);
            } else {
                a += phi[k - 1] * (recent[k - 1] - u[t - k]);
            }
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * bounded[k - 1];
        }
        T c_sum(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            c_sum += phi[k - 1] * bounded[k - 1];
        }
        T fill(0.0);
        if (observed_at(model.y, t)) {
            u[t] = (((y[t] - c) - a) - b) - c_sum;
        } else {
            fill = ((c + a) + b) + c_sum;
        }
        if (model.p > 0) {
            for (std::int32_t k = model.p - 1; k >= 1; --k) {
                recent[k] = recent[k - 1];
            }
            recent[0] = fill;
        }
        if (lags > 0) {
            for (std::int32_t k = lags - 1; k >= 1; --k) {
                bounded[k] = bounded[k - 1];
            }
            bounded[0] = sigma * psi_opt(T(u[t] / sigma));
        }
    }
    return u;
}

// The n BIP residuals of the recursion above with the scale sigma inside the bounded psi;
// elements 0 ... r - 1 are the start-up zeros, and all are zero when r >= n. Requires
// n == y.size(), r >= p, r >= q, phi.size() >= p and theta.size() >= q (the estimators check
// the model before they call it). A sigma of 0 makes every u / sigma infinite or NaN, psi_opt
// maps them to 0 and only the AR part remains: u_t = (y_t - c) - sum phi_k (y_{t-k} - u_{t-k}).
// A gap has residual zero (see bip_residuals_with_gaps).
//
// `series`, when given, holds the n values the recursion reads in place of the model's y (as
// for arma_residuals, gaps included).
template <class T, class S = double>
vec<T> bip_residuals(const arma_model& model, vec<T> phi, vec<T> theta, T mu, T sigma,
                     const S* series = nullptr) {
    if (model.missing > 0) {
        return bip_residuals_with_gaps<T, S>(model, phi, theta, mu, sigma, series);
    }
    const std::int32_t n = model.n;
    // From a scratch buffer (see kernels/scratch.hpp): the start-up zeros are written here and
    // every later element by the recursion.
    vec<T> u = take<T>(n);
    u.head(std::min(model.r, n)).setConstant(T(0.0));
    if (model.r >= n) {
        return u;
    }
    const T c = (1.0 - ordered_sum(phi)) * mu;
    const S* y = series_values(model.y, series);
    // Only the lags whose coefficient is not zero in every part are summed (see nonzero_lags):
    // the same numbers, at the cost of the non-zero terms of a seasonal model.
    const std::vector<std::int32_t> ar = nonzero_lags(phi, model.p);
    const std::vector<std::int32_t> ma = nonzero_lags(theta, model.q);
    // bounded[t] = sigma psi(u_t / sigma): each residual is bounded once, when it is computed,
    // and read at its lags from there (kept whole, so that a long seasonal lag costs no shifts).
    vec<T> bounded = take<T>(n);
    for (std::int32_t t = 0; t < model.r; ++t) {
        bounded[t] = sigma * psi_opt(T(u[t] / sigma));
    }
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (const std::int32_t k : ar) {
            a += phi[k - 1] * (y[t - k] - u[t - k]);
        }
        T b(0.0);
        for (const std::int32_t k : ma) {
            b += theta[k - 1] * bounded[t - k];
        }
        T c_sum(0.0);
        for (const std::int32_t k : ar) {
            c_sum += phi[k - 1] * bounded[t - k];
        }
        u[t] = (((y[t] - c) - a) - b) - c_sum;
        bounded[t] = sigma * psi_opt(T(u[t] / sigma));
    }
    give(std::move(bounded));
    return u;
}

}  // namespace vornake
