// The fixed-interval smoother of a series with gaps at given parameters, over the state-space
// filter (statespace/filter.hpp) of its ARMA model.
//
// With the predicted state's covariance with the observation g_t = P_t Z' (the filter's gain,
// Z = e_1), F_t = g_t[0] and v_t = y_t - (mu + a_t[0]), the filter updates each observation
// with a weight w_t: the Kalman filter has w_t = 1, a gap w_t = 0 (prediction only), and the
// robust filter the Huber weight w_t = min(1, k / |x_t|) of the standardised prediction error
// x_t = v_t / (sigma sqrt(F_t)), so that an observation moves the state by at most
// k sigma g_t / sqrt(F_t): this is the Kalman update with the observation noise variance
// F_t (1 / w_t - 1), which lets the Kalman smoother run through it unchanged. The smoother
// (de Jong; Durbin and Koopman), backwards from r_{n-1} = 0, with T the ARMA transition
// (phi in its first column, ones on the superdiagonal):
//
//     r_{t-1} = T' r_t + e_1 w_t (v_t - g_t' T' r_t) / F_t,   E[y_t | all] = mu + a_t[0] + g_t' r_{t-1},
//
// which needs no inverse of P_t (singular for pure autoregressions). At an observed t of the
// Kalman filter the smoothed value is y_t itself; at a gap it is the conditional mean of the
// missing value given every observed value.
#pragma once

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::inference {

// E[y_t | the observed values] for every t of the model's series at the parameters, which must
// have a stationary AR part: by the Kalman filter when `sigma` is 0, else by the robust filter
// with the Huber constant of the filtered tau filter (ftau::filter_clip) and the innovation
// standard deviation sigma.
Eigen::VectorXd smoothed_series(const arma_model& model, const arma_params& params,
                                double sigma = 0.0);

}  // namespace vornake::inference
