// Exact Gaussian maximum likelihood by a Kalman filter, with the innovation variance profiled
// out.
//
// State space with state dimension m = max(p, q + 1): transition matrix T with phi in its first
// column and ones on the superdiagonal, loading R = (1, theta_1, ..., theta_q, 0, ...), intercept
// d = (mu (1 - sum phi_k), 0, ...), observation y_t = Z' a_t with Z = (1, 0, ..., 0). The filter
// starts at the stationary distribution of the state for unit innovation variance: the mean
// a_0 = mu, a_i = mu (phi_{i+1} + ... + phi_p), the fixed point of a = d + T a, and the
// covariance P_0 solving P = T P T' + R R'. For t = 0, ..., n - 1:
//
//     a- = d + T a,  P- = T P T' + R R',  F_t = P-[0][0],  v_t = y_t - a-[0],
//     a = a- + P- Z v_t / F_t,  P = P- - (P- Z)(Z' P-) / F_t,
//
// and the objective is r = n ln(sum_t v_t^2 / F_t) + sum_t ln F_t. With sigma^2 profiled out,
// -2 log L = n ln(2 pi) + n + r - n ln n: r is minus twice the exact Gaussian log-likelihood up
// to a constant, and r(c y) = r(y) + 2 n ln c for the series in other units.
//
// A gap (y_t NaN) gets the prediction step only, a- <- d + T a-, P- <- T P- T' + R R', and no
// update: the filter then gives the exact likelihood of the observed values. The sums run over
// the observed t and n counts the observed values.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimators/jet_cost.hpp"
#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake::mle {

// The two sums of the filter, sum_t v_t^2 / F_t and sum_t ln F_t, for the model's series and
// the given parameters; the AR part must be stationary (see objective). sum_u2 / n is the
// profiled innovation variance.
template <class T>
struct prediction_error_sums {
    T sum_u2;
    T sum_log_f;
};

// The filter runs on the predicted state a- and covariance P- and uses the structure of the
// model: with no observation noise the update makes the first state component known exactly
// (a[0] = y_t, P[0][.] = 0), and T has phi in its first column and ones on the superdiagonal, so
// the next prediction is
//
//     a-[i] <- phi_{i+1} y_t + a-[i+1] + P-[i+1][0] v_t / F_t   (+ c for i = 0),
//     P-[i][j] <- P-[i+1][j+1] - P-[i+1][0] P-[j+1][0] / F_t + R_i R_j,
//
// with the entries of index m taken as 0: O(m^2) per step instead of the O(m^3) of the dense
// products T P T'. Only the upper triangle of P- is kept.
template <class T, class S = double>
prediction_error_sums<T> filter_sums(const arma_model& model, std::int32_t state_dim,
                                     const vec<T>& phi, const vec<T>& theta, const T& mu,
                                     const S* series = nullptr) {
    using std::log;
    const Eigen::Index m = state_dim;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;
    const Eigen::Index n = model.n;
    const S* y = series_values(model.y, series);

    vec<T> ar = vec<T>::Zero(m);  // phi_1 ... phi_p, then zeros
    ar.head(p) = phi;
    vec<T> loading = vec<T>::Zero(m);  // R = (1, theta_1, ..., theta_q, 0, ...)
    loading[0] = T(1.0);
    loading.segment(1, q) = theta;
    const T intercept = mu * (1.0 - ordered_sum(phi));

    // The stationary mean is a fixed point of the prediction, and the stationary covariance one
    // of P = T P T' + R R': both are the first predictions.
    vec<T> a = stationary_state_mean(phi, mu, m);
    mat<T> cov = stationary_state_covariance(phi, theta, m);

    // Once an update leaves P- exactly as it was (in every part of every entry), every later
    // step would repeat it: F_t, log F_t and the gain stay fixed and only the state moves on.
    // The steady state is detected by exact comparison, so the result is the same to the bit
    // as running the covariance recursion to the end.
    T sum_u2(0.0);
    T sum_log_f(0.0);
    T inverse_f(0.0);
    T log_f(0.0);
    vec<T> first(m);  // the first row of P- before the step
    vec<T> gain(m);   // the same divided by F_t
    bool steady = false;
    std::uint32_t poll = 0;
    for (Eigen::Index t = 0; t < n; ++t) {
        cancellation_point(poll);
        if (!steady) {
            inverse_f = 1.0 / cov(0, 0);
            log_f = log(cov(0, 0));
            for (Eigen::Index k = 1; k < m; ++k) {
                first[k] = cov(0, k);
                gain[k] = first[k] * inverse_f;
            }
        }
        const T v = y[t] - a[0];
        sum_u2 += (v * v) * inverse_f;
        sum_log_f += log_f;
        for (Eigen::Index i = 0; i + 1 < m; ++i) {
            a[i] = ar[i] * y[t] + (a[i + 1] + gain[i + 1] * v);
        }
        a[m - 1] = ar[m - 1] * y[t];
        a[0] += intercept;
        if (steady) {
            continue;
        }
        // In place, row by row from the top: entry (i, j) reads (i + 1, j + 1), not yet
        // overwritten.
        bool unchanged = true;
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = i; j < m; ++j) {
                T value = loading[i] * loading[j];
                if (j + 1 < m) {
                    value += cov(i + 1, j + 1) - first[i + 1] * gain[j + 1];
                }
                unchanged = unchanged && identical(value, cov(i, j));
                cov(i, j) = value;
            }
        }
        steady = unchanged;
    }
    return {sum_u2, sum_log_f};
}

