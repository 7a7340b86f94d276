// Registration functions of the _vornake extension module, one per source file.
#pragma once

#include <cstdint>
#include <string>

#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include "vornake/cancel.hpp"

namespace vornake {
struct arima_params;
struct arima_structure;
enum class arima_trend : std::int32_t;
}  // namespace vornake

namespace vornake::python {

void bind_records(pybind11::module_& m);     // records.cpp
void bind_estimators(pybind11::module_& m);  // estimators.cpp
void bind_simulate(pybind11::module_& m);    // simulate.cpp
void bind_inference(pybind11::module_& m);   // inference.cpp
void bind_batch(pybind11::module_& m);       // batch.cpp
void bind_arima(pybind11::module_& m);       // arima.cpp
void bind_robust_results(pybind11::module_& m);  // robust_results.cpp

// For the duration of a call into the library: Ctrl-C (or any Python signal handler that
// raises) stops the computation. The library polls PyErr_CheckSignals, which runs the
// handlers and leaves their exception set; vornake::cancelled then surfaces as that exception
// (KeyboardInterrupt for Ctrl-C). Requires the interpreter lock, which the calls hold.
class interruptible {
  public:
    interruptible() : scope_([] { return PyErr_CheckSignals() != 0; }) {}

  private:
    cancellation_scope scope_;
};

// (arima.cpp) The trend code 'n', 'c' or 't' of the Python functions as an arima_trend;
// std::invalid_argument for another.
arima_trend parse_trend(const std::string& trend);

// (arima.cpp) The parameters split into the blocks that the orders give (structure.regressors
// included), from one vector in the order phi, Phi, theta, Theta, trend, beta (the order of the
// results' param_names); an empty vector gives no block, and one of another length is refused
// with std::invalid_argument.
arima_params split_params(const arima_structure& structure, const Eigen::VectorXd& flat);

}  // namespace vornake::python
