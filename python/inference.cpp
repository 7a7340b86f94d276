// What a fit says beyond its estimates (vornake/inference.hpp): the statistics of a results
// table, the Gaussian log-likelihood at given parameters, the matrix of the asymptotic
// covariance and forecasts. These read fits; they never fit.
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/inference.hpp"
#include "vornake/outliers.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

constexpr const char* series_outliers_doc = R"doc(
        The outliers of the given types in y, by the tests of analyse_series (the levels
        model of the differenced parameters, gaps filled by their predictions, none reported
        at a gap), without the rest of the analysis.

        Parameters
        ----------
        y : numpy.ndarray
            The series, NaN at the gaps.
        params : arma_params
            The parameters of the (differenced) ARMA model.
        scale : float
            The innovation standard deviation of the tests.
        critical : float
            The critical value of |tstat|.
        types : list of str
            The types a position may take: "AO", "IO", "LS", "TC".
        differencing : numpy.ndarray, optional
            The differencing polynomial delta_1 ... delta_l (empty: none).

        Returns
        -------
        list of outlier
            By position.
        )doc";

constexpr const char* single_outlier_statistics_doc = R"doc(
        The size and t statistic of an outlier of each type at each position on its own (no
        other outlier removed), on the series and model of series_outliers.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The sizes and the t statistics, each n x 4 with the columns AO, IO, LS, TC; NaN at
            the gaps, for the types other than AO at the first max(p, q) positions, and
            throughout when there are no tests (a zero scale, an MA part that is not
            invertible).
        )doc";

// Turns the type names given from Python into the flags that series_outliers takes, one per
// outlier type. The order of the names does not matter, a repeated name sets the same flag again,
// and an empty list gives four false flags, so no type is tested for. With AO and LS given, two
// flags are true and the other two stay false.
std::array<bool, 4> outlier_mask(const std::vector<std::string>& types) {
    // The empty braces set all four flags to false. Without them the flags would start with
    // indeterminate values, and the loop only ever writes true.
    std::array<bool, 4> mask{};
    for (const std::string& name : types) {
        bool known = false;
        // Names are compared with the library's own labels rather than with literals here, so
        // accepted spellings follow outlier_label. The match is exact: a name in another case, or
        // with a space added, counts as unknown.
        for (const auto type : {inference::outlier_type::ao, inference::outlier_type::io,
                                inference::outlier_type::ls, inference::outlier_type::tc}) {
            if (name == inference::outlier_label(type)) {
                // The enumerator's numeric value is the index, so the layout of the mask is tied
                // to the enumeration. The values of the four types have to stay within 0 to 3, and
                // a further type needs a larger array here and in the functions that take the
                // mask.
                mask[static_cast<std::size_t>(type)] = true;
                known = true;
            }
        }
        // One unknown name refuses the whole list, even after valid ones, and the partly filled
        // mask is dropped. pybind11 turns std::invalid_argument into a Python ValueError.
        if (!known) {
            throw std::invalid_argument("types may hold AO, IO, LS and TC, got '" + name + "'.");
        }
    }
    return mask;
}

// The count k in aic and bic is p + q coefficients plus two, for the mean and the innovation
// variance. By these formulas an ARMA(1, 1) with llf = -100 has k = 4 and aic = 200 + 8 = 208.
constexpr const char* fit_statistics_doc = R"doc(
        The statistics of a fit, as computed by statistics(fit).
        
        Attributes
        ----------
        nobs : int
            Number of observations n (observed values; gaps not counted)
        missing : int
            Number of values not observed (NaN) in the series
        sigma2 : float
            Innovation variance (Gaussian for ols and mle, the squared robust scale corrected
            for the sample size otherwise)
        fit_scale : float
            The scale the fit's own estimating equations use (uncorrected)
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
        boundary : bool
            Whether it is NaN since a polynomial of the fit is at or beyond the boundary of
            its region: a root modulus of an AR (MA) polynomial of 0.99 or more, an explosive
            AR part or a non-invertible MA part
        covariance : numpy.ndarray
            Asymptotic covariance of (phi, theta, mu); NaN unless regular
        sandwich : numpy.ndarray
            Sandwich (empirical) covariance of (phi, theta, mu); NaN unless regular
        observed : numpy.ndarray
            Covariance from the observed information of an mle fit: twice the inverse Hessian
            of the likelihood objective (minus twice the log-likelihood) at the estimates over
            the estimated parameters; NaN unless observed_regular
        observed_regular : bool
            Whether the observed-information covariance exists: an mle fit with a positive
            scale, a stationary AR part and a positive definite Hessian
        observed_irregularity : str
            Why the observed-information covariance is NaN (empty when observed_regular)
        resid : numpy.ndarray
            Conditional residuals, the first max(p, q) and the gaps NaN
    )doc";

