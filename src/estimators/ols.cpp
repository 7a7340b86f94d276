/*
 * Fits by conditional least squares, solving on the frame's standardised series from a
 * Hannan-Rissanen start.
 */
#include "estimators/ols.hpp"

#include "estimators/frame.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit ols(const estimation_frame& frame) {
    const arma_fit start = hannan_rissanen(frame.model());
    // The solver's cost reads the standardised copy, the final objective the model's own series.
    return frame.solve(start, make_cost_function(frame.standard(), ols::cost(frame.standard())),
                       estimation_method::ols, functor_objective(ols::cost(frame.model())));
}

arma_fit ols(const arma_model& model) {
    return ols(estimation_frame(model));
}

}  // namespace vornake::estimators
