// Forecasts and filtering runs of the state-space form (filter.hpp) in doubles.
#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake::statespace {

// Forecasts of u_{n-1+h}, h = 1 .. steps, from the exact filter through u (NaN for a gap) of
// phi(B) (delta(B) u_t - mu) = theta(B) e_t, params = (phi, theta, mu): the conditional means
// given the observed values and the variances of their errors for unit innovation variance
// (infinite when the observed values leave part of the diffuse start unknown). These are the
// forecasts R's predict.Arima and statsmodels' SARIMAX give at the same parameters.
// Whether the fits of an estimator forecast by the exact filter: the classical ones (conditional
// least squares, maximum likelihood and the Hannan-Rissanen start). The robust fits forecast
// from the robust filter instead.
inline bool forecasts_exactly(estimation_method method) {
    return method == estimation_method::ols || method == estimation_method::mle ||
           method == estimation_method::hannan_rissanen;
}

struct forecast_values {
    Eigen::VectorXd mean;
    Eigen::VectorXd unit_variance;
};

forecast_values exact_forecast(const arma_params& params, const Eigen::VectorXd& delta,
                               const Eigen::VectorXd& u, std::int32_t steps);

}  // namespace vornake::statespace
