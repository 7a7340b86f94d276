// The estimators. Each takes a model and returns a fit that owns its data (see model_handle:
// a model made by share_model is shared, any other copied once for the fit and the stages
// inside the estimator), with the starting values as initial_params and initial_result.
//
// Every estimator first checks the model and throws std::invalid_argument when its members no
// longer describe the series (negative orders; n != y.size() or r < max(p, q) after members
// were changed) or when the series is too short for the Hannan-Rissanen regressions:
// n < max(2p + 1, 2q + 1) + max(p, q) + 1.
#pragma once

#include "vornake/records.hpp"

// The estimator functions live in their own namespace: each estimator also names a namespace
// of vornake holding its cost functor (vornake::ols::cost beside vornake::estimators::ols).
namespace vornake::estimators {

// Closed-form starting values by two least-squares regressions: a long autoregression of
// order m1 = max(2p + 1, 2q + 1) on the centred series gives innovation estimates, and a
// regression of x_t on x_{t-1..t-p} and those innovations at lags 1..q gives phi and theta.
// mu is the sample mean. The result is {hannan_rissanen, converged, cost 0, no report}, and the
// fit has no initial values.
arma_fit hannan_rissanen(const arma_model& model);

// Conditional least squares: minimises the sum of squared residuals of the recursion
// e_t = y_t - c - sum phi_k y_{t-k} - sum theta_k e_{t-k}. final_cost = sum e_t^2.
arma_fit ols(const arma_model& model);

// Gaussian maximum likelihood by a Kalman filter, with the innovation variance profiled out:
// minimises n ln(sum_t v_t^2 / F_t) + sum_t ln F_t over the one-step prediction errors v_t and
// their variances F_t. final_cost is that objective.
arma_fit mle(const arma_model& model);

// The S estimator: minimises the M-scale s of the n residuals e of the recursion (the r
// start-up zeros included),
//
//     (1/n) sum_t rho_s(e_t / s) = 1.625,   rho_s(x) = rho_opt(x / 0.405),
//
// rho_opt being the optimal rho with breakpoints 2 and 3, bounded by 3.25. final_cost is that
// scale, the S scale, in the units of the series.
arma_fit s(const arma_model& model);

// The MM estimator: the S fit refined at its fixed scale s: minimises
// (1 / (n - p)) sum_t rho_opt(e_t / s) from the S estimates. initial_params and
// initial_result are the S fit's (so initial_result->final_cost is s); final_cost is the
// objective at the estimates.
arma_fit mm(const arma_model& model);

// The filtered tau estimator: a robust filter (a Kalman filter whose update is clipped by a
// Huber psi) runs through the state-space form of the model and gives prediction residuals u_t
// with standard deviations a_t; it minimises J = n log(s_1^2 sum_t rho_tau2(eps_t / s_1)) +
// sum_t log(a_t~^2) over the scale-free deviations a_t~ = a_t / s (s the M-scale of the series),
// the standardised residuals eps_t = u_t / a_t~ and their M-scale s_1. final_cost is J; the MA
// part is reported in its invertible form.
arma_fit ftau(const arma_model& model);

// The BIP-MM estimator. It computes two robust fits: the S estimate (the minimum M-scale of the
// ordinary residuals) and the BIP-S estimate, the minimum M-scale of the bounded innovation
// propagation (BIP) residuals
//
//     u_t = (y_t - mu) - sum phi_k (y_{t-k} - mu) + sum phi_k (u_{t-k} - s psi(u_{t-k} / s))
//                      - sum theta_k s psi(u_{t-k} / s),
//
// in which a past residual beyond 3 s no longer propagates (psi = psi_opt). With s the smaller
// of the two scales it refines each: MM minimises (1 / (n - p)) sum_t rho_opt(e_t / s) over the
// ordinary residuals from the S fit, BMM minimises sum_t rho_opt(u_t / s) over the BIP residuals
// from the BIP-S fit. The BMM fit is returned unless its sum divided by n - p exceeds the MM
// objective (ties go to BMM). The result's method is mm, with the S fit as initial_result, or
// bmm, with the BIP-S fit (method bs) as initial_result; final_cost is the objective of the
// returned stage (for BMM the undivided sum). Also throws std::invalid_argument for an MA order
// q > 99.
arma_fit bip_mm(const arma_model& model);

}  // namespace vornake::estimators
