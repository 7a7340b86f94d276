#include "bindings.hpp"

PYBIND11_MODULE(_vornake, m) {
    m.doc() = "Python bindings for the vornake library.";
    vornake::python::bind_records(m);
    vornake::python::bind_estimators(m);
    vornake::python::bind_simulate(m);
}