constexpr const char* smoothed_values_doc = R"doc(
        The smoothed values of a fitted series: the conditional mean of each value given
        every observed value, at the fit's estimates.
        
        Parameters
        ----------
        fit : arma_fit
            A fit returned by one of the estimators.
        
        Returns
        -------
        numpy.ndarray
            n values: at a gap (NaN in y) the model's fill for it; at an observed value the
            value itself for ols and mle fits, its robustly cleaned value for robust fits.
    )doc";

constexpr const char* statistics_doc = R"doc(
        Compute the statistics of a fit: innovation variance, log-likelihood, information
        criteria, asymptotic and sandwich covariances, for an mle fit the covariance from the
        observed information (the inverse Hessian of the log-likelihood), and residuals.
        
        Parameters
        ----------
        fit : arma_fit
            A fit returned by one of the estimators.
        
        Returns
        -------
        fit_statistics
            The statistics at the fit's estimates.
    )doc";

// The text also describes the results objects of the package, but the function bound with it below
// is declared for an arma_fit alone and returns the tuple form.
constexpr const char* forecast_doc = R"doc(
        Forecast a fitted series from its end.
        
        Parameters
        ----------
        fit : arma_fit or results
            A fit returned by one of the estimators, or the results of vornake.fit.
        steps : int
            Number of steps ahead.
        
        Returns
        -------
        The forecasts of results, as results.forecast(steps) returns them (an array, or a
        pandas Series on the dates after the index of a pandas series).
        
        For an arma_fit, the tuple of numpy.ndarray: the forecasts for steps 1 to steps, and
        the variance of their errors for unit innovation variance (sum of the squared
        MA(infinity) weights; multiply by sigma2). In the package, vornake.forecast of an
        arma_fit warns that this form is deprecated: vornake.results(fit).forecast(steps)
        gives the forecasts, and _vornake.forecast(fit, steps) keeps the tuple.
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

// The moduli meant here are those of the reciprocal roots, which lie inside the unit circle for a
// stationary or invertible polynomial. For 1 - 0.5 z the root in z is 2 and the modulus is 0.5,
// which is regular; for phi_1 = 0.995 the modulus is 0.995, which is over the 0.99 limit.
constexpr const char* boundary_irregularity_doc = R"doc(
        Why the standard errors of a model with these polynomials are NaN at its boundary.

        Parameters
        ----------
        phi : numpy.ndarray
            AR coefficients of 1 - phi_1 z - ... - phi_p z^p
        theta : numpy.ndarray
            MA coefficients of 1 + theta_1 z + ... + theta_q z^q
        part : str, optional
            Put before "AR part" and "MA part" in the text ("seasonal " for the
            polynomials in B^s)

        Returns
        -------
        str
            The reason, as statistics() gives it in irregularity, when a root modulus of
            either polynomial is 0.99 or more (at, next to or beyond the unit circle); empty
            otherwise.
    )doc";

// The statistics pickle as the tuple of their members in declaration order.
py::tuple statistics_state(const inference::fit_statistics& stats) {
    // The positions in this tuple are the pickle format, and statistics_from_state reads them back
    // by number. Reordering or inserting members would make existing pickles load into the wrong
    // fields, so a new member belongs at the end, together with a new accepted length in the
    // reader. That is why the observed information and boundary come after resid.
    return py::make_tuple(stats.nobs, stats.missing, stats.sigma2, stats.fit_scale, stats.llf, stats.aic,
                          stats.bic, stats.efficiency, stats.regular, stats.irregularity,
                          stats.covariance, stats.sandwich, stats.resid, stats.observed,
                          stats.observed_regular, stats.observed_irregularity, stats.boundary);
}

