// The records, their text forms and the enumeration of methods.
//
// Vector attributes are exposed as properties: reading gives a read-only NumPy view of the
// record's storage that keeps the owner alive, assigning converts and copies. The members
// params, result, initial_params and initial_result of a fit are returned as references into
// the fit (reference_internal), so writing through them changes the fit.
//
// A fit owns the data it was fitted on (model_handle): its `model` is that record, shared
// with the fit and read-only (read_only is True; assigning a member raises AttributeError), so
// neither changing the model the estimator was given nor anything done with fit.model changes
// the fit. Models are held by shared pointers, so that fit.model outlives the fit if need be.
//
// Every record pickles as a tuple of its members, which also gives copy.copy and
// copy.deepcopy. A model is restored member by member, exactly as it was pickled (see
// restore_model), read-only if it was. A fit pickles its model as that Python object, so a
// pickle of several fits of one model restores one model, which they share again; a fit of an
// older pickle, whose model was a changeable one, takes a copy of it.
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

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

// A short text of a double: %g-style, 6 significant digits.
std::string short_number(double x) {
    std::ostringstream out;
    out << std::setprecision(6) << x;
    return out.str();
}

// "[0.7, -0.2]"
std::string short_vector(const Eigen::VectorXd& v) {
    std::string text = "[";
    for (Eigen::Index k = 0; k < v.size(); ++k) {
        text += (k > 0 ? ", " : "") + short_number(v[k]);
    }
    return text + "]";
}

// arma_params(phi=[0.7], theta=[0.3], mu=20)
std::string params_repr(const arma_params& params) {
    return "arma_params(phi=" + short_vector(params.phi) + ", theta=" + short_vector(params.theta) +
           ", mu=" + short_number(params.mu) + ")";
}

// arma_model(p=1, q=1, n=500, mu=20.0123, sigma=1.2345), with ", missing=12" after n for a
// series with gaps.
std::string model_repr(const arma_model& model) {
    return "arma_model(p=" + std::to_string(model.p) + ", q=" + std::to_string(model.q) +
           ", n=" + std::to_string(model.n) +
           (model.missing != 0 ? ", missing=" + std::to_string(model.missing) : "") +
           ", mu=" + short_number(model.mu) + ", sigma=" + short_number(model.sigma) + ")";
}

void check_state_size(const py::tuple& state, std::size_t size, const char* record) {
    if (state.size() != size) {
        throw std::invalid_argument(std::string("Invalid pickled state of an ") + record + ".");
    }
}

py::tuple params_state(const arma_params& params) {
    return py::make_tuple(params.phi, params.theta, params.mu);
}

arma_params params_from_state(const py::tuple& state) {
    check_state_size(state, 3, "arma_params");
    return arma_params(state[0].cast<Eigen::VectorXd>(), state[1].cast<Eigen::VectorXd>(),
                       state[2].cast<double>());
}

py::tuple result_state(const estimation_result& result) {
    return py::make_tuple(result.method, result.convergence, result.final_cost, result.report,
                          result.edge_resolved);
}

// The state of four elements, from before edge_resolved, still loads (as False).
estimation_result result_from_state(const py::tuple& state) {
    if (state.size() != 4) {
        check_state_size(state, 5, "estimation_result");
    }
    estimation_result result;
    result.method = state[0].cast<estimation_method>();
    result.convergence = state[1].cast<bool>();
    result.final_cost = state[2].cast<double>();
    result.report = state[3].cast<std::string>();
    result.edge_resolved = state.size() == 5 && state[4].cast<bool>();
    return result;
}

// The members, and for the read-only model of a fit a tenth element True.
py::tuple model_state(const arma_model& model) {
    if (model.is_shared()) {
        return py::make_tuple(model.y, model.p, model.q, model.n, model.r, model.num_params,
                              model.sigma, model.mu, model.missing, true);
    }
    return py::make_tuple(model.y, model.p, model.q, model.n, model.r, model.num_params,
                          model.sigma, model.mu, model.missing);
}

