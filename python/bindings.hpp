// Registration functions of the _vornake extension module, one per source file.
#pragma once

#include <pybind11/pybind11.h>

namespace vornake::python {

void bind_records(pybind11::module_& m);

}  // namespace vornake::python
