#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "estimators/frame.hpp"
#include "estimators/mle.hpp"
#include "estimators/ols.hpp"
#include "fit_check.hpp"
#include "functor_check.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::expect_gradient_matches;
using testing::expect_same_params;
using testing::from;
using testing::residual_at;

double sum_of_squares(const Eigen::VectorXd& v) {
    return v.squaredNorm();
}

class OlsMleTest : public ::testing::Test {
  protected:
    const Eigen::VectorXd y = testing::arma_series(400, {0.6}, {0.3}, 2.0, 21);
};

TEST_F(OlsMleTest, OlsOfWhiteNoiseIsTheMean) {
    const arma_model model(y, 0, 0);
    const arma_fit fit = estimators::ols(model);
    EXPECT_EQ(fit.params.phi.size(), 0);
    EXPECT_EQ(fit.params.theta.size(), 0);
    EXPECT_NEAR(fit.params.mu, y.mean(), 1e-10);
    EXPECT_NEAR(fit.result.final_cost, sum_of_squares(y.array() - y.mean()), 1e-8);
    EXPECT_EQ(fit.result.method, estimation_method::ols);
}

TEST_F(OlsMleTest, OlsFinalCostIsTheSumOfSquaredResiduals) {
    for (const auto& [p, q] : {std::pair{1, 1}, std::pair{2, 0}, std::pair{0, 2}}) {
        const arma_model model(y, p, q);
        const arma_fit fit = estimators::ols(model);
        ASSERT_EQ(fit.params.phi.size(), p);
        ASSERT_EQ(fit.params.theta.size(), q);
        const Eigen::VectorXd e =
            arma_residuals<double>(model, fit.params.phi, fit.params.theta, fit.params.mu);
        EXPECT_NEAR(fit.result.final_cost, sum_of_squares(e), 1e-9 * fit.result.final_cost);
        EXPECT_TRUE(fit.result.convergence) << fit.result.report;
        // The starting fit is carried along untouched.
        const arma_fit start = estimators::hannan_rissanen(model);
        ASSERT_TRUE(fit.initial_params && fit.initial_result);
        expect_same_params(*fit.initial_params, start.params);
        EXPECT_EQ(fit.initial_result->method, estimation_method::hannan_rissanen);
        EXPECT_TRUE(fit.initial_result->convergence);
        EXPECT_EQ(fit.initial_result->final_cost, 0.0);
        EXPECT_EQ(fit.initial_result->report, "");
        // Least squares cannot do worse than its start.
        const Eigen::VectorXd e0 =
            arma_residuals<double>(model, start.params.phi, start.params.theta, start.params.mu);
        EXPECT_LE(fit.result.final_cost, sum_of_squares(e0));
    }
}

TEST_F(OlsMleTest, FunctorsAgreeInDoublesAndJetsAndMatchFiniteDifferences) {
    const arma_model model(y, 2, 1);
    const arma_params at(from({0.5, 0.05}), from({0.25}), 1.8);
    const ols::cost ols_cost(model);
    const mle::cost mle_cost(model);
    EXPECT_EQ(mle_cost.state_dim, 2);
    {
        SCOPED_TRACE("ols");
        expect_gradient_matches(ols_cost, at);
    }
    {
        SCOPED_TRACE("mle");
        expect_gradient_matches(mle_cost, at);
    }
}

TEST_F(OlsMleTest, MleObjectiveOfWhiteNoise) {
    // m = 1, T = [0], R = [1]: every F_t = 1 and v_t = y_t - mu.
    const arma_model model(y, 0, 0);
    const double mu = 1.5;
    const double r = mle::objective<double>(model, 1, Eigen::VectorXd(), Eigen::VectorXd(), mu);
    EXPECT_NEAR(r, 400.0 * std::log(sum_of_squares(y.array() - mu)), 1e-9 * std::abs(r));
}

