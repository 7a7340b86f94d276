#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/power.hpp"
#include "kernels/scalar.hpp"

namespace vornake {
namespace {

// The same double, NaN matching NaN and the sign of a zero counted.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return a == b && std::signbit(a) == std::signbit(b);
}

bool same_jet(const jet& a, const jet& b) {
    if (!same_double(a.a, b.a)) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (!same_double(a.v[i], b.v[i])) {
            return false;
        }
    }
    return true;
}

// Where a fast path could go wrong: random values over several scales, each side of the
// powers of two and of the K-th roots of powers of two (where x^K crosses a binade), the ends
// of the fast range, zeros, infinities and NaN.
template <int K>
std::vector<double> hard_arguments() {
    std::vector<double> xs;
    std::mt19937_64 engine(K);
    for (const double limit : {0.01, 1.0, 3.5, 300.0}) {
        std::uniform_real_distribution<double> draw(-limit, limit);
        for (int i = 0; i < 50000; ++i) {
            xs.push_back(draw(engine));
        }
    }
    for (int e = -40; e <= 40; ++e) {
        const double root = std::pow(2.0, e / static_cast<double>(K));
        for (const double centre : {std::ldexp(1.0, e / 4), root}) {
            for (int d = -64; d <= 64; ++d) {
                const double x = centre + d * std::ldexp(centre, -52);
                xs.push_back(x);
                xs.push_back(-x);
            }
        }
    }
    for (const double end : {0x1p-8, 0x1p8}) {
        xs.push_back(end);
        xs.push_back(std::nextafter(end, 0.0));
        xs.push_back(std::nextafter(end, 1e300));
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (const double x : {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), 1e-300, 1e300, 1.0, -1.0,
                           2.0, 0.5}) {
        xs.push_back(x);
    }
    return xs;
}

// pow with an exponent the compiler cannot see, as the rho functions' pow(x, 4.0) called it.
double library_pow(double x, int k) {
    volatile double exponent = k;
    return std::pow(x, exponent);
}

template <int K>
void expect_pow_bits() {
    int mismatches = 0;
    for (const double x : hard_arguments<K>()) {
        const double expected = library_pow(x, K);
        if (!same_double(integer_power<K, false>(x), expected)) {
            ++mismatches;
            ADD_FAILURE() << "x^" << K << " at x = " << x;
        }
        if (mismatches > 5) {
            return;
        }
    }
}

TEST(IntegerPower, IsTheDoubleOfPow) {
    expect_pow_bits<3>();
    expect_pow_bits<4>();
    expect_pow_bits<5>();
    expect_pow_bits<6>();
    expect_pow_bits<7>();
    expect_pow_bits<8>();
}

// The squares and first powers are those the compilers make of pow(x, 2.0) and pow(x, 1.0).
TEST(IntegerPower, SquareIsTheProduct) {
    for (const double x : hard_arguments<2>()) {
        EXPECT_TRUE(same_double(integer_power<2>(x), x * x)) << x;
        EXPECT_TRUE(same_double(integer_power<1>(x), x)) << x;
    }
}

// Ceres' pow of a jet with the exponent a constant, in every part.
template <int K>
jet ceres_pow(const jet& f) {
    using std::pow;
    return pow(f, static_cast<double>(K));
}

template <int K>
void expect_jet_bits() {
    std::mt19937_64 engine(100 + K);
    std::uniform_real_distribution<double> slope(-3.0, 3.0);
    int mismatches = 0;
    for (const double x : hard_arguments<K>()) {
        jet f(x);
        for (int i = 0; i < 4; ++i) {
            f.v[i] = slope(engine);
        }
        if (!same_jet(integer_power<K, false>(f), ceres_pow<K>(f)) && ++mismatches <= 5) {
            ADD_FAILURE() << "jet x^" << K << " at x = " << x;
        }
    }
}

TEST(IntegerPower, JetIsCeresPow) {
    expect_jet_bits<3>();
    expect_jet_bits<4>();
    expect_jet_bits<5>();
    expect_jet_bits<6>();
    expect_jet_bits<7>();
    expect_jet_bits<8>();
}

// Powers 3 ... 8 of each value of a vector, through with_fused_powers.
struct all_powers {
    template <bool Fused>
    static void run(const std::vector<double>& xs, std::vector<double>& out) {
        out.clear();
        for (const double x : xs) {
            out.push_back(integer_power<3, Fused>(x));
            out.push_back(integer_power<4, Fused>(x));
            out.push_back(integer_power<5, Fused>(x));
            out.push_back(integer_power<6, Fused>(x));
            out.push_back(integer_power<7, Fused>(x));
            out.push_back(integer_power<8, Fused>(x));
        }
    }
};

// The build that the processor runs (with fused multiply-add where it has it) gives the bits of
// the baseline build.
TEST(IntegerPower, BothBuildsAgree) {
    const std::vector<double> xs = hard_arguments<5>();
    std::vector<double> dispatched;
    std::vector<double> baseline;
    with_fused_powers<all_powers>(xs, dispatched);
    all_powers::run<false>(xs, baseline);
    ASSERT_EQ(dispatched.size(), baseline.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < baseline.size(); ++i) {
        if (!same_double(dispatched[i], baseline[i]) && ++mismatches <= 5) {
            ADD_FAILURE() << "power " << 3 + i % 6 << " at x = " << xs[i / 6];
        }
    }
}

}  // namespace
}  // namespace vornake
