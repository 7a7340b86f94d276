// The robust filter, the outlier tests and what the results of a fit read from them
// (vornake/robust_filter.hpp, vornake/outliers.hpp). These read fits; they never fit.
//
// outlier and robust_analysis are plain records: read-only attributes, pickled as tuples of
// their members, so that results holding them travel between processes.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/outliers.hpp"
#include "vornake/robust_filter.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

using inference::filter_output;
using inference::outlier;
using inference::outlier_type;
using inference::robust_analysis;

// The text promises a string for type because the binding passes the stored enum value through
// outlier_label; the integer code appears only in the pickled state.
constexpr const char* outlier_doc = R"doc(
        An outlier found by the outlier tests of a fit.
        
        Attributes
        ----------
        position : int
            Its time, counted from 0
        type : str
            AO (additive), IO (innovation), LS (level shift) or TC (temporary change)
        size : float
            Its estimated effect, in the units of the series
        tstat : float
            The t statistic of the size, at the scale of the tests
    )doc";

constexpr const char* filter_output_doc = R"doc(
        The output of the robust filter.
        
        Attributes
        ----------
        prediction : numpy.ndarray
            One-step predictions from the cleaned past
        prediction_sd : numpy.ndarray
            Their standard deviations
        residual : numpy.ndarray
            Observations minus predictions
        weight : numpy.ndarray
            Weights of the observations: 1 taken, 0 rejected or missing
        filtered : numpy.ndarray
            Filtered (cleaned) values
        state : numpy.ndarray
            The state after the last observation
        state_covariance : numpy.ndarray
            Its covariance
    )doc";

constexpr const char* robust_analysis_doc = R"doc(
        The outliers of a fit, its cleaned series, residuals and fitted values, and the
        state of the robust filter at the end of the series, as computed by analyse.
        
        Attributes
        ----------
        scale : float
            Scale of the tests and the filter
        critical : float
            Critical value of the tests
        filtered : bool
            Whether residuals and fitted values come from the robust filter
        outliers : list of outlier
            The outliers, by position
        cleaned : numpy.ndarray
            The series with the effects of the AO, LS and TC outliers removed
        fittedvalues : numpy.ndarray
            One-step predictions of the series
        resid : numpy.ndarray
            The series minus the fitted values
        prediction_sd : numpy.ndarray
            Standard deviations of the one-step predictions
        weight : numpy.ndarray
            The filter's weights of the observations
        state : numpy.ndarray
            The filter's state at the end of the series
        state_covariance : numpy.ndarray
            Its covariance
    )doc";

// The three mode codes listed here are the ones to_modes accepts, so a new mode has to be added in
// both places.
constexpr const char* robust_filter_doc = R"doc(
        Run the robust filter through a series at given parameters.
        
        Parameters
        ----------
        y : numpy.ndarray
            The series (NaN for values not observed).
        params : arma_params
            The ARMA parameters.
        scale : float
            The innovation standard deviation.
        modes : list of int, optional
            One mode per observation: 0 robust, 1 trusted, 2 missing (default: all robust).
        differencing : numpy.ndarray, optional
            delta_1 ... delta_l of the differencing of an integrated model: params are then
            those of the differenced model, and the state holds the past levels too,
            started diffuse (the first observations that fix them are taken as they are).
        
        Returns
        -------
        filter_output
            Predictions, their standard deviations, residuals, weights, filtered values and
            the final state.
    )doc";

constexpr const char* detect_outliers_doc = R"doc(
        Find the additive, innovation, level-shift and temporary-change outliers of a series
        at given parameters and scale.
        
        Parameters
        ----------
        y : numpy.ndarray
            The series.
        params : arma_params
            The ARMA parameters.
        scale : float
            The innovation standard deviation of the tests.
        critical : float
            The critical value of the t statistics.
        
        Returns
        -------
        list of outlier
            The outliers, by position.
    )doc";

constexpr const char* analyse_doc = R"doc(
        Find the outliers of a fit, clean its series and compute residuals and fitted values
        (by the robust filter, or by the plain recursion).
        
        Parameters
        ----------
        fit : arma_fit
            A fit returned by one of the estimators.
        scale : float
            The innovation standard deviation of the tests and the filter.
        critical : float
            The critical value of the outlier tests.
        filter : bool, optional
            Whether residuals and fitted values come from the robust filter (default: True).
        
        Returns
        -------
        robust_analysis
            Outliers, cleaned series, residuals, fitted values and the filter's final state.
    )doc";

