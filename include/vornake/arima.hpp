// Integrated and seasonal models: ARIMA(p, d, q)(P, D, Q)_s with every estimator.
//
// The model for the series y_0 ... y_{n-1} is
//
//     phi(B) Phi(B^s) (w_t - mu) = theta(B) Theta(B^s) e_t,   w_t = (1 - B)^d (1 - B^s)^D y_t,
//
// with B the backshift operator, the polynomials
//
//     phi(z) = 1 - phi_1 z - ... - phi_p z^p,          Phi(z) = 1 - Phi_1 z - ... - Phi_P z^P,
//     theta(z) = 1 + theta_1 z + ... + theta_q z^q,    Theta(z) = 1 + Theta_1 z + ... + Theta_Q z^Q,
//
// and the mean mu of the differenced series w (n - d - sD values) given by the trend terms:
//
// - "n": mu = 0;
// - "c": mu = c, the mean of y when d + D = 0 and the drift of the differenced series otherwise
//   (with d = 1 the mean change from one value to the next);
// - "t" with d + D = 1: a linear time trend b t in the levels, which differencing turns into the
//   constant mu = b (d = 1) or mu = s b (D = 1).
//
// A time trend that differencing does not reduce to a constant of w (d + D = 0, or d + D >= 2) is
// a regressor of the levels, not a term of the ARMA mean; it is refused.
//
// Regression with ARMA errors: with regressors x_t (k values at each time of the levels),
//
//     y_t = x_t'beta + z_t,   phi(B) Phi(B^s) (delta(B) z_t - mu) = theta(B) Theta(B^s) e_t,
//
// so that the differenced series is w_t = x~_t'beta + (the ARMA model above), x~_t = delta(B) x_t
// the regressors differenced with the series (as R's arima(xreg = ) and statsmodels' SARIMAX do).
// Every estimator minimises its objective of the errors w_t - x~_t'beta over the coefficients and
// beta together: the regression enters the objective's recursion or filter itself, so that an
// outlier of y is met by the robust recursion and not absorbed by beta.
//
// The multiplicative polynomials expand into one ARMA(p + sP, q + sQ) model of w,
//
//     1 - sum_k phi*_k z^k = phi(z) Phi(z^s),      1 + sum_k theta*_k z^k = theta(z) Theta(z^s),
//
// whose coefficients (phi*, theta*, mu) are what the estimators' objectives take: every
// estimator minimises its own objective of the expanded model over the free parameters
// (phi, Phi, theta, Theta, trend), the expansion being done inside the objective in the scalar
// type of the solver so that derivatives flow through it.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "vornake/batch.hpp"
#include "vornake/inference.hpp"
#include "vornake/records.hpp"

namespace vornake {

// The trend terms of an ARIMA model (see above).
enum class arima_trend : std::int32_t { none = 0, constant = 1, linear = 2 };

// The orders of the model. Without a seasonal part s = 0 and P = D = Q = 0.
struct arima_structure {
    std::int32_t p = 0, d = 0, q = 0;
    std::int32_t seasonal_p = 0, seasonal_d = 0, seasonal_q = 0, period = 0;
    arima_trend trend = arima_trend::constant;
    // The number of regressors k (set by arima_model from its regressors).
    std::int32_t regressors = 0;