TEST_F(OlsMleTest, MleObjectiveOfAnAr1) {
    // m = 1: the state starts at its stationary distribution, so the first prediction is mu
    // with F_0 = 1 / (1 - phi^2); from t = 1 on F_t = 1 and v_t = y_t - mu (1 - phi) - phi y_{t-1}.
    const arma_model model(y, 1, 0);
    const double phi = 0.4, mu = 1.7;
    const double f0 = 1.0 / (1.0 - phi * phi);
    const double c = mu * (1.0 - phi);
    double sum_u2 = (y[0] - mu) * (y[0] - mu) / f0;
    for (int t = 1; t < 400; ++t) {
        const double v = y[t] - c - phi * y[t - 1];
        sum_u2 += v * v;
    }
    const double expected = 400.0 * std::log(sum_u2) + std::log(f0);
    const double r = mle::objective<double>(model, 1, from({phi}), Eigen::VectorXd(), mu);
    EXPECT_NEAR(r, expected, 1e-9 * std::abs(expected));
}

TEST_F(OlsMleTest, MleObjectiveIsInfiniteWithoutAStationaryAr) {
    const arma_model model(y, 2, 1);
    for (const Eigen::VectorXd& phi : {from({1.0, 0.0}), from({0.5, 0.6}), from({-1.2, 0.1}),
                                       from({0.0, -1.0}), from({std::nan(""), 0.0})}) {
        EXPECT_EQ(mle::objective<double>(model, 2, phi, from({0.3}), 2.0),
                  std::numeric_limits<double>::infinity())
            << phi.transpose();
    }
    EXPECT_TRUE(std::isfinite(mle::objective<double>(model, 2, from({0.5, 0.3}), from({0.3}), 2.0)));
}

TEST_F(OlsMleTest, MleObjectiveDoesNotDependOnTheLevel) {
    // Shifting the series and mu together leaves every prediction error, and the sample
    // autocovariances, unchanged.
    const arma_model model(y, 2, 1);
    const arma_model shifted(y.array() + 1000.0, 2, 1);
    const Eigen::VectorXd phi = from({0.5, 0.1}), theta = from({0.2});
    const double r = mle::objective<double>(model, 2, phi, theta, 1.9);
    EXPECT_NEAR(mle::objective<double>(shifted, 2, phi, theta, 1001.9), r, 1e-8 * std::abs(r));
}

TEST_F(OlsMleTest, MleFinalCostIsTheObjectiveAtTheSolution) {
    const arma_model model(y, 1, 1);
    const arma_fit fit = estimators::mle(model);
    EXPECT_EQ(fit.result.method, estimation_method::mle);
    EXPECT_TRUE(fit.result.convergence) << fit.result.report;
    EXPECT_EQ(fit.result.final_cost,
              mle::objective<double>(model, 2, fit.params.phi, fit.params.theta, fit.params.mu));
    EXPECT_NEAR(fit.params.phi[0], 0.6, 0.1);
    EXPECT_NEAR(fit.params.theta[0], 0.3, 0.1);
}

