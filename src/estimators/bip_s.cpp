#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit bip_s(const estimation_frame& frame) {
    const arma_fit start = hannan_rissanen(frame.model());
    return frame.solve(start,
                       make_cost_function(frame.standard(), bip_s_functor(frame.standard())),
                       estimation_method::bs, functor_objective(bip_s_functor(frame.model())));
}

// The BIP residuals depend on the series and the scale only through u / s, so the standardised
// copy takes the scale in its own units.
arma_fit bmm(const estimation_frame& frame, const arma_fit& start, double scale) {
    return frame.solve(
        start,
        make_cost_function(frame.standard(), bmm::cost(frame.standard(), scale / frame.scale())),
        estimation_method::bmm, functor_objective(bmm::cost(frame.model(), scale)));
}

}  // namespace vornake::estimators