    // p + s P and q + s Q: the orders of the expanded ARMA model.
    std::int32_t expanded_p() const;
    std::int32_t expanded_q() const;
    // The number of trend terms (0 or 1).
    std::int32_t trend_count() const;
    // d + s D: the number of values lost to differencing.
    std::int32_t lost() const;
};

// The most differences d + D a model may take: (1 - B)^d (1 - B^s)^D sums 2^(d + D) terms of
// the series' size into each differenced value, and past 2^26 fewer than 8 of a double's 16
// digits of the data would survive.
inline constexpr std::int32_t max_differences = 26;

// Throws std::invalid_argument, naming the argument and what it may be, unless the orders and
// the trend make a model: every order non-negative; s >= 2 when any seasonal order is non-zero
// (s = 0, or s >= 2 with all seasonal orders zero, means no seasonal part); a trend that is a
// term of the mean of the differenced series (see above); at most max_differences differences.
void check_structure(const arima_structure& structure);

// The free parameters. trend holds trend_count() values: c for "c", b for "t"; beta the k
// regression coefficients.
struct arima_params {
    Eigen::VectorXd phi;
    Eigen::VectorXd seasonal_phi;
    Eigen::VectorXd theta;
    Eigen::VectorXd seasonal_theta;
    Eigen::VectorXd trend;
    Eigen::VectorXd beta;
};

// The expanded ARMA(p + sP, q + sQ) parameters (phi*, theta*, mu) of free parameters.
arma_params expand(const arima_structure& structure, const arima_params& params);

// The coefficients delta_1 ... delta_{d+sD} of (1 - B)^d (1 - B^s)^D = 1 + sum_k delta_k B^k.
Eigen::VectorXd differencing_polynomial(const arima_structure& structure);

// The differenced series w_t = (1 - B)^d (1 - B^s)^D y_t, t = d + sD, ..., n - 1.
Eigen::VectorXd difference(const Eigen::VectorXd& y, const arima_structure& structure);

// A series with the model to fit: the levels y, the differenced series w and the expanded ARMA
// model of w (with its median and robust scale, as every arma_model).
//
// Coefficients may be held fixed, as R's arima(fixed = ) does: `fixed` has the block sizes of
// the model, NaN for a free parameter and the value for a fixed one (the trend term in the
// units of the data). Every estimator then minimises its objective over the free parameters
// only, the fixed ones entering the expansion at their values.
//
// The regressors xreg (n rows, k columns, on the time axis of y) make the model a regression
// with ARMA errors; `differenced_xreg` holds them differenced with the series (n - d - sD rows).
struct arima_model {
    arima_structure structure;
    Eigen::VectorXd y;
    // A record of share_model, which the expanded fits share, as copies of the record do.
    std::shared_ptr<const arma_model> expanded;
    arima_params fixed;
    Eigen::MatrixXd xreg;
    Eigen::MatrixXd differenced_xreg;

    // Checks the orders and the series (finite values; enough values after differencing for the
    // starting regressions) and throws std::invalid_argument otherwise. An empty `fixed` (every
    // block of size 0) leaves every parameter free; otherwise its blocks must have the sizes of
    // the model, and at least one parameter must stay free. The regressors must have n rows of
    // finite values, and their differenced columns, together with the constant when the trend
    // term is a mean or drift, must be linearly independent (a column that differencing turns
    // into zeros, or that repeats the constant, is refused, naming it).
    arima_model(Eigen::VectorXd y, arima_structure structure, arima_params fixed = {},
                Eigen::MatrixXd xreg = Eigen::MatrixXd(0, 0));

    // The ARMA(p, q) model with a mean of an ARMA model record made by share_model: the model
    // (p, 0, q) with the constant term, whose expanded model is that record itself (no copy of
    // its median and scale is computed again). Throws std::invalid_argument for a null pointer
    // or a record that share_model did not make. The record's series is not checked here.
    static arima_model plain(const std::shared_ptr<const arma_model>& model);

    std::int32_t n() const { return static_cast<std::int32_t>(y.size()); }
    // The number of fixed parameters (trend term included).
    std::int32_t fixed_count() const;

