// Small fixtures for the estimator tests: vectors from lists and ARMA series drawn with the
// standard library's generator (independent of the library's own simulation).
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>

namespace vornake::testing {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// An empty vector: no coefficients of a kind.
inline const Eigen::VectorXd none;

// Whether two doubles are the same to the bit (NaN payloads and the sign of zero included).
inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline Eigen::VectorXd from(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    std::copy(values.begin(), values.end(), v.data());
    return v;
}

// n values of y_t - mu = sum phi_k (y_{t-k} - mu) + e_t + sum theta_k e_{t-k}, e ~ N(0, sd^2),
// after a burn-in of 500 values.
inline Eigen::VectorXd arma_series(int n, const std::vector<double>& phi,
                                   const std::vector<double>& theta, double mu, unsigned seed,
                                   double sd = 1.0) {
    const int burn = 500;
    const int total = n + burn;
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, sd);
    std::vector<double> e(total), x(total, 0.0);
    for (double& v : e) {
        v = normal(gen);
    }
    for (int t = 0; t < total; ++t) {
        double value = e[t];
        for (std::size_t k = 1; k <= phi.size(); ++k) {
            if (t >= static_cast<int>(k)) {
                value += phi[k - 1] * x[t - k];
            }
        }
        for (std::size_t k = 1; k <= theta.size(); ++k) {
            if (t >= static_cast<int>(k)) {
                value += theta[k - 1] * e[t - k];
            }
        }
        x[t] = value;
    }
    Eigen::VectorXd y(n);
    for (int t = 0; t < n; ++t) {
        y[t] = mu + x[burn + t];
    }
    return y;
}

// A step at the middle and a Gaussian regressor.
inline Eigen::MatrixXd regressors(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd x(n, 2);
    for (int t = 0; t < n; ++t) {
        x(t, 0) = t >= n / 2 ? 1.0 : 0.0;
        x(t, 1) = normal(gen);
    }
    return x;
}

}  // namespace vornake::testing
