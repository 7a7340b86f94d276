#include "kernels/roots.hpp"

#include <cmath>
#include <complex>

#include <unsupported/Eigen/Polynomials>

namespace vornake {

namespace {

// True when every root of the polynomial lies strictly outside the unit circle. Non-finite
// coefficients fail outright: the companion matrix would hold infinite or undefined entries and
// the outcome would depend on how the eigen solver breaks down.
bool roots_outside_unit_circle(const Eigen::VectorXd& polynomial) {
    if (!polynomial.allFinite()) {
        return false;
    }
    const Eigen::VectorXcd roots = polynomial_roots(polynomial);
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        // std::abs of a complex is the hypot of its parts; a NaN modulus fails the comparison.
        if (!(std::abs(roots[i]) > 1.0)) {
            return false;
        }
    }
    return true;
}

}  // namespace

Eigen::VectorXcd polynomial_roots(const Eigen::VectorXd& coefficients) {
    // A zero highest coefficient would make the companion matrix undefined; such a polynomial
    // is the same as the one without it.
    Eigen::Index size = coefficients.size();
    while (size > 0 && coefficients[size - 1] == 0.0) {
        --size;
    }
    if (size < 2) {
        return Eigen::VectorXcd();
    }
    const Eigen::VectorXd trimmed = coefficients.head(size);
    const Eigen::PolynomialSolver<double, Eigen::Dynamic> solver(trimmed);
    return solver.roots();
}

bool is_stationary(const Eigen::VectorXd& phi) {
    Eigen::VectorXd polynomial(phi.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(phi.size()) = -phi;
    return roots_outside_unit_circle(polynomial);
}

bool is_invertible(const Eigen::VectorXd& theta) {
    Eigen::VectorXd polynomial(theta.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(theta.size()) = theta;
    return roots_outside_unit_circle(polynomial);
}

}  // namespace vornake