  private:
    explicit arima_model(std::shared_ptr<const arma_model> model);
};

// A fit of an ARIMA model: the free parameters with the outcome of the final solve, where the
// solver started, and the equivalent fit of the expanded ARMA model of the differenced series
// (its params = expand(structure, params), the same result), which the statistics read.
struct arima_fit {
    arima_model model;
    arima_params params;
    estimation_result result;
    arima_params initial_params;
    estimation_result initial_result;
    arma_fit expanded;
    // The scale s of an M-step (mm; the common scale min(S, BIP-S) of bip_mm), else NaN.
    double scale = std::numeric_limits<double>::quiet_NaN();
    // Whether the BIP residuals of a bmm fit are those of the levels (see robust_design).
    bool levels_bip = false;
    // With regressors, the model of the errors w_t - x~_t'beta at the estimates (a record of
    // share_model), which `expanded` shares (null without regressors: it shares
    // model.expanded).
    std::shared_ptr<const arma_model> errors;
};

// The regression errors of the levels, y_t - x_t'beta, and of the differenced series,
// w_t - x~_t'beta (the series themselves without regressors).
Eigen::VectorXd level_errors(const arima_model& model, const Eigen::VectorXd& beta);
Eigen::VectorXd differenced_errors(const arima_model& model, const Eigen::VectorXd& beta);

// The fit of the expanded ARMA model of the differenced errors at the given parameters: the
// record a fit's `expanded` is, rebuilt (for a fit read back from storage). Sets fit.errors
// for a model with regressors.
void attach_errors(arima_fit& fit);

// Where the BIP stages of bip_mm run their residual recursion for an integrated model:
// - levels: on the levels y, with the unit roots of (1 - B)^d (1 - B^s)^D multiplied into the
//   AR side, so that one additive outlier of the levels is one large residual;
// - differenced: on the differenced series w, where it is a patch of two (d = 1) or four
//   (d = D = 1) values.
// Either way bip_mm returns the BMM fit unless its sum divided by n - p* exceeds the MM
// objective, as for ARMA models. The other estimators, and models without differencing, are not
// affected.
enum class robust_design { levels, differenced };

// Where the S-type stages (the S stage of s, mm and bip_mm, and bip_mm's BIP-S stage) hold the
// location (the mean, or the drift of an integrated model):
// - as_defined: nowhere but in the second look at a solution at the edge of stationarity (see
//   the estimation frame's guarded solve); the estimators as they are defined;
// - median: in every solve, at the median of the differenced errors of the start, with each
//   AR polynomial in stationary coordinates. The MM and BMM steps free it again. Near the unit
//   root the residuals depend on the location only through (1 - sum phi) mu, and the S
//   objective has deep minima there with the location far off; held, it keeps to the data.
// Models with a fixed AR coefficient, or no AR part, solve as defined.
enum class s_location { as_defined, median };

// Fits the model by the named estimator ("ols", "mle", "s", "mm", "ftau" or "bip_mm", the chains
// of stages of the ARMA estimators) and returns the fit. Throws std::invalid_argument for an
// unknown name.
arima_fit fit_arima(const arima_model& model, const std::string& method,
                    robust_design design = robust_design::levels,
                    s_location location = s_location::as_defined);

namespace estimators {

// The fit of the ARMA model with a mean by the named estimator, as ols(model) ... bip_mm(model)
// give it, the S-type stages holding the location as `location` says.
arma_fit fit_arma(const arma_model& model, const std::string& method, s_location location);

}  // namespace estimators

}  // namespace vornake

