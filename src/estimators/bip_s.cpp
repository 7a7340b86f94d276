#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/starts.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit bip_s(const estimation_frame& frame) {
    const objective_function objective = functor_objective(bip_s_functor(frame.model()));
    return solve_guarded(
        frame, robust_or_classical_start(frame, objective),
        [&frame] { return make_cost_function(frame.standard(), bip_s_functor(frame.standard())); },
        estimation_method::bs, objective);
}

// The BIP residuals depend on the series and the scale only through u / s, so the standardised
// copy takes the scale in its own units.
arma_fit bmm(const estimation_frame& frame, const arma_fit& start, double scale) {
    return solve_guarded(
        frame, start,
        [&frame, scale] {
            return make_cost_function(frame.standard(),
                                      bmm::cost(frame.standard(), scale / frame.scale()));
        },
        estimation_method::bmm, functor_objective(bmm::cost(frame.model(), scale)));
}

}  // namespace vornake::estimators
