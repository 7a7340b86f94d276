// The estimator functions. Each takes the model by reference and returns a new fit that owns
// the data: a copy of the model, made once, or the read-only model of another fit (fit.model),
// which it shares. Later changes to the argument do not reach the fit.
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/estimators.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

// The documentation string of an estimator: its first line, then the shared text.
std::string estimator_doc(const char* first_line) {
    return std::string("\n        ") + first_line + R"doc(
        
        Parameters
        ----------
        model : arma_model
            The ARMA model to fit.
        
        Returns
        -------
        arma_fit
            The fit result, including estimated parameters and diagnostics.
    )doc";
}

void def_estimator(py::module_& m, const char* name, arma_fit (*estimator)(const arma_model&),
                   const char* first_line) {
    // pybind11 copies the documentation string when it creates the function.
    m.def(
        name,
        [estimator](const arma_model& model) {
            const interruptible interrupt;
            return estimator(model);
        },
        py::arg("model").none(false), estimator_doc(first_line).c_str());
}

}  // namespace

void bind_estimators(py::module_& m) {
    def_estimator(m, "ols", &estimators::ols,
                  "Fit an ARMA(p, q) process using the ordinary least squares (OLS) estimator.");
    def_estimator(m, "mle", &estimators::mle,
                  "Fit an ARMA(p, q) process using the maximum likelihood estimator (MLE).");
    def_estimator(m, "ftau", &estimators::ftau,
                  "Fit an ARMA(p, q) process using the filtered tau estimator.");
    def_estimator(m, "s", &estimators::s, "Fit an ARMA(p, q) process using the S estimator.");
    def_estimator(m, "mm", &estimators::mm, "Fit an ARMA(p, q) process using the MM estimator.");
    def_estimator(m, "bip_mm", &estimators::bip_mm,
                  "Fit an ARMA(p, q) process using the BIP-MM estimator.");
}

}  // namespace vornake::python
