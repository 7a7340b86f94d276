#include "vornake/robust_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "kernels/rho.hpp"
#include "kernels/stationary.hpp"
#include "statespace/filter.hpp"
#include "vornake/cancel.hpp"

namespace vornake::inference {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The covariance of a diffuse start, in units of sigma^2, when the AR part is not stationary.
constexpr double diffuse = 1e6;

void check_arguments(const arma_params& params, double scale) {
    // The negated comparison also rejects NaN. Zero is allowed and makes the covariances zero,
    // which the filter's sd > 0 tests handle.
    if (!(scale >= 0.0) || !std::isfinite(scale)) {
        std::ostringstream out;
        out << "The filter's scale must be finite and non-negative, got " << scale << ".";
        throw std::invalid_argument(out.str());
    }
    if (!params.phi.allFinite() || !params.theta.allFinite() || !std::isfinite(params.mu)) {
        throw std::invalid_argument("The filter's parameters must be finite.");
    }
}

// The state of the process with intercept c = mu (1 - sum phi) at its fixed point a = c + T a
// (a_0 = mu, a_i = mu (phi_{i+1} + ... + phi_p)): the difference between the state in that
// form and the state of the deviations from mu, which the filter runs on.
Eigen::VectorXd mean_offset(const arma_params& params, Eigen::Index m) {
    return stationary_state_mean<double>(params.phi, params.mu, m);
}

}  // namespace

// psi_opt is the identity up to 2 and zero beyond 3, so an error is kept whole up to twice the
// tuning constant and dropped beyond three times it. At 2.5 times, psi_opt(2.5) = 1.437 keeps
// about 0.57 of it.
double filter_psi(double r) {
    return filter_psi_tuning * psi_opt<double>(r / filter_psi_tuning);
}

filter_output robust_filter(const Eigen::VectorXd& y, const arma_params& params, double scale,
                            const std::vector<observation_mode>& modes,
                            const Eigen::VectorXd& differencing) {
    check_arguments(params, scale);
    const Eigen::Index n = y.size();
    if (!modes.empty() && static_cast<Eigen::Index>(modes.size()) != n) {
        std::ostringstream out;
        out << "The filter needs one observation mode per observation: got " << modes.size()
            << " for " << n << " observations.";
        throw std::invalid_argument(out.str());
    }
    if (!differencing.allFinite()) {
        throw std::invalid_argument("The filter's differencing polynomial must be finite.");
    }
    const statespace::arima_form<double> form(params.phi, params.theta, params.mu, differencing);
    std::vector<statespace::step_mode> steps(static_cast<std::size_t>(n),
                                             statespace::step_mode::robust);
    for (std::size_t t = 0; t < modes.size(); ++t) {
        steps[t] = static_cast<statespace::step_mode>(modes[t]);
    }
    const statespace::robust_update update{scale, &filter_psi};
    statespace::step_record record(n);
    statespace::filter_result<double> end = statespace::run(
        form, y.data(), n, statespace::start_covariance(form, params.phi, params.theta, diffuse),
        &steps, &update, &record);
    filter_output out;
    out.prediction = std::move(record.prediction);
    out.prediction_sd = (scale * record.variance.array().max(0.0).sqrt()).matrix();
    out.residual = y - out.prediction;
    out.weight = std::move(record.weight);
    out.filtered = std::move(record.filtered);
    // The state of the ARMA part in the form with the intercept (its first entry a level of the
    // series, not a deviation from mu), as the state is reported and read back.
    out.state = std::move(end.state);
    out.state.head(form.arma_dim()) += mean_offset(params, form.arma_dim());
    out.state_covariance = (scale * scale) * end.covariance;
    if (end.diffuse_left) {
        out.state_covariance.diagonal().tail(form.lags()).array() +=
            std::numeric_limits<double>::infinity();
    }
    return out;
}

state_forecast forecast_from_state(const arma_params& params, double scale,
                                   const Eigen::VectorXd& state,
                                   const Eigen::MatrixXd& state_covariance, std::int32_t steps,
                                   const Eigen::VectorXd& differencing) {
    check_arguments(params, scale);
    if (steps < 0) {
        std::ostringstream out;
        out << "The number of forecast steps must be non-negative, got " << steps << ".";
        throw std::invalid_argument(out.str());
    }
    const statespace::arima_form<double> form(params.phi, params.theta, params.mu, differencing);
    const Eigen::Index m = form.dim();
    if (state.size() != m || state_covariance.rows() != m || state_covariance.cols() != m) {
        std::ostringstream out;
        out << "The filter state must have dimension max(p, q + 1)";
        if (form.lags() > 0) {
            out << " plus the " << form.lags() << " lags of the differencing";
        }
        out << " = " << m << ", got " << state.size() << ".";
        throw std::invalid_argument(out.str());
    }
    Eigen::VectorXd x = state;
    x.head(form.arma_dim()) -= mean_offset(params, form.arma_dim());
    Eigen::MatrixXd cov = state_covariance;
    state_forecast out{Eigen::VectorXd(steps), Eigen::VectorXd(steps)};
    for (std::int32_t h = 0; h < steps; ++h) {
        form.transition(x, true);
        form.predict_covariance(cov, scale * scale);
        out.mean[h] = form.mean() + form.observe(x);
        out.variance[h] = std::max(form.observe(form.times_observation(cov)), 0.0);
    }
    return out;
}

}  // namespace vornake::inference
