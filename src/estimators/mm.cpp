#include "estimators/mm.hpp"

#include "estimators/frame.hpp"
#include "estimators/s.hpp"
#include "estimators/starts.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

// The functor on the standardised copy takes the scale (in the units of the model) divided by
// the frame's scale, and the final cost is J on the model's own series at the scale itself.
arma_fit mm_at_scale(const estimation_frame& frame, const arma_fit& s_fit, double scale) {
    return solve_guarded(
        frame, s_fit,
        [&frame, scale] {
            return make_cost_function(frame.standard(),
                                      mm::cost(frame.standard(), scale / frame.scale()));
        },
        estimation_method::mm, functor_objective(mm::cost(frame.model(), scale)));
}

// The S fit is both the start and the scale: its final cost is the S scale in the units of the
// model.
arma_fit mm(const estimation_frame& frame) {
    const arma_fit start = s(frame);
    return mm_at_scale(frame, start, start.result.final_cost);
}

arma_fit mm(const arma_model& model) {
    return mm(estimation_frame(model));
}

}  // namespace vornake::estimators