// The model described by `state`, member by member. The constructor's derived computations
// (n, r, the median and the M-scale of y) must not run again: a model whose members were
// changed after construction comes back with those members as they were. The record's only
// constructor runs on a one-value series, which costs nothing, and every member is then
// overwritten. A state with a tenth element True gives a read-only model (share_model).
std::shared_ptr<arma_model> restore_model(const py::tuple& state) {
    // Pickles made before the count of missing values was a member hold 8 values; the count
    // is then that of the NaN in y.
    if (state.size() != 8 && state.size() != 10) {
        check_state_size(state, 9, "arma_model");
    }
    arma_model model(Eigen::VectorXd::Zero(1), 0, 0);
    model.y = state[0].cast<Eigen::VectorXd>();
    model.p = state[1].cast<std::int32_t>();
    model.q = state[2].cast<std::int32_t>();
    model.n = state[3].cast<std::int32_t>();
    model.r = state[4].cast<std::int32_t>();
    model.num_params = state[5].cast<std::int32_t>();
    model.sigma = state[6].cast<double>();
    model.mu = state[7].cast<double>();
    model.missing = state.size() >= 9
                        ? state[8].cast<std::int32_t>()
                        : static_cast<std::int32_t>(model.y.array().isNaN().count());
    if (state.size() == 10 && state[9].cast<bool>()) {
        // A Python object reaches the record only through the setters, which refuse it.
        return std::const_pointer_cast<arma_model>(share_model(std::move(model)));
    }
    return std::make_shared<arma_model>(std::move(model));
}

// The fit's own model as a Python object (the one that already stands for it, if any).
py::object fit_model(const arma_fit& fit) {
    return py::cast(std::const_pointer_cast<arma_model>(fit.model.pointer()));
}

// The model for a change of member `name`; AttributeError for the read-only model of a fit.
arma_model& changeable(arma_model& model, const char* name) {
    if (model.is_shared()) {
        throw py::attribute_error(
            std::string("cannot set '") + name +
            "': this arma_model is the data a fit was made of, which stay as they were; "
            "arma_model(y, p, q) makes a model that can change");
    }
    return model;
}

// The series y as doubles, refusing what NumPy's cast to float would turn silently into other
// numbers: complex values (whose imaginary parts it drops), dates and durations (which become
// counts of their unit). A TypeError, as the package's own checks of a series give.
Eigen::VectorXd real_series(const py::object& y) {
    const py::array values = py::array::ensure(y);
    if (values) {
        switch (values.dtype().kind()) {
            case 'c':
                throw py::type_error(
                    "y holds complex numbers: a series must hold real numbers (take the real "
                    "part, the modulus or the angle first)");
            case 'M':
                throw py::type_error(
                    "y holds dates: a series must hold numbers (dates belong in its index)");
            case 'm':
                throw py::type_error(
                    "y holds durations: a series must hold numbers (convert them to a count of "
                    "a unit first, e.g. seconds)");
            default:
                break;
        }
    }
    try {
        return y.cast<Eigen::VectorXd>();
    } catch (const py::cast_error&) {
        throw py::type_error("y must be one series of numbers (a 1-D array or a list of "
                             "numbers), got " +
                             py::str(py::type::of(y).attr("__name__")).cast<std::string>());
    }
}

// A member of the model as a property: reading as def_readwrite does, writing refused for the
// read-only model of a fit.
template <class Class, class Member>
void def_model_member(Class& cls, const char* name, Member arma_model::*member) {
    cls.def_property(
        name, [member](const arma_model& model) -> const Member& { return model.*member; },
        [member, name](arma_model& model, const Member& value) {
            changeable(model, name).*member = value;
        });
}

// (model, params, result, initial_params or None, initial_result or None), the model as the
// Python object of the fit's own, read-only model (shared by the fits that share it).
py::tuple fit_state(const arma_fit& fit) {
    py::object model = fit_model(fit);
    py::object initial_params = py::none();
    py::object initial_result = py::none();
    if (fit.initial_params) {
        initial_params = py::cast(*fit.initial_params, py::return_value_policy::copy);
    }
    if (fit.initial_result) {
        initial_result = py::cast(*fit.initial_result, py::return_value_policy::copy);
    }
    return py::make_tuple(model, py::cast(fit.params, py::return_value_policy::copy),
                          py::cast(fit.result, py::return_value_policy::copy), initial_params,
                          initial_result);
}

