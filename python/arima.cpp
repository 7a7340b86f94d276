// ARIMA(p, d, q)(P, D, Q)_s models (vornake/arima.hpp): the fit of every estimator, its
// statistics and its forecasts on the scale of the levels.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/arima.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

// The attributes are listed in the block order that split_params cuts the flat fixed vector by and
// that arima_params_state pickles in: phi, Phi, theta, Theta, trend, beta. A new block has to be
// added to all of these places together.
constexpr const char* arima_params_doc = R"doc(
        The free parameters of an ARIMA(p, d, q)(P, D, Q)_s model.
        
        Attributes
        ----------
        phi : numpy.ndarray
            Non-seasonal AR coefficients phi_1..phi_p
        seasonal_phi : numpy.ndarray
            Seasonal AR coefficients Phi_1..Phi_P (lags s, 2s, ...)
        theta : numpy.ndarray
            Non-seasonal MA coefficients theta_1..theta_q
        seasonal_theta : numpy.ndarray
            Seasonal MA coefficients Theta_1..Theta_Q
        trend : numpy.ndarray
            The trend term: none, the mean or drift ('c'), or the levels slope ('t')
        beta : numpy.ndarray
            The regression coefficients, one per regressor (empty without regressors)
    )doc";

constexpr const char* arima_fit_doc = R"doc(
        The fit of an ARIMA(p, d, q)(P, D, Q)_s model.
        
        Attributes
        ----------
        order : tuple of int
            (p, d, q)
        seasonal_order : tuple of int
            (P, D, Q, s); (0, 0, 0, 0) without a seasonal part
        trend : str
            'n', 'c' or 't'
        y : numpy.ndarray
            The series (levels)
        params : arima_params
            The estimates of the free parameters
        result : estimation_result
            The outcome of the final solve
        initial_params : arima_params
            Where the final solve started
        initial_result : estimation_result
            The outcome of the stage that gave the start
        expanded : arma_fit
            The same fit as an ARMA(p + sP, q + sQ) fit of the differenced series (with
            regressors: of the differenced regression errors w_t - x~_t'beta)
        xreg : numpy.ndarray
            The regressors, one row per value of y (n x 0 without regressors)
    )doc";

constexpr const char* fit_arima_doc = R"doc(
        Fit an ARIMA(p, d, q)(P, D, Q)_s model by one of the estimators.
        
        Parameters
        ----------
        y : numpy.ndarray
            The series (levels).
        order : tuple of int
            (p, d, q).
        seasonal_order : tuple of int
            (P, D, Q, s); (0, 0, 0, 0) for none.
        trend : str
            'n' (none), 'c' (mean, or drift of the differenced series) or 't' (levels slope,
            d + D = 1 only).
        method : str
            'ols', 'mle', 's', 'mm', 'ftau' or 'bip_mm'.
        robust_design : str, optional
            Where bip_mm runs its BIP recursion for an integrated model: 'levels' (default:
            the unit roots on the AR side, one outlier of the levels is one large residual)
            or 'differenced' (on the differenced series; kept for comparison).
        fixed : numpy.ndarray, optional
            One value per parameter in the order phi, Phi, theta, Theta, trend, beta: NaN for
            a parameter to estimate, the value for one held fixed (default: none fixed).
        xreg : numpy.ndarray, optional
            Regressors, an (n, k) array on the time axis of y: the model becomes the
            regression y_t = x_t'beta + z_t with z_t the ARIMA error; the regressors are
            differenced with the series (default: none).
        
        Returns
        -------
        arima_fit
            The fit.
    )doc";

constexpr const char* arima_statistics_doc = R"doc(
        The statistics of an ARIMA fit: those of its expanded fit of the differenced series,
        with the covariance of the free parameters by the chain rule, for an mle fit the
        covariance from the observed information (the inverse Hessian of the likelihood over
        the free parameters, beta included), and the residuals on the time axis of the levels.
        
        Parameters
        ----------
        fit : arima_fit
            The fit.
        
        Returns
        -------
        fit_statistics
            The statistics; llf, aic and bic of the differenced series.
    )doc";

