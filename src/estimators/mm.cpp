#include "estimators/mm.hpp"

#include "estimators/frame.hpp"
#include "estimators/s.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// The S fit is both the start and the scale: its final cost is the S scale in the units of the
// model, so the functor on the standardised copy takes it divided by the frame's scale, and the
// final cost is J on the model's own series at the S scale itself.
arma_fit mm(const estimation_frame& frame) {
    const arma_fit start = s(frame);
    const double scale = start.result.final_cost;
    return frame.solve(
        start,
        make_cost_function(frame.standard(), mm::cost(frame.standard(), scale / frame.scale())),
        estimation_method::mm, functor_objective(mm::cost(frame.model(), scale)));
}

arma_fit mm(const arma_model& model) {
    return mm(estimation_frame(model));
}

}  // namespace vornake::estimators