// The fit shares the model of the state's first element when it is read-only (a model this
// module pickled as the fit's) and otherwise, from an older pickle, holds a copy of it.
arma_fit fit_from_state(const py::tuple& state) {
    check_state_size(state, 5, "arma_fit");
    const arma_model& model = state[0].cast<const arma_model&>();
    std::optional<arma_params> initial_params;
    std::optional<estimation_result> initial_result;
    if (!state[3].is_none()) {
        initial_params = state[3].cast<arma_params>();
    }
    if (!state[4].is_none()) {
        initial_result = state[4].cast<estimation_result>();
    }
    return arma_fit(model, state[1].cast<arma_params>(), state[2].cast<estimation_result>(),
                    std::move(initial_params), std::move(initial_result));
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

void refuse_uninitialised(py::handle src, const std::type_info& type) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || !src || PyObject_TypeCheck(src.ptr(), info->type) == 0) {
        return;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder record = instance->get_value_and_holder(info, false);
    // An instance gets its record, and is registered, when a constructor, __setstate__ or a
    // conversion from C++ makes it; __new__ alone leaves it unregistered, without a value (or
    // with memory pybind11 allocated for a value that was never constructed).
    if (record && record.value_ptr() != nullptr && record.instance_registered()) {
        return;
    }
    const std::string name = py::str(py::type::handle_of(src).attr("__name__"));
    throw py::type_error("This " + name +
                         " object holds no data: it was made by __new__ alone, and neither "
                         "__init__ nor __setstate__ (unpickling) has run on it.");
}

void bind_records(py::module_& m) {
    py::class_<arma_params>(m, "arma_params", arma_params_doc)
        .def(py::init<Eigen::VectorXd, Eigen::VectorXd, double>(), py::arg("phi"), py::arg("theta"),
             py::arg("mu"))
        .def_readwrite("phi", &arma_params::phi)
        .def_readwrite("theta", &arma_params::theta)
        .def_readwrite("mu", &arma_params::mu)
        .def("__repr__", &params_repr)
        .def(py::pickle(&params_state, &params_from_state));

    py::class_<estimation_result>(m, "estimation_result", estimation_result_doc)
        .def(py::init<>())
        .def_readwrite("method", &estimation_result::method,
                       "Which estimation method was used (estimation_method)")
        .def_readwrite("convergence", &estimation_result::convergence)
        .def_readwrite("final_cost", &estimation_result::final_cost)
        .def_readwrite("report", &estimation_result::report)
        .def_readwrite("edge_resolved", &estimation_result::edge_resolved,
                       "Whether the first solution ended at the edge of stationarity (largest AR "
                       "root modulus above 0.99) and the fit was solved again with the AR part "
                       "kept stationary (and, for the S and BIP-S stages, the location held at "
                       "the median).")
        .def("__repr__", &to_text<estimation_result>)
        .def(py::pickle(&result_state, &result_from_state));

    py::class_<arma_model, std::shared_ptr<arma_model>> model(m, "arma_model", arma_model_doc);
    model.def(py::init([](const py::object& y, std::int32_t p, std::int32_t q) {
                  return std::make_shared<arma_model>(real_series(y), p, q);
              }),
              py::arg("y"), py::arg("p"), py::arg("q"));
    model.def_property(
        "y", [](const arma_model& self) -> const Eigen::VectorXd& { return self.y; },
        [](arma_model& self, const py::object& value) {
            changeable(self, "y").y = real_series(value);
        });
    def_model_member(model, "p", &arma_model::p);
    def_model_member(model, "q", &arma_model::q);
    def_model_member(model, "n", &arma_model::n);
    def_model_member(model, "r", &arma_model::r);
    def_model_member(model, "num_params", &arma_model::num_params);
    def_model_member(model, "sigma", &arma_model::sigma);
    def_model_member(model, "mu", &arma_model::mu);
    model
        .def_property_readonly("read_only", &arma_model::is_shared,
                               "True for the model of a fit: the data the fit was made of, "
                               "which no assignment changes")
        .def_readonly("missing", &arma_model::missing,
                      "Number of values of y not observed (NaN); mu and sigma are those of the "
                      "observed values")
        .def_property_readonly(
            "missing_mask",
            [](const arma_model& model) {
                return Eigen::Array<bool, Eigen::Dynamic, 1>(model.y.array().isNaN());
            },
            "Boolean array, True where y was not observed (NaN)")
        .def("__repr__", &model_repr)
        .def(py::pickle(&model_state, &restore_model));

    py::class_<arma_fit>(m, "arma_fit", arma_fit_doc)
        .def_property_readonly("model", &fit_model,
                               "The data the fit was made of: its own read-only arma_model")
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
        .def("__repr__", &to_text<arma_fit>)
        .def(py::pickle(&fit_state, &fit_from_state));

    py::enum_<estimation_method>(m, "estimation_method")
        .value("hannan_rissanen", estimation_method::hannan_rissanen)
        .value("ols", estimation_method::ols)
        .value("mle", estimation_method::mle)
        .value("ftau", estimation_method::ftau)
        .value("s", estimation_method::s)
        .value("bs", estimation_method::bs)
        .value("mm", estimation_method::mm)
        .value("bmm", estimation_method::bmm)
        .value("fmm", estimation_method::fmm);
}

}  // namespace vornake::python
