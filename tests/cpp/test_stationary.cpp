#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/roots.hpp"
#include "kernels/stationary.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

// The transition matrix and loading of the state-space form with state dimension m.
Eigen::MatrixXd transition(const Eigen::VectorXd& phi, Eigen::Index m) {
    // Companion form: phi fills the top of the first column and the ones above the diagonal move
    // each state entry up by one. Rows past phi.size() keep a zero coefficient, so phi may be
    // shorter than m or empty, but not longer.
    Eigen::MatrixXd t = Eigen::MatrixXd::Zero(m, m);
    t.col(0).head(phi.size()) = phi;
    for (Eigen::Index i = 0; i + 1 < m; ++i) {
        t(i, i + 1) = 1.0;
    }
    return t;
}

// The leading 1 is the weight of the current innovation, and theta follows it, so m must be at
// least theta.size() + 1. For theta = -0.6 and m = 2 the result is (1, -0.6).
Eigen::VectorXd loading(const Eigen::VectorXd& theta, Eigen::Index m) {
    Eigen::VectorXd r = Eigen::VectorXd::Zero(m);
    r[0] = 1.0;
    r.segment(1, theta.size()) = theta;
    return r;
}

struct arma_case {
    std::string name;
    Eigen::VectorXd phi;
    Eigen::VectorXd theta;
    Eigen::Index m;  // at least max(p, q + 1)
};

const std::vector<arma_case> stationary_cases = {
    {"white noise", Eigen::VectorXd(), Eigen::VectorXd(), 1},
    {"AR(1)", from({0.7}), Eigen::VectorXd(), 1},
    {"MA(1)", Eigen::VectorXd(), from({-0.6}), 2},
    {"ARMA(1,1)", from({0.5}), from({0.4}), 2},
    {"AR(3), p > q + 1", from({0.5, -0.3, 0.2}), Eigen::VectorXd(), 3},
    {"ARMA(2,3)", from({1.2, -0.5}), from({0.3, -0.2, 0.1}), 4},
    {"ARMA(3,1) with complex AR roots", from({0.2, -0.6, 0.1}), from({0.7}), 3},
    {"near the unit root", from({0.995}), from({0.3}), 2},
    {"state larger than needed", from({0.5}), from({0.4}), 4},
};

TEST(Stationary, StateCovarianceSolvesItsDefiningEquation) {
    for (const auto& c : stationary_cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd p = stationary_state_covariance<double>(c.phi, c.theta, c.m);
        const Eigen::MatrixXd t = transition(c.phi, c.m);
        const Eigen::VectorXd r = loading(c.theta, c.m);
        const Eigen::MatrixXd residual = p - (t * p * t.transpose() + r * r.transpose());
        EXPECT_LT(residual.cwiseAbs().maxCoeff(), 1e-12 * (1.0 + p.cwiseAbs().maxCoeff()));
        EXPECT_LT((p - p.transpose()).cwiseAbs().maxCoeff(), 1e-14 * p.cwiseAbs().maxCoeff());
    }
}

TEST(Stationary, ClosedFormsOfLowOrders) {
    const double phi = 0.6, theta = -0.45;
    // AR(1): the variance 1 / (1 - phi^2).
    EXPECT_NEAR((stationary_state_covariance<double>(from({phi}), Eigen::VectorXd(), 1)(0, 0)),
                1.0 / (1.0 - phi * phi), 1e-14);
    // MA(1): the state is (y_t, theta e_t), with covariance [[1 + theta^2, theta], [theta,
    // theta^2]].
    const Eigen::MatrixXd ma = stationary_state_covariance<double>(Eigen::VectorXd(), from({theta}), 2);
    EXPECT_NEAR(ma(0, 0), 1.0 + theta * theta, 1e-15);
    EXPECT_NEAR(ma(0, 1), theta, 1e-15);
    EXPECT_NEAR(ma(1, 1), theta * theta, 1e-15);
    // ARMA(1,1): gamma(0) = (1 + 2 phi theta + theta^2) / (1 - phi^2) and
    // gamma(1) = (1 + phi theta)(phi + theta) / (1 - phi^2); gamma(2) = phi gamma(1).
    const Eigen::VectorXd g = arma_autocovariances<double>(from({phi}), from({theta}), 3);
    const double g0 = (1.0 + 2.0 * phi * theta + theta * theta) / (1.0 - phi * phi);
    const double g1 = (1.0 + phi * theta) * (phi + theta) / (1.0 - phi * phi);
    // With phi = 0.6 and theta = -0.45, g0 is 0.6625 / 0.64 = 1.03515625 and g1 is 0.73 x 0.15 /
    // 0.64 = 0.17109375. The argument 3 is the highest lag, so g holds four values.
    EXPECT_NEAR(g[0], g0, 1e-14);
    EXPECT_NEAR(g[1], g1, 1e-14);
    EXPECT_NEAR(g[2], phi * g1, 1e-14);
    EXPECT_NEAR(g[3], phi * phi * g1, 1e-14);
    // psi weights of ARMA(1,1): psi_j = (phi + theta) phi^{j-1}.
    const Eigen::VectorXd psi = psi_weights<double>(from({phi}), from({theta}), 4);
    // Here the last argument is a count, so 4 gives psi_0 to psi_3: 1, 0.15, 0.09 and 0.054.
    EXPECT_EQ(psi[0], 1.0);
    for (int j = 1; j < 4; ++j) {
        EXPECT_NEAR(psi[j], (phi + theta) * std::pow(phi, j - 1), 1e-15);
    }
}