constexpr const char* arima_forecast_doc = R"doc(
        Forecast the levels of an ARIMA fit from the end of the series.
        
        Parameters
        ----------
        fit : arima_fit
            The fit.
        steps : int
            Number of steps ahead.
        xreg : numpy.ndarray, optional
            The future regressors, (steps, k); required for a fit with regressors.
        
        Returns
        -------
        tuple of numpy.ndarray
            The forecasts of the levels for steps 1 to steps, and the variance of their errors
            for unit innovation variance (from the MA(infinity) weights of the integrated
            model; multiply by sigma2).
    )doc";

constexpr const char* lift_to_arima_doc = R"doc(
        The ARMA(p, q) fit with a mean as the ARIMA(p, 0, q) fit with the trend 'c' that it is.
        
        Parameters
        ----------
        fit : arma_fit
            A fit of one of the ARMA estimators (ols, mle, s, mm, ftau, bip_mm).
        
        Returns
        -------
        arima_fit
            The same fit: params phi, theta and trend = [mu], its result and start, no
            regressors and no fixed values; ``expanded`` is the fit itself, sharing its model.
    )doc";

// The inverse of parse_trend, so the text shown by the trend property can be passed back to
// fit_arima. The constant trend is handled by the default branch, which also gives every path a
// return value; a new enumerator would therefore print as 'c' until it gets its own case.
const char* trend_name(arima_trend trend) {
    switch (trend) {
        case arima_trend::none:
            return "n";
        case arima_trend::linear:
            return "t";
        default:
            return "c";
    }
}

// Packs the six blocks by position, with no names stored. arima_params_from_state reads them back
// by the same positions, so reordering one side alone would swap coefficients silently: all six
// are vectors and every cast would still succeed.
py::tuple arima_params_state(const arima_params& params) {
    return py::make_tuple(params.phi, params.seasonal_phi, params.theta, params.seasonal_theta,
                          params.trend, params.beta);
}

arima_params arima_params_from_state(const py::tuple& state) {
    // Checked before any slot is read, so a tuple of another length ends in one clear message
    // rather than an index error. pybind11 turns std::invalid_argument into a Python ValueError.
    if (state.size() != 6) {
        throw std::invalid_argument("Invalid pickled state of an arima_params.");
    }
    // The members are filled in declaration order, so slot k must belong to the k-th member of
    // arima_params. A slot that cannot be converted to a vector makes its cast throw.
    return arima_params{state[0].cast<Eigen::VectorXd>(), state[1].cast<Eigen::VectorXd>(),
                        state[2].cast<Eigen::VectorXd>(), state[3].cast<Eigen::VectorXd>(),
                        state[4].cast<Eigen::VectorXd>(), state[5].cast<Eigen::VectorXd>()};
}

// An ARIMA fit pickles as its series, orders and fixed values (from which the model, the
// differenced series with its median and robust scale included, is rebuilt exactly: the
// construction is deterministic) and the outcomes of its solves.
py::tuple arima_fit_state(const arima_fit& fit) {
    // s and e are only short names for parts of the fit; nothing is copied until the tuple is
    // built.
    const arima_structure& s = fit.model.structure;
    const arma_fit& e = fit.expanded;
    // The 14 slots are read by number in arima_fit_from_state: 0 series, 1 orders, 2 fixed values,
    // 3 and 4 final parameters and result, 5 and 6 the same for the start, 7 to 10 the expanded
    // fit, 11 scale, 12 levels_bip, 13 regressors. Slots 9 and 10 hold None when the expanded fit
    // has no initial values. Adding or moving a slot changes the size check and the indices there,
    // and tuples pickled before the change no longer load correctly.
    return py::make_tuple(
        fit.model.y, py::make_tuple(s.p, s.d, s.q, s.seasonal_p, s.seasonal_d, s.seasonal_q,
                                    s.period, static_cast<std::int32_t>(s.trend)),
        arima_params_state(fit.model.fixed), arima_params_state(fit.params), fit.result,
        arima_params_state(fit.initial_params), fit.initial_result, e.params, e.result,
        e.initial_params ? py::cast(*e.initial_params) : py::none(),
        e.initial_result ? py::cast(*e.initial_result) : py::none(), fit.scale, fit.levels_bip,
        fit.model.xreg);
}

