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
#include "statespace/filter.hpp"
#include "kernels/residuals.hpp"
#include "kernels/stationary.hpp"
#include "vornake/cancel.hpp"
#include "vornake/records.hpp"

namespace vornake::mle {

// The two sums of the filter, sum_t v_t^2 / F_t and sum_t ln F_t over the observed t, for the
// model's series (or the n values of `series`) and the given parameters; the AR part must be
// stationary (see objective). sum_u2 / n is the profiled innovation variance. The filter is the
// state-space filter of the model without differencing, whose observation update makes the
// first state component known exactly, so that per step it costs O(m^2) until the covariance
// is steady, then O(m).
template <class T>
struct prediction_error_sums {
    T sum_u2;
    T sum_log_f;
    std::int64_t count;  // the observed t, over which the sums run
};

template <class T, class S = double>
prediction_error_sums<T> filter_sums(const arma_model& model, const vec<T>& phi,
                                     const vec<T>& theta, const T& mu,
                                     const S* series = nullptr) {
    const S* y = series_values(model.y, series);
    const statespace::arima_form<T> form(phi, theta, mu, Eigen::VectorXd(0));
    const mat<T> start = stationary_state_covariance(phi, theta, form.arma_dim());
    const statespace::filter_result<T> out = statespace::run(form, y, model.n, start);
    return {out.sum_u2, out.sum_log_f, out.regular};
}

// The objective r above, for the model's series and the given parameters. `state_dim` is the
// filter's m = max(p, q + 1), which the orders fix.
//
// `series`, when given, holds the n values the filter reads in place of the model's y.
template <class T, class S = double>
T objective(const arma_model& model, std::int32_t state_dim, const vec<T>& phi, const vec<T>& theta,
            const T& mu, const S* series = nullptr) {
    using std::log;
    static_cast<void>(state_dim);
    // The exact likelihood starts the state at its stationary distribution: the mean and the
    // covariance P = T P T' + R R' for unit innovation variance. Without a stationary
    // distribution (an AR root on or inside the unit circle) there is no likelihood; the
    // objective is +infinity there, which the solver treats as a failed step.
    if (!is_stationary_ar(phi)) {
        return T(std::numeric_limits<double>::infinity());
    }
    const prediction_error_sums<T> sums = filter_sums(model, phi, theta, mu, series);
    return static_cast<double>(sums.count) * log(sums.sum_u2) + sums.sum_log_f;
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
