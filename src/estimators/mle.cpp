#include "estimators/mle.hpp"

#include "estimators/frame.hpp"
#include "estimators/ols.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// Started from the conditional least-squares fit, as R's arima does by default: on some series
// the Hannan-Rissanen values sit near the ridge phi = -theta, where the likelihood is flat.
arma_fit mle(const arma_model& model) {
    const estimation_frame frame(model);
    const arma_fit start = ols(frame);
    mle::cost functor(frame.standard());
    const std::int32_t state_dim = functor.state_dim;
    const auto objective = [&model, state_dim](const arma_params& params) {
        return mle::objective<double>(model, state_dim, params.phi, params.theta, params.mu);
    };
    return frame.solve(start, make_cost_function(frame.standard(), std::move(functor)),
                       estimation_method::mle, objective, ma_form::invertible);
}

}  // namespace vornake::estimators