// Whether the model is ARMA(p, q) with a mean, every parameter free and no regressors.
bool is_arma_with_mean(const arima_structure& s, const arima_params& fixed,
                       const Eigen::MatrixXd& xreg) {
    // Stays true only while every block holds nothing but NaN, the mark of a parameter to
    // estimate. One fixed coefficient, such as phi = (NaN, 0.5), makes it false.
    bool free = true;
    for (const Eigen::VectorXd* block : {&fixed.phi, &fixed.seasonal_phi, &fixed.theta,
                                         &fixed.seasonal_theta, &fixed.trend, &fixed.beta}) {
        // all() of an empty block is true, so a block without parameters counts as free. This
        // matters because the seasonal and beta blocks of a plain ARMA model have no entries, as
        // does a default arima_params.
        free = free && block->array().isNaN().all();
    }
    // The period is tested as well as the three seasonal orders, so a model with seasonal order
    // (0, 0, 0, 12) does not count as plain ARMA and is rebuilt through arima_model.
    return s.d == 0 && s.period == 0 && s.seasonal_p == 0 && s.seasonal_d == 0 &&
           s.seasonal_q == 0 && s.trend == arima_trend::constant && xreg.cols() == 0 && free;
}

// The inverse of arima_fit_state. It checks both tuple lengths, reads the orders, series, fixed
// values and regressors, and then rebuilds the model by one of two routes: through lift_to_arima
// for a plain ARMA model with a mean, through arima_model for the rest. No solve is repeated; the
// estimates and results are taken from the tuple on both routes.
arima_fit arima_fit_from_state(const py::tuple& state) {
    if (state.size() != 14) {
        throw std::invalid_argument("Invalid pickled state of an arima_fit.");
    }
    // The orders form a nested tuple of their own, p, d, q, P, D, Q, s and the trend as an
    // integer, so its length is checked apart from that of the outer tuple.
    const auto orders = state[1].cast<py::tuple>();
    if (orders.size() != 8) {
        throw std::invalid_argument("Invalid pickled state of an arima_fit.");
    }
    arima_structure structure;
    structure.p = orders[0].cast<std::int32_t>();
    structure.d = orders[1].cast<std::int32_t>();
    structure.q = orders[2].cast<std::int32_t>();
    structure.seasonal_p = orders[3].cast<std::int32_t>();
    structure.seasonal_d = orders[4].cast<std::int32_t>();
    structure.seasonal_q = orders[5].cast<std::int32_t>();
    structure.period = orders[6].cast<std::int32_t>();
    const auto trend = orders[7].cast<std::int32_t>();
    // static_cast to an enum does not check its argument, so the range is tested first. Without
    // this, a stray number such as 7 would pass as a trend, and trend_name would report it as 'c'.
    if (trend < 0 || trend > 2) {
        throw std::invalid_argument("Invalid pickled state of an arima_fit.");
    }
    structure.trend = static_cast<arima_trend>(trend);
    const auto y = state[0].cast<Eigen::VectorXd>();
    const arima_params fixed = arima_params_from_state(state[2].cast<py::tuple>());
    const auto xreg = state[13].cast<Eigen::MatrixXd>();
    // Both stay empty when their slot holds None, which keeps "no initial values" distinct from
    // initial values that are merely empty vectors. They are moved from in both branches below,
    // which is sound because the first branch returns and so only one move ever runs.
    std::optional<arma_params> initial_params;
    std::optional<estimation_result> initial_result;
    if (!state[9].is_none()) {
        initial_params = state[9].cast<arma_params>();
    }
    if (!state[10].is_none()) {
        initial_result = state[10].cast<estimation_result>();
    }
    if (is_arma_with_mean(structure, fixed, xreg)) {
        // The record of an ARMA fit with a mean, which may be the lift of an ARMA estimator's
        // fit of a series shorter than arima_model takes: rebuilt as the lift of its expanded
        // fit, the record arima_model makes of a longer series.
        arima_fit fit = lift_to_arima(arma_fit(
            arma_model(y, structure.p, structure.q), state[7].cast<arma_params>(),
            state[8].cast<estimation_result>(), std::move(initial_params),
            std::move(initial_result)));
        // The lift fills these members from the expanded fit. The pickled values then replace
        // them, so the restored record carries exactly the estimates, start, scale and flag that
        // were saved rather than ones derived again.
        fit.params = arima_params_from_state(state[3].cast<py::tuple>());
        fit.result = state[4].cast<estimation_result>();
        fit.initial_params = arima_params_from_state(state[5].cast<py::tuple>());
        fit.initial_result = state[6].cast<estimation_result>();
        fit.scale = state[11].cast<double>();
        fit.levels_bip = state[12].cast<bool>();
        return fit;
    }
    // Rebuilt from the series, orders, fixed values and regressors alone. The expanded model comes
    // out of this construction, which is why it has no slot in the tuple.
    arima_model model(y, structure, fixed, xreg);
    // The expanded fit is built on the model that the new arima_model holds, not on one made
    // separately, so the two describe the same differenced series. The model must therefore exist
    // before this line.
    arma_fit expanded(*model.expanded, state[7].cast<arma_params>(),
                      state[8].cast<estimation_result>(), std::move(initial_params),
                      std::move(initial_result));
    // The members are set by position, in the declaration order of arima_fit. The last one starts
    // as a null pointer, since the tuple has no slot for it.
    arima_fit fit{model,
                  arima_params_from_state(state[3].cast<py::tuple>()),
                  state[4].cast<estimation_result>(),
                  arima_params_from_state(state[5].cast<py::tuple>()),
                  state[6].cast<estimation_result>(),
                  std::move(expanded),
                  state[11].cast<double>(),
                  state[12].cast<bool>(),
                  nullptr};
    fit.scale = state[11].cast<double>();
    fit.levels_bip = state[12].cast<bool>();
    // Comes last because it works on the whole fit: the model, the estimates, the scale and
    // levels_bip must already hold their restored values.
    attach_errors(fit);
    return fit;
}

}  // namespace

