#include "estimators/ftau.hpp"

#include "estimators/frame.hpp"
#include "estimators/starts.hpp"
#include "vornake/estimators.hpp"

namespace vornake {

namespace {

// The M-scale of y about the location, with rho_tau1 and b = 0.5.
double series_scale(const Eigen::VectorXd& y, double location) {
    const Eigen::VectorXd z = y.array() - location;
    return m_scale<double>(z, 0.5, rho_function<double>(&rho_tau1<double>));
}

}  // namespace

ftau::cost::cost(arma_model model_)
    : model(std::move(model_)),
      state_dim(std::max(model.p, model.q + 1)),
      location(median<double>(model.y)),
      scale(series_scale(model.y, location)),
      initial_covariance(huber_autocovariance_matrix<double>(model.y, state_dim, state_dim)) {}

namespace estimators {

// The solver works on the standardised copy, so the functor it sees takes its scale and P_0
// from that copy; the final cost is J on the model's own series, with the scale and P_0 of
// that series (P_0 clips at 1.345 in the units of the data), at the reported parameters. The
// fit reports the invertible MA form.
arma_fit ftau(const estimation_frame& frame) {
    const ftau::cost on_model(frame.model());
    const objective_function objective = [on_model](const arma_params& params) {
        return on_model.objective<double>(params.phi, params.theta, params.mu);
    };
    // The functor on the standardised copy is built once: its location, scale and P_0 do not
    // depend on the parameters.
    const ftau::cost on_standard(frame.standard());
    return solve_guarded(
        frame, robust_or_classical_start(frame, objective),
        [&frame, &on_standard] { return make_cost_function(frame.standard(), on_standard); },
        estimation_method::ftau, objective, ma_form::invertible);
}

arma_fit ftau(const arma_model& model) {
    return ftau(estimation_frame(model));
}

}  // namespace estimators

}  // namespace vornake
