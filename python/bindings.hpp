// Registration functions of the _vornake extension module, one per source file.
#pragma once

#include <pybind11/pybind11.h>

namespace vornake::python {

void bind_records(pybind11::module_& m);     // records.cpp
void bind_estimators(pybind11::module_& m);  // estimators.cpp
void bind_simulate(pybind11::module_& m);    // simulate.cpp

}  // namespace vornake::python
