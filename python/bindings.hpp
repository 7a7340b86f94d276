// Registration functions of the _vornake extension module, one per source file.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include "vornake/arima.hpp"
#include "vornake/cancel.hpp"
#include "vornake/inference.hpp"
#include "vornake/outliers.hpp"
#include "vornake/records.hpp"
#include "vornake/robust_filter.hpp"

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

// (arima.cpp) The number of forecast steps as the library takes it: std::invalid_argument
// naming `steps` for a count beyond 10 million (a forecast holds its steps' means and
// variances in memory), which the library's 32-bit count could not hold either. Negative
// counts are left to the library's own message.
std::int32_t checked_steps(std::int64_t steps);

// (arima.cpp) 'as_defined' or 'median' as an s_location; std::invalid_argument naming
// s_location for another.
s_location parse_s_location(const std::string& location);

// (arima.cpp) The trend code 'n', 'c' or 't' of the Python functions as an arima_trend;
// std::invalid_argument for another.
arima_trend parse_trend(const std::string& trend);

// (arima.cpp) The parameters split into the blocks that the orders give (structure.regressors
// included), from one vector in the order phi, Phi, theta, Theta, trend, beta (the order of the
// results' param_names); an empty vector gives no block, and one of another length is refused
// with std::invalid_argument.
arima_params split_params(const arima_structure& structure, const Eigen::VectorXd& flat);

// Throws TypeError when `src` is an instance of the bound class of `type` (or of a Python
// subclass) that holds no C++ record: one made by __new__ alone, before __init__ or
// __setstate__, as pickle makes it and as a subclass whose __init__ does not call the base's
// leaves it. pybind11 would otherwise hand the functions uninitialised (or freshly allocated,
// never constructed) memory. Anything else is left to pybind11's own conversion.
void refuse_uninitialised(pybind11::handle src, const std::type_info& type);

// The conversion of every record class of the module: pybind11's, after refuse_uninitialised.
// It serves each argument of that type, `self` of the methods and properties included.
template <class T>
class initialised_caster : public pybind11::detail::type_caster_base<T> {
  public:
    bool load(pybind11::handle src, bool convert) {
        refuse_uninitialised(src, typeid(T));
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

}  // namespace vornake::python

// Declared before any binding code uses the types, in every source file of the module (each
// includes this header before its own code).
#define VORNAKE_INITIALISED_CASTER(type)                                                       \
    template <>                                                                                 \
    class type_caster<type> : public vornake::python::initialised_caster<type> {};

namespace pybind11::detail {
VORNAKE_INITIALISED_CASTER(vornake::arma_model)
VORNAKE_INITIALISED_CASTER(vornake::arma_params)
VORNAKE_INITIALISED_CASTER(vornake::estimation_result)
VORNAKE_INITIALISED_CASTER(vornake::arma_fit)
VORNAKE_INITIALISED_CASTER(vornake::inference::fit_statistics)
VORNAKE_INITIALISED_CASTER(vornake::arima_params)
VORNAKE_INITIALISED_CASTER(vornake::arima_fit)
VORNAKE_INITIALISED_CASTER(vornake::inference::outlier)
VORNAKE_INITIALISED_CASTER(vornake::inference::filter_output)
VORNAKE_INITIALISED_CASTER(vornake::inference::robust_analysis)
}  // namespace pybind11::detail

#undef VORNAKE_INITIALISED_CASTER
