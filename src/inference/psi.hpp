// The psi functions (derivatives of the rho functions) and their derivatives, for the
// efficiency factors of the M-type estimators.
#pragma once

#include <cmath>

#include <Eigen/Core>

#include "kernels/rho.hpp"

namespace vornake::inference {

// psi(x) and psi'(x).
struct psi_value {
    double psi;
    double derivative;
};

// psi_opt and its derivative: 1 for |x| <= 2, 7 0.016 x^6 - 5 0.312 x^4 + 3 1.728 x^2 - 1.944
// for 2 < |x| <= 3, 0 beyond (taken from psi_opt's own dual form).
inline psi_value psi_optimal(double x) {
    using dual = ceres::Jet<double, 1>;
    const dual value = psi_opt(dual(x, 0));
    return {value.a, value.v[0]};
}

// The psi of rho_s(x) = rho_opt(x / 0.405): psi_opt(x / 0.405) / 0.405, with derivative
// psi_opt'(x / 0.405) / 0.405^2.
inline psi_value psi_s(double x) {
    constexpr double k = 0.405;
    const psi_value v = psi_optimal(x / k);
    return {v.psi / k, v.derivative / (k * k)};
}

// The psi of rho_tau1, the bisquare 3 u^2 - 3 u^4 + u^6 with u = x / 1.55:
// psi_1(x) = (6 u - 12 u^3 + 6 u^5) / 1.55, psi_1'(x) = (6 - 36 u^2 + 30 u^4) / 1.55^2 for
// |x| <= 1.55, 0 beyond.
inline psi_value psi_tau1(double x) {
    constexpr double c = 1.55;
    if (!(std::abs(x) <= c)) {
        return {0.0, 0.0};
    }
    const double u = x / c;
    const double u2 = u * u;
    return {(6.0 * u - 12.0 * u * u2 + 6.0 * u * u2 * u2) / c,
            (6.0 - 36.0 * u2 + 30.0 * u2 * u2) / (c * c)};
}

// The psi of rho_tau2 = 0.14 x^2 + 0.012 x^4 - 0.0018 x^6 for |x| <= 2.8 (1 beyond):
// psi_2(x) = 0.28 x + 0.048 x^3 - 0.0108 x^5, psi_2'(x) = 0.28 + 0.144 x^2 - 0.054 x^4, and 0
// beyond 2.8 (the jump of rho_tau2 at 2.8 has no derivative to count).
inline psi_value psi_tau2(double x) {
    if (!(std::abs(x) <= 2.8)) {
        return {0.0, 0.0};
    }
    const double x2 = x * x;
    return {0.28 * x + 0.048 * x * x2 - 0.0108 * x * x2 * x2, 0.28 + 0.144 * x2 - 0.054 * x2 * x2};
}

// The weight w of the tau estimator's psi, psi_tau = w psi_1 + psi_2, at the standardised
// residuals x: w = sum (2 rho_2(x) - psi_2(x) x) / sum psi_1(x) x.
inline double tau_weight(const Eigen::VectorXd& x) {
    double numerator = 0.0;
    double denominator = 0.0;
    for (Eigen::Index t = 0; t < x.size(); ++t) {
        numerator += 2.0 * rho_tau2(x[t]) - psi_tau2(x[t]).psi * x[t];
        denominator += psi_tau1(x[t]).psi * x[t];
    }
    return numerator / denominator;
}

// psi_tau = w psi_1 + psi_2 as a function object.
struct tau_psi {
    double weight;

    psi_value operator()(double x) const {
        const psi_value a = psi_tau1(x);
        const psi_value b = psi_tau2(x);
        return {weight * a.psi + b.psi, weight * a.derivative + b.derivative};
    }
};

}  // namespace vornake::inference