// filter_sums for a series with gaps: at an observed y_t the step of filter_sums, at a gap the
// prediction alone,
//
//     a-[i] <- phi_{i+1} a-[0] + a-[i+1]   (+ c for i = 0),
//     P-[i][j] <- phi_{i+1} phi_{j+1} P-[0][0] + phi_{i+1} P-[0][j+1] + phi_{j+1} P-[i+1][0]
//                 + P-[i+1][j+1] + R_i R_j,
//
// after which the covariance is no longer steady and is followed again step by step. Until it
// is steady again F_t changes at every step: sum_t ln F_t is then accumulated as the logarithm
// of products of the F_t (each F_t >= 1, the innovation's own variance, so a product is taken
// into the sum before it could overflow), one logarithm per run of steps instead of one per
// step.
template <class T, class S = double>
prediction_error_sums<T> filter_sums_with_gaps(const arma_model& model, std::int32_t state_dim,
                                               const vec<T>& phi, const vec<T>& theta,
                                               const T& mu, const S* series = nullptr) {
    using std::log;
    const Eigen::Index m = state_dim;
    const Eigen::Index p = model.p;
    const Eigen::Index q = model.q;
    const Eigen::Index n = model.n;
    const S* y = series_values(model.y, series);

    vec<T> ar = vec<T>::Zero(m);
    ar.head(p) = phi;
    vec<T> loading = vec<T>::Zero(m);
    loading[0] = T(1.0);
    loading.segment(1, q) = theta;
    const T intercept = mu * (1.0 - ordered_sum(phi));

    vec<T> a = stationary_state_mean(phi, mu, m);
    mat<T> cov = stationary_state_covariance(phi, theta, m);

    T sum_u2(0.0);
    T sum_log_f(0.0);
    T inverse_f(0.0);
    T log_f(0.0);
    T product_f(1.0);  // F_t of the steps not yet in sum_log_f
    vec<T> first(m + 1);
    vec<T> gain(m);
    bool steady = false;
    std::uint32_t poll = 0;
    for (Eigen::Index t = 0; t < n; ++t) {
        cancellation_point(poll);
        if (!observed_at(model.y, t)) {
            const T a0 = a[0];
            for (Eigen::Index i = 0; i + 1 < m; ++i) {
                a[i] = ar[i] * a0 + a[i + 1];
            }
            a[m - 1] = ar[m - 1] * a0;
            a[0] += intercept;
            for (Eigen::Index k = 0; k < m; ++k) {
                first[k] = cov(0, k);
            }
            first[m] = T(0.0);
            for (Eigen::Index i = 0; i < m; ++i) {
                for (Eigen::Index j = i; j < m; ++j) {
                    T value = ar[i] * ar[j] * first[0] + ar[i] * first[j + 1] +
                              ar[j] * first[i + 1] + loading[i] * loading[j];
                    if (j + 1 < m) {
                        value += cov(i + 1, j + 1);
                    }
                    cov(i, j) = value;
                }
            }
            steady = false;
            continue;
        }
        if (!steady) {
            inverse_f = 1.0 / cov(0, 0);
            product_f *= cov(0, 0);
            if (!(real_part(product_f) < 1e250)) {
                sum_log_f += log(product_f);
                product_f = T(1.0);
            }
            for (Eigen::Index k = 1; k < m; ++k) {
                first[k] = cov(0, k);
                gain[k] = first[k] * inverse_f;
            }
        } else {
            sum_log_f += log_f;
        }
        const T v = y[t] - a[0];
        sum_u2 += (v * v) * inverse_f;
        for (Eigen::Index i = 0; i + 1 < m; ++i) {
            a[i] = ar[i] * y[t] + (a[i + 1] + gain[i + 1] * v);
        }
        a[m - 1] = ar[m - 1] * y[t];
        a[0] += intercept;
        if (steady) {
            continue;
        }
        bool unchanged = true;
        for (Eigen::Index i = 0; i < m; ++i) {
            for (Eigen::Index j = i; j < m; ++j) {
                T value = loading[i] * loading[j];
                if (j + 1 < m) {
                    value += cov(i + 1, j + 1) - first[i + 1] * gain[j + 1];
                }
                unchanged = unchanged && identical(value, cov(i, j));
                cov(i, j) = value;
            }
        }
        steady = unchanged;
        if (steady) {
            log_f = log(cov(0, 0));
        }
    }
    return {sum_u2, sum_log_f + log(product_f)};
}

