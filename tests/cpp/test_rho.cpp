/*
 * Checks the loss functions of kernels/rho.hpp twice over: by value in their double forms, and by
 * derivative in their jet forms. The value tests pin the breakpoints, the constant reached beyond
 * the last one, and the result for NaN, which must be that same constant. The jet tests compare
 * the dual parts with finite differences inside each smooth segment and ask for exact zeros in the
 * flat ones. Vector kernels go through one-element wrappers, so a single scalar check serves them
 * too; rho_bisquare is exercised with doubles only.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "jet_check.hpp"
#include "series.hpp"
#include "kernels/rho.hpp"

namespace vornake {
namespace {

using testing::expect_derivative_matches;
using testing::seeded;

using testing::nan;

// Scalar views of the vector forms, so that every rho can be checked the same way.
template <class T>
T rho_s_at(const T& x) {
    vec<T> v(1);
    v[0] = x;
    return rho_s<T>(v)[0];
}

template <class T>
T rho_tau1_at(const T& x) {
    vec<T> v(1);
    v[0] = x;
    return rho_tau1<T>(v)[0];
}

double rho_bisquare_at(double x) {
    return base::rho_bisquare(Eigen::VectorXd::Constant(1, x))[0];
}

// The first segment is x^2 / 2, so 1 gives 0.5 and 2 gives 2; from |x| = 3 on the value stays at
// 3.25.
TEST(Rho, OptValuesAtBreakpointsAndBeyond) {
    EXPECT_DOUBLE_EQ(rho_opt(2.0), 2.0);
    EXPECT_NEAR(rho_opt(3.0), 3.25, 1e-12);
    EXPECT_DOUBLE_EQ(rho_opt(1.0), 0.5);
    EXPECT_DOUBLE_EQ(rho_opt(-1.0), 0.5);
    EXPECT_DOUBLE_EQ(rho_opt(10.0), 3.25);
    EXPECT_DOUBLE_EQ(rho_opt(-10.0), 3.25);
    // NaN has to land in the constant segment instead of propagating, so it counts like a gross
    // error.
    EXPECT_DOUBLE_EQ(rho_opt(nan), 3.25);
    // Continuous across both breakpoints.
    EXPECT_NEAR(rho_opt(std::nextafter(2.0, 3.0)), 2.0, 1e-12);
    EXPECT_NEAR(rho_opt(std::nextafter(3.0, 2.0)), 3.25, 1e-12);
}

TEST(Rho, PsiOptValues) {
    EXPECT_DOUBLE_EQ(psi_opt(2.0), 2.0);
    EXPECT_NEAR(psi_opt(3.0), 0.0, 1e-12);
    // The function is odd, checked at a point on the middle segment, where psi falls from 2 back
    // to 0.
    EXPECT_DOUBLE_EQ(psi_opt(-2.5), -psi_opt(2.5));
    EXPECT_DOUBLE_EQ(psi_opt(4.0), 0.0);
    EXPECT_DOUBLE_EQ(psi_opt(nan), 0.0);
    EXPECT_DOUBLE_EQ(psi_opt(-1.25), -1.25);
}

TEST(Rho, PsiOptIsTheDerivativeOfRhoOpt) {
    // The points keep clear of 2 and 3 in absolute value, since a central difference straddling a
    // breakpoint would mix two segments.
    for (double x : {-2.9, -2.5, -2.1, -1.0, 0.3, 1.9, 2.2, 2.7, 2.95}) {
        EXPECT_NEAR(psi_opt(x), testing::central_difference(rho_opt<double>, x), 1e-6)
            << "x = " << x;
    }
}

TEST(Rho, SScalesByPointFourOhFive) {
    Eigen::VectorXd x(4);
    // Divided by 0.405 these are 1, 2, 3 and about 12.3. The first three get a tolerance because
    // the division may round to either side of a breakpoint; the last is well inside the constant
    // segment.
    x << 0.405, 2 * 0.405, 3 * 0.405, 5.0;
    const Eigen::VectorXd v = rho_s<double>(x);
    EXPECT_NEAR(v[0], 0.5, 1e-12);
    EXPECT_NEAR(v[1], 2.0, 1e-12);
    EXPECT_NEAR(v[2], 3.25, 1e-12);
    EXPECT_DOUBLE_EQ(v[3], 3.25);
}

TEST(Rho, Tau1Values) {
    EXPECT_NEAR(rho_tau1_at(1.55), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(rho_tau1_at(0.0), 0.0);
    EXPECT_DOUBLE_EQ(rho_tau1_at(1.56), 1.0);
    EXPECT_DOUBLE_EQ(rho_tau1_at(nan), 1.0);
    // Equals 1 - (1 - u^2)^3.
    const double u = 0.8 / 1.55;
    // The argument is negative while u is positive, so this also checks symmetry: u^2 is about
    // 0.266 and the value about 0.605.
    EXPECT_NEAR(rho_tau1_at(-0.8), 1.0 - std::pow(1.0 - u * u, 3.0), 1e-14);
}

TEST(Rho, Tau2JumpsAtTheCutOff) {
    const double at = rho_tau2(2.8);
    EXPECT_NEAR(at, 0.14 * 7.84 + 0.012 * std::pow(2.8, 4) - 0.0018 * std::pow(2.8, 6), 1e-12);
    // The polynomial gives about 0.968 at 2.8, so the tolerance of 0.01 keeps the value apart from
    // the 1 that holds just above.
    EXPECT_NEAR(at, 0.97, 0.01);
    EXPECT_DOUBLE_EQ(rho_tau2(std::nextafter(2.8, 3.0)), 1.0);
    EXPECT_DOUBLE_EQ(rho_tau2(-2.81), 1.0);
    EXPECT_DOUBLE_EQ(rho_tau2(0.0), 0.0);
    EXPECT_DOUBLE_EQ(rho_tau2(nan), 1.0);
}

TEST(Rho, BisquareHasItsOwnConstant) {
    EXPECT_NEAR(rho_bisquare_at(1.547645), 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(rho_bisquare_at(1.55), 1.0);
    // With u = 1.54 / 1.547645, (1 - u^2)^3 is about 1e-6, hence a value just short of 1.
    const double below = rho_bisquare_at(1.54);
    EXPECT_LT(below, 1.0);
    EXPECT_GT(below, 0.9999);
    EXPECT_DOUBLE_EQ(rho_bisquare_at(nan), 1.0);
    // rho_tau1 uses 1.55, not 1.547645: the two differ inside the band.
    EXPECT_NE(rho_bisquare_at(1.0), rho_tau1_at(1.0));
}

TEST(Rho, VectorFormsKeepLengthAndLeaveArgumentAlone) {
    EXPECT_EQ(rho_s<double>(Eigen::VectorXd()).size(), 0);
    EXPECT_EQ(rho_tau1<double>(Eigen::VectorXd()).size(), 0);
    EXPECT_EQ(base::rho_bisquare(Eigen::VectorXd()).size(), 0);
    EXPECT_EQ(rho_s<jet>(vec<jet>()).size(), 0);

    Eigen::VectorXd x(3);
    // One element inside the band, one at zero and one beyond the cut-off, so an in-place change
    // of x would show.
    x << -0.3, 0.0, 2.0;
    const Eigen::VectorXd before = x;
    const Eigen::VectorXd b = base::rho_bisquare(x);
    EXPECT_EQ(x, before);
    ASSERT_EQ(b.size(), 3);
    EXPECT_DOUBLE_EQ(b[1], 0.0);
    EXPECT_DOUBLE_EQ(b[2], 1.0);
}

// Dual derivative parts agree with finite differences of the double forms inside every
// segment, and are exactly zero in the constant segments (NaN included).
TEST(RhoJet, DerivativesMatchFiniteDifferencesInsideSegments) {
    const std::vector<double> opt_points = {-2.9, -2.4, -1.7, -0.2, 0.6, 1.99, 2.01, 2.5, 2.99};
    for (double x : opt_points) {
        expect_derivative_matches([](jet v) { return rho_opt(v); },
                                  [](double v) { return rho_opt(v); }, x);
        expect_derivative_matches([](jet v) { return psi_opt(v); },
                                  [](double v) { return psi_opt(v); }, x);
        // rho_s at the same points scaled into its segments.
        expect_derivative_matches([](jet v) { return rho_s_at(v); },
                                  [](double v) { return rho_s_at(v); }, 0.405 * x);
    }
    for (double x : {-1.5, -0.9, -0.1, 0.4, 1.2, 1.54}) {
        expect_derivative_matches([](jet v) { return rho_tau1_at(v); },
                                  [](double v) { return rho_tau1_at(v); }, x);
    }
    // The points stop at 2.79 because a difference taken across the jump at 2.8 would divide that
    // jump by the step.
    for (double x : {-2.79, -1.3, 0.2, 1.1, 2.5, 2.79}) {
        expect_derivative_matches([](jet v) { return rho_tau2(v); },
                                  [](double v) { return rho_tau2(v); }, x);
    }
}

TEST(RhoJet, ConstantSegmentsHaveZeroDerivative) {
    // Every number here is beyond 3 in absolute value, the widest cut-off, so one list serves all
    // five functions. NaN needs the constant branch to drop the derivative: a zero slope
    // multiplied by NaN would still be NaN.
    for (double x : {-10.0, -3.01, 3.5, 1e6, nan}) {
        EXPECT_EQ(rho_opt(seeded(x)).v[0], 0.0) << x;
        EXPECT_EQ(psi_opt(seeded(x)).v[0], 0.0) << x;
        EXPECT_EQ(rho_s_at(seeded(0.405 * x)).v[0], 0.0) << x;
        EXPECT_EQ(rho_tau1_at(seeded(x)).v[0], 0.0) << x;
        EXPECT_EQ(rho_tau2(seeded(x)).v[0], 0.0) << x;
    }
    // These two sit just past the functions' own cut-offs, 1.55 and 2.8, which the list above
    // clears by a wide margin.
    EXPECT_EQ(rho_tau1_at(seeded(1.56)).v[0], 0.0);
    EXPECT_EQ(rho_tau2(seeded(2.81)).v[0], 0.0);
}

TEST(RhoJet, DualFormsUseReciprocalConstants) {
    // Dividing a jet by a double multiplies by the reciprocal; the double forms divide.
    EXPECT_EQ(1.0 / 0.405, 2.4691358024691357);
    EXPECT_EQ(1.0 / 1.55, 0.6451612903225806);
    const double x = 0.3;
    // Compared exactly, because the two routes can differ in the last bit and a tolerance would
    // hide a switch from one to the other.
    EXPECT_EQ(rho_s_at(jet(x)).a, rho_opt(x * 2.4691358024691357));
    EXPECT_EQ(rho_s_at(x), rho_opt(x / 0.405));
    // psi_opt passes the argument through unchanged on its first segment.
    const jet j = seeded(1.5, 2);
    const jet out = psi_opt(j);
    EXPECT_EQ(out.a, j.a);
    EXPECT_EQ(out.v, j.v);
}

}  // namespace
}  // namespace vornake
