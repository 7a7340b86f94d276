// The filtered tau estimator: a robust filter through the state-space form of the model and a
// tau criterion of its standardised prediction residuals.
//
// State space with state dimension m = max(p, q + 1): transition F with phi in its first column
// and ones on the superdiagonal, loading d = (1, theta_1, ..., theta_q, 0, ...), intercept
// c = (mu (1 - sum phi_k), 0, ...), so that x_t = c + F x_{t-1} + d e_t and y_t = x_t[0].
//
// From the series alone (not from the parameters): med = median(y), z_t = y_t - med, the scale
// s = m_scale(z, 0.5, rho_tau1), and P_0 = huber_autocovariance_matrix(y, m, m). The filter
// starts at the stationary mean of the state, x_0[0] = mu, x_0[i] = mu (phi_{i+1} + ... + phi_p),
// with P = P_0, a_0 = 1 and u_0 = 0; y_0 gets no filter step. For t = 1, ..., n - 1:
//
//     x = c + F x,   P = F P F' + s^2 d d',   a_t = sigma_t = sqrt(P[0][0]),
//     u_t = y_t - x[0],   g = P[., 0],   r_t = u_t / sigma_t,   psi(r) = clip(r, -1.55, 1.55),
//     x = x + (g / sigma_t) psi(r_t),   w_t = psi(r_t) / r_t (0 when r_t = 0),
//     P = P - (w_t / sigma_t^2) g g'.
//
// The Huber update moves the state by at most 1.55 g / sigma_t whatever the observation, so an
// additive outlier spoils neither the prediction after it nor, through the bounded rho_tau2,
// the criterion by more than a bounded amount. With a_t~ = a_t / s and eps_t = u_t / a_t~
// (eps_0 = 0), s_1 = m_scale(eps, 0.5, rho_tau1) and R = sum_t rho_tau2(eps_t / s_1),
//
//     J = n log(s_1^2 R) + sum_{t=0..n-1} log(a_t~^2).
//
// Starting the state at its mean rather than at 0 makes J invariant under shifting the series
// and mu by the same constant, for every p and q: started at 0, the first prediction would be
// mu (1 - sum phi) instead of the level mu.
//
// A gap (y_t NaN) gets the prediction step alone: the filter predicts through it. med, s and
// P_0 come from the observed values (P_0 from the pairs of observed values at each lag), and
// the criterion runs over the observed t only, n counting the observed values.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/gaps.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "kernels/stationary.hpp"
#include "statespace/filter.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake::ftau {

// The clipping constant of the Huber autocovariances of P_0, in the units of the data.
inline constexpr double autocovariance_clip = 1.345;
// The clipping constant of the Huber psi in the filter update, on standardised residuals.
inline constexpr double filter_clip = 1.55;

// The rows x cols matrix P[i][j] = gamma(|i - j|) of Huber autocovariances of y:
//
//     h_t = clip(y_t - median(y), -1.345, 1.345),
//     gamma(k) = (1 / (n - k)) sum_{t=0..n-k-1} h_t h_{t+k}   (gamma(k) = 0 for k >= n).
//
// The centred values are clipped as they are, not divided by a scale.
template <class T>
mat<T> huber_autocovariance_matrix_with_gaps(const vec<T>& y, Eigen::Index rows,
                                             Eigen::Index cols);

template <class T>
mat<T> huber_autocovariance_matrix(const vec<T>& y, Eigen::Index rows, Eigen::Index cols) {
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        if (std::isnan(real_part(y[t]))) {
            return huber_autocovariance_matrix_with_gaps(y, rows, cols);
        }
    }
    const Eigen::Index n = y.size();
    const T med = median(y);
    vec<T> h(n);
    for (Eigen::Index t = 0; t < n; ++t) {
        const T z = y[t] - med;
        if (real_part(z) > autocovariance_clip) {
            h[t] = T(autocovariance_clip);
        } else if (real_part(z) < -autocovariance_clip) {
            h[t] = T(-autocovariance_clip);
        } else {
            h[t] = z;
        }
    }
    const Eigen::Index lags = std::max(rows, cols);
    vec<T> gamma = vec<T>::Constant(lags, T(0.0));
    for (Eigen::Index k = 0; k < lags && k < n; ++k) {
        T sum(0.0);
        for (Eigen::Index t = 0; t + k < n; ++t) {
            sum += h[t] * h[t + k];
        }
        gamma[k] = sum / static_cast<double>(n - k);
    }
    mat<T> out(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < cols; ++j) {
            out(i, j) = gamma[i > j ? i - j : j - i];
        }
    }
    return out;
}