TEST(Stationary, AutocovariancesMatchTheMaInfinitySum) {
    // gamma(h) = sum_j psi_j psi_{j+h}, truncated where the weights have died out.
    for (const auto& c : stationary_cases) {
        if (c.name == "near the unit root") {
            continue;  // the weights decay too slowly for a truncated sum
        }
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd psi = psi_weights<double>(c.phi, c.theta, 2000);
        const Eigen::VectorXd g = arma_autocovariances<double>(c.phi, c.theta, 5);
        for (int h = 0; h <= 5; ++h) {
            const double sum = psi.head(2000 - h).dot(psi.tail(2000 - h));
            EXPECT_NEAR(g[h], sum, 1e-12 * (1.0 + std::abs(sum))) << "lag " << h;
        }
    }
}

TEST(Stationary, StepDownAgreesWithTheRootsOfTheArPolynomial) {
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> coefficient(-1.6, 1.6);
    int stationary = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int p = 1 + trial % 5;
        Eigen::VectorXd phi(p);
        for (int k = 0; k < p; ++k) {
            // Dividing by k + 1 narrows the range at higher lags, to 1.6, 0.8, 0.53, 0.4 and 0.32
            // in size. This keeps stationary draws from becoming too rare as p grows to 5.
            phi[k] = coefficient(gen) / (k + 1);
        }
        const bool expected = is_stationary(phi);
        stationary += expected;
        EXPECT_EQ(is_stationary_ar<double>(phi), expected) << phi.transpose();
    }
    // Both outcomes were exercised.
    EXPECT_GT(stationary, 200);
    // The bounds are loose because the standard fixes the generator's output but not how
    // uniform_real_distribution maps it, so the count may differ between standard libraries.
    EXPECT_LT(stationary, 1800);
    // The edge cases: an empty phi has no roots and counts as stationary, NaN must be rejected,
    // and a root exactly on the unit circle is not stationary.
    EXPECT_TRUE(is_stationary_ar<double>(Eigen::VectorXd()));
    EXPECT_FALSE(is_stationary_ar<double>(from({std::nan("")})));
    EXPECT_FALSE(is_stationary_ar<double>(from({1.0})));
}

// Partial autocorrelations anywhere in (-1, 1) give a stationary AR part, and the step-down
// recursion gives them back; a part that is not stationary has none.
TEST(Stationary, PartialAutocorrelationsMapOntoTheStationaryRegionAndBack) {
    std::mt19937_64 gen(29);
    std::uniform_real_distribution<double> unit(-0.999, 0.999);
    for (int trial = 0; trial < 500; ++trial) {
        const int p = 1 + trial % 6;
        Eigen::VectorXd kappa(p);
        for (int k = 0; k < p; ++k) {
            kappa[k] = unit(gen);
        }
        const Eigen::VectorXd phi = ar_from_partials<double>(kappa);
        ASSERT_TRUE(is_stationary(phi)) << kappa.transpose();
        const Eigen::VectorXd back = partials_from_ar(phi);
        for (int k = 0; k < p; ++k) {
            EXPECT_NEAR(back[k], kappa[k], 1e-7) << kappa.transpose();
        }
    }
    // AR(1): phi = kappa; AR(2): phi_2 = kappa_2, phi_1 = kappa_1 (1 - kappa_2).
    EXPECT_EQ(ar_from_partials<double>(from({0.7}))[0], 0.7);
    const Eigen::VectorXd two = ar_from_partials<double>(from({0.5, -0.4}));
    EXPECT_NEAR(two[0], 0.5 * 1.4, 1e-15);
    EXPECT_NEAR(two[1], -0.4, 1e-15);
    EXPECT_TRUE(partials_from_ar(from({1.2})).array().isNaN().all());
    EXPECT_TRUE(partials_from_ar(from({0.5, 0.6})).array().isNaN().all());
}

TEST(Stationary, DerivativesOfTheStateCovarianceMatchFiniteDifferences) {
    // ARMA(2,1) in state dimension 2: the four parameters phi_1, phi_2, theta_1 take three
    // slots; every entry of P must carry the derivative of the double computation.
    const Eigen::VectorXd phi = from({0.6, -0.2});
    const Eigen::VectorXd theta = from({0.35});
    vec<jet> phi_j(2), theta_j(1);
    // The second argument of jet is the derivative slot: phi_1 takes 0, phi_2 takes 1 and theta_1
    // takes 2. The loop over slots below must keep this order.
    phi_j << jet(phi[0], 0), jet(phi[1], 1);
    theta_j << jet(theta[0], 2);
    const mat<jet> p = stationary_state_covariance<jet>(phi_j, theta_j, 2);
    const double h = 1e-6;
    for (int slot = 0; slot < 3; ++slot) {
        // Fresh copies for each slot ensure that one parameter moves at a time.
        Eigen::VectorXd phi_plus = phi, phi_minus = phi, theta_plus = theta, theta_minus = theta;
        if (slot < 2) {
            phi_plus[slot] += h;
            phi_minus[slot] -= h;
        } else {
            theta_plus[0] += h;
            theta_minus[0] -= h;
        }
        const Eigen::MatrixXd diff =
            (stationary_state_covariance<double>(phi_plus, theta_plus, 2) -
             stationary_state_covariance<double>(phi_minus, theta_minus, 2)) /
            (2.0 * h);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                // The central difference has a truncation error of order h^2 = 1e-12 and a
                // rounding error near 1e-16 / 1e-6 = 1e-10, so the tolerance of 1e-6 leaves ample
                // room for both.
                EXPECT_NEAR(p(i, j).v[slot], diff(i, j), 1e-6 * (1.0 + std::abs(diff(i, j))))
                    << "slot " << slot << " entry " << i << ", " << j;
            }
        }
    }
}

}  // namespace
}  // namespace vornake
