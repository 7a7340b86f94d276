/*
 * Filters the whole series once, then carries the final state and covariance forward with no new
 * observations, reading a mean and an error variance off each step.
 */
#include "statespace/forecast.hpp"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "statespace/filter.hpp"

namespace vornake::statespace {

forecast_values exact_forecast(const arma_params& params, const Eigen::VectorXd& delta,
                               const Eigen::VectorXd& u, std::int32_t steps) {
    // Zero passes and gives two empty vectors; a negative count must stop here because it sizes
    // them below.
    if (steps < 0) {
        std::ostringstream out;
        out << "The number of forecast steps must be non-negative, got " << steps << ".";
        throw std::invalid_argument(out.str());
    }
    const arima_form<double> form(params.phi, params.theta, params.mu, delta);
    const filter_result<double> end =
        run(form, u.data(), u.size(), start_covariance(form, params.phi, params.theta));
    Eigen::VectorXd a = end.state;
    Eigen::MatrixXd cov = end.covariance;
    forecast_values out{Eigen::VectorXd(steps), Eigen::VectorXd(steps)};
    for (std::int32_t h = 0; h < steps; ++h) {
        // Advancing before reading makes entry 0 the forecast one step past the end of u.
        form.transition(a, true);
        form.predict_covariance(cov, 1.0);
        out.mean[h] = form.mean() + form.observe(a);
        // The diffuse flag is fixed once filtering ends, so it makes either all steps infinite or
        // none; the floor at 0 absorbs negative rounding error.
        out.unit_variance[h] = end.diffuse_left
                                   ? std::numeric_limits<double>::infinity()
                                   : std::max(form.observe(form.times_observation(cov)), 0.0);
    }
    return out;
}

}  // namespace vornake::statespace
