/*
 * Checks the ARMA residual recursion in plain doubles and in dual numbers that carry derivatives.
 * The double results are compared with hand-worked cases and a recursion written out here; the
 * derivatives are then compared with central differences of that double form. In both forms the
 * first r = max(p, q) residuals stay zero and start the recursion.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "jet_check.hpp"
#include "kernels/residuals.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::from;

// Fixing the scalar type and taking vectors by value lets a test write {} for an absent block.
Eigen::VectorXd residuals(const arma_model& model, Eigen::VectorXd phi, Eigen::VectorXd theta,
                          double mu) {
    return arma_residuals<double>(model, std::move(phi), std::move(theta), mu);
}

TEST(Residuals, WhiteNoiseModelSubtractsTheMean) {
    const arma_model model(from({1.0, -2.0, 4.5}), 0, 0);
    EXPECT_EQ(residuals(model, {}, {}, 0.5), from({0.5, -2.5, 4.0}));
}

// For phi = 0.5 and mu = 0 the residuals are 2 - 0.5 = 1.5 and 4 - 1 = 3.
TEST(Residuals, ListedCases) {
    const arma_model ar(from({1, 2, 4}), 1, 0);
    EXPECT_EQ(residuals(ar, from({0.5}), {}, 0.0), from({0, 1.5, 3}));
    // mu enters through (1 - sum phi): with phi = 0.5 and mu = 2 the intercept is 1.
    EXPECT_EQ(residuals(ar, from({0.5}), {}, 2.0), from({0, 0.5, 2.0}));
    const arma_model ma(from({1, 2, 4}), 0, 1);
    // The deviations from mu are 0, 1, 3, so the last residual is 3 - 0.5 * 1 = 2.5.
    EXPECT_EQ(residuals(ma, {}, from({0.5}), 1.0), from({0, 1, 2.5}));
}

// Here r = max(3, 1) equals the length, so the recursion never starts, yet the result keeps all
// three entries.
TEST(Residuals, NoResidualWhenTheOrderReachesTheLength) {
    const arma_model model(from({1, 2, 4}), 3, 1);
    EXPECT_EQ(residuals(model, from({0.1, 0.2, 0.3}), from({0.4}), 1.0), Eigen::VectorXd::Zero(3));
}

TEST(Residuals, MatchAPlainRecursionOnAnArma21) {
    const Eigen::VectorXd y = testing::arma_series(60, {0.5, -0.3}, {0.4}, 3.0, 5);
    const arma_model model(y, 2, 1);
    const double phi1 = 0.45, phi2 = -0.2, theta1 = 0.35, mu = 2.9;
    const Eigen::VectorXd e = residuals(model, from({phi1, phi2}), from({theta1}), mu);
    // y_t - mu = phi1 (y_{t-1} - mu) + phi2 (y_{t-2} - mu) + e_t + theta1 e_{t-1}.
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(60);
    // Starting at t = 2 leaves expected[1] at zero, the value the first MA term reads.
    for (int t = 2; t < 60; ++t) {
        expected[t] = (y[t] - mu) - phi1 * (y[t - 1] - mu) - phi2 * (y[t - 2] - mu) -
                      theta1 * expected[t - 1];
    }
    EXPECT_LT((e - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ResidualsJet, DerivativeWithRespectToMu) {
    const arma_model model(from({1, 2, 4, 3}), 1, 0);
    vec<jet> phi(1);
    // A jet made from a plain number has zero derivatives, so only mu varies.
    phi[0] = jet(0.5);
    const vec<jet> e = arma_residuals<jet>(model, phi, vec<jet>(), testing::seeded(2.0));
    EXPECT_EQ(e[0].v[0], 0.0);
    for (int t = 1; t < 4; ++t) {
        // Each residual contains -mu + 0.5 mu, whose slope is -0.5 whatever the data; the first
        // one is fixed at zero and has none.
        EXPECT_DOUBLE_EQ(e[t].v[0], -0.5);
    }
}

TEST(ResidualsJet, DerivativesMatchFiniteDifferences) {
    // All four parameters of an ARMA(2, 1) seeded at once; the MA term carries derivatives
    // through the earlier residuals.
    const arma_model model(testing::arma_series(40, {0.5, -0.3}, {0.4}, 1.0, 9), 2, 1);
    const double base[4] = {0.45, -0.2, 0.35, 0.9};
    vec<jet> phi(2), theta(1);
    phi << testing::seeded(base[0], 0), testing::seeded(base[1], 1);
    theta << testing::seeded(base[2], 2);
    // Slots 0 to 3 follow the order of base, which lets the loop below use one index for the
    // shifted parameter and its derivative.
    const vec<jet> e = arma_residuals<jet>(model, phi, theta, testing::seeded(base[3], 3));
    auto at = [&](const double* x) {
        return residuals(model, from({x[0], x[1]}), from({x[2]}), x[3]);
    };
    for (int slot = 0; slot < 4; ++slot) {
        double plus[4], minus[4];
        std::copy(base, base + 4, plus);
        std::copy(base, base + 4, minus);
        plus[slot] += 1e-6;
        minus[slot] -= 1e-6;
        // Central differences cancel the second-order error term, which a one-sided step would
        // keep.
        const Eigen::VectorXd fd = (at(plus) - at(minus)) / 2e-6;
        for (int t = 0; t < 40; ++t) {
            EXPECT_NEAR(e[t].v[slot], fd[t], 1e-6 * (1.0 + std::abs(fd[t])))
                << "slot " << slot << ", t = " << t;
        }
    }
}

// The blocks come in the order phi, theta, mu. With q = 0 the theta pointer may be null but keeps
// its place, so mu is still read from the third.
TEST(UnpackParameters, SplitsTheBlocksAndSkipsEmptyOnes) {
    const arma_model model(from({1, 2, 3, 4, 5}), 2, 0);
    const double ar[2] = {0.1, 0.2};
    const double location[1] = {7.0};
    const double* blocks[3] = {ar, nullptr, location};
    const auto [phi, theta, mu] = unpack_parameters(model, blocks);
    EXPECT_EQ(phi, from({0.1, 0.2}));
    EXPECT_EQ(theta.size(), 0);
    EXPECT_EQ(mu, 7.0);
}

}  // namespace
}  // namespace vornake
