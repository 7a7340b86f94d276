#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/roots.hpp"
#include "kernels/stationary.hpp"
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

using testing::nan;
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

struct reflect_case {
    std::string name;
    Eigen::VectorXd given;
    Eigen::VectorXd expected;
};

TEST(Roots, ReflectionIntoTheInvertibleRegion) {
    const std::vector<reflect_case> cases = {
        // 1 + 2z has its root -0.5 inside; its reciprocal -2 gives 1 + 0.5z.
        {"theta = 2", from({2.0}), from({0.5})},
        {"theta = -4", from({-4.0}), from({-0.25})},
        // 2z^2 + 0.5z + 1 has the complex pair of modulus 1/sqrt(2); reflected, the pair has
        // modulus sqrt(2), the sum of the reciprocals is conj(z1 + z2) = -0.25 and their
        // product z1 z2 = 0.5.
        {"complex pair inside", from({0.5, 2.0}), from({0.25, 0.5})},
        // (1 + 0.5z)(1 + 4z) = 1 + 4.5z + 2z^2 becomes (1 + 0.5z)(1 + 0.25z) = 1 + 0.75z + 0.125z^2.
        {"one of two roots inside", from({4.5, 2.0}), from({0.75, 0.125})},
        {"trailing zeros kept", from({2.0, 0.0, 0.0}), from({0.5, 0.0, 0.0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd got = reflect_into_invertible(c.given);
        ASSERT_EQ(got.size(), c.expected.size());
        EXPECT_LT((got - c.expected).cwiseAbs().maxCoeff(), 1e-14) << got.transpose();
        EXPECT_TRUE(is_invertible(got));
    }
}

TEST(Roots, ReflectionIntoTheStationaryRegion) {
    const std::vector<reflect_case> cases = {
        // 1 - 2z: root 0.5 becomes 2, giving 1 - 0.5z.
        {"phi = 2", from({2.0}), from({0.5})},
        // (1 - 0.5z)(1 - 2z) = 1 - 2.5z + z^2 becomes (1 - 0.5z)^2 = 1 - z + 0.25z^2.
        {"one of two roots inside", from({2.5, -1.0}), from({1.0, -0.25})},
        // 1 + 1.21z^2: roots +-(10/11)i become +-(11/10)i, giving 1 + z^2 / 1.21.
        {"complex pair inside", from({0.0, -1.21}), from({0.0, -1.0 / 1.21})},
        {"trailing zero kept", from({-3.0, 0.0}), from({-1.0 / 3.0, 0.0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd got = reflect_into_stationary(c.given);
        ASSERT_EQ(got.size(), c.expected.size());
        EXPECT_LT((got - c.expected).cwiseAbs().maxCoeff(), 1e-14) << got.transpose();
        EXPECT_TRUE(is_stationary(got));
    }
}

TEST(Roots, CoefficientsAlreadyInTheRegionAreReturnedBitForBit) {
    // Nothing to reflect: the very same doubles come back, not a rebuild from the roots.
    const std::vector<Eigen::VectorXd> inside = {
        from({0.1 + 0.2}), from({0.5, 0.3}), from({0.0, -0.81}), from({1.0 / 3.0, 0.0, 0.0}),
        Eigen::VectorXd(), from({0.0}),
        // On the circle is not inside: left for the caller to judge.
        from({1.0}), from({nan, 0.5}), from({inf})};
    for (const Eigen::VectorXd& v : inside) {
        for (auto reflect : {&reflect_into_stationary, &reflect_into_invertible}) {
            const Eigen::VectorXd got = reflect(v);
            ASSERT_EQ(got.size(), v.size());
            for (Eigen::Index i = 0; i < v.size(); ++i) {
                EXPECT_TRUE(std::memcmp(&got[i], &v[i], sizeof(double)) == 0)
                    << v.transpose() << " element " << i;
            }
        }
    }
}

TEST(Roots, ReflectionKeepsTheAutocorrelationsOfAnMaProcess) {
    // The MA(2) autocovariances up to the innovation variance: gamma(h) = sum_j theta_j
    // theta_{j+h} with theta_0 = 1. Reflecting roots rescales them all by one factor.
    const Eigen::VectorXd theta = from({0.3, -2.5});
    const Eigen::VectorXd reflected = reflect_into_invertible(theta);
    ASSERT_TRUE(is_invertible(reflected));
    auto acf = [](const Eigen::VectorXd& t) {
        const Eigen::VectorXd c = (Eigen::VectorXd(3) << 1.0, t[0], t[1]).finished();
        const double g0 = c.squaredNorm();
        return Eigen::Vector2d((c[0] * c[1] + c[1] * c[2]) / g0, c[0] * c[2] / g0);
    };
    EXPECT_LT((acf(theta) - acf(reflected)).cwiseAbs().maxCoeff(), 1e-14);
}

// Whether every root of 1 - a_1 z - ... - a_p z^p lies outside the unit circle, by the roots
// that polynomial_roots finds.
bool roots_outside(const Eigen::VectorXd& a) {
    Eigen::VectorXd polynomial(a.size() + 1);
    polynomial[0] = 1.0;
    polynomial.tail(a.size()) = -a;
    const Eigen::VectorXcd roots = polynomial_roots(polynomial);
    for (Eigen::Index i = 0; i < roots.size(); ++i) {
        if (!(std::abs(roots[i]) > 1.0)) {
            return false;
        }
    }
    return true;
}

// The AR coefficients of 1 - a_1 z - ... with the given roots (conjugate pairs (m, angle) and
// real roots), multiplied out factor by factor.
Eigen::VectorXd with_roots(const std::vector<std::pair<double, double>>& pairs,
                           const std::vector<double>& reals) {
    Eigen::VectorXd c = Eigen::VectorXd::Ones(1);  // 1 + c_1 z + ...
    const auto multiply = [&c](const Eigen::VectorXd& factor) {
        Eigen::VectorXd out = Eigen::VectorXd::Zero(c.size() + factor.size() - 1);
        for (Eigen::Index i = 0; i < c.size(); ++i) {
            for (Eigen::Index j = 0; j < factor.size(); ++j) {
                out[i + j] += c[i] * factor[j];
            }
        }
        c = out;
    };
    for (const auto& [modulus, angle] : pairs) {
        // (1 - z / w)(1 - z / conj(w)) = 1 - 2 cos(angle) z / m + z^2 / m^2
        multiply(from({1.0, -2.0 * std::cos(angle) / modulus, 1.0 / (modulus * modulus)}));
    }
    for (const double root : reals) {
        multiply(from({1.0, -1.0 / root}));
    }
    return -c.tail(c.size() - 1);
}

// Where the step-down recursion gives a verdict, the roots give the same one, over random
// polynomials of every kind and a table of orders up to 60 (beyond, the companion matrix's
// roots are themselves off for some polynomials: at order 120 they put a root of a polynomial
// with partial autocorrelations below 0.51, exactly stationary, inside the circle): partial autocorrelations inside (-1, 1)
// (stationary), partial autocorrelations that may leave it, plain random coefficients, and
// roots drawn on both sides of the circle. is_stationary and is_invertible follow the roots
// in every case, the borderline ones included.
TEST(Roots, StepDownVerdictsAgreeWithTheRoots) {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    for (const int p : {1, 2, 3, 5, 8, 13, 30, 45, 60}) {
        SCOPED_TRACE("p = " + std::to_string(p));
        int decided = 0;
        int stationary = 0;
        for (int trial = 0; trial < 24; ++trial) {
            Eigen::VectorXd a(p);
            switch (trial % 4) {
                case 0:
                case 1: {
                    // Kappas that shrink with the lag keep the coefficients of high orders
                    // moderate (with all of them near 1 they grow like 2^p, and rounding them
                    // moves roots inside the circle).
                    const double bound = trial % 4 == 0 ? 0.95 : 1.05;
                    Eigen::VectorXd kappa(p);
                    for (Eigen::Index k = 0; k < p; ++k) {
                        kappa[k] = bound * (2.0 * unit(gen) - 1.0) / (1.0 + 0.1 * double(k));
                    }
                    a = ar_from_partials<double>(kappa);
                    break;
                }
                case 2:
                    for (double& v : a) {
                        v = normal(gen) * (0.3 + 1.5 * unit(gen)) / std::sqrt(double(p));
                    }
                    break;
                default: {
                    // Moduli in (0.9, 1.3), or in (1.02, 1.42) for every other polynomial.
                    const double low = trial % 8 == 3 ? 0.9 : 1.02;
                    std::vector<std::pair<double, double>> pairs;
                    std::vector<double> reals;
                    for (int k = 0; k + 1 < p; k += 2) {
                        pairs.emplace_back(low + 0.4 * unit(gen), M_PI * unit(gen));
                    }
                    if (p % 2 == 1) {
                        reals.push_back((unit(gen) < 0.5 ? -1.0 : 1.0) * (low + 0.4 * unit(gen)));
                    }
                    a = with_roots(pairs, reals);
                }
            }
            const bool expected = roots_outside(a);
            stationary += expected;
            const unit_circle_verdict verdict = step_down_verdict(a);
            if (verdict != unit_circle_verdict::borderline) {
                ++decided;
                EXPECT_EQ(verdict == unit_circle_verdict::outside, expected)
                    << "trial " << trial << ": " << a.transpose();
            }
            EXPECT_EQ(is_stationary(a), expected) << "trial " << trial;
            EXPECT_EQ(is_invertible(-a), expected) << "trial " << trial;
        }
        // The fast path answered for most, and both answers occurred.
        EXPECT_GT(decided, 18);
        EXPECT_GT(stationary, 0);
        EXPECT_LT(stationary, 24);
    }
}

// A root within the margin of the unit circle, or on it, leaves the verdict to the roots; just
// beyond the margin the recursion decides.
TEST(Roots, RootsNextToTheCircleGoToTheRootFinder) {
    const double m = step_down_margin;
    struct borderline_case {
        std::string name;
        Eigen::VectorXd a;
        unit_circle_verdict verdict;
        bool stationary;
    };
    const std::vector<borderline_case> cases = {
        {"AR(1), root 1 + 1e-9", with_roots({}, {1.0 + 1e-9}), unit_circle_verdict::borderline,
         true},
        {"AR(1), root 1 - 1e-9", with_roots({}, {1.0 - 1e-9}), unit_circle_verdict::borderline,
         false},
        {"AR(1), root -1", with_roots({}, {-1.0}), unit_circle_verdict::borderline, false},
        {"pair 1 + m / 4 at 1 rad, real 2", with_roots({{1.0 + m / 4.0, 1.0}}, {2.0}),
         unit_circle_verdict::borderline, true},
        {"pair 1 - m / 4 at 2 rad, real -3", with_roots({{1.0 - m / 4.0, 2.0}}, {-3.0}),
         unit_circle_verdict::borderline, false},
        {"pair 1 - 1e-9 among others",
         with_roots({{1.0 - 1e-9, 0.5}, {1.5, 1.5}, {2.0, 2.5}}, {1.2}),
         unit_circle_verdict::borderline, false},
        {"order 9, one real root 1 + 1e-8",
         with_roots({{1.3, 0.3}, {1.6, 1.1}, {2.2, 2.0}, {1.8, 2.9}}, {1.0 + 1e-8}),
         unit_circle_verdict::borderline, true},
        {"pair 1 + 100 m at 1 rad", with_roots({{1.0 + 100.0 * m, 1.0}}, {}),
         unit_circle_verdict::outside, true},
        {"pair 1 - 100 m at 1 rad", with_roots({{1.0 - 100.0 * m, 1.0}}, {}),
         unit_circle_verdict::inside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(step_down_verdict(c.a), c.verdict);
        EXPECT_EQ(roots_outside(c.a), c.stationary);
        EXPECT_EQ(is_stationary(c.a), c.stationary);
        EXPECT_EQ(is_invertible(-c.a), c.stationary);
    }
}

}  // namespace
}  // namespace vornake
