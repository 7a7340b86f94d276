#include "estimators/mle.hpp"

#include "estimators/frame.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit mle(const arma_model& model) {
    const arma_fit start = hannan_rissanen(model);
    mle::cost functor(model);
    const std::int32_t state_dim = functor.state_dim;
    const auto objective = [&model, state_dim](const arma_params& params) {
        return mle::objective<double>(model, state_dim, params.phi, params.theta, params.mu);
    };
    return solve_from_start(model, start, make_cost_function(model, std::move(functor)),
                            estimation_method::mle, default_solver_options(), objective);
}

}  // namespace vornake::estimators