// Rebuilds the record from the tuple of statistics_state. The first 13 positions mean the same in
// both accepted lengths, so they are read unconditionally, and the length alone decides whether
// positions 13 to 16 are read or filled in. A member that does not convert to its C++ type makes
// the cast throw, and no record results.
inference::fit_statistics statistics_from_state(const py::tuple& state) {
    // 13 members before the observed information and the boundary flag were among them.
    if (state.size() != 13 && state.size() != 17) {
        // The length is checked before any position is read, so a tuple of, say, 15 members is
        // refused as a whole instead of being read in part.
        throw std::invalid_argument("Invalid pickled state of a fit_statistics.");
    }
    inference::fit_statistics stats;
    stats.nobs = state[0].cast<std::int32_t>();
    stats.missing = state[1].cast<std::int32_t>();
    stats.sigma2 = state[2].cast<double>();
    stats.fit_scale = state[3].cast<double>();
    stats.llf = state[4].cast<double>();
    stats.aic = state[5].cast<double>();
    stats.bic = state[6].cast<double>();
    stats.efficiency = state[7].cast<double>();
    stats.regular = state[8].cast<bool>();
    stats.irregularity = state[9].cast<std::string>();
    // Casting to a plain Eigen matrix copies the numbers out of the numpy array, so the record
    // owns its matrices and does not depend on the unpickled arrays staying alive.
    stats.covariance = state[10].cast<Eigen::MatrixXd>();
    stats.sandwich = state[11].cast<Eigen::MatrixXd>();
    stats.resid = state[12].cast<Eigen::VectorXd>();
    // The length serves as the version mark of the format, as the tuple holds no separate one.
    // Another extension needs a length of its own to stay distinguishable.
    if (state.size() == 17) {
        stats.observed = state[13].cast<Eigen::MatrixXd>();
        stats.observed_regular = state[14].cast<bool>();
        stats.observed_irregularity = state[15].cast<std::string>();
        stats.boundary = state[16].cast<bool>();
    } else {
        // A shorter tuple has no observed covariance, so a NaN matrix of the same shape as the
        // asymptotic one stands in: a 3 x 3 covariance gives a 3 x 3 matrix of NaN. Callers can
        // then index both alike. The flags observed_regular and boundary are not assigned in this
        // branch and stay as the construction of the record set them.
        stats.observed = Eigen::MatrixXd::Constant(stats.covariance.rows(), stats.covariance.cols(),
                                                   std::numeric_limits<double>::quiet_NaN());
        // The reason must not be empty, since an empty text is documented to mean that the
        // observed covariance exists.
        stats.observed_irregularity = "the record holds no observed information";
    }
    return stats;
}

}  // namespace