// The objective r above, for the model's series and the given parameters.
//
// `series`, when given, holds the n values the filter reads in place of the model's y.
template <class T, class S = double>
T objective(const arma_model& model, std::int32_t state_dim, const vec<T>& phi, const vec<T>& theta,
            const T& mu, const S* series = nullptr) {
    using std::log;
    // The exact likelihood starts the state at its stationary distribution: the mean and the
    // covariance P = T P T' + R R' for unit innovation variance. Without a stationary
    // distribution (an AR root on or inside the unit circle) there is no likelihood; the
    // objective is +infinity there, which the solver treats as a failed step.
    if (!is_stationary_ar(phi)) {
        return T(std::numeric_limits<double>::infinity());
    }
    if (model.missing > 0) {
        const prediction_error_sums<T> sums =
            filter_sums_with_gaps(model, state_dim, phi, theta, mu, series);
        return static_cast<double>(observed_count(model)) * log(sums.sum_u2) + sums.sum_log_f;
    }
    const prediction_error_sums<T> sums = filter_sums(model, state_dim, phi, theta, mu, series);
    return static_cast<double>(model.n) * log(sums.sum_u2) + sums.sum_log_f;
}

// The residual handed to the solver is exp(r / (2n)), not r: r is negative for series of small
// scale, and the solver, which minimises half the square of the residual, would then drive r
// towards zero instead of towards its minimum. exp(r / (2n)) is positive and increases with r,
// so the solver minimises r itself; the fit's final cost is r.
class cost {
  public:
    explicit cost(arma_model model_)
        : model(std::move(model_)), state_dim(std::max(model.p, model.q + 1)) {}

    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        using std::exp;
        const auto [phi, theta, mu] = unpack_parameters(model, blocks);
        const T r = objective(model, state_dim, phi, theta, mu, series);
        residual[0] = exp(r / (2.0 * static_cast<double>(observed_count(model))));
        return true;
    }

    arma_model model;
    std::int32_t state_dim;
};

}  // namespace vornake::mle

namespace vornake {

// One Kalman filter per evaluation: pairs of passes pay for the helper on longer series.
template <>
struct paired_passes_from<mle::cost> {
    static constexpr Eigen::Index length = 50000;
};

}  // namespace vornake