TEST(Frame, EstimatesDoNotDependOnTheUnitsOrTheLevelOfTheData) {
    // The solver works on (y - median) / scale, the same series up to rounding for every c y + b:
    // phi and theta agree to rounding, mu maps back, and the final costs are the objectives in
    // the units of each series (the likelihood objective moves by 2 n ln c, the sum of squares
    // by the factor c^2). For c = 0.01 the likelihood objective is negative.
    const Eigen::VectorXd y = testing::arma_series(1000, {0.6}, {0.3}, 2.0, 21);
    const arma_fit base_ols = estimators::ols(arma_model(y, 1, 1));
    const arma_fit base_mle = estimators::mle(arma_model(y, 1, 1));
    // A sanity check of the base fit only (this draw has theta-hat near 0.21 by both methods).
    EXPECT_NEAR(base_mle.params.phi[0], 0.6, 0.1);
    EXPECT_NEAR(base_mle.params.theta[0], 0.3, 0.15);
    for (const auto& [c, shift] : {std::pair{1e-6, 0.0}, std::pair{0.01, 0.0}, std::pair{1e6, 0.0},
                                   std::pair{1.0, 500.0}, std::pair{0.05, 20.0}}) {
        SCOPED_TRACE("c = " + std::to_string(c) + ", shift " + std::to_string(shift));
        const arma_model scaled(c * (y.array() + shift), 1, 1);
        const arma_fit ols_fit = estimators::ols(scaled);
        const arma_fit mle_fit = estimators::mle(scaled);
        for (const auto& [fit, base] : {std::pair{&ols_fit, &base_ols}, std::pair{&mle_fit, &base_mle}}) {
            EXPECT_TRUE(fit->result.convergence);
            EXPECT_NEAR(fit->params.phi[0], base->params.phi[0], 1e-8);
            EXPECT_NEAR(fit->params.theta[0], base->params.theta[0], 1e-8);
            EXPECT_NEAR(fit->params.mu / c - shift, base->params.mu, 1e-8 * (1.0 + shift));
        }
        EXPECT_NEAR(ols_fit.result.final_cost / (c * c), base_ols.result.final_cost,
                    1e-8 * base_ols.result.final_cost);
        EXPECT_NEAR(mle_fit.result.final_cost - 2000.0 * std::log(c), base_mle.result.final_cost,
                    1e-8 * std::abs(base_mle.result.final_cost));
        if (c <= 0.01) {
            EXPECT_LT(mle_fit.result.final_cost, 0.0);
        }
    }
}

TEST(Frame, StandardisesByTheMedianAndTheRobustScale) {
    const Eigen::VectorXd y = testing::arma_series(200, {0.5}, {}, 40.0, 3, 2.5);
    const arma_model model(y, 1, 0);
    const standard_units frame(model);
    // The frame's own copy, which its fits share; a model of share_model is shared as it is.
    EXPECT_NE(&frame.model(), &model);
    EXPECT_TRUE(frame.model().is_shared());
    EXPECT_EQ(frame.model().y, model.y);
    const std::shared_ptr<const arma_model> shared = share_model(model);
    EXPECT_EQ(&standard_units(*shared).model(), shared.get());
    EXPECT_EQ(frame.location(), model.mu);
    EXPECT_EQ(frame.scale(), model.sigma);
    EXPECT_NEAR(frame.standard().mu, 0.0, 1e-12);
    EXPECT_NEAR(frame.standard().sigma, 1.0, 1e-6);
    // The standard copy's median and scale are the model's mapped along, the values a model
    // built from the standardised series computes.
    const arma_model rebuilt(frame.standard().y, 1, 0);
    EXPECT_NEAR(frame.standard().mu, rebuilt.mu, 1e-14);
    EXPECT_NEAR(frame.standard().sigma, rebuilt.sigma, 1e-12);
    const arma_params params(from({0.4}), Eigen::VectorXd(), 41.5);
    const arma_params back = frame.to_model(frame.to_standard(params));
    EXPECT_EQ(back.phi, params.phi);
    EXPECT_NEAR(back.mu, params.mu, 1e-13);

    // More than half of the values equal: the robust scale is 0 and the standard deviation
    // stands in; a constant series falls back to 1.
    Eigen::VectorXd mostly_flat = Eigen::VectorXd::Constant(20, 3.0);
    mostly_flat.head(5) << 1.0, 5.0, 2.0, 4.0, 9.0;
    const arma_model flat(mostly_flat, 1, 0);
    ASSERT_EQ(flat.sigma, 0.0);
    const double mean = mostly_flat.mean();
    const double sd = std::sqrt((mostly_flat.array() - mean).square().sum() / 19.0);
    EXPECT_NEAR(standard_units(flat).scale(), sd, 1e-14);
    EXPECT_EQ(standard_units(arma_model(Eigen::VectorXd::Constant(20, 3.0), 1, 0)).scale(), 1.0);
}

