#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/bip.hpp"
#include "estimators/filtered_mm.hpp"
#include "estimators/frame.hpp"
#include "estimators/mm.hpp"
#include "estimators/s.hpp"
#include "fit_check.hpp"
#include "functor_check.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::expect_same_params;
using testing::residual_at;

TEST(BipMmChoice, ComparesTheBmmSumDividedByNMinusPWithTheMmObjective) {
    using estimators::choose_bmm;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct choice {
        double bmm, mm;
        int n, p;
        bool bmm_wins;
    };
    for (const choice& c : std::vector<choice>{
             {50.0, 0.5, 100, 0, true},     // equal after division: ties go to BMM
             {50.000001, 0.5, 100, 0, false},
             {49.0, 0.5, 100, 2, true},     // divided by n - p = 98, not by n
             {49.5, 0.5, 100, 2, false},
             {10.0, 0.5, 100, 0, true},     // a sum far above the mean can still be the better fit
             {nan, 0.5, 100, 1, true},
             {50.0, nan, 100, 1, true},
             {0.0, 0.0, 100, 1, true},
         }) {
        EXPECT_EQ(choose_bmm(c.bmm, c.mm, c.n, c.p), c.bmm_wins)
            << c.bmm << " vs " << c.mm << ", n = " << c.n << ", p = " << c.p;
    }
}

class BipMmTest : public ::testing::Test {
  protected:
    // ARMA(1, 1) draws, some with additive outliers of 4 innovation standard deviations in
    // 10% of the positions.
    static Eigen::VectorXd draw(unsigned seed, bool outliers) {
        Eigen::VectorXd y = testing::arma_series(200, {0.6}, {0.3}, 3.0, seed);
        if (outliers) {
            for (int t = 7; t < 200; t += 10) {
                y[t] += (t % 20 == 7) ? 4.0 : -4.0;
            }
        }
        return y;
    }
};

TEST_F(BipMmTest, StagesShareTheSmallerScaleAndReportTheirObjectives) {
    int bip_s_smaller = 0, s_smaller = 0;
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        for (const bool outliers : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (outliers ? ", outliers" : ", clean"));
            const arma_model model(draw(seed, outliers), 1, 1);
            const estimators::bip_mm_fits fits = estimators::bip_mm_stages(model);
            const double s_scale = fits.s.result.final_cost;
            const double bs_scale = fits.bip_s.result.final_cost;
            EXPECT_EQ(fits.s.result.method, estimation_method::s);
            EXPECT_EQ(fits.bip_s.result.method, estimation_method::bs);
            EXPECT_EQ(fits.bip_s.initial_result->method, estimation_method::hannan_rissanen);
            EXPECT_EQ(fits.scale, std::min(s_scale, bs_scale));
            (bs_scale < s_scale ? bip_s_smaller : s_smaller) += 1;

            // MM from the S fit, BMM from the BIP-S fit, both at the common scale, each
            // reporting its own objective on the model's series.
            EXPECT_EQ(fits.mm.result.method, estimation_method::mm);
            EXPECT_EQ(fits.mm.initial_result->method, estimation_method::s);
            EXPECT_EQ(fits.mm.initial_result->final_cost, s_scale);
            expect_same_params(*fits.mm.initial_params, fits.s.params);
            EXPECT_NEAR(fits.mm.result.final_cost,
                        residual_at(mm::cost(model, fits.scale), fits.mm.params),
                        1e-12 * fits.mm.result.final_cost);
            EXPECT_EQ(fits.bmm.result.method, estimation_method::bmm);
            EXPECT_EQ(fits.bmm.initial_result->method, estimation_method::bs);
            EXPECT_EQ(fits.bmm.initial_result->final_cost, bs_scale);
            expect_same_params(*fits.bmm.initial_params, fits.bip_s.params);
            EXPECT_NEAR(fits.bmm.result.final_cost,
                        residual_at(bmm::cost(model, fits.scale), fits.bmm.params),
                        1e-12 * fits.bmm.result.final_cost);

            // The MM step of bip_mm is the mm estimator exactly when the S scale is the
            // smaller one.
            const arma_fit plain_mm = estimators::mm(model);
            if (s_scale <= bs_scale) {
                expect_same_params(fits.mm.params, plain_mm.params);
            } else {
                EXPECT_NE(fits.mm.params.phi, plain_mm.params.phi);
            }

            // bip_mm returns the fit the rule picks, untouched.
            const arma_fit fit = estimators::bip_mm(model);
            const bool bmm_wins = estimators::choose_bmm(
                fits.bmm.result.final_cost, fits.mm.result.final_cost, model.n, model.p);
            const arma_fit& chosen = bmm_wins ? fits.bmm : fits.mm;
            testing::expect_own_copy_of(fit, model);
            EXPECT_EQ(fit.result.method, chosen.result.method);
            EXPECT_EQ(fit.result.final_cost, chosen.result.final_cost);
            EXPECT_EQ(fit.initial_result->method, chosen.initial_result->method);
            expect_same_params(fit.params, chosen.params);
        }
    }
    // Both scales win somewhere in this set; outliers favour the BIP-S scale.
    EXPECT_GT(bip_s_smaller, 0);
    EXPECT_GT(s_smaller, 0);
}

