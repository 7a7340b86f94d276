#include <cmath>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"
#include "vornake/inference.hpp"

namespace vornake {
namespace {

// For an AR(1) fit by conditional least squares the residuals are e_t = (y_t - mu) -
// phi (y_{t-1} - mu), with the derivatives d e_t / d phi = mu - y_{t-1} and d e_t / d mu =
// -(1 - phi): the sandwich with psi(x) = x is White's form (G'G)^-1 G' diag(e^2) G (G'G)^-1,
// times N / (N - k).
TEST(SandwichCovariance, OfOlsIsTheWhiteFormOfConditionalLeastSquares) {
    const arma_model model(testing::arma_series(300, {0.6}, {}, 4.0, 17), 1, 0);
    const arma_fit fit = estimators::ols(model);
    const double phi = fit.params.phi[0];
    const double mu = fit.params.mu;
    const int used = model.n - 1;
    Eigen::MatrixXd g(used, 2);
    Eigen::VectorXd e(used);
    for (int t = 1; t < model.n; ++t) {
        e[t - 1] = (model.y[t] - mu) - phi * (model.y[t - 1] - mu);
        g(t - 1, 0) = mu - model.y[t - 1];
        g(t - 1, 1) = -(1.0 - phi);
    }
    const Eigen::MatrixXd bread = (g.transpose() * g).inverse();
    const Eigen::MatrixXd meat = g.transpose() * e.array().square().matrix().asDiagonal() * g;
    const Eigen::MatrixXd expected = used / (used - 2.0) * bread * meat * bread;
    const Eigen::MatrixXd cov = inference::sandwich_covariance(fit);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_NEAR(cov(i, j), expected(i, j), 1e-9 * expected.cwiseAbs().maxCoeff());
        }
    }
    EXPECT_EQ(inference::statistics(fit).sandwich, cov);
}

// At the normal model the sandwich estimates the asymptotic covariance, for both M-steps of
// BIP-MM and for the S estimate they start from (the S estimate's redescending psi makes its
// sandwich the noisiest).
TEST(SandwichCovariance, AgreesWithTheAsymptoticFormAtTheNormalModel) {
    const arma_model model(testing::arma_series(3000, {0.6}, {0.3}, 1.0, 23), 1, 1);
    const estimators::bip_mm_fits fits = estimators::bip_mm_stages(model);
    for (const arma_fit* fit : {&fits.mm, &fits.bmm, &fits.s}) {
        const inference::fit_statistics stats = inference::statistics(*fit);
        ASSERT_TRUE(stats.regular);
        const double tolerance = fit == &fits.s ? 0.3 : 0.1;
        for (int i = 0; i < 3; ++i) {
            const double ratio = std::sqrt(stats.sandwich(i, i) / stats.covariance(i, i));
            EXPECT_NEAR(ratio, 1.0, tolerance) << report_name(fit->result.method) << " " << i;
        }
    }
}

// The classical variances are left as they are; a robust scale of a short series is raised
// from its fit's own, which the fitted parameters and the start-up zeros bias low.
TEST(CorrectedScale, LeavesTheClassicalScalesAndRaisesShortRobustOnes) {
    const arma_model model(testing::arma_series(60, {0.5}, {}, 0.0, 31), 1, 0);
    const arma_fit ols = estimators::ols(model);
    EXPECT_DOUBLE_EQ(inference::corrected_scale(ols), std::sqrt(inference::innovation_variance(ols)));
    EXPECT_DOUBLE_EQ(inference::statistics(ols).sigma2, inference::innovation_variance(ols));
    for (const arma_fit& fit : {estimators::mm(model), estimators::bip_mm(model)}) {
        const double own = std::sqrt(inference::innovation_variance(fit));
        const inference::fit_statistics stats = inference::statistics(fit);
        EXPECT_EQ(stats.fit_scale, own);
        EXPECT_GT(std::sqrt(stats.sigma2), 1.03 * own);
        EXPECT_LT(std::sqrt(stats.sigma2), 1.3 * own);
    }
}

}  // namespace
}  // namespace vornake
