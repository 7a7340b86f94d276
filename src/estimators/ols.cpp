#include "estimators/ols.hpp"

#include "estimators/frame.hpp"
#include "vornake/estimators.hpp"

namespace vornake::estimators {

arma_fit ols(const arma_model& model) {
    const arma_fit start = hannan_rissanen(model);
    return solve_from_start(model, start, make_cost_function(model, ols::cost(model)),
                            estimation_method::ols, default_solver_options());
}

}  // namespace vornake::estimators
