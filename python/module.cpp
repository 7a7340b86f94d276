#include <exception>

#include "bindings.hpp"

PYBIND11_MODULE(_vornake, m) {
    m.doc() = "Python bindings for the vornake library.";
    m.attr("__version__") = VORNAKE_VERSION;
    vornake::python::bind_records(m);
    vornake::python::bind_estimators(m);
    vornake::python::bind_simulate(m);
    vornake::python::bind_inference(m);
    vornake::python::bind_batch(m);
    vornake::python::bind_arima(m);
    vornake::python::bind_robust_results(m);
    // A cancelled call leaves the exception of the Python signal handler set (see
    // interruptible); without one, it is a KeyboardInterrupt.
    pybind11::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const vornake::cancelled&) {
            if (!PyErr_Occurred()) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
        }
    });
}
