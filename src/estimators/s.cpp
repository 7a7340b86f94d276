#include "estimators/s.hpp"

#include "estimators/frame.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit s(const estimation_frame& frame) {
    const arma_fit start = hannan_rissanen(frame.model());
    return frame.solve(start,
                       make_cost_function(frame.standard(), vornake::s::cost(frame.standard())),
                       estimation_method::s, functor_objective(vornake::s::cost(frame.model())));
}

arma_fit s(const arma_model& model) {
    return s(estimation_frame(model));
}

}  // namespace vornake::estimators
