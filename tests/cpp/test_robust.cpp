#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "jet_check.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

Eigen::VectorXd noisy_residuals(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::VectorXd r(n);
    for (int i = 0; i < n; ++i) {
        r[i] = normal(gen);
    }
    r[3] = 25.0;  // an outlier, so that some elements sit in constant segments
    return r;
}

const rho_function<double> rho_s_d = &rho_s<double>;
const rho_function<jet> rho_s_j = &rho_s<jet>;

TEST(Median, OddEvenAndSingle) {
    EXPECT_EQ(median<double>(from({3, 1, 2})), 2.0);
    EXPECT_EQ(median<double>(from({4, 1, 3, 2})), 2.5);
    EXPECT_EQ(median<double>(from({-7.5})), -7.5);
    EXPECT_THROW(median<double>(Eigen::VectorXd()), std::invalid_argument);
}

TEST(Median, NaNCountsAsTheLargestValueWhereverItStands) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    // With a plain < the NaN stayed where it stood and the answer depended on its position.
    EXPECT_EQ(median<double>(from({nan, 1, 2})), 2.0);
    EXPECT_EQ(median<double>(from({1, nan, 2})), 2.0);
    EXPECT_EQ(median<double>(from({1, 2, nan})), 2.0);
    EXPECT_EQ(median<double>(from({nan, 3, inf, 1, 2})), 3.0);
    EXPECT_TRUE(std::isnan(median<double>(from({nan, 1, nan}))));
    EXPECT_TRUE(std::isnan(median<double>(from({nan, 1}))));
    // A long vector (beyond the insertion-sort cut-off of std::sort) with NaN in many places.
    std::mt19937 gen(4);
    for (int trial = 0; trial < 50; ++trial) {
        Eigen::VectorXd v(101);
        for (Eigen::Index i = 0; i < v.size(); ++i) {
            v[i] = static_cast<double>(i);
        }
        std::shuffle(v.data(), v.data() + v.size(), gen);
        for (int k = 0; k < 20; ++k) {
            v[gen() % v.size()] = nan;
        }
        Eigen::VectorXd finite(v.size());
        Eigen::Index count = 0;
        for (const double x : v) {
            if (!std::isnan(x)) {
                finite[count++] = x;
            }
        }
        std::sort(finite.data(), finite.data() + count);
        // The NaNs fill the top, so the middle element is the 51st of the finite values.
        ASSERT_EQ(median<double>(v), finite[50]) << "trial " << trial;
    }
}

TEST(Median, SelectionGivesTheValueOfAFullSort) {
    // Random lengths, ties (values drawn from a few levels) and NaN: the selected order
    // statistics are those of a sorted copy, NaN counted as the largest value.
    std::mt19937_64 gen(3);
    for (int trial = 0; trial < 500; ++trial) {
        const int n = 1 + static_cast<int>(gen() % 40);
        Eigen::VectorXd v(n);
        for (int i = 0; i < n; ++i) {
            const auto kind = gen() % 10;
            v[i] = kind == 0 ? std::nan("") : static_cast<double>(gen() % 7) - 3.0;
        }
        std::vector<double> sorted(v.data(), v.data() + n);
        std::stable_partition(sorted.begin(), sorted.end(), [](double x) { return !std::isnan(x); });
        const auto numbers = std::find_if(sorted.begin(), sorted.end(),
                                          [](double x) { return std::isnan(x); });
        std::sort(sorted.begin(), numbers);
        const double expected = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
        const double got = median<double>(v);
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << v.transpose();
        } else {
            EXPECT_EQ(got, expected) << v.transpose();
        }
    }
}

TEST(Median, JetsOrderByRealPartAndAverageDerivatives) {
    vec<jet> v(4);
    v << testing::seeded(4.0, 0), testing::seeded(1.0, 1), testing::seeded(3.0, 2),
        testing::seeded(2.0, 3);
    const jet m = median(v);
    EXPECT_EQ(m.a, 2.5);
    EXPECT_EQ(m.v[0], 0.0);
    EXPECT_EQ(m.v[1], 0.0);
    EXPECT_EQ(m.v[2], 0.5);
    EXPECT_EQ(m.v[3], 0.5);
}

// The start of the M-scale selects the median of |r| through stand-ins for jets: the same jet,
// in every part, as the selection on the jets themselves, also where real parts tie (rounded
// values, zeros of either sign, NaN), for odd and even lengths, short and long.
TEST(Median, OfAbsoluteJetsIsTheSelectionOnTheJets) {
    std::mt19937 gen(17);
    std::normal_distribution<double> normal(0.0, 2.0);
    for (const int n : {1, 2, 7, 64, 1001, 5000, 20001}) {
        for (const bool rounded : {false, true}) {
            SCOPED_TRACE("n = " + std::to_string(n) + (rounded ? ", rounded" : ""));
            vec<jet> r(n);
            for (int i = 0; i < n; ++i) {
                const double value = normal(gen);
                r[i] = jet(rounded ? std::round(value) : value);
                for (int k = 0; k < 4; ++k) {
                    r[i].v[k] = normal(gen);
                }
            }
            if (n > 10) {
                r[3].a = -0.0;
                r[5].a = std::nan("");
                r[8].a = 0.0;
            }
            vec<jet> a(n);
            for (int i = 0; i < n; ++i) {
                a[i] = abs_value(r[i]);
            }
            const jet expected = median_in_place(a);
            const jet got = median_of_abs(r);
            EXPECT_TRUE(identical(got, expected))
                << got.a << " " << got.v.transpose() << " vs " << expected.a << " "
                << expected.v.transpose();
        }
    }
}

