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
//
// A NaN in the series marks a value that was not observed: the statistics count and sum over
// the observed values (n is their number), and residuals are NaN at the gaps.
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
// are NaN rather than 0, so that they are never mistaken for data, and so are the gaps (whose
// values the recursion fills with their one-step predictions).
Eigen::VectorXd residuals(const arma_model& model, const arma_params& params);

// The innovation variance of a fit at its own scale, the one its estimating equations use, by
// its method (statistics() reports the small-sample corrected scale instead, corrected_scale):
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

// The robust scale of a fit corrected for the sample size, for inference and intervals. A
// robust fit's own scale (see innovation_variance) solves its M-scale equation over residuals
// that the fit itself made small, the r start-up zeros included, and is biased low in small
// samples (by about 10% at n = 50 for AR(1)). The corrected scale solves the same equation
// over the N residuals that are data, with the right-hand side reduced for the k = p + q + 1
// estimated parameters,
//
//     (1 / N) sum_t rho(x_t / s) = b (N - k) / N,
//
// x_t being the residuals of the fit's final objective at its estimates and rho, b those of
// its scale: rho_s with b = 1.625 and the ARMA residuals t >= r for s and mm, the BIP
// residuals at s* for bmm, rho_tau1 with b = 0.5 and the filter's standardised residuals
// eps_t (t >= 1) for ftau. For ols and mle: sqrt(innovation_variance). NaN where the fit has
// no scale or N <= k. The estimators' objectives and final costs are not affected.
double corrected_scale(const arma_fit& fit);

// The same with the number k of estimated parameters given: for an ARMA model expanded from
// fewer free parameters (a seasonal model), k counts those.
double corrected_scale(const arma_fit& fit, double k);

// The sandwich (empirical) covariance of (phi_1..p, theta_1..q, mu) of an M-type fit, whose
// estimates solve sum_t psi(x_t / s) d x_t / d beta = 0 over its residuals x_t(beta):
//
//     Cov = N / (N - k) s^2 A^{-1} B A^{-1},
//     A = mean_t psi'(x_t / s) sum_{t kept} g_t g_t',   B = sum_t psi(x_t / s)^2 g_t g_t',
//     g_t = d x_t / d beta,
//
// over the N residuals that are data, k = p + q + 1, "kept" being the residuals that psi does
// not reject outright (psi and psi' not both zero). A is the expected form of
// sum_t psi'(x_t / s) g_t g_t', to which it is equal at the normal model in the limit: with a
// redescending psi, a residual on the descending part of psi (psi' < 0) right after an
// outlier, where g_t is large, would make that sum near singular. The derivatives g_t come from the
// residual kernels in dual numbers. At the normal model it agrees with the asymptotic form
// (efficiency_factor); unlike that form it measures the spread of the regressors and the
// tails of the residuals as they are, so it stays honest under heavy-tailed innovations. By
// method: psi_s at the S scale (s); psi_opt and the ARMA residuals at the MM scale (mm) or at
// s* (bmm: the BIP residuals are not martingale differences, and a sandwich of theirs would
// understate the variance by 10-25% at the normal model); the tau criterion's weighted psi of the filter's
// standardised residuals (ftau; the filter's variances are held fixed, an approximation);
// psi(x) = x on the conditional residuals (ols, and mle as an approximation): the
// heteroskedasticity-consistent form of conditional least squares. A matrix of NaN where A is
// singular or a value is not finite.
Eigen::MatrixXd sandwich_covariance(const arma_fit& fit);