// The same matrix for a series with gaps (NaN): the median of the observed values, and at each
// lag k the mean of h_t h_{t+k} over the pairs whose two values are observed (0 without such
// a pair).
template <class T>
mat<T> huber_autocovariance_matrix_with_gaps(const vec<T>& y, Eigen::Index rows,
                                             Eigen::Index cols) {
    const Eigen::Index n = y.size();
    std::vector<Eigen::Index> positions;
    for (Eigen::Index t = 0; t < n; ++t) {
        if (!std::isnan(real_part(y[t]))) {
            positions.push_back(t);
        }
    }
    vec<T> values(static_cast<Eigen::Index>(positions.size()));
    for (std::size_t i = 0; i < positions.size(); ++i) {
        values[static_cast<Eigen::Index>(i)] = y[positions[i]];
    }
    const T med = median(values);
    vec<T> h(n);
    std::vector<bool> known(static_cast<std::size_t>(n), false);
    for (const Eigen::Index t : positions) {
        known[static_cast<std::size_t>(t)] = true;
        const T z = y[t] - med;
        if (real_part(z) > autocovariance_clip) {
            h[t] = T(autocovariance_clip);
        } else if (real_part(z) < -autocovariance_clip) {
            h[t] = T(-autocovariance_clip);
        } else {
            h[t] = z;
        }
    }
    const Eigen::Index lags = std::max(rows, cols);
    vec<T> gamma = vec<T>::Constant(lags, T(0.0));
    for (Eigen::Index k = 0; k < lags && k < n; ++k) {
        T sum(0.0);
        Eigen::Index pairs = 0;
        for (Eigen::Index t = 0; t + k < n; ++t) {
            if (known[static_cast<std::size_t>(t)] && known[static_cast<std::size_t>(t + k)]) {
                sum += h[t] * h[t + k];
                ++pairs;
            }
        }
        if (pairs > 0) {
            gamma[k] = sum / static_cast<double>(pairs);
        }
    }
    mat<T> out(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i) {
        for (Eigen::Index j = 0; j < cols; ++j) {
            out(i, j) = gamma[i > j ? i - j : j - i];
        }
    }
    return out;
}

// The prediction standard deviations a and prediction residuals u of the robust filter, and for
// a series with gaps which t were not observed (empty for a complete series; at a gap a_t is
// the prediction's standard deviation and u_t is 0).
template <class T>
struct filter_output {
    vec<T> a;
    vec<T> u;
    std::vector<bool> missing = {};
};

// Runs the robust filter above through y for the parameters, with the scale s and the initial
// covariance P_0 of the series. This is the state-space filter of the model without
// differencing, with Huber's psi at filter_clip as its observation update and its covariances
// in units of s^2: it starts from P_0 / s^2, and y_0 gets the prediction alone (a step marked
// missing), so that the first update is that of y_1 from F P_0 F' + s^2 d d'.
//
// y is the series as an Eigen vector of doubles, or (for the regression errors y_t - x_t'beta)
// of the solver's scalar type, gaps (NaN) in either. A gap gets the prediction alone, with a_t
// the prediction's standard deviation, u_t = 0 and missing[t] set.
template <class T, class Y>
filter_output<T> robust_filter(const Y& y, Eigen::Index state_dim, const vec<T>& phi,
                               const vec<T>& theta, const T& mu, double scale,
                               const Eigen::MatrixXd& initial_covariance) {
    const Eigen::Index n = y.size();
    filter_output<T> out;
    if (n == 0) {
        return out;
    }
    for (Eigen::Index t = 0; t < n; ++t) {
        if (std::isnan(real_part(y[t]))) {
            out.missing.assign(static_cast<std::size_t>(n), false);
            break;
        }
    }
    if (!out.missing.empty()) {
        for (Eigen::Index t = 0; t < n; ++t) {
            out.missing[static_cast<std::size_t>(t)] = std::isnan(real_part(y[t]));
        }
    }
    const statespace::arima_form<T> form(phi, theta, mu, Eigen::VectorXd(0));
    const Eigen::Index m = form.arma_dim();
    mat<T> start = mat<T>::Constant(m, m, T(0.0));
    const Eigen::Index given = std::min<Eigen::Index>(m, state_dim);
    start.topLeftCorner(given, given) =
        (initial_covariance.topLeftCorner(given, given) / (scale * scale)).template cast<T>();
    std::vector<statespace::step_mode> modes(static_cast<std::size_t>(n),
                                             statespace::step_mode::robust);
    modes[0] = statespace::step_mode::missing;
    const statespace::robust_update huber{scale, nullptr, filter_clip};
    statespace::step_taps<T> taps(n);
    using S = typename Y::Scalar;
    const Eigen::Ref<const vec<S>> values(y);
    statespace::run<T, S>(form, values.data(), n, start, &modes, &huber, nullptr, &taps);
    out.a = std::move(taps.deviation);
    out.u = std::move(taps.error);
    for (Eigen::Index t = 1; t < n; ++t) {
        out.a[t] *= scale;
    }
    out.a[0] = T(1.0);
    out.u[0] = T(0.0);
    return out;
}