constexpr const char* robust_forecast_doc = R"doc(
        Forecast a fitted series from the state of the robust filter at its end.
        
        Parameters
        ----------
        fit : arma_fit
            The fit.
        analysis : robust_analysis
            Its analysis, made with the filter.
        steps : int
            Number of steps ahead.
        
        Returns
        -------
        tuple of numpy.ndarray
            The forecasts for steps 1 to steps and the variances of their errors.
    )doc";

// The differencing vector leaves out the leading 1 of the polynomial and keeps the signs. A first
// difference, 1 - B, is passed as [-1], and a second difference, 1 - 2B + B^2, as [-2, 1].
constexpr const char* analyse_series_doc = R"doc(
        Find the outliers of a series at given parameters, clean it and compute residuals and
        fitted values, as analyse does for a fit. The parameters need not be stationary: for
        an integrated model they are the AR side phi(B) delta(B) of the levels, and the
        robust filter starts from a diffuse state.

        Parameters
        ----------
        y : numpy.ndarray
            The series; NaN marks a gap (filled by its prediction for the tests, skipped by
            the filter, never an outlier).
        params : arma_params
            The parameters.
        scale : float
            The innovation standard deviation of the tests and the filter.
        critical : float
            The critical value of the outlier tests.
        filter : bool, optional
            Whether residuals and fitted values come from the robust filter (default: True);
            otherwise from the conditional recursion started at zero.
        differencing : numpy.ndarray, optional
            delta_1 ... delta_l of the differencing 1 + delta_1 B + ... + delta_l B^l of an
            integrated model; params are then those of the differenced model, the tests run
            on the levels model, and the robust filter keeps the past levels in its state,
            started diffuse, so that it takes hold of the level at once.

        Returns
        -------
        robust_analysis
            Outliers, cleaned series, residuals, fitted values and the filter's final state.
    )doc";

constexpr const char* forecast_series_doc = R"doc(
        Forecast a series from the state of the robust filter at its end, as robust_forecast
        does for a fit.

        Parameters
        ----------
        params : arma_params
            The parameters of the analysis.
        analysis : robust_analysis
            The analysis of the series by analyse_series, made with the filter.
        steps : int
            Number of steps ahead.

        Returns
        -------
        tuple of numpy.ndarray
            The forecasts for steps 1 to steps and the variances of their errors.
    )doc";

// Turns the integer codes from Python into modes, one for one and in order: [0, 2, 1] gives
// robust, missing, trusted. An empty list gives an empty vector, which is what robust_filter
// passes when modes is left out. The length is not compared with that of the series here. The
// first bad code ends the conversion with an exception that pybind11 raises as ValueError.
std::vector<inference::observation_mode> to_modes(const std::vector<int>& codes) {
    std::vector<inference::observation_mode> modes;
    modes.reserve(codes.size());
    for (const int code : codes) {
        // The test has to come before the cast below, because static_cast does not check its
        // argument: a code of 3 would otherwise go on to the filter as a mode that has no
        // enumerator.
        if (code < 0 || code > 2) {
            std::ostringstream out;
            out << "modes must hold 0 (robust), 1 (trusted) or 2 (missing), got " << code << ".";
            throw std::invalid_argument(out.str());
        }
        // The cast relies on the enumerators having the values 0, 1 and 2 in the order of the
        // message above. Reordering them would change the meaning of the codes Python callers
        // pass, with no error from the compiler.
        modes.push_back(static_cast<inference::observation_mode>(code));
    }
    return modes;
}

// Undoes the static_cast<int> with which an outlier is pickled. A pickled state can carry any
// integer, so the range is tested first: 2 comes back as LS, while -1 or 4 throws, which Python
// sees as ValueError. The codes are stored in pickles, so renumbering the enumerators would make
// existing pickles load as other types.
outlier_type to_type(int code) {
    if (code < 0 || code > 3) {
        throw std::invalid_argument("An outlier type is 0 (AO), 1 (IO), 2 (LS) or 3 (TC).");
    }
    return static_cast<outlier_type>(code);
}

using analysis_state =
    std::tuple<double, double, bool, std::vector<outlier>, Eigen::VectorXd, Eigen::VectorXd,
               Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd,
               Eigen::MatrixXd, Eigen::VectorXd>;

}  // namespace

