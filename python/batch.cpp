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
// Finally each model becomes a Python arma_model that owns the record where it lies, and each
// fit a Python arma_fit that keeps that object alive, as keep_alive<0, 1> does for the single
// estimators.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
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

py::list fit_batch_python(std::vector<Eigen::VectorXd> series, std::int32_t p, std::int32_t q,
                          const std::string& method, unsigned workers,
                          const std::optional<py::function>& progress) {
    const estimator_function estimator = estimator_named(method);
    py::list out(series.size());

    std::optional<py::error_already_set> interruption;
    bool was_cancelled = false;
    std::vector<series_item> items;
    {
        batch_options options;
        options.workers = workers;
        options.monitor = [&interruption, &progress](std::size_t done) {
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
        const py::gil_scoped_release release;
        try {
            items = fit_series(std::move(series), p, q, estimator, options);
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

    for (std::size_t k = 0; k < items.size(); ++k) {
        check_signals_every(k);
        series_item& item = items[k];
        if (!item.fit) {
            out[k] = python_error(item.error);
            continue;
        }
        // The model object takes over the record where it is (its holder is a unique_ptr),
        // so the fit's reference stays valid; the fit keeps the object alive, the same tie
        // as keep_alive<0, 1> on the estimator functions.
        py::object model = py::cast(std::move(item.model));
        py::object fit = py::cast(std::move(*item.fit));
        py::detail::keep_alive_impl(fit, model);
        out[k] = std::move(fit);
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
