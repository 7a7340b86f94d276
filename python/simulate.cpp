// The simulation function.
//
// The simulated series is handed to NumPy without a copy: the vector is moved to the heap and
// owned by a capsule that serves as the base object of the returned array.
#include <cstdint>
#include <memory>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "vornake/simulate.hpp"

namespace py = pybind11;

namespace vornake::python {

namespace {

constexpr const char* simulate_doc = R"doc(
        Simulate an ARMA(p, q) process with normal errors.
        
        Parameters
        ----------
        phi : numpy.ndarray, optional
            AR parameters (default: empty)
        theta : numpy.ndarray, optional
            MA parameters (default: empty)
        mu : float, optional
            Location parameter (default: 0.0)
        n : int, optional
            Sample size (default: 100)
        e : numpy.ndarray, optional
            Innovations (must be of length n) (default: empty)
        burn_in : int, optional
            Burn-in period (default: 100)
        seed : int, optional
            Random seed (default: 0, uses current time)
        
        Returns
        -------
        numpy.ndarray
            Simulated time series.
    )doc";

// A 1-D float64 array that takes over the storage of `values`.
py::array_t<double> to_array(Eigen::VectorXd&& values) {
    auto owned = std::make_unique<Eigen::VectorXd>(std::move(values));
    const py::ssize_t size = owned->size();
    double* data = owned->data();
    py::capsule base(owned.get(), [](void* p) { delete static_cast<Eigen::VectorXd*>(p); });
    owned.release();  // the capsule deletes the vector from now on
    return py::array_t<double>({size}, {static_cast<py::ssize_t>(sizeof(double))}, data, base);
}

py::array_t<double> simulate_array(const Eigen::VectorXd& phi, const Eigen::VectorXd& theta,
                                   double mu, std::int32_t n, const Eigen::VectorXd& e,
                                   std::int32_t burn_in, std::int32_t seed) {
    const interruptible interrupt;
    return to_array(simulate(phi, theta, mu, n, e, burn_in, seed));
}

}  // namespace

void bind_simulate(py::module_& m) {
    m.def("simulate", &simulate_array, simulate_doc, py::arg("phi") = Eigen::VectorXd(),
          py::arg("theta") = Eigen::VectorXd(), py::arg("mu") = 0.0, py::arg("n") = 100,
          py::arg("e") = Eigen::VectorXd(), py::arg("burn_in") = 100, py::arg("seed") = 0);
}

}  // namespace vornake::python