// Registers the three records first and then the functions that return them. The signatures also
// use arma_params and arma_fit, which bind_records registers; the module calls it earlier, so that
// pybind11 can write their Python names into the generated signatures. Default arguments are
// converted to Python objects here, once, when the module is imported.
void bind_robust_results(py::module_& m) {
    // No constructor is bound, so Python code gets an outlier only from a result or by unpickling.
    // The type is computed at each read as a string, whereas the other attributes read the members
    // directly.
    py::class_<outlier>(m, "outlier", outlier_doc)
        .def_readonly("position", &outlier::position)
        .def_property_readonly("type",
                               [](const outlier& o) { return std::string(outlier_label(o.type)); })
        .def_readonly("size", &outlier::size)
        .def_readonly("tstat", &outlier::tstat)
        .def("__repr__",
             [](const outlier& o) {
                 // The stream keeps its default precision of 6 significant digits, so a size of
                 // 3.14159265 is shown as 3.14159. The text is for reading; the exact values
                 // travel through the pickled state.
                 std::ostringstream out;
                 out << "outlier(position=" << o.position << ", type='" << outlier_label(o.type)
                     << "', size=" << o.size << ", tstat=" << o.tstat << ")";
                 return out.str();
             })
        .def(py::pickle(
            [](const outlier& o) {
                // The type goes in as its integer code, so the state consists of plain Python
                // numbers and the doubles keep their full precision. A level shift of size 3.5 at
                // time 40 with a t statistic of 5.2 becomes (40, 2, 3.5, 5.2).
                return std::tuple<std::int32_t, int, double, double>(
                    o.position, static_cast<int>(o.type), o.size, o.tstat);
            },
            [](const std::tuple<std::int32_t, int, double, double>& state) {
                // The braces fill the members in the order of their declaration, which must stay
                // position, type, size, tstat. The last two are both doubles, so swapping them
                // would still compile. A state of another length never gets here: pybind11 fails
                // to convert it to the tuple and raises TypeError.
                return outlier{std::get<0>(state), to_type(std::get<1>(state)),
                               std::get<2>(state), std::get<3>(state)};
            }));

    // The array attributes are read-only views into the record and keep it alive, so reading one
    // copies no data. Unlike the other two records, this one has no pickle support.
    py::class_<filter_output>(m, "filter_output", filter_output_doc)
        .def_readonly("prediction", &filter_output::prediction)
        .def_readonly("prediction_sd", &filter_output::prediction_sd)
        .def_readonly("residual", &filter_output::residual)
        .def_readonly("weight", &filter_output::weight)
        .def_readonly("filtered", &filter_output::filtered)
        .def_readonly("state", &filter_output::state)
        .def_readonly("state_covariance", &filter_output::state_covariance);

    // The array attributes are read-only views into the record, but outliers is converted to a new
    // Python list at each read, so appending to that list leaves the analysis unchanged.
    py::class_<robust_analysis>(m, "robust_analysis", robust_analysis_doc)
        .def_readonly("scale", &robust_analysis::scale)
        .def_readonly("critical", &robust_analysis::critical)
        .def_readonly("filtered", &robust_analysis::filtered)
        .def_readonly("outliers", &robust_analysis::outliers)
        .def_readonly("cleaned", &robust_analysis::cleaned)
        .def_readonly("fittedvalues", &robust_analysis::fittedvalues)
        .def_readonly("resid", &robust_analysis::resid)
        .def_readonly("prediction_sd", &robust_analysis::prediction_sd)
        .def_readonly("weight", &robust_analysis::weight)
        .def_readonly("differencing", &robust_analysis::differencing)
        .def_readonly("state", &robust_analysis::state)
        .def_readonly("state_covariance", &robust_analysis::state_covariance)
        .def(py::pickle(
            [](const robust_analysis& a) {
                // The order here must match analysis_state and the std::tie below. Six
                // neighbouring elements, from cleaned to state, have the same vector type, so a
                // swap among them would compile and load the wrong series. Note that differencing
                // comes last, after the covariance, not where the attributes list it. Adding an
                // element changes the length of the tuple, and pickles of the old length would
                // then be refused.
                return analysis_state(a.scale, a.critical, a.filtered, a.outliers, a.cleaned,
                                      a.fittedvalues, a.resid, a.prediction_sd, a.weight,
                                      a.state, a.state_covariance, a.differencing);
            },
            [](analysis_state state) {
                robust_analysis a;
                // std::tie makes a tuple of references to the members, so this one assignment
                // overwrites all twelve. The state was taken by value and is moved from, which
                // hands over the vectors and the matrix without copying their values.
                std::tie(a.scale, a.critical, a.filtered, a.outliers, a.cleaned, a.fittedvalues,
                         a.resid, a.prediction_sd, a.weight, a.state, a.state_covariance,
                         a.differencing) =
                    std::move(state);
                return a;
            }));

    // none(false) makes pybind11 refuse None for params with a TypeError while it matches the
    // arguments, before the lambda runs. Leaving out modes or differencing passes an empty vector.
    m.def(
        "robust_filter",
        [](const Eigen::VectorXd& y, const arma_params& params, double scale,
           const std::vector<int>& modes, const Eigen::VectorXd& differencing) {
            // The guard needs a name: an unnamed temporary would be destroyed at the end of this
            // statement, before the filter starts. As a local it lasts until the result has been
            // built. A vornake::cancelled thrown meanwhile reaches the translator registered in
            // the module, which raises the pending Python exception or KeyboardInterrupt.
            const interruptible interrupt;
            // to_modes is evaluated before the filter is entered, so a bad code raises without any
            // filtering done.
            return inference::robust_filter(y, params, scale, to_modes(modes), differencing);
        },
        py::arg("y"), py::arg("params").none(false), py::arg("scale"),
        py::arg("modes") = std::vector<int>(), py::arg("differencing") = Eigen::VectorXd(),
        robust_filter_doc);
    m.def(
        "detect_outliers",
        [](const Eigen::VectorXd& y, const arma_params& params, double scale, double critical) {
            // Held until the tests return, as in robust_filter; the vector of outliers becomes a
            // Python list only after the guard is gone.
            const interruptible interrupt;
            return inference::detect_outliers(y, params, scale, critical);
        },
        py::arg("y"), py::arg("params").none(false), py::arg("scale"), py::arg("critical"),
        detect_outliers_doc);
    // Takes the series and the parameters from the fit, where analyse_series has them passed one
    // by one; both return the same record.
    m.def(
        "analyse",
        [](const arma_fit& fit, double scale, double critical, bool filter) {
            const interruptible interrupt;
            return inference::analyse(fit, scale, critical, filter);
        },
        py::arg("fit").none(false), py::arg("scale"), py::arg("critical"),
        py::arg("filter") = true, analyse_doc);
    m.def(
        "robust_forecast",
        [](const arma_fit& fit, const robust_analysis& analysis, std::int64_t count) {
            // The count arrives as 64 bits so that a large value reaches checked_steps. With a
            // 32-bit parameter, pybind11 itself would turn down 3000000000, which is above
            // 2147483647, with its general message about incompatible arguments.
            const std::int32_t steps = checked_steps(count);
            inference::state_forecast out = inference::forecast(fit, analysis, steps);
            // The pair becomes a Python tuple, forecasts first and variances second. Both are
            // vectors, so only this order tells them apart.
            return std::make_pair(std::move(out.mean), std::move(out.variance));
        },
        py::arg("fit").none(false), py::arg("analysis").none(false), py::arg("steps"),
        robust_forecast_doc);
    m.def(
        "analyse_series",
        [](const Eigen::VectorXd& y, const arma_params& params, double scale, double critical,
           bool filter, const Eigen::VectorXd& differencing) {
            const interruptible interrupt;
            return inference::analyse_series(y, params, scale, critical, filter, differencing);
        },
        py::arg("y"), py::arg("params").none(false), py::arg("scale"), py::arg("critical"),
        py::arg("filter") = true, py::arg("differencing") = Eigen::VectorXd(),
        analyse_series_doc);
    // The analysis carries the filter's final state and the differencing but not the ARMA
    // parameters, so the caller has to pass again the ones given to analyse_series.
    // robust_forecast takes the fit in their place.
    m.def(
        "forecast_series",
        [](const arma_params& params, const robust_analysis& analysis, std::int64_t count) {
            const std::int32_t steps = checked_steps(count);
            inference::state_forecast out = inference::forecast_series(params, analysis, steps);
            return std::make_pair(std::move(out.mean), std::move(out.variance));
        },
        py::arg("params").none(false), py::arg("analysis").none(false), py::arg("steps"),
        forecast_series_doc);
}

}  // namespace vornake::python
