// What a fit says beyond its estimates (vornake/inference.hpp): the statistics of a results
// table, the Gaussian log-likelihood at given parameters, the matrix of the asymptotic
// covariance and forecasts. These read fits; they never fit.
#include <cstdint>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/inference.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

// In the two criteria, k = p + q + 2 counts the p + q coefficients, the mean and the innovation
// variance. An ARMA(1, 1) fit to n = 100 values has k = 4, so aic adds 8 to -2 llf, while bic adds
// 4 log(100), about 18.4.
constexpr const char* fit_statistics_doc = R"doc(
        The statistics of a fit, as computed by statistics(fit).
        
        Attributes
        ----------
        nobs : int
            Number of observations n
        sigma2 : float
            Innovation variance (Gaussian for ols and mle, the squared robust scale otherwise)
        llf : float
            Exact Gaussian log-likelihood at the estimates, variance profiled out
        aic : float
            -2 llf + 2 k with k = p + q + 2
        bic : float
            -2 llf + k log(n)
        efficiency : float
            Asymptotic variance factor c relative to Gaussian maximum likelihood
        regular : bool
            Whether the asymptotic covariance exists: every root modulus of the AR and MA
            polynomials below 0.99, AR and MA parts without a common root, a positive scale
        irregularity : str
            Why the covariance is NaN (empty when regular)
        covariance : numpy.ndarray
            Asymptotic covariance of (phi, theta, mu); NaN unless regular
        resid : numpy.ndarray
            Conditional residuals, the first max(p, q) NaN
    )doc";

constexpr const char* statistics_doc = R"doc(
        Compute the statistics of a fit: innovation variance, log-likelihood, information
        criteria, asymptotic covariance and residuals.
        
        Parameters
        ----------
        fit : arma_fit
            A fit returned by one of the estimators.
        
        Returns
        -------
        fit_statistics
            The statistics at the fit's estimates.
    )doc";

// The second array is free of the innovation scale. For an AR(1) with phi = 0.5 the weights are 1,
// 0.5, 0.25, so steps 1 to 3 give 1, 1.25 and 1.3125; with sigma2 = 4 the error variances are 4, 5
// and 5.25.
constexpr const char* forecast_doc = R"doc(
        Forecast a fitted series from its end.
        
        Parameters
        ----------
        fit : arma_fit
            A fit returned by one of the estimators.
        steps : int
            Number of steps ahead.
        
        Returns
        -------
        tuple of numpy.ndarray
            The forecasts for steps 1 to steps, and the variance of their errors for unit
            innovation variance (sum of the squared MA(infinity) weights; multiply by sigma2).
    )doc";

constexpr const char* log_likelihood_doc = R"doc(
        Exact Gaussian log-likelihood of a model's series at given parameters, with the
        innovation variance profiled out.
        
        Parameters
        ----------
        model : arma_model
            The series and orders.
        params : arma_params
            The parameters (p AR and q MA coefficients).
        
        Returns
        -------
        float
            The log-likelihood; -inf when the AR part is not stationary.
    )doc";

// For an AR(1) with phi = 0.5 the matrix is the single value 1 / (1 - 0.25) = 1.3333; its inverse
// over n = 100 gives a variance of 0.0075 for the estimate of phi.
constexpr const char* arma_information_doc = R"doc(
        Covariance matrix of the auxiliary autoregressions of an ARMA model, whose inverse
        divided by n is the asymptotic covariance of Gaussian estimates of (phi, theta).
        
        Parameters
        ----------
        phi : numpy.ndarray
            AR coefficients
        theta : numpy.ndarray
            MA coefficients
        
        Returns
        -------
        numpy.ndarray
            The (p + q) x (p + q) matrix; NaN unless stationary and invertible.
    )doc";

}  // namespace

// module.cpp calls this after bind_records, so arma_fit, arma_model and arma_params are already
// registered when the signatures below are written into the help texts.
void bind_inference(py::module_& m) {
    using inference::fit_statistics;
    // No constructor is bound, so Python code cannot build one of these itself. The members are
    // read-only, and the arrays are views into the record that keep it alive.
    py::class_<fit_statistics>(m, "fit_statistics", fit_statistics_doc)
        .def_readonly("nobs", &fit_statistics::nobs)
        .def_readonly("sigma2", &fit_statistics::sigma2)
        .def_readonly("llf", &fit_statistics::llf)
        .def_readonly("aic", &fit_statistics::aic)
        .def_readonly("bic", &fit_statistics::bic)
        .def_readonly("efficiency", &fit_statistics::efficiency)
        .def_readonly("regular", &fit_statistics::regular)
        .def_readonly("irregularity", &fit_statistics::irregularity)
        .def_readonly("covariance", &fit_statistics::covariance)
        .def_readonly("resid", &fit_statistics::resid);

    m.def(
        "statistics",
        [](const arma_fit& fit) {
            // The guard needs a name: an unnamed temporary would be destroyed at the semicolon,
            // and the computation below would run without the signal check.
            const interruptible interrupt;
            return inference::statistics(fit);
        },
        py::arg("fit").none(false), statistics_doc);
    // The number of steps is a 32-bit integer, so a Python int outside that range raises TypeError
    // during argument conversion and does not wrap around.
    m.def(
        "forecast",
        [](const arma_fit& fit, std::int32_t steps) {
            const interruptible interrupt;
            inference::forecast_result out = inference::forecast(fit, steps);
            // The local result is about to end, so both vectors are moved into the pair. The pair
            // becomes a Python tuple whose arrays take over the moved storage.
            return std::make_pair(std::move(out.mean), std::move(out.unit_variance));
        },
        py::arg("fit").none(false), py::arg("steps"), forecast_doc);
    // The parameters come separately from the model, so the likelihood can be evaluated at any
    // point and not just at the estimates of a fit.
    m.def(
        "log_likelihood",
        [](const arma_model& model, const arma_params& params) {
            const interruptible interrupt;
            return inference::log_likelihood(model, params);
        },
        py::arg("model").none(false), py::arg("params").none(false), log_likelihood_doc);
    // Bound directly as a function pointer, without the interruptible scope of the lambdas above:
    // a Ctrl-C during this call is acted on after it returns.
    m.def("arma_information", &inference::arma_information, py::arg("phi"), py::arg("theta"),
          arma_information_doc);
}

}  // namespace vornake::python
