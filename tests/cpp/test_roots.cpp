#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/roots.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

// Roots ordered by real part, then imaginary part, for comparison with a known list.
std::vector<std::complex<double>> sorted(const Eigen::VectorXcd& roots) {
    std::vector<std::complex<double>> v(roots.data(), roots.data() + roots.size());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
    });
    return v;
}

std::complex<double> evaluate(const Eigen::VectorXd& c, std::complex<double> z) {
    std::complex<double> value = 0.0;
    for (Eigen::Index k = c.size(); k-- > 0;) {
        value = value * z + c[k];
    }
    return value;
}

struct roots_case {
    std::string name;
    Eigen::VectorXd coefficients;                // increasing order of degree
    std::vector<std::complex<double>> expected;  // sorted as by sorted()
};

TEST(Roots, KnownRootsOfPolynomials) {
    const std::vector<roots_case> cases = {
        {"linear", from({1.0, -0.5}), {{2.0, 0.0}}},
        {"linear through origin", from({0.0, 3.0}), {{0.0, 0.0}}},
        // 1 - 0.5 z - 0.3 z^2 = 0  <=>  z = (-0.5 +- sqrt(1.45)) / 0.6
        {"two real",
         from({1.0, -0.5, -0.3}),
         {{(-0.5 - std::sqrt(1.45)) / 0.6, 0.0}, {(-0.5 + std::sqrt(1.45)) / 0.6, 0.0}}},
        {"complex pair", from({1.0, 0.0, 0.81}), {{0.0, -10.0 / 9.0}, {0.0, 10.0 / 9.0}}},
        // (z - 2)(z + 3)(z - 0.5) = z^3 + 0.5 z^2 - 6.5 z + 3
        {"cubic", from({3.0, -6.5, 0.5, 1.0}), {{-3.0, 0.0}, {0.5, 0.0}, {2.0, 0.0}}},
        // 4 (z^2 + z + 1.25) (z - 1): roots -0.5 +- i and 1; scaled so it is not monic
        {"mixed", from({-5.0, 1.0, 0.0, 4.0}), {{-0.5, -1.0}, {-0.5, 1.0}, {1.0, 0.0}}},
        {"trailing zeros dropped", from({1.0, -0.25, 0.0, 0.0}), {{4.0, 0.0}}},
        {"constant", from({2.0}), {}},
        {"all zero", from({0.0, 0.0, 0.0}), {}},
        {"empty", Eigen::VectorXd(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXcd roots = polynomial_roots(c.coefficients);
        const auto got = sorted(roots);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].real(), c.expected[i].real(), 1e-12);
            EXPECT_NEAR(got[i].imag(), c.expected[i].imag(), 1e-12);
            EXPECT_LT(std::abs(evaluate(c.coefficients, got[i])), 1e-12);
        }
    }
}

struct check_case {
    std::string name;
    Eigen::VectorXd coefficients;
    bool expected;
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(Roots, Stationarity) {
    const std::vector<check_case> cases = {
        {"root 2", from({0.5}), true},
        {"root 1 on the circle", from({1.0}), false},
        {"root -1 on the circle", from({-1.0}), false},
        {"root -5/6 inside", from({-1.2}), false},
        {"phi_1 = 0, infinite root", from({0.0}), true},
        {"roots 1.17 and -2.84", from({0.5, 0.3}), true},
        {"roots 0.94 and -1.77", from({0.5, 0.6}), false},
        {"complex roots +-10/9 i", from({0.0, -0.81}), true},
        {"complex roots +-10/11 i", from({0.0, -1.21}), false},
        {"complex roots +-i on the circle", from({0.0, -1.0}), false},
        {"unit root times stationary factor", from({1.5, -0.5}), false},  // (1 - z)(1 - 0.5 z)
        {"trailing zero", from({0.5, 0.0}), true},
        {"trailing zeros, root on the circle", from({1.0, 0.0, 0.0}), false},
        {"all zero", from({0.0, 0.0}), true},
        {"empty", Eigen::VectorXd(), true},
        {"NaN", from({nan}), false},
        {"NaN in a middle lag", from({0.1, nan, 0.1}), false},
        {"infinite", from({inf}), false},
        {"infinite highest lag", from({0.5, -inf}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_stationary(c.coefficients), c.expected);
    }
}

TEST(Roots, Invertibility) {
    const std::vector<check_case> cases = {
        {"root -2", from({0.5}), true},
        {"root 1 on the circle", from({-1.0}), false},
        {"root -1 on the circle", from({1.0}), false},
        {"root -0.5 inside", from({2.0}), false},
        // 1 + theta_1 z + theta_2 z^2 is the AR polynomial of -theta
        {"roots 1.17 and -2.84", from({-0.5, -0.3}), true},
        {"roots 0.94 and -1.77", from({-0.5, -0.6}), false},
        {"complex roots +-10/9 i", from({0.0, 0.81}), true},
        {"complex roots +-10/11 i", from({0.0, 1.21}), false},
        {"trailing zeros", from({0.5, 0.0, 0.0}), true},
        {"empty", Eigen::VectorXd(), true},
        {"NaN", from({0.2, nan}), false},
        {"infinite", from({inf, 0.1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_invertible(c.coefficients), c.expected);
    }
}

}  // namespace
}  // namespace vornake
