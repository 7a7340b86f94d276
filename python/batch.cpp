// Fitting many series in one call: the fits run on a pool of threads while the interpreter lock
// is released (vornake/batch.hpp); the package's fit_many is the friendly front of this.
//
// With the lock held, every series is copied into a vector. The lock is then released for the
// whole batch, in which the workers build the models (fit_series: the median and M-scale of a
// series cost about as much as a fast fit) and fit them. The calling thread only supervises:
// about every 50 ms it takes the lock back for a moment to run Python's signal handlers
// (PyErr_CheckSignals, which a worker thread may not call) and to report progress. A pending
// KeyboardInterrupt (or an exception of the progress callback) cancels the batch: the workers
// stop within one objective evaluation, and the exception is raised once they have finished.
// Finally each fit becomes a Python arma_fit; it shares the model its series was moved into
// (share_model), which fit.model gives, read-only, as for the single estimators.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "vornake/arima.hpp"
#include "vornake/batch.hpp"
#include "vornake/estimators.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

estimator_function estimator_named(const std::string& name) {
    if (name == "ols") {
        return &estimators::ols;
    }
    if (name == "mle") {
        return &estimators::mle;
    }
    if (name == "ftau") {
        return &estimators::ftau;
    }
    if (name == "s") {
        return &estimators::s;
    }
    if (name == "mm") {
        return &estimators::mm;
    }
    if (name == "bip_mm") {
        return &estimators::bip_mm;
    }
    throw std::invalid_argument("Unknown estimator '" + name +
                                "': expected one of ols, mle, ftau, s, mm, bip_mm.");
}

// The Python exception that a call of the estimator on the calling thread raises for this C++
// exception: the binding library's translators (and the module's own) set it, and it is taken
// back as an object.
py::object python_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return py::error_already_set().value();
}

// Runs Python's signal handlers every 4096 steps of a long loop that holds the interpreter
// lock, raising their exception (KeyboardInterrupt) at once.
void check_signals_every(std::size_t step) {
    if ((step & 4095u) == 4095u && PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// The monitor of a batch run from Python: about every 50 ms it takes the interpreter lock back
// to run Python's signal handlers and to report progress; a pending exception (KeyboardInterrupt,
// or one of the progress callback) is kept and cancels the batch.
std::function<bool(std::size_t)> python_monitor(std::optional<py::error_already_set>& interruption,
                                                const std::optional<py::function>& progress) {
    return [&interruption, &progress](std::size_t done) {
        const py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            interruption.emplace();  // takes the pending exception
            return false;
        }
        if (progress) {
            try {
                (*progress)(done);
            } catch (py::error_already_set& e) {
                interruption.emplace(std::move(e));
                return false;
            }
        }
        return true;
    };
}

// Runs `batch` with the interpreter lock released under a Python monitor (python_monitor) and
// raises what cancelled it: the kept exception, else KeyboardInterrupt.
template <typename Batch>
auto run_released(unsigned workers, const std::optional<py::function>& progress, Batch batch)
    -> decltype(batch(std::declval<const batch_options&>())) {
    std::optional<py::error_already_set> interruption;
    bool was_cancelled = false;
    decltype(batch(std::declval<const batch_options&>())) items;
    {
        batch_options options;
        options.workers = workers;
        options.monitor = python_monitor(interruption, progress);
        const py::gil_scoped_release release;
        try {
            items = batch(options);
        } catch (const cancelled&) {
            was_cancelled = true;
        }
    }
    if (was_cancelled) {
        if (interruption) {
            throw std::move(*interruption);
        }
        throw cancelled();  // KeyboardInterrupt (see module.cpp)
    }
    return items;
}

py::list fit_batch_python(std::vector<Eigen::VectorXd> series, std::int32_t p, std::int32_t q,
                          const std::string& method, unsigned workers,
                          const std::optional<py::function>& progress) {
    const estimator_function estimator = estimator_named(method);
    py::list out(series.size());
    std::vector<series_item> items =
        run_released(workers, progress, [&](const batch_options& options) {
            return fit_series(std::move(series), p, q, estimator, options);
        });

    for (std::size_t k = 0; k < items.size(); ++k) {
        check_signals_every(k);
        series_item& item = items[k];
        if (!item.fit) {
            out[k] = python_error(item.error);
            continue;
        }
        // The fit shares the model the series was moved into.
        out[k] = py::cast(std::move(*item.fit));
    }
    return out;
}

// The ARIMA batch: one model for every series, each with its own regressors (or none).
py::list fit_arima_batch_python(
    std::vector<Eigen::VectorXd> series, const std::optional<std::vector<Eigen::MatrixXd>>& xreg,
    std::tuple<std::int32_t, std::int32_t, std::int32_t> order,
    std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> seasonal_order,
    const std::string& trend, const std::string& method, const Eigen::VectorXd& fixed,
    std::int32_t regressors, unsigned workers, bool statistics,
    const std::optional<py::function>& progress) {
    if (xreg && xreg->size() != series.size()) {
        throw std::invalid_argument("xreg must hold one matrix per series, got " +
                                    std::to_string(xreg->size()) + " for " +
                                    std::to_string(series.size()) + " series.");
    }
    if (regressors < 0) {
        throw std::invalid_argument("regressors must be non-negative.");
    }
    arima_structure structure;
    std::tie(structure.p, structure.d, structure.q) = order;
    std::tie(structure.seasonal_p, structure.seasonal_d, structure.seasonal_q, structure.period) =
        seasonal_order;
    structure.trend = parse_trend(trend);
    check_structure(structure);
    structure.regressors = regressors;
    const arima_params held = split_params(structure, fixed);
    structure.regressors = 0;
    std::vector<arima_series> inputs(series.size());
    for (std::size_t k = 0; k < series.size(); ++k) {
        inputs[k].y = std::move(series[k]);
        inputs[k].xreg = xreg ? (*xreg)[k] : Eigen::MatrixXd(inputs[k].y.size(), 0);
    }
    std::vector<arima_batch_item> items =
        run_released(workers, progress, [&](const batch_options& options) {
            return fit_arima_series(std::move(inputs), structure, held, method, statistics,
                                    options);
        });
    py::list out(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        check_signals_every(k);
        arima_batch_item& item = items[k];
        if (!item.fit) {
            out[k] = python_error(item.error);
        } else if (statistics) {
            out[k] = py::make_tuple(std::move(*item.fit), std::move(*item.statistics));
        } else {
            out[k] = py::cast(std::move(*item.fit));
        }
    }
    return out;
}

}  // namespace

