// The estimator functions.
#include "bindings.hpp"

namespace vornake::python {

void bind_estimators(pybind11::module_& /*m*/) {}

}  // namespace vornake::python