namespace vornake::inference {

// The statistics of an ARIMA fit, from those of its expanded ARMA fit of the differenced series:
//
// - nobs: the length of the differenced series n - d - sD, whose likelihood llf is (the exact
//   Gaussian likelihood of w, innovation variance profiled out; for pure differencing this is
//   the likelihood that R's arima and statsmodels' SARIMAX with simple differencing report);
// - aic = -2 llf + 2 k, bic = -2 llf + k ln(nobs), k = the number of free parameters + 1 (the
//   innovation variance counted; fixed coefficients are not free);
// - covariance: the asymptotic covariance of the free parameters (phi, Phi, theta, Theta,
//   trend) by the chain rule through the expansion: with J the Jacobian of the expanded
//   coefficients (phi*, theta*) with respect to the free ones and Gamma the information of the
//   expanded ARMA model (arma_information), c (J' Gamma J)^-1 / nobs; the trend term b with
//   mu = f b has variance Var(mu) / f^2 and is uncorrelated with the coefficients in the limit;
//   fixed coefficients are constants: J keeps the columns of the free ones only, and the rows
//   and columns of the fixed ones are NaN; with regressors the trend term and beta are
//   estimated as by generalised least squares, uncorrelated with the coefficients in the
//   limit, with covariance c sigma2 (F'F)^-1, F the columns (f, x~_1, ..., x~_k) of the free
//   ones each whitened by the exact Kalman filter of the fitted ARMA model (its standardised
//   innovations, so that F'F = X' Sigma^-1 X for unit innovation variance);
// - resid: n values on the time axis of the levels, the first d + sD + max(p*, q*) NaN;
// - sigma2, efficiency: those of the expanded fit.
fit_statistics arima_statistics(const arima_fit& fit);

// Forecasts of the levels y_{n-1+h}, h = 1 .. steps: the expanded ARMA forecasts of the
// differenced series integrated back, y_t = w_t - sum_k delta_k y_{t-k}, and the forecast error
// variance for unit innovation variance sum_{j<h} psi_j^2 from the MA(infinity) weights of the
// integrated model phi*(B) delta(B) y_t = theta*(B) e_t, whose growth with h is that of the
// unit roots. With regressors the errors z_t = y_t - x_t'beta are forecast so and x_t'beta is
// added: `future_xreg` must then hold the regressors of the steps (steps rows, k columns), and
// std::invalid_argument says what is needed otherwise.
forecast_result arima_forecast(const arima_fit& fit, std::int32_t steps,
                               const Eigen::MatrixXd& future_xreg = Eigen::MatrixXd(0, 0));

// The Jacobian of the expanded coefficients (phi*_1..p*, theta*_1..q*) with respect to the free
// coefficients (phi, Phi, theta, Theta) at the fit's parameters.
Eigen::MatrixXd expansion_jacobian(const arima_structure& structure, const arima_params& params);

}  // namespace vornake::inference

namespace vornake {

// One series of an ARIMA batch: the levels and their regressors (n rows and the structure's k
// columns; n x 0 without regressors).
struct arima_series {
    Eigen::VectorXd y;
    Eigen::MatrixXd xreg;
};

// The outcome of one series of an ARIMA batch: its fit with its statistics (arima_statistics,
// when they were asked for), or the exception that stopped them.
struct arima_batch_item {
    std::optional<arima_fit> fit;
    std::optional<inference::fit_statistics> statistics;
    std::exception_ptr error;
};

// For each series, builds arima_model(y, structure, fixed, xreg) (structure.regressors the
// columns of its xreg) and fits it by fit_arima(model, method), on a pool of threads
// (parallel_for); with `statistics` each worker computes arima_statistics of its fit too. Each
// fit is the one fit_arima gives on the calling thread, bit for bit, whatever the number of
// threads. An exception of a series (std::invalid_argument for a series too short for the
// orders, non-finite values, collinear regressors, ...) is kept in its item and does not stop
// the others. Throws std::invalid_argument for an unknown method or orders that make no model,
// before any fit, and cancelled when the batch was cancelled.
std::vector<arima_batch_item> fit_arima_series(std::vector<arima_series> series,
                                               const arima_structure& structure,
                                               const arima_params& fixed,
                                               const std::string& method, bool statistics,
                                               const batch_options& options = {});

}  // namespace vornake

namespace vornake {

// The ARMA(p, q) fit with a mean as the ARIMA(p, 0, q) fit with the constant trend "c" that it
// is: params (phi, theta, trend = [mu]), the fit's result and start (NaN parameters and an empty
// result where the fit has none), no regressors and no fixed values, and `expanded` the fit
// itself, sharing its record of the model (the model's expanded model is that record: no copy
// of the series beyond the ARIMA model's own y). scale is the scale of an M-step (bip_mm_scale)
// for an mm or bmm fit, NaN otherwise. The ARMA estimators fit series that the integrated-model
// estimators find too short for their starts; such a fit lifts all the same. Throws
// std::invalid_argument for orders that are negative or leave no values to fit (p + q + 1 > n),
// and for parameters of other orders than the model's, which no estimator's fit has.
arima_fit lift_to_arima(const arma_fit& fit);

}  // namespace vornake
