// A robust filter through the state-space form of a fitted ARMA model, and forecasts from its
// state at the end of the series.
//
// With state dimension m = max(p, q + 1), transition F (phi in its first column, ones on the
// superdiagonal), loading d = (1, theta_1, ..., theta_q, 0, ...) and intercept
// c = (mu (1 - sum_k phi_k), 0, ...), the model reads
//
//     x_t = c + F x_{t-1} + d e_t,   y_t = x_t[0],   Var e_t = sigma^2.
//
// The filter starts at the stationary mean of the state and its stationary covariance times
// sigma^2 (a diffuse covariance 1e6 sigma^2 I when the AR part is not stationary). For
// t = 0, ..., n - 1, after the prediction step (from t = 1 on)
//
//     x = c + F x,   P = F P F' + sigma^2 d d',
//
// the observation is compared with its one-step prediction from the cleaned past:
//
//     yhat_t = x[0],   s_t = sqrt(P[0][0]),   u_t = y_t - yhat_t,   r_t = u_t / s_t,
//     x = x + P[., 0] psi(r_t) / s_t,   P = P - w_t P[., 0] P[0, .] / s_t^2,
//     w_t = psi(r_t) / r_t   (w_t = 1 when r_t = 0),
//
// with the redescending psi(r) = 1.5 psi_opt(r / 1.5): the identity for |r| <= 3, smoothly
// down to 0 at |r| = 4.5 and 0 beyond. An ordinary observation (|r| <= 3) is taken as it is:
// the filtered value x[0] equals y_t and P[0][0] drops to 0, so on clean data the filter is
// the exact Kalman filter of the Gaussian likelihood and its predictions are the model's. An
// observation beyond 4.5 prediction standard deviations is rejected completely: the state and
// its covariance stay as predicted, as for a missing value, so a gross error moves neither the
// filtered values nor the predictions after it. In between it is shrunk towards its
// prediction.
//
// Each observation can be marked: robust (the update above), trusted (psi(r) = r, w = 1: an
// innovation outlier, which the process carries forward) or missing (no update; a NaN value is
// always missing). The filtered value of a missing observation is its prediction.
//
// When s_t = 0 (a zero scale, a constant series) an observation equal to its prediction is
// taken (r_t = 0) and any other is rejected; nothing divides by zero.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::inference {

// The scale c of the filter's psi(r) = c psi_opt(r / c): the identity up to 2c, zero from 3c.
inline constexpr double filter_psi_tuning = 1.5;

// psi(r) = 1.5 psi_opt(r / 1.5), the filter's redescending psi function.
double filter_psi(double r);

// How the filter treats an observation.
enum class observation_mode : std::uint8_t {
    robust = 0,   // compared with its prediction through psi
    trusted = 1,  // taken as it is (psi(r) = r)
    missing = 2,  // not observed: prediction only
};

struct filter_output {
    Eigen::VectorXd prediction;        // yhat_t, the one-step predictions
    Eigen::VectorXd prediction_sd;     // s_t
    Eigen::VectorXd residual;          // u_t = y_t - yhat_t (NaN where y_t is NaN)
    Eigen::VectorXd weight;            // w_t: 1 taken, 0 rejected or missing
    Eigen::VectorXd filtered;          // x[0] after the update (the cleaned value)
    Eigen::VectorXd state;             // the state x after the last update
    Eigen::MatrixXd state_covariance;  // and its covariance P
};

// Runs the filter through y at (phi, theta, mu) with innovation scale `scale`. `modes` is empty
// (every observation robust) or holds one mode per observation. Throws std::invalid_argument
// for a negative or non-finite scale, non-finite parameters or modes of the wrong length.
//
// With `differencing` (delta_1 ... delta_l of delta(B) = 1 + delta_1 B + ... + delta_l B^l, the
// differencing of an integrated model), params are those of the ARMA model of the differenced
// series delta(B) y_t, and the state holds the l past levels beside the ARMA state (dimension
// max(p, q + 1) + l). Nothing before the series determines those levels: they start diffuse,
// and the first observations that fix them are taken as they are (weight 1), so the filter
// takes hold of the level of the series at once, then judges every later observation by its
// prediction from the cleaned past.
filter_output robust_filter(const Eigen::VectorXd& y, const arma_params& params, double scale,
                            const std::vector<observation_mode>& modes = {},
                            const Eigen::VectorXd& differencing = Eigen::VectorXd());

// Forecasts h = 1 .. steps ahead from a filter state (x, P) at the end of the series:
//
//     x = c + F x,   P = F P F' + sigma^2 d d',   mean_h = x[0],   variance_h = P[0][0].
//
// The variance includes what the filter did not know about the state: after a rejected last
// observation it is (1 + phi_1^2 + ...) sigma^2 rather than sigma^2 one step ahead.
struct state_forecast {
    Eigen::VectorXd mean;
    Eigen::VectorXd variance;
};

state_forecast forecast_from_state(const arma_params& params, double scale,
                                   const Eigen::VectorXd& state,
                                   const Eigen::MatrixXd& state_covariance, std::int32_t steps,
                                   const Eigen::VectorXd& differencing = Eigen::VectorXd());

}  // namespace vornake::inference