TEST(MScale, EqualMagnitudesConvergeToTheScaleEquation) {
    // Every |r_i| = c: the fixed point solves rho_s(c / s) = 1.625, which lies on the quadratic
    // segment: (c / (0.405 s))^2 / 2 = 1.625.
    const double c = 2.0;
    const double s = m_scale<double>(from({c, -c, c, -c, c}), 1.625, rho_s_d);
    const double expected = c / (0.405 * std::sqrt(3.25));
    EXPECT_NEAR(s / expected, 1.0, 1e-5);
}

TEST(MScale, AllZeroStopsAfterOneIteration) {
    int calls = 0;
    const rho_function<double> counting = [&calls](Eigen::VectorXd u) {
        ++calls;
        return rho_s<double>(std::move(u));
    };
    EXPECT_EQ(m_scale<double>(Eigen::VectorXd::Zero(6), 1.625, counting), 0.0);
    EXPECT_EQ(calls, 1);
    // More than half zero: the start is 0 as well.
    EXPECT_EQ(m_scale<double>(from({0, 0, 0, 4, -5}), 1.625, rho_s_d), 0.0);
}

TEST(MScale, ZeroScaleJetHasNonFiniteDerivative) {
    vec<jet> r(3);
    r << testing::seeded(0.0), jet(0.0), jet(1.0);
    const jet s = m_scale<jet>(r, jet(1.625), rho_s_j);
    EXPECT_EQ(s.a, 0.0);
    EXPECT_FALSE(std::isfinite(s.v[0]));
}

TEST(MScale, StopsAtTheIterationCap) {
    // A rho whose mean is 4 b doubles the scale every step, so the tolerance is never met.
    int calls = 0;
    const rho_function<double> doubling = [&calls](Eigen::VectorXd u) {
        ++calls;
        return Eigen::VectorXd::Constant(u.size(), 2.0);
    };
    const double s = m_scale<double>(from({1, -1, 1}), 0.5, doubling);
    EXPECT_EQ(calls, 100);
    EXPECT_DOUBLE_EQ(s, (1.0 / 0.6745) * std::pow(2.0, 100));
}

TEST(MScale, ScaleEquivariantAndOrderFree) {
    const Eigen::VectorXd r = noisy_residuals(41, 7);
    const rho_function<double> tau1 = &rho_tau1<double>;
    const rho_function<double> bisquare = &base::rho_bisquare;
    for (const auto& [rho, b] :
         {std::pair{rho_s_d, 1.625}, std::pair{tau1, 0.5}, std::pair{bisquare, 0.5}}) {
        const double s = m_scale<double>(r, b, rho);
        ASSERT_GT(s, 0.0);
        for (double lambda : {1e-3, 0.5, 7.0, 1e4}) {
            const double scaled = m_scale<double>(Eigen::VectorXd(lambda * r), b, rho);
            EXPECT_NEAR(scaled / (lambda * s), 1.0, 1e-5) << "lambda = " << lambda;
        }
        Eigen::VectorXd reversed = r.reverse();
        EXPECT_NEAR(m_scale<double>(reversed, b, rho) / s, 1.0, 1e-12);
        // The result solves the scale equation to the stopping tolerance.
        const Eigen::VectorXd u = r / s;
        EXPECT_NEAR(rho(u).mean() / b, 1.0, 1e-4);
    }
}

TEST(MScale, JetDerivativeIsThatOfTheFixedPoint) {
    // At the fixed point mean(rho(r / s)) = b, the implicit-function theorem gives
    // ds / dr_i = psi(u_i) / sum_j psi(u_j) u_j with u = r / s. The iterated derivative that the
    // jet carries converges to it as the iterate converges.
    const Eigen::VectorXd r = noisy_residuals(31, 11);
    const double s = m_scale<double>(r, 1.625, rho_s_d);
    auto psi = [](double u) { return psi_opt(u / 0.405) / 0.405; };
    double denominator = 0.0;
    for (Eigen::Index j = 0; j < r.size(); ++j) {
        denominator += psi(r[j] / s) * r[j] / s;
    }
    for (Eigen::Index i : {0, 3, 17}) {
        vec<jet> rj = r.cast<jet>();
        rj[i].v[0] = 1.0;
        const jet sj = m_scale<jet>(rj, jet(1.625), rho_s_j);
        EXPECT_NEAR(sj.a / s, 1.0, 1e-12);
        const double implicit = psi(r[i] / s) / denominator;
        EXPECT_NEAR(sj.v[0], implicit, 1e-3 * std::abs(implicit) + 1e-9) << "i = " << i;
    }
    // The outlier sits in the constant segment of rho_s: it does not move the scale.
    vec<jet> rj = r.cast<jet>();
    rj[3].v[1] = 1.0;
    EXPECT_NEAR(m_scale<jet>(rj, jet(1.625), rho_s_j).v[1], 0.0, 1e-6);
}

}  // namespace
}  // namespace vornake