// The scale-free deviations a_t~ = a_t / s and the standardised residuals eps_t = u_t / a_t~
// of the filter's output, s being the scale of the series; for a series with gaps, at the
// observed t only (in order).
template <class T>
struct standardised_output {
    vec<T> a_tilde;
    vec<T> eps;
};

template <class T>
standardised_output<T> standardise(const filter_output<T>& filtered, double scale) {
    const Eigen::Index n = filtered.a.size();
    if (!filtered.missing.empty()) {
        Eigen::Index count = 0;
        for (Eigen::Index t = 0; t < n; ++t) {
            count += filtered.missing[static_cast<std::size_t>(t)] ? 0 : 1;
        }
        standardised_output<T> out{vec<T>(count), vec<T>(count)};
        Eigen::Index k = 0;
        for (Eigen::Index t = 0; t < n; ++t) {
            if (!filtered.missing[static_cast<std::size_t>(t)]) {
                out.a_tilde[k] = filtered.a[t] / scale;
                out.eps[k] = filtered.u[t] / out.a_tilde[k];
                ++k;
            }
        }
        return out;
    }
    standardised_output<T> out{vec<T>(n), vec<T>(n)};
    for (Eigen::Index t = 0; t < n; ++t) {
        out.a_tilde[t] = filtered.a[t] / scale;
        out.eps[t] = filtered.u[t] / out.a_tilde[t];
    }
    return out;
}

// The scale s_1 of the criterion: the M-scale (rho_tau1, b = 0.5) of the standardised residuals.
template <class T>
T criterion_scale(const vec<T>& eps) {
    return m_scale(eps, T(0.5), rho_function<T>(&rho_tau1<T>));
}

// The tau criterion J of the filter's output, s being the scale of the series.
template <class T>
T tau_criterion(const filter_output<T>& filtered, double scale) {
    using std::log;
    const standardised_output<T> standard = standardise(filtered, scale);
    const Eigen::Index n = standard.eps.size();
    const vec<T>& a_tilde = standard.a_tilde;
    const vec<T>& eps = standard.eps;
    const T s1 = criterion_scale(eps);
    T sum_rho(0.0);
    T sum_log_a(0.0);
    for (Eigen::Index t = 0; t < n; ++t) {
        sum_rho += rho_tau2(T(eps[t] / s1));
        sum_log_a += log(a_tilde[t] * a_tilde[t]);
    }
    return static_cast<double>(n) * log(s1 * s1 * sum_rho) + sum_log_a;
}

// The functor computes the series' location, scale and P_0 once, at construction: they do not
// depend on the parameters. Its residual is exp(J / (2n)), not J: J is not bounded below (it
// is negative for series of small scale), and the solver, which minimises half the square of
// the residual, would then drive J towards zero instead of towards its minimum. exp(J / (2n))
// is positive and increases with J, so the solver minimises J itself; a fit's final cost is J.
class cost {
  public:
    explicit cost(arma_model model_);

    // J above at the parameters.
    // `series`, when given, holds the n values the filter reads in place of the model's y.
    template <class T, class S = double>
    T objective(const vec<T>& phi, const vec<T>& theta, const T& mu,
                const S* series = nullptr) const {
        if (series == nullptr) {
            return tau_criterion(
                robust_filter(model.y, state_dim, phi, theta, mu, scale, initial_covariance),
                scale);
        }
        const Eigen::Map<const vec<S>> values(series, model.n);
        return tau_criterion(
            robust_filter(values, state_dim, phi, theta, mu, scale, initial_covariance), scale);
    }

    // The solver searches the invertible region only: the robust filter's criterion, unlike the
    // Gaussian likelihood, differs between an MA polynomial and its reflection (the Huber
    // clipping sees the prediction variances, which the reflection rescales), so a minimum
    // outside the region would not map to one inside. Outside, the residual is +infinity,
    // which the solver treats as a failed step and backs away from.
    template <class T, class S = double>
    bool operator()(T const* const* blocks, T* residual, const S* series = nullptr) const {
        using std::exp;
        const auto [phi, theta, mu] = unpack_parameters(model, blocks);
        if (!is_stationary_ar<T>(-theta)) {
            residual[0] = T(std::numeric_limits<double>::infinity());
            return true;
        }
        residual[0] =
            exp(objective(phi, theta, mu, series) /
                (2.0 * static_cast<double>(observed_count(model))));
        return true;
    }

    arma_model model;
    std::int32_t state_dim;              // m = max(p, q + 1)
    double location;                     // median(y), of the observed values
    double scale;                        // m_scale(y - median(y), 0.5, rho_tau1), likewise
    Eigen::MatrixXd initial_covariance;  // P_0 = huber_autocovariance_matrix(y, m, m)
};

}  // namespace vornake::ftau