TEST_F(BipMmTest, WhiteNoiseStagesDifferOnlyByTheFactorN) {
    // p = q = 0: the BIP residuals are y_t - mu, so the S and BIP-S fits coincide and the BMM
    // objective is n times the MM objective. Compared like with like, the fit with the smaller
    // mean wins; compared as the sums stand, the MM fit would win whatever the fits.
    const arma_model model(draw(9, true), 0, 0);
    const estimators::bip_mm_fits fits = estimators::bip_mm_stages(model);
    expect_same_params(fits.bip_s.params, fits.s.params);
    EXPECT_EQ(fits.bip_s.result.final_cost, fits.s.result.final_cost);
    const double n = model.n;
    EXPECT_NEAR(fits.bmm.params.mu, fits.mm.params.mu, 1e-4);
    EXPECT_NEAR(fits.bmm.result.final_cost / n, fits.mm.result.final_cost,
                1e-6 * fits.mm.result.final_cost);
    EXPECT_NEAR(residual_at(bmm::cost(model, fits.scale), fits.mm.params) / n,
                fits.mm.result.final_cost, 1e-12 * fits.mm.result.final_cost);
    EXPECT_GT(fits.bmm.result.final_cost, fits.mm.result.final_cost);
    const arma_fit fit = estimators::bip_mm(model);
    const bool bmm_smaller = fits.bmm.result.final_cost / n <= fits.mm.result.final_cost;
    EXPECT_EQ(fit.result.method, bmm_smaller ? estimation_method::bmm : estimation_method::mm);
}

TEST_F(BipMmTest, FitsMaOrdersBeyondNinetyNine) {
    // An expanded MA order above 99 (the old size of the weight buffers) goes through every
    // stage like any other: the seasonal MA (0,0,1)(0,0,1)_100, q* = 101, of a series with
    // spikes, with the BIP recursion on the series itself, and the last (FMM) step through the
    // filter of a state of 102. The fit reports its objective on the model's series at its
    // estimates, and the MA terms are found.
    std::vector<double> theta(101, 0.0);
    theta[0] = 0.3;
    theta[99] = -0.5;
    theta[100] = -0.15;
    Eigen::VectorXd y = testing::arma_series(700, {}, theta, 2.0, 4);
    for (int t = 150; t < 700; t += 61) {
        y[t] += (t % 2 == 0 ? 8.0 : -8.0);
    }
    arima_structure structure;
    structure.q = 1;
    structure.seasonal_q = 1;
    structure.period = 100;
    const arima_model seasonal(y, structure);
    const arima_fit fit = fit_arima(seasonal, "bip_mm");
    const arma_model& w = *seasonal.expanded;
    ASSERT_EQ(w.q, 101);
    ASSERT_EQ(fit.expanded.params.theta.size(), 101);
    ASSERT_EQ(fit.result.method, estimation_method::fmm);
    const double objective = residual_at(
        fmm::cost(levels::series{w.y, Eigen::VectorXd(0), w.p, w.q}, fit.scale),
        fit.expanded.params);
    EXPECT_NEAR(fit.result.final_cost, objective, 1e-9 * fit.result.final_cost);
    EXPECT_NEAR(fit.params.theta[0], 0.3, 0.15);
    EXPECT_NEAR(fit.params.seasonal_theta[0], -0.5, 0.15);
    // The plain ARMA estimator takes such an order as well (here on a short series).
    const arma_model model(y.head(260), 0, 100);
    EXPECT_NO_THROW(estimators::bip_s_functor{model});
    // The checks shared with the other estimators come first.
    arma_model changed(y.head(260), 0, 100);
    changed.r = 3;
    EXPECT_THROW(
        {
            try {
                estimators::bip_mm(changed);
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find("max(p, q)"), std::string::npos);
                throw;
            }
        },
        std::invalid_argument);
}

TEST(FilteredMm, DualNumbersDifferentiateTheRobustLevelsFilter) {
    // The FMM objective through the levels filter of (1 - B)(1 - B^4), with spikes that the
    // Huber update clips and a gap the filter predicts through: its jets against central
    // differences, at a point with a mean and both polynomial parts.
    Eigen::VectorXd w = testing::arma_series(160, {0.5}, {0.3}, 1.0, 9);
    Eigen::VectorXd y = Eigen::VectorXd::Zero(w.size());
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        y[t] = w[t] + (t >= 1 ? y[t - 1] : 0.0) + (t >= 4 ? y[t - 4] : 0.0) -
               (t >= 5 ? y[t - 5] : 0.0);
    }
    y[40] += 9.0;
    y[97] -= 9.0;
    y[120] = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(5);
    delta << -1.0, 0.0, 0.0, -1.0, 1.0;
    const levels::series data{y, delta, 1, 1};
    const arma_params at(Eigen::VectorXd::Constant(1, 0.4), Eigen::VectorXd::Constant(1, 0.2),
                         0.05);
    const double scale = fmm::scale_at(data, at);
    ASSERT_TRUE(scale > 0.5 && scale < 2.0) << scale;
    const fmm::cost cost(data, scale);
    testing::expect_gradient_matches(cost, at, 1e-6);
    // The spikes are clipped: the robust filter's objective differs from the Gaussian one's.
    const fmm::innovations<double> robust =
        fmm::standardised_innovations<double>(data, at.phi, at.theta, at.mu, scale);
    const fmm::innovations<double> gaussian =
        fmm::standardised_innovations<double>(data, at.phi, at.theta, at.mu, 0.0);
    ASSERT_EQ(robust.e.size(), gaussian.e.size());
    EXPECT_EQ(robust.e.size(), 160 - 5 - 1);  // the diffuse start and the gap give none
    EXPECT_GT((robust.e - gaussian.e).cwiseAbs().maxCoeff(), 1.0);
}

}  // namespace
}  // namespace vornake