TEST(Frame, StartsOutsideTheRegionAreReflectedBeforeTheSolve) {
    // Hannan-Rissanen can put theta outside the invertible region, where the residual recursion
    // grows like theta^t. Find such a series among ARMA(1,1) draws with theta = -0.8 near the
    // boundary; the solver must start from the reflected value and reach a proper optimum.
    bool found = false;
    for (unsigned seed = 1; seed < 400 && !found; ++seed) {
        const Eigen::VectorXd y = testing::arma_series(200, {0.5}, {-0.8}, 0.0, seed);
        const arma_model model(y, 1, 1);
        const arma_fit start = estimators::hannan_rissanen(model);
        if (std::abs(start.params.theta[0]) <= 1.0 || std::abs(start.params.phi[0]) >= 1.0) {
            continue;
        }
        found = true;
        SCOPED_TRACE("seed " + std::to_string(seed));
        const arma_fit fit = estimators::ols(model);
        ASSERT_TRUE(fit.initial_params);
        EXPECT_EQ(fit.initial_params->phi, start.params.phi);
        EXPECT_NEAR(fit.initial_params->theta[0], 1.0 / start.params.theta[0], 1e-15);
        EXPECT_EQ(fit.initial_params->mu, start.params.mu);
        EXPECT_EQ(fit.initial_result->method, estimation_method::hannan_rissanen);
        EXPECT_TRUE(fit.result.convergence);
        EXPECT_LT(std::abs(fit.params.theta[0]), 1.0);
        EXPECT_NEAR(fit.params.phi[0], 0.5, 0.25);
        EXPECT_NEAR(fit.params.theta[0], -0.8, 0.25);
    }
    EXPECT_TRUE(found);
}

TEST(Frame, RefusesSeriesAndModelsThatCannotGiveAnEstimate) {
    Eigen::VectorXd y = testing::arma_series(100, {0.5}, {}, 0.0, 4);
    auto message_of = [](const arma_model& model) {
        try {
            standard_units frame(model);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    y[37] = std::nan("");  // a gap
    EXPECT_EQ(message_of(arma_model(y, 1, 0)), "");
    y[37] = 0.0;
    y[99] = -std::numeric_limits<double>::infinity();
    EXPECT_NE(message_of(arma_model(y, 1, 0)).find("-inf at position 99"), std::string::npos);
    y[99] = 0.0;
    arma_model changed(y, 1, 1);
    changed.r = 30;
    EXPECT_NE(message_of(changed).find("differs from max(p, q) = 1"), std::string::npos);
    EXPECT_EQ(message_of(arma_model(y, 1, 1)), "");
}

TEST_F(OlsMleTest, IterationLimitGivesACompleteUnconvergedFit) {
    const arma_model model(y, 1, 1);
    const arma_fit start = estimators::hannan_rissanen(model);
    ceres::Solver::Options options = default_solver_options();
    options.max_num_iterations = 1;
    const arma_fit fit = solve_from_start(model, start, make_cost_function(model, ols::cost(model)),
                                          estimation_method::ols, options);
    EXPECT_FALSE(fit.result.convergence);
    EXPECT_NE(fit.result.report.find("NO_CONVERGENCE"), std::string::npos) << fit.result.report;
    EXPECT_NEAR(fit.result.final_cost, residual_at(ols::cost(model), fit.params),
                1e-12 * fit.result.final_cost);
}

TEST_F(OlsMleTest, RepeatedCallsGiveIdenticalFits) {
    const arma_model model(y, 1, 1);
    for (auto estimator : {&estimators::ols, &estimators::mle}) {
        const arma_fit a = estimator(model);
        const arma_fit b = estimator(model);
        expect_same_params(a.params, b.params);
        EXPECT_EQ(a.result.final_cost, b.result.final_cost);
        EXPECT_EQ(a.result.convergence, b.result.convergence);
    }
}

TEST_F(OlsMleTest, OlsRecoversAKnownArma11) {
    const Eigen::VectorXd long_y = testing::arma_series(5000, {0.7}, {-0.4}, -3.0, 8, 2.0);
    const arma_fit fit = estimators::ols(arma_model(long_y, 1, 1));
    EXPECT_NEAR(fit.params.phi[0], 0.7, 0.05);
    EXPECT_NEAR(fit.params.theta[0], -0.4, 0.05);
    EXPECT_NEAR(fit.params.mu, -3.0, 0.3);
}

}  // namespace
}  // namespace vornake
