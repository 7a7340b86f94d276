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
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "kernels/gaps.hpp"
#include "kernels/rho.hpp"
#include "kernels/scalar.hpp"
#include "kernels/scratch.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake {

// The number of MA(infinity) weights kept, and the largest MA order whose coefficients fit the
// coefficient buffer of ma_weights.
constexpr int bip_weight_count = 99;
constexpr int bip_max_ma_order = 99;

// kappa^2 with kappa = 0.8725 (the double product 0.8725 * 0.8725), in the innovation scale
// sigma_u = sigma / (1 + kappa^2 sum_j lambda_j^2) of the BIP-S objective.
constexpr double bip_kappa2 = 0.7612562500000001;

// Throws std::invalid_argument when q > 99: the coefficient buffer of ma_weights has room for
// 99 MA coefficients.
inline void check_bip_ma_order(std::int64_t q) {
    if (q > bip_max_ma_order) {
        std::ostringstream out;
        out << "The BIP-MM estimator supports MA orders q <= " << bip_max_ma_order
            << ", got q = " << q
            << ": the MA(infinity) weights of its BIP-S stage are computed in buffers with "
            << "room for " << bip_max_ma_order << " MA coefficients.";
        throw std::invalid_argument(out.str());
    }
}

// The weights lambda_1 ... lambda_99 from two buffers of p + 100 values: a = (0, ..., 0, 1 at
// position p, 0, ...), b with b[p + j] = theta_j, and for the positions i = p + 1, ..., 99
//
//     a[i] = sum_{k=1..p} phi_k a[i - k] - b[i],
//
// lambda_j = a[p + j]. Positions beyond 99 are never written, so lambda_j = 0 for j > 99 - p
// and every weight is 0 when p >= 99. The MA coefficients enter with a minus sign: for p = 1
// lambda_1 = phi_1 - theta_1 and lambda_j = phi_1 lambda_{j-1} after it. Throws
// std::invalid_argument for more than 99 MA coefficients (check_bip_ma_order).
template <class T>
vec<T> ma_weights(const vec<T>& phi, const vec<T>& theta) {
    const Eigen::Index p = phi.size();
    const Eigen::Index q = theta.size();
    check_bip_ma_order(q);
    const Eigen::Index size = p + 100;
    vec<T> a = vec<T>::Constant(size, T(0.0));
    vec<T> b = vec<T>::Constant(size, T(0.0));
    a[p] = T(1.0);
    for (Eigen::Index j = 1; j <= q; ++j) {
        b[p + j] = theta[j - 1];
    }
    for (Eigen::Index i = p + 1; i <= 99; ++i) {
        T sum(0.0);
        for (Eigen::Index k = 1; k <= p; ++k) {
            sum += phi[k - 1] * a[i - k];
        }
        a[i] = sum - b[i];
    }
    return a.segment(p + 1, bip_weight_count);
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
    const std::int32_t lags = std::max(model.p, model.q);
    // bounded[k - 1] = sigma psi(u_{t-k} / sigma) for k = 1 ... max(p, q): each residual is
    // bounded once, when it is computed, and then shifts down one place per step.
    vec<T> bounded(lags);
    for (std::int32_t k = 1; k <= lags; ++k) {
        bounded[k - 1] = sigma * psi_opt(T(u[model.r - k] / sigma));
    }
    std::uint32_t poll = 0;
    for (std::int32_t t = model.r; t < n; ++t) {
        cancellation_point(poll);
        T a(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            a += phi[k - 1] * (y[t - k] - u[t - k]);
        }
        T b(0.0);
        for (std::int32_t k = 1; k <= model.q; ++k) {
            b += theta[k - 1] * bounded[k - 1];
        }
        T c_sum(0.0);
        for (std::int32_t k = 1; k <= model.p; ++k) {
            c_sum += phi[k - 1] * bounded[k - 1];
        }
        u[t] = (((y[t] - c) - a) - b) - c_sum;
        if (lags > 0) {
            for (std::int32_t k = lags - 1; k >= 1; --k) {
                bounded[k] = bounded[k - 1];
            }
            bounded[0] = sigma * psi_opt(T(u[t] / sigma));
        }
    }
    return u;
}

}  // namespace vornake
