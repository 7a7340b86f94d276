// The records, their text forms and the enumeration of methods.
//
// Vector attributes are exposed with def_readwrite: reading gives a read-only NumPy view of
// the record's storage that keeps the owner alive, assigning converts and copies. The members
// params, result, initial_params and initial_result of a fit are returned as references into
// the fit (reference_internal), so writing through them changes the fit.
#include <sstream>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/records.hpp"
#include "vornake/summary.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

constexpr const char* arma_params_doc = R"doc(
        Stores ARMA parameters (phi, theta, mu).
        
        Parameters
        ----------
        phi : numpy.ndarray
            AR coefficients
        theta : numpy.ndarray
            MA coefficients
        mu : float
            Mean parameter
    )doc";

constexpr const char* estimation_result_doc = R"doc(
        Stores the outcome of an ARMA parameter estimation.
        
        Attributes
        ----------
        method : estimation_method
            Which estimation method was used
        convergence : bool
            Whether the optimizer converged
        final_cost : float
            Objective function value
        report : str
            Optional optimizer report
    )doc";

constexpr const char* arma_model_doc = R"doc(
        Represents an ARMA model and its associated time series data.
        
        Parameters
        ----------
        y : numpy.ndarray
            Observed time series
        p : int
            AR order
        q : int
            MA order
        
        Attributes
        ----------
        y : numpy.ndarray
            Observed time series
        p : int
            AR order
        q : int
            MA order
        n : int
            Length of time series
        r : int
            max(p, q)
        num_params : int
            Number of parameters
        sigma : float
            Scale estimate
        mu : float
            Mean estimate
    )doc";

constexpr const char* arma_fit_doc = R"doc(
        Stores the result of an ARMA estimation, including final and initial values.
        
        Attributes
        ----------
        model : arma_model
            The fitted model
        params : arma_params
            Estimated parameters
        result : estimation_result
            Estimation result and diagnostics
        initial_params : arma_params
            Initial parameter estimates
        initial_result : estimation_result
            Initial estimation result
    )doc";

template <class T>
std::string to_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A reference into an optional member of the fit held by `self`, or None when it is empty.
template <class T>
py::object optional_member(py::object self, std::optional<T> arma_fit::*member) {
    auto& fit = self.cast<arma_fit&>();
    auto& value = fit.*member;
    if (!value) {
        return py::none();
    }
    return py::cast(&*value, py::return_value_policy::reference_internal, self);
}

}  // namespace

void bind_records(py::module_& m) {
    py::class_<arma_params>(m, "arma_params", arma_params_doc)
        .def(py::init<Eigen::VectorXd, Eigen::VectorXd, double>(), py::arg("phi"), py::arg("theta"),
             py::arg("mu"))
        .def_readwrite("phi", &arma_params::phi)
        .def_readwrite("theta", &arma_params::theta)
        .def_readwrite("mu", &arma_params::mu);

    py::class_<estimation_result>(m, "estimation_result", estimation_result_doc)
        .def(py::init<>())
        .def_readwrite("method", &estimation_result::method,
                       "Which estimation method was used (estimation_method)")
        .def_readwrite("convergence", &estimation_result::convergence)
        .def_readwrite("final_cost", &estimation_result::final_cost)
        .def_readwrite("report", &estimation_result::report)
        .def("__repr__", &to_text<estimation_result>);

    py::class_<arma_model>(m, "arma_model", arma_model_doc)
        .def(py::init<Eigen::VectorXd, std::int32_t, std::int32_t>(), py::arg("y"), py::arg("p"),
             py::arg("q"))
        .def_readwrite("y", &arma_model::y)
        .def_readwrite("p", &arma_model::p)
        .def_readwrite("q", &arma_model::q)
        .def_readwrite("n", &arma_model::n)
        .def_readwrite("r", &arma_model::r)
        .def_readwrite("num_params", &arma_model::num_params)
        .def_readwrite("sigma", &arma_model::sigma)
        .def_readwrite("mu", &arma_model::mu);

    py::class_<arma_fit>(m, "arma_fit", arma_fit_doc)
        .def_property_readonly(
            "model", [](const arma_fit& fit) -> const arma_model& { return fit.model.get(); },
            py::return_value_policy::reference)
        .def_property_readonly(
            "params", [](arma_fit& fit) -> arma_params& { return fit.params; },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "result", [](arma_fit& fit) -> estimation_result& { return fit.result; },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "initial_params",
            [](py::object self) { return optional_member(self, &arma_fit::initial_params); })
        .def_property_readonly(
            "initial_result",
            [](py::object self) { return optional_member(self, &arma_fit::initial_result); })
        .def("__repr__", &to_text<arma_fit>);

    py::enum_<estimation_method>(m, "estimation_method")
        .value("hannan_rissanen", estimation_method::hannan_rissanen)
        .value("ols", estimation_method::ols)
        .value("mle", estimation_method::mle)
        .value("ftau", estimation_method::ftau)
        .value("s", estimation_method::s)
        .value("bs", estimation_method::bs)
        .value("mm", estimation_method::mm)
        .value("bmm", estimation_method::bmm);
}

}  // namespace vornake::python
