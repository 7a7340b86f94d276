// What a fit says beyond its estimates: the innovation scale, the Gaussian likelihood,
// asymptotic standard errors, residuals and forecasts.
//
// For a fit with parameters (phi, theta, mu) of the model
//
//     y_t - mu = sum_{k=1..p} phi_k (y_{t-k} - mu) + e_t + sum_{k=1..q} theta_k e_{t-k},
//
// everything here costs a few passes over the series at the fit's parameters; nothing fits
// again. Every function checks the fit first and throws std::invalid_argument when its model
// was changed after the fit (see check_model in the estimators) or when the parameters do not
// have p AR and q MA coefficients.
#pragma once

#include <cstdint>

#include <string>

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::inference {

// The n conditional residuals e_t of the recursion
//
//     e_t = ((y_t - c) - sum_k phi_k y_{t-k}) - sum_k theta_k e_{t-k},   c = (1 - sum_k phi_k) mu,
//
// for t = r, ..., n - 1 (r = max(p, q)), started from zero residuals. The r start-up entries
// are NaN rather than 0, so that they are never mistaken for data.
Eigen::VectorXd residuals(const arma_model& model, const arma_params& params);

// The innovation variance sigma2 of a fit, by its method:
//
// - ols: the conditional variance sum_{t>=r} e_t^2 / (n - r) over the n - r residuals the
//   recursion computes;
// - mle: the profiled Gaussian variance sum_t v_t^2 / F_t / n of the Kalman filter's
//   prediction errors v_t and their scale-free variances F_t;
// - the robust fits: the square of their robust scale, each the M-scale whose equation
//   mean rho(x / s) = b has E rho(Z) = b for a standard normal Z (to 0.2%), so that s estimates
//   the innovation standard deviation at the normal model: the S scale (rho_s, b = 1.625) for
//   s and mm, the common scale s* = min(S scale, BIP-S scale) of both M-steps for a bip_mm fit
//   (method mm or bmm; see bip_mm_scale), and the filter's scale s_1 (rho_tau1, b = 0.5) of
//   the standardised prediction residuals for ftau (see ftau_scale).
//
// NaN for a fit whose method has no scale (hannan_rissanen, bs) or whose record lacks the
// starting fit that carries it.
double innovation_variance(const arma_fit& fit);

// The scale s* at which an MM fit (method mm) or a BMM fit (method bmm) was refined. The fit
// carries one candidate in initial_result->final_cost (the S scale for mm, the BIP-S scale for
// bmm), and s* is at most that value. When the fit's objective (the mm or bmm objective at the
// fit's parameters) at that scale reproduces final_cost to 1e-10 relative, s* is that scale;
// otherwise s* is the scale in (0, known] at which the objective equals final_cost, found by
// bisection (the objective decreases as the scale grows): a few dozen passes over the series.
// NaN for other methods, a missing initial_result or when no such scale exists.
double bip_mm_scale(const arma_fit& fit);

// The scale s_1 of the filtered tau criterion at the parameters: the M-scale (rho_tau1,
// b = 0.5) of the standardised prediction residuals eps_t of the robust filter run through the
// model's series (see ftau.hpp).
double ftau_scale(const arma_model& model, const arma_params& params);

// The exact Gaussian log-likelihood at the parameters with the innovation variance profiled
// out, from the objective J = n ln(sum_t v_t^2 / F_t) + sum_t ln F_t of the maximum likelihood
// estimator:
//
//     llf = -(J + n ln(2 pi) + n - n ln n) / 2.
//
// -infinity for an AR part that is not stationary (no stationary start, no likelihood).
double log_likelihood(const arma_model& model, const arma_params& params);

// The (p + q) x (p + q) covariance matrix Gamma of (U_{t-1}, ..., U_{t-p}, V_{t-1}, ...,
// V_{t-q}) for the auxiliary autoregressions
//
//     phi(B) U_t = Z_t,   theta(B) V_t = Z_t,   Var Z_t = 1,
//
// phi(z) = 1 - phi_1 z - ..., theta(z) = 1 + theta_1 z + ... (so V_t = -theta_1 V_{t-1} - ...
// + Z_t). Computed exactly through W_t with phi(B) theta(B) W_t = Z_t: U_t = theta(B) W_t and
// V_t = phi(B) W_t, so Gamma = M G M' with G the Toeplitz matrix of the autocovariances of the
// autoregression W and M the Sylvester matrix of the two polynomials (singular exactly when
// they share a root). For MA(1), Gamma = 1 / (1 - theta^2); for ARMA(1, 1),
// E U_t V_t = 1 / (1 + phi theta). All NaN unless phi is stationary and theta invertible.
Eigen::MatrixXd arma_information(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta);

// The factor c of the asymptotic covariance of an M-type estimator relative to Gaussian
// maximum likelihood,
//
//     c = s^2 mean psi(x_t)^2 / (mean psi'(x_t))^2 / sigma2,   x_t = e_t / s,
//
// over the residuals the fit's objective judges (t >= r), psi being the derivative of the
// fit's final rho and s its scale. With sigma2 = s^2 this is mean psi^2 / (mean psi')^2:
// 1.078 for psi_opt at the normal model. By method:
//
// - ols, mle: 1 (Gaussian efficiency);
// - s: psi of rho_s(x) = rho_opt(x / 0.405) at the S scale;
// - mm: psi_opt at its scale (the S scale, or s* for the MM fit of bip_mm);
// - bmm: psi_opt of the BIP residuals at s*;
// - ftau: an approximation: the tau criterion's weighted psi, psi_tau = w psi_1 + psi_2 with
//   psi_1, psi_2 the derivatives of rho_tau1 and rho_tau2 and
//   w = sum (2 rho_2(x) - psi_2(x) x) / sum psi_1(x) x, over the filter's standardised
//   residuals x_t = eps_t / s_1 (t >= 1). The filter's own dependence on the parameters is
//   not accounted for.
//
// NaN where it is undefined (mean psi' not positive, a missing scale).
double efficiency_factor(const arma_fit& fit);

// Everything a results table needs, from one call.
struct fit_statistics {
    std::int32_t nobs = 0;       // n
    double sigma2 = 0.0;         // innovation_variance
    double llf = 0.0;            // log_likelihood at the estimates
    double aic = 0.0;            // -2 llf + 2 k,      k = p + q + 2 (mean and variance counted)
    double bic = 0.0;            // -2 llf + k ln n
    double efficiency = 0.0;     // efficiency_factor
    bool regular = false;        // away from the boundaries, Gamma positive definite, c finite
    std::string irregularity;    // why the covariance is NaN, empty when regular
    Eigen::MatrixXd covariance;  // asymptotic covariance of (phi, theta, mu), NaN unless regular
    Eigen::VectorXd resid;       // residuals (the first r NaN)
};

// The covariance is NaN when a root modulus of the AR or the MA polynomial (largest_ar_root,
// largest_ma_root) lies within this margin of 1 or beyond: next to the boundary the asymptotic
// standard errors are far too small (an MA coefficient of -0.9999 with a standard error of
// 0.0009, say) rather than merely imprecise.
inline constexpr double boundary_margin = 0.01;

// The asymptotic covariance of (phi_1..p, theta_1..q, mu):
//
//     Cov(phi, theta) = c Gamma^{-1} / n,
//     Var(mu) = c sigma2 (1 + sum theta)^2 / (1 - sum phi)^2 / n,
//
// the estimates of mu uncorrelated with those of (phi, theta) in the limit.
fit_statistics statistics(const arma_fit& fit);

// Forecasts from the end of the series, h = 1 .. steps, by the recursion with the conditional
// residuals of the series and zero future innovations:
//
//     y_{n-1+h} = c + sum_k phi_k y_{n-1+h-k} + sum_k theta_k e_{n-1+h-k},
//
// forecasts standing in for future values and 0 for future residuals; and the variance of the
// forecast error for unit innovation variance, sum_{j<h} psi_j^2 from the MA(infinity) weights
// (multiply by sigma2). Throws std::invalid_argument for a negative number of steps.
struct forecast_result {
    Eigen::VectorXd mean;
    Eigen::VectorXd unit_variance;
};

forecast_result forecast(const arma_fit& fit, std::int32_t steps);

}  // namespace vornake::inference
