/*
 * Checks the two-stage Hannan-Rissanen estimator by rebuilding its regressions independently. A
 * long autoregression of order m1 on the centred series supplies innovations, and a second
 * regression on lagged values and lagged innovations, starting at time m1 + m2, supplies the
 * coefficients. The pure AR and pure MA tests form these design matrices by hand and solve them by
 * normal equations. The remaining tests cover the shortest and degenerate series, refused input,
 * invariance to a shift and accuracy on a long sample.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Cholesky>

#include "fit_check.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using estimators::hannan_rissanen;
using testing::from;

// Least squares by the normal equations, an algorithm independent of the Householder QR that
// the estimator uses.
Eigen::VectorXd normal_equations(const Eigen::MatrixXd& x, const Eigen::VectorXd& b) {
    return (x.transpose() * x).ldlt().solve(x.transpose() * b);
}

// Both regressions run without an intercept column, so the expected values must be computed from
// deviations from the sample mean.
Eigen::VectorXd centred(const Eigen::VectorXd& y) {
    return y.array() - y.mean();
}

// With p = q = 0 there is nothing to regress: the mean 15 / 4 = 3.75 is the whole fit, its cost is
// zero, and no earlier start is attached.
TEST(HannanRissanen, WhiteNoiseGivesTheMean) {
    const arma_model model(from({1.0, 4.0, 2.0, 8.0}), 0, 0);
    const arma_fit fit = hannan_rissanen(model);
    EXPECT_EQ(fit.params.phi.size(), 0);
    EXPECT_EQ(fit.params.theta.size(), 0);
    EXPECT_DOUBLE_EQ(fit.params.mu, 3.75);
    EXPECT_EQ(fit.result.method, estimation_method::hannan_rissanen);
    EXPECT_TRUE(fit.result.convergence);
    EXPECT_EQ(fit.result.final_cost, 0.0);
    EXPECT_EQ(fit.result.report, "");
    EXPECT_FALSE(fit.initial_params.has_value());
    EXPECT_FALSE(fit.initial_result.has_value());
    testing::expect_own_copy_of(fit, model);
}

TEST(HannanRissanen, ShortestSeriesGivesZeroCoefficients) {
    // ARMA(1, 1): m1 = 3, m2 = 2, so n = 5 leaves no second-stage row.
    const arma_fit fit = hannan_rissanen(arma_model(from({1, 3, 2, 5, 4}), 1, 1));
    EXPECT_EQ(fit.params.phi, from({0.0}));
    EXPECT_EQ(fit.params.theta, from({0.0}));
    EXPECT_DOUBLE_EQ(fit.params.mu, 3.0);
}

// Four values are one short of m1 + m2 = 5. The message must name both the model and the required
// length.
TEST(HannanRissanen, TooShortSeriesIsRejectedWithTheMinimumLength) {
    try {
        hannan_rissanen(arma_model(from({1, 3, 2, 5}), 1, 1));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("ARMA(1, 1)"), std::string::npos) << message;
        EXPECT_NE(message.find("at least 5"), std::string::npos) << message;
    }
    // Huge orders do not overflow the length computation.
    EXPECT_THROW(hannan_rissanen(arma_model(from({1, 2, 3}), 2000000000, 0)),
                 std::invalid_argument);
}

TEST(HannanRissanen, ModelsThatNoLongerDescribeTheSeriesAreRejected) {
    const Eigen::VectorXd y = testing::arma_series(50, {0.5}, {}, 0.0, 1);
    // The constructor lets the negative order through, so it is the estimator that has to refuse
    // it.
    arma_model negative(y, -1, 0);
    EXPECT_THROW(hannan_rissanen(negative), std::invalid_argument);
    arma_model larger_p(y, 1, 0);
    // The fields are public and can be changed after construction, so the estimator has to check
    // that they still agree with each other and with the series.
    larger_p.p = 3;  // r stays 1
    EXPECT_THROW(hannan_rissanen(larger_p), std::invalid_argument);
    arma_model shorter_y(y, 1, 0);
    shorter_y.y = y.head(20);  // n stays 50
    EXPECT_THROW(hannan_rissanen(shorter_y), std::invalid_argument);
}

TEST(HannanRissanen, PureArIsTheSecondStageRegressionOnLaggedValues) {
    // p = 2, q = 0: m1 = 5, m2 = 3, so x_t is regressed on x_{t-1}, x_{t-2} for t = 8 ... n-1.
    const Eigen::VectorXd y = testing::arma_series(80, {0.5, 0.2}, {}, 10.0, 2);
    const arma_fit fit = hannan_rissanen(arma_model(y, 2, 0));
    const Eigen::VectorXd x = centred(y);
    // The first row is t = 8 with regressors x[7] and x[6], and the last is t = 79, which makes 72
    // rows.
    const int rows = 80 - 8;
    Eigen::MatrixXd design(rows, 2);
    Eigen::VectorXd target(rows);
    for (int i = 0; i < rows; ++i) {
        design(i, 0) = x[8 + i - 1];
        design(i, 1) = x[8 + i - 2];
        target[i] = x[8 + i];
    }
    EXPECT_LT((fit.params.phi - normal_equations(design, target)).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_EQ(fit.params.theta.size(), 0);
    EXPECT_NEAR(fit.params.mu, y.mean(), 1e-12);
}

TEST(HannanRissanen, PureMaRegressesOnLongAutoregressionResiduals) {
    // p = 0, q = 2: m1 = 5, m2 = 3.
    const int n = 90;
    const Eigen::VectorXd y = testing::arma_series(n, {}, {0.6, 0.3}, -1.0, 3);
    const arma_fit fit = hannan_rissanen(arma_model(y, 0, 2));
    const Eigen::VectorXd x = centred(y);
    const int m1 = 5, rows1 = n - m1;
    Eigen::MatrixXd long_design(rows1, m1);
    Eigen::VectorXd long_target(rows1);
    for (int i = 0; i < rows1; ++i) {
        for (int j = 0; j < m1; ++j) {
            // Column j holds lag j + 1, so the first row, for time 5, reads x[4] back to x[0].
            long_design(i, j) = x[m1 + i - j - 1];
        }
        long_target[i] = x[m1 + i];
    }
    const Eigen::VectorXd innovations =
        long_target - long_design * normal_equations(long_design, long_target);
    // innovations[i] belongs to time m1 + i; the second stage covers t = 8 ... n - 1.
    const int rows2 = n - 8;
    Eigen::MatrixXd design(rows2, 2);
    Eigen::VectorXd target(rows2);
    for (int i = 0; i < rows2; ++i) {
        const int t = 8 + i;
        // Subtracting m1 turns a time into a row of the first regression. At t = 8 the two lags
        // are innovations[2] and innovations[1], the ones for times 7 and 6.
        design(i, 0) = innovations[t - 1 - m1];
        design(i, 1) = innovations[t - 2 - m1];
        target[i] = x[t];
    }
    EXPECT_EQ(fit.params.phi.size(), 0);
    EXPECT_LT((fit.params.theta - normal_equations(design, target)).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(HannanRissanen, ConstantSeriesGivesZeroCoefficients) {
    // The centred series is all zero, so is every pivot of R; the triangular solve leaves a zero
    // right-hand side alone instead of dividing 0 by 0, and no dynamics are estimated.
    const arma_fit fit = hannan_rissanen(arma_model(Eigen::VectorXd::Constant(30, 4.0), 1, 1));
    EXPECT_EQ(fit.params.phi, from({0.0}));
    EXPECT_EQ(fit.params.theta, from({0.0}));
    EXPECT_EQ(fit.params.mu, 4.0);
}

// Centring removes the shift before either regression, so the coefficients should not move. The
// tolerance leaves room for the digits lost when 100 is added and subtracted again.
TEST(HannanRissanen, ShiftMovesOnlyTheMean) {
    const Eigen::VectorXd y = testing::arma_series(200, {0.6}, {0.3}, 0.0, 4);
    const arma_fit fit = hannan_rissanen(arma_model(y, 1, 1));
    const arma_fit shifted = hannan_rissanen(arma_model(y.array() + 100.0, 1, 1));
    EXPECT_NEAR(shifted.params.mu, fit.params.mu + 100.0, 1e-10);
    EXPECT_NEAR(shifted.params.phi[0], fit.params.phi[0], 1e-9);
    EXPECT_NEAR(shifted.params.theta[0], fit.params.theta[0], 1e-9);
}

// At n = 20000 with unit innovations the standard error of the mean is about (1.3 / 0.4) / 141 =
// 0.023, so the bound of 0.1 is more than four of them.
TEST(HannanRissanen, ConsistentOnALongSeries) {
    const Eigen::VectorXd y = testing::arma_series(20000, {0.6}, {0.3}, 5.0, 6);
    const arma_fit fit = hannan_rissanen(arma_model(y, 1, 1));
    EXPECT_NEAR(fit.params.phi[0], 0.6, 0.05);
    EXPECT_NEAR(fit.params.theta[0], 0.3, 0.05);
    EXPECT_NEAR(fit.params.mu, 5.0, 0.1);
}

}  // namespace
}  // namespace vornake