// Maps the Python spelling to the enum for both fit_arima and fit_arma. The match is exact and
// case-sensitive, so 'Median' or an empty string throws, with the given text quoted in the
// message.
s_location parse_s_location(const std::string& location) {
    if (location == "as_defined") {
        return s_location::as_defined;
    }
    if (location == "median") {
        return s_location::median;
    }
    throw std::invalid_argument("s_location must be 'as_defined' or 'median', got '" + location +
                                "'.");
}

// Narrows a 64-bit count to 32 bits without wrapping. A plain cast would turn 4294967297 (2^32 +
// 1) into 1 and quietly forecast one step; here it exceeds the limit and throws. Zero and negative
// counts are not judged here but passed on.
std::int32_t checked_steps(std::int64_t steps) {
    constexpr std::int64_t most = 10'000'000;
    if (steps > most) {
        throw std::invalid_argument("steps must be at most 10,000,000 (a forecast holds its "
                                    "steps' means and variances in memory), got " +
                                    std::to_string(steps) + ".");
    }
    // Counts below the 32-bit range are raised to its lowest value, so they stay negative. For
    // example -4294967295 would wrap to 1 in a plain cast but becomes -2147483648 here. The upper
    // end needs no clamp, since 10,000,000 fits.
    return static_cast<std::int32_t>(
        std::max<std::int64_t>(steps, std::numeric_limits<std::int32_t>::min()));
}

// The inverse of trend_name. It accepts exactly one lower-case letter and throws on anything else,
// so no default trend is ever assumed.
arima_trend parse_trend(const std::string& trend) {
    if (trend == "n") {
        return arima_trend::none;
    }
    if (trend == "c") {
        return arima_trend::constant;
    }
    if (trend == "t") {
        return arima_trend::linear;
    }
    throw std::invalid_argument("trend must be one of 'n', 'c', 't', got '" + trend + "'.");
}

// Cuts the flat fixed vector from Python into the six blocks of arima_params. The structure must
// be complete by then, regressors included, because the block sizes are read from it.
arima_params split_params(const arima_structure& structure, const Eigen::VectorXd& flat) {
    // The order of the sizes is the order of the blocks in flat and must match the braces of the
    // return statement, which assign the blocks by position.
    const std::int32_t sizes[6] = {
        structure.p,          structure.seasonal_p,    structure.q,
        structure.seasonal_q, structure.trend_count(), structure.regressors};
    // Summed in 64 bits, so that six large 32-bit orders cannot overflow before the total is
    // compared with the length of flat.
    std::int64_t total = 0;
    for (const std::int32_t size : sizes) {
        total += size;
    }
    // An empty vector is the default of the Python argument and means that nothing is fixed. It is
    // accepted whatever the total is, and gives empty blocks rather than blocks of NaN.
    if (flat.size() == 0) {
        return arima_params{};
    }
    if (flat.size() != total) {
        throw std::invalid_argument("fixed must hold one value per parameter (" +
                                    std::to_string(total) + ", NaN for a free one), got " +
                                    std::to_string(flat.size()) + ".");
    }
    // Each block starts where the one before it ended. With sizes 2, 1, 1, 1, 1, 2 the blocks
    // start at 0, 2, 3, 4, 5 and 6, so phi takes values 0 and 1 and beta takes values 6 and 7, the
    // last of the 8. Blocks of size 0 come out empty and do not move the start.
    Eigen::VectorXd blocks[6];
    Eigen::Index at = 0;
    for (int b = 0; b < 6; ++b) {
        blocks[b] = flat.segment(at, sizes[b]);
        at += sizes[b];
    }
    return arima_params{blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], blocks[5]};
}