void bind_batch(py::module_& m) {
    m.def("_fit_batch", &fit_batch_python, py::arg("series"), py::arg("p"), py::arg("q"),
          py::arg("method"), py::arg("workers"), py::arg("progress") = py::none(),
          R"doc(
        Fit one ARMA(p, q) model to each of many series on a pool of threads.

        The low-level batch behind vornake.fit_many: each series must convert to a float64
        vector; the interpreter lock is released while the fits run.

        Parameters
        ----------
        series : sequence of numpy.ndarray
            The series, one 1-D array each
        p : int
            AR order
        q : int
            MA order
        method : str
            The estimator: ols, mle, ftau, s, mm or bip_mm
        workers : int
            Threads that fit; 0 for _default_workers()
        progress : callable, optional
            Called with the number of finished series about every 50 ms

        Returns
        -------
        list
            For each series its arma_fit, or the exception that stopped its fit.
    )doc");

    m.def("_fit_arima_batch", &fit_arima_batch_python, py::arg("series"), py::arg("xreg"),
          py::arg("order"), py::arg("seasonal_order"), py::arg("trend"), py::arg("method"),
          py::arg("fixed"), py::arg("regressors"), py::arg("workers"), py::arg("statistics"),
          py::arg("progress") = py::none(),
          R"doc(
        Fit one ARIMA(p, d, q)(P, D, Q)_s model to each of many series on a pool of threads.

        The low-level batch behind vornake.fit_many for integrated, seasonal and regression
        models: each series gets the fit that fit_arima gives it alone; the interpreter lock is
        released while the fits run.

        Parameters
        ----------
        series : sequence of numpy.ndarray
            The series (levels), one 1-D array each
        xreg : sequence of numpy.ndarray or None
            The regressors of each series, (n, k) with the same k for all; None for none
        order : tuple of int
            (p, d, q)
        seasonal_order : tuple of int
            (P, D, Q, s); (0, 0, 0, 0) for none
        trend : str
            'n', 'c' or 't'
        method : str
            The estimator: ols, mle, s, mm, ftau or bip_mm
        fixed : numpy.ndarray
            One value per parameter (NaN for a free one), or empty for none fixed
        regressors : int
            The number k of regressors, by which fixed is split
        workers : int
            Threads that fit; 0 for _default_workers()
        statistics : bool
            Whether each worker also computes arima_statistics of its fit
        progress : callable, optional
            Called with the number of finished series about every 50 ms

        Returns
        -------
        list
            For each series its arima_fit (with statistics: a tuple of the arima_fit and its
            fit_statistics), or the exception that stopped its fit.
    )doc");

    m.def("_default_workers", &default_workers, R"doc(
        The number of threads a batch uses unless told otherwise.

        VORNAKE_NUM_THREADS where it holds a whole number from 1 to 4096, else the cores this
        process may run on: its CPU affinity, bounded by the CPU quota of its cgroups; read
        once, at the first use.
    )doc");
    m.def("_usable_cores", &usable_cores, R"doc(
        The cores this process may run on now: its CPU affinity, bounded by the CPU quota of
        its cgroups, at least 1.
    )doc");
}

}  // namespace vornake::python
