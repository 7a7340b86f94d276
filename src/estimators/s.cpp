/*
 * Fits the S estimator from a robust or classical start, compared by their objective on the
 * model's own series.
 */
#include "estimators/s.hpp"

#include "estimators/frame.hpp"
#include "estimators/starts.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit s(const estimation_frame& frame) {
    const objective_function objective = functor_objective(vornake::s::cost(frame.model()));
    // The cost goes in as a factory because solve_guarded may solve twice, building a new one each
    // time.
    return solve_guarded(
        frame, robust_or_classical_start(frame, objective),
        [&frame] { return make_cost_function(frame.standard(), vornake::s::cost(frame.standard())); },
        estimation_method::s, objective);
}

arma_fit s(const arma_model& model) {
    return s(estimation_frame(model));
}

}  // namespace vornake::estimators