// Registers the two record classes and the functions on module m. Casts to and from the other
// record types, such as estimation_result and arma_fit, look up their bindings when a call is
// made, so those types must be registered on the Python side by then.
void bind_arima(py::module_& m) {
    // def_readonly hands each vector out as a read-only numpy view of the C++ member that keeps
    // its owner alive, so Python code can neither replace nor edit the estimates.
    py::class_<arima_params>(m, "arima_params", arima_params_doc)
        .def_readonly("phi", &arima_params::phi)
        .def_readonly("seasonal_phi", &arima_params::seasonal_phi)
        .def_readonly("theta", &arima_params::theta)
        .def_readonly("seasonal_theta", &arima_params::seasonal_theta)
        .def_readonly("trend", &arima_params::trend)
        .def_readonly("beta", &arima_params::beta)
        .def(py::pickle(&arima_params_state, &arima_params_from_state));

    // The series, regressors and fixed values live inside fit.model, so they are exposed through
    // lambdas that return references. With reference_internal Python gets views that keep the fit
    // alive instead of copies; returning them by value would copy the whole series on each access.
    py::class_<arima_fit>(m, "arima_fit", arima_fit_doc)
        .def_property_readonly("order",
                               [](const arima_fit& fit) {
                                   // A new tuple is built on each access, in the order that
                                   // fit_arima takes for its order argument.
                                   const arima_structure& s = fit.model.structure;
                                   return std::make_tuple(s.p, s.d, s.q);
                               })
        .def_property_readonly("seasonal_order",
                               [](const arima_fit& fit) {
                                   // The period comes last, as in the seasonal_order argument, so
                                   // both tuples of a fit can be passed straight back to
                                   // fit_arima.
                                   const arima_structure& s = fit.model.structure;
                                   return std::make_tuple(s.seasonal_p, s.seasonal_d,
                                                          s.seasonal_q, s.period);
                               })
        .def_property_readonly(
            "trend",
            [](const arima_fit& fit) { return std::string(trend_name(fit.model.structure.trend)); })
        .def_property_readonly(
            "y", [](const arima_fit& fit) -> const Eigen::VectorXd& { return fit.model.y; },
            py::return_value_policy::reference_internal)
        .def_readonly("params", &arima_fit::params)
        .def_readonly("result", &arima_fit::result)
        .def_readonly("initial_params", &arima_fit::initial_params)
        .def_readonly("initial_result", &arima_fit::initial_result)
        .def_readonly("expanded", &arima_fit::expanded)
        .def_property_readonly(
            "xreg", [](const arima_fit& fit) -> const Eigen::MatrixXd& { return fit.model.xreg; },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "fixed", [](const arima_fit& fit) -> const arima_params& { return fit.model.fixed; },
            py::return_value_policy::reference_internal,
            "The fixed parameters: NaN for an estimated one, the value for a fixed one")
        .def(py::pickle(&arima_fit_state, &arima_fit_from_state));

    // Turns the Python arguments into a structure, a model and a call of the estimator. The text
    // options except method are checked here, before the model is built; method is passed on as it
    // is.
    m.def(
        "fit_arima",
        [](const Eigen::VectorXd& y, std::tuple<std::int32_t, std::int32_t, std::int32_t> order,
           std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> seasonal_order,
           const std::string& trend, const std::string& method, const std::string& design,
           const Eigen::VectorXd& fixed, const std::optional<Eigen::MatrixXd>& xreg,
           const std::string& location) {
            // A named object, so it lives until the lambda returns and spans the whole fit. An
            // unnamed temporary would be destroyed at the end of this statement.
            const interruptible interrupt;
            // With every other spelling rejected here, the conditional at the call below can take
            // anything that is not 'levels' as 'differenced'.
            if (design != "levels" && design != "differenced") {
                throw std::invalid_argument(
                    "robust_design must be 'levels' or 'differenced', got '" + design + "'.");
            }
            const s_location held = parse_s_location(location);
            arima_structure structure;
            std::tie(structure.p, structure.d, structure.q) = order;
            std::tie(structure.seasonal_p, structure.seasonal_d, structure.seasonal_q,
                     structure.period) = seasonal_order;
            structure.trend = parse_trend(trend);
            // Runs before the orders are used as block sizes in split_params. The number of
            // regressors is not yet set at this point.
            check_structure(structure);
            // None and a matrix without columns are treated alike: both become an n x 0 matrix
            // with one row per value of y, so the model receives a matrix in every case.
            const Eigen::MatrixXd regressors =
                xreg && xreg->cols() > 0 ? *xreg : Eigen::MatrixXd(y.size(), 0);
            // Must precede split_params, which counts these among the parameters. For order (1, 0,
            // 0), trend 'n' and two regressors, a non-empty fixed vector needs three values: phi_1
            // and the two of beta.
            structure.regressors = static_cast<std::int32_t>(regressors.cols());
            return fit_arima(
                arima_model(y, structure, split_params(structure, fixed), regressors), method,
                design == "levels" ? robust_design::levels : robust_design::differenced, held);
        },
        py::arg("y"), py::arg("order"), py::arg("seasonal_order"), py::arg("trend"),
        py::arg("method"), py::arg("robust_design") = "levels",
        py::arg("fixed") = Eigen::VectorXd(), py::arg("xreg") = py::none(),
        py::arg("s_location") = "as_defined", fit_arima_doc);
    m.def(
        "fit_arma",
        [](const arma_model& model, const std::string& method, const std::string& location) {
            // Held in a named variable for the same reason as in fit_arima: it has to last through
            // the return expression, where the fit runs.
            const interruptible interrupt;
            // The location is parsed while the arguments are evaluated, so an unknown name throws
            // before the estimator starts.
            return estimators::fit_arma(model, method, parse_s_location(location));
        },
        py::arg("model").none(false), py::arg("method"), py::arg("s_location") = "as_defined",
        "fit_arma(model, method, s_location='as_defined')\n\n"
        "The fit of the ARMA model by the named estimator, as ols(model) ... bip_mm(model) give "
        "it; with s_location='median' the S-type stages (S, BIP-S) hold the location at the "
        "series' median in every solve, the AR part in stationary coordinates, and MM and BMM "
        "free it again.");
    // none(false) makes pybind11 refuse None with a TypeError while it matches the arguments, so
    // the lambda always has a real fit behind its reference.
    m.def(
        "arima_statistics",
        [](const arima_fit& fit) {
            const interruptible interrupt;
            return inference::arima_statistics(fit);
        },
        py::arg("fit").none(false), arima_statistics_doc);
    // The count is taken as 64 bits so that a number too large for 32 bits still reaches
    // checked_steps and gets its explanation, instead of failing the argument conversion with a
    // general TypeError.
    m.def(
        "arima_forecast",
        [](const arima_fit& fit, std::int64_t count, const std::optional<Eigen::MatrixXd>& xreg) {
            const std::int32_t steps = checked_steps(count);
            const interruptible interrupt;
            // Without regressors a 0 x 0 matrix is passed, not one with a row per step as
            // fit_arima builds for the series; its zero columns are what say that none were given.
            inference::forecast_result out = inference::arima_forecast(
                fit, steps, xreg ? *xreg : Eigen::MatrixXd(0, 0));
            // The two vectors are moved out of the local result rather than copied, and the pair
            // reaches Python as a tuple of two arrays.
            return std::make_pair(std::move(out.mean), std::move(out.unit_variance));
        },
        py::arg("fit").none(false), py::arg("steps"), py::arg("xreg") = py::none(),
        arima_forecast_doc);
    // Bound directly, without a lambda, since its arguments need no conversion.
    // arima_fit_from_state calls the same function, so a lifted fit with every parameter free
    // comes back from a pickle by the way it was made.
    m.def("lift_to_arima", &lift_to_arima, py::arg("fit").none(false), lift_to_arima_doc);
}

}  // namespace vornake::python
