// The simulation function.
#include "bindings.hpp"

namespace vornake::python {

void bind_simulate(pybind11::module_& /*m*/) {}

}  // namespace vornake::python
