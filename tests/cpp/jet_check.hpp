// Shared helpers for checking dual-number derivatives against finite differences.
#pragma once

#include <cmath>

#include <gtest/gtest.h>

#include "kernels/scalar.hpp"

namespace vornake::testing {

// A jet with value x and derivative slot `slot` seeded to 1.
inline jet seeded(double x, int slot = 0) {
    jet j(x);
    j.v[slot] = 1.0;
    return j;
}

// Central difference of a double function at x.
template <class F>
double central_difference(F&& f, double x, double h = 1e-6) {
    return (f(x + h) - f(x - h)) / (2.0 * h);
}

// Checks that f<jet> seeded at x has the real part of f<double>(x) and a derivative part that
// matches a central difference of f<double>, to a tolerance relative to the derivative's size.
template <class FJet, class FDouble>
void expect_derivative_matches(FJet&& f_jet, FDouble&& f_double, double x, double tol = 1e-6) {
    const jet value = f_jet(seeded(x));
    const double fd = central_difference(f_double, x);
    EXPECT_NEAR(value.a, f_double(x), 1e-12 * (1.0 + std::abs(value.a))) << "at x = " << x;
    EXPECT_NEAR(value.v[0], fd, tol * (1.0 + std::abs(fd))) << "at x = " << x;
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(value.v[k], 0.0) << "unseeded slot " << k << " at x = " << x;
    }
}

}  // namespace vornake::testing