// Registers the record class first and then the functions. With fit_statistics already known,
// pybind11 can write its Python name into the signature of statistics. Apart from
// boundary_irregularity, the functions bound here run the library under an interruptible and keep
// the interpreter lock throughout, which the signal polling requires.
void bind_inference(py::module_& m) {
    using inference::fit_statistics;
    // No constructor is bound, so Python code gets a filled record from a library call or from a
    // pickle. The fields are read-only, and the matrices appear as non-writeable numpy views into
    // the record, which they keep alive.
    py::class_<fit_statistics>(m, "fit_statistics", fit_statistics_doc)
        .def_readonly("nobs", &fit_statistics::nobs)
        .def_readonly("missing", &fit_statistics::missing)
        .def_readonly("sigma2", &fit_statistics::sigma2)
        .def_readonly("llf", &fit_statistics::llf)
        .def_readonly("aic", &fit_statistics::aic)
        .def_readonly("bic", &fit_statistics::bic)
        .def_readonly("efficiency", &fit_statistics::efficiency)
        .def_readonly("regular", &fit_statistics::regular)
        .def_readonly("irregularity", &fit_statistics::irregularity)
        .def_readonly("boundary", &fit_statistics::boundary)
        .def_readonly("covariance", &fit_statistics::covariance)
        .def_readonly("sandwich", &fit_statistics::sandwich)
        .def_readonly("observed", &fit_statistics::observed)
        .def_readonly("observed_regular", &fit_statistics::observed_regular)
        .def_readonly("observed_irregularity", &fit_statistics::observed_irregularity)
        .def_readonly("resid", &fit_statistics::resid)
        .def_readonly("fit_scale", &fit_statistics::fit_scale)
        .def(py::pickle(&statistics_state, &statistics_from_state));

    // The none(false) on the argument makes pybind11 reject None with a TypeError before the body
    // runs, so the reference always has a record behind it. The other bindings below use it for
    // their record arguments too.
    m.def(
        "statistics",
        [](const arma_fit& fit) {
            // The object has to be a named local: it covers the computation until the lambda
            // returns, whereas an unnamed temporary would be destroyed at the end of its own
            // statement, before the library is called.
            const interruptible interrupt;
            return inference::statistics(fit);
        },
        py::arg("fit").none(false), statistics_doc);
    // The count is taken as 64 bits although the library uses 32, so that a request such as
    // 3000000000, above the 32-bit limit of 2147483647, reaches checked_steps and its message
    // about steps instead of failing in the argument conversion.
    m.def(
        "forecast",
        [](const arma_fit& fit, std::int64_t steps) {
            const interruptible interrupt;
            // checked_steps runs while the arguments are evaluated, so too large a count throws
            // before any forecasting starts or memory is taken for it.
            inference::forecast_result out = inference::forecast(fit, checked_steps(steps));
            // The result is a local about to be destroyed, so its two arrays are moved into the
            // pair, not copied. pybind11 turns the pair into the tuple of forecasts and variances,
            // in this order.
            return std::make_pair(std::move(out.mean), std::move(out.unit_variance));
        },
        py::arg("fit").none(false), py::arg("steps"), forecast_doc);
    m.def(
        "smoothed_values",
        [](const arma_fit& fit) {
            const interruptible interrupt;
            return inference::smoothed_values(fit);
        },
        py::arg("fit").none(false), smoothed_values_doc);
    // Takes a model and parameters separately instead of a fit, so the likelihood can be evaluated
    // at values that no estimator returned.
    m.def(
        "log_likelihood",
        [](const arma_model& model, const arma_params& params) {
            const interruptible interrupt;
            return inference::log_likelihood(model, params);
        },
        py::arg("model").none(false), py::arg("params").none(false), log_likelihood_doc);
    // Bound directly by its address, without a lambda, so no interruptible is set up around it.
    // The empty default of part gives the plain wording for the nonseasonal polynomials.
    m.def("boundary_irregularity", &inference::boundary_irregularity, py::arg("phi"),
          py::arg("theta"), py::arg("part") = "", boundary_irregularity_doc);
    // The orders come from the lengths of the two vectors: two AR and one MA coefficient give a 3
    // x 3 matrix. An empty vector stands for an absent part.
    m.def(
        "arma_information",
        [](const Eigen::VectorXd& phi, const Eigen::VectorXd& theta) {
            const interruptible interrupt;
            return inference::arma_information(phi, theta);
        },
        py::arg("phi"), py::arg("theta"), arma_information_doc);
    // The default for differencing is converted to a numpy array once, when the function is
    // registered, and its length of zero means that the series is not differenced.
    m.def(
        "series_outliers",
        [](const Eigen::VectorXd& y, const arma_params& params, double scale, double critical,
           const std::vector<std::string>& types, const Eigen::VectorXd& differencing) {
            // The names are checked before the computation, so a misspelt type fails at once and
            // not after the tests have run.
            const std::array<bool, 4> mask = outlier_mask(types);
            // Declared outside the inner block so that the outliers outlive it. The block ends the
            // interruptible as soon as the library returns, and the conversion to Python objects
            // below runs without it. If the call is cancelled, the exception leaves the function
            // and no partial list is returned.
            std::vector<inference::outlier> found;
            {
                const interruptible interrupt;
                found = inference::series_outliers(y, params, scale, critical, mask, differencing);
            }
            // A list of the outlier records, whose class bind_robust_results registers after
            // this module's functions are made.
            return py::list(py::cast(std::move(found)));
        },
        py::arg("y"), py::arg("params").none(false), py::arg("scale"), py::arg("critical"),
        py::arg("types"), py::arg("differencing") = Eigen::VectorXd(), series_outliers_doc);
    // Takes neither types nor a critical value, unlike series_outliers: it returns the figures for
    // all four types and leaves the choice of a threshold to the caller.
    m.def(
        "single_outlier_statistics",
        [](const Eigen::VectorXd& y, const arma_params& params, double scale,
           const Eigen::VectorXd& differencing) {
            const interruptible interrupt;
            inference::outlier_statistics out =
                inference::single_outlier_statistics(y, params, scale, differencing);
            // Sizes come first and t statistics second, as the documentation promises. Both
            // matrices are moved out of the local result, which avoids copying two n x 4 blocks.
            return std::make_pair(std::move(out.size), std::move(out.tstat));
        },
        py::arg("y"), py::arg("params").none(false), py::arg("scale"),
        py::arg("differencing") = Eigen::VectorXd(), single_outlier_statistics_doc);
}

}  // namespace vornake::python