// Everything a results table needs, from one call.
struct fit_statistics {
    std::int32_t nobs = 0;       // n, the number of observed values
    std::int32_t missing = 0;    // the number of gaps (NaN) in the series
    double sigma2 = 0.0;         // innovation_variance (ols, mle), corrected_scale^2 (robust)
    double fit_scale = 0.0;      // the fit's own scale, sqrt(innovation_variance)
    double llf = 0.0;            // log_likelihood at the estimates
    double aic = 0.0;            // -2 llf + 2 k,  k = p + q + 2 (mean and variance counted)
    double bic = 0.0;            // -2 llf + k ln n
    double efficiency = 0.0;     // efficiency_factor
    bool regular = false;        // away from the boundaries, Gamma positive definite, c finite
    std::string irregularity;    // why the covariance is NaN, empty when regular
    bool boundary = false;       // NaN since a polynomial is at or beyond its boundary
    Eigen::MatrixXd covariance;  // asymptotic covariance of (phi, theta, mu), NaN unless regular
    Eigen::MatrixXd sandwich;    // sandwich_covariance, NaN unless regular
    Eigen::VectorXd resid;       // residuals (the first r NaN)
    // The covariance from the observed information of an mle fit: 2 H^-1, H the Hessian of the
    // likelihood objective r = -2 log L + const at the estimates over the estimated parameters
    // (see estimators/observed.hpp), as R's arima and statsmodels' numerical Hessian give it.
    // NaN unless observed_regular: for other methods, a scale that is zero or undefined, an AR
    // part without a stationary distribution, or a Hessian that is not positive definite.
    Eigen::MatrixXd observed;
    bool observed_regular = false;
    std::string observed_irregularity;  // why observed is NaN (empty when observed_regular)
};

// The covariance is NaN when a root modulus of the AR or the MA polynomial (largest_ar_root,
// largest_ma_root) lies within this margin of 1 or beyond: next to the boundary the asymptotic
// standard errors are far too small (an MA coefficient of -0.9999 with a standard error of
// 0.0009, say) rather than merely imprecise.
inline constexpr double boundary_margin = 0.01;

// Why the asymptotic standard errors of a model with the AR polynomial 1 - phi_1 z - ... and
// the MA polynomial 1 + theta_1 z + ... are undefined there: a root modulus (largest_ar_root,
// largest_ma_root) within boundary_margin of 1 or beyond (an explosive AR part, a
// non-invertible MA part), said of "the <part>AR part" or "the <part>MA part" (part "seasonal "
// for the polynomials in B^s); empty when both lie inside their regions by the margin, and for
// coefficients that are not finite (which the other checks of the statistics report).
std::string boundary_irregularity(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta,
                                  const std::string& part = "");

// The asymptotic covariance of (phi_1..p, theta_1..q, mu):
//
//     Cov(phi, theta) = c Gamma^{-1} / n,
//     Var(mu) = c sigma2 (1 + sum theta)^2 / (1 - sum phi)^2 / n,
//
// the estimates of mu uncorrelated with those of (phi, theta) in the limit, sigma2 the
// corrected variance; the sandwich covariance beside it; and for an mle fit the covariance
// from the observed information (fit_statistics::observed).
fit_statistics statistics(const arma_fit& fit);

// Forecasts from the end of the series, h = 1 .. steps, by the recursion with the conditional
// residuals of the series and zero future innovations:
//
//     y_{n-1+h} = c + sum_k phi_k y_{n-1+h-k} + sum_k theta_k e_{n-1+h-k},
//
// forecasts standing in for future values and 0 for future residuals; and the variance of the
// forecast error for unit innovation variance, sum_{j<h} psi_j^2 from the MA(infinity) weights
// (multiply by sigma2). Throws std::invalid_argument for a negative number of steps.
//
// With gaps the variances come from the Kalman filter at the parameters (they grow with gaps
// near the end), and so do the forecasts of an mle fit (the exact conditional means given the
// observed values); the other fits forecast by their recursion, the gaps filled by their
// one-step predictions.
struct forecast_result {
    Eigen::VectorXd mean;
    Eigen::VectorXd unit_variance;
};

forecast_result forecast(const arma_fit& fit, std::int32_t steps);

// The smoothed values E[y_t | every observed value] at the fit's parameters, t = 0 .. n - 1, by
// a fixed-interval smoother over the state-space form started at the stationary state. For
// ols and mle fits it is the Kalman smoother: the observed values themselves, and at each gap
// the conditional mean of the missing value. For a robust fit it runs over the robust filter
// (Huber weights, clip 1.55, at the fit's robust scale), so that an outlier next to a gap does
// not drag its fill, and an outlying observation gets a cleaned value. Without a stationary AR
// part the gaps are filled by the recursion's one-step predictions instead.
Eigen::VectorXd smoothed_values(const arma_fit& fit);

}  // namespace vornake::inference
