// Helpers for checking cost functors: the residual at a parameter set in doubles and in dual
// numbers, and its gradient by central differences.
#pragma once

#include <cmath>

#include <gtest/gtest.h>

#include "kernels/scalar.hpp"
#include "vornake/records.hpp"

namespace vornake::testing {

// The functor's residual at a parameter set, evaluated in doubles.
template <class Functor>
double residual_at(const Functor& functor, const arma_params& params) {
    const double* blocks[3] = {params.phi.data(), params.theta.data(), &params.mu};
    double out = 0.0;
    EXPECT_TRUE(functor(blocks, &out));
    return out;
}

// The functor's residual in dual numbers, one slot seeded per parameter (at most four).
template <class Functor>
jet jet_residual_at(const Functor& functor, const arma_params& params) {
    int slot = 0;
    auto seed = [&slot](const Eigen::VectorXd& v) {
        vec<jet> out(v.size());
        for (Eigen::Index i = 0; i < v.size(); ++i) {
            out[i] = jet(v[i]);
            if (slot >= out[i].v.size()) {
                ADD_FAILURE() << "more parameters than a jet has derivative slots";
                continue;
            }
            out[i].v[slot++] = 1.0;
        }
        return out;
    };
    const vec<jet> phi = seed(params.phi);
    const vec<jet> theta = seed(params.theta);
    const vec<jet> mu = seed(Eigen::VectorXd::Constant(1, params.mu));
    const jet* blocks[3] = {phi.data(), theta.data(), mu.data()};
    jet out;
    EXPECT_TRUE(functor(blocks, &out));
    return out;
}

// Gradient of the functor's residual by central differences, in the slot order of
// jet_residual_at.
template <class Functor>
Eigen::VectorXd finite_difference_gradient(const Functor& functor, const arma_params& params) {
    const Eigen::Index p = params.phi.size(), q = params.theta.size();
    Eigen::VectorXd x(p + q + 1);
    x << params.phi, params.theta, params.mu;
    Eigen::VectorXd g(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double h = 1e-6 * (1.0 + std::abs(x[i]));
        Eigen::VectorXd plus = x, minus = x;
        plus[i] += h;
        minus[i] -= h;
        auto value = [&](const Eigen::VectorXd& z) {
            return residual_at(functor, arma_params(z.head(p), z.segment(p, q), z[p + q]));
        };
        g[i] = (value(plus) - value(minus)) / (2.0 * h);
    }
    return g;
}

// The functor's dual-number residual against its residual in doubles, and its derivative slots
// against central differences.
template <class Functor>
void expect_gradient_matches(const Functor& functor, const arma_params& at, double tol = 1e-5) {
    const jet value = jet_residual_at(functor, at);
    EXPECT_NEAR(value.a, residual_at(functor, at), 1e-12 * std::abs(value.a));
    const Eigen::VectorXd fd = finite_difference_gradient(functor, at);
    for (Eigen::Index i = 0; i < fd.size(); ++i) {
        EXPECT_NEAR(value.v[i], fd[i], tol * (1.0 + std::abs(fd[i]))) << "slot " << i;
    }
}

}  // namespace vornake::testing
