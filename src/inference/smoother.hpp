// The state-space filter and fixed-interval smoother at given parameters, for the values of a
// series with gaps and for forecasts from its end.
//
// State space with state dimension m = max(p, q + 1) (as in the likelihood): transition T with
// phi in its first column and ones on the superdiagonal, loading R = (1, theta_1, ..., theta_q,
// 0, ...), intercept d = (mu (1 - sum phi_k), 0, ...), y_t = a_t[0], started at the stationary
// mean and covariance of the state for unit innovation variance. With the predicted state a_t,
// its covariance P_t, the first column g_t = P_t[., 0], F_t = P_t[0][0] and v_t = y_t - a_t[0],
// each step updates with a weight w_t and then predicts:
//
//     a = a_t + g_t w_t v_t / F_t,   P = P_t - w_t g_t g_t' / F_t,
//     a_{t+1} = d + T a,   P_{t+1} = T P T' + R R'.
//
// w_t = 1 is the Kalman filter; w_t = 0 at a gap (prediction only). The robust filter takes the
// Huber weight w_t = min(1, k / |x_t|) of the standardised prediction error x_t = v_t /
// (sigma sqrt(F_t)), so that an observation moves the state by at most k sigma g_t / sqrt(F_t):
// this is the Kalman update with the observation noise variance F_t (1 / w_t - 1), which lets
// the Kalman smoother run through it unchanged. The smoother (de Jong; Durbin and Koopman),
// backwards from r_{n-1} = 0:
//
//     r_{t-1} = T' r_t + e_1 w_t (v_t - g_t' T' r_t) / F_t,   E[y_t | all] = a_t[0] + g_t' r_{t-1},
//
// which needs no inverse of P_t (singular for pure autoregressions). At an observed t of the
// Kalman filter the smoothed value is y_t itself; at a gap it is the conditional mean of the
// missing value given every observed value.
#pragma once

#include <limits>

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::inference {

// The filter's pass through the series.
struct state_space_pass {
    Eigen::VectorXd predicted;       // a_t[0], the one-step predictions
    Eigen::VectorXd variance;        // F_t, for unit innovation variance
    Eigen::VectorXd weight;          // w_t (0 at the gaps)
    Eigen::VectorXd innovation;      // v_t = y_t - a_t[0] (0 at the gaps)
    Eigen::MatrixXd gain;            // column t holds g_t = P_t[., 0]
    Eigen::VectorXd end_state;       // a_n, the prediction of the state after the series
    Eigen::MatrixXd end_covariance;  // P_n
};

// The Kalman filter (clip infinite) or the robust filter with the Huber constant clip and the
// innovation standard deviation sigma, through the model's series at the parameters, which
// must have a stationary AR part.
state_space_pass filter_pass(const arma_model& model, const arma_params& params,
                             double clip = std::numeric_limits<double>::infinity(),
                             double sigma = 1.0);

// E[y_t | the observed values] for every t, by the smoother above over the filter's pass.
Eigen::VectorXd smooth(const arma_params& params, const state_space_pass& pass);

// Forecasts h = 1 .. steps from the filter's state after the series, and the variances of
// their errors for unit innovation variance (the first entry of the predicted covariance).
void forecast_from_state(const arma_params& params, const state_space_pass& pass,
                         Eigen::Index steps, Eigen::VectorXd& mean, Eigen::VectorXd& variance);

}  // namespace vornake::inference
