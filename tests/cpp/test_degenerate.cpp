// Series on which the Hannan-Rissanen regressions are singular: every estimator still returns
// finite estimates, started from white noise about the location.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "all_estimators.hpp"
#include "estimators/frame.hpp"
#include "series.hpp"

namespace vornake {
namespace {

using testing::all_estimators;

struct degenerate_case {
    std::string name;
    Eigen::VectorXd y;
};

std::vector<degenerate_case> degenerate_series() {
    Eigen::VectorXd step = Eigen::VectorXd::Ones(30);
    step[29] = 2.0;
    Eigen::VectorXd alternating(30);
    for (Eigen::Index t = 0; t < 30; ++t) {
        alternating[t] = static_cast<double>(t % 2);
    }
    return {{"29 ones and a 2", step}, {"alternating 0 and 1", alternating}};
}

// Series whose squares are not doubles (whose Hannan-Rissanen regressions overflowed or
// underflowed to non-finite starts) are refused by every estimator, naming the range.
TEST(DegenerateSeries, SeriesWhoseSquaresAreNotDoublesAreRefused) {
    Eigen::VectorXd spike = Eigen::VectorXd::Zero(30);
    spike[20] = 1e300;
    Eigen::VectorXd tiny_ramp = Eigen::VectorXd::Zero(30);
    for (Eigen::Index t = 15; t < 30; ++t) {
        tiny_ramp[t] = 1e-300 * static_cast<double>(t - 15);
    }
    for (const auto& [name, y, says] :
         {std::tuple{"zeros and one 1e300", spike, "holds a value of magnitude 1e+300"},
          std::tuple{"zeros, then a ramp of 1e-300", tiny_ramp, "varies by at most 1.4e-299"}}) {
        const arma_model model(y, 1, 1);
        for (const auto& estimator : all_estimators()) {
            SCOPED_TRACE(std::string(name) + ", " + estimator.name);
            try {
                estimator.fit(model);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(says), std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST(DegenerateSeries, EveryEstimatorStartsFromWhiteNoiseAndReturnsFiniteEstimates) {
    for (const auto& c : degenerate_series()) {
        const arma_model model(c.y, 1, 1);
        // The case is degenerate: the closed-form start is not finite.
        const arma_fit start = estimators::hannan_rissanen(model);
        ASSERT_FALSE(start.params.phi.allFinite() && start.params.theta.allFinite()) << c.name;
        for (const auto& estimator : all_estimators()) {
            SCOPED_TRACE(c.name + ", " + estimator.name);
            const arma_fit fit = estimator.fit(model);
            EXPECT_TRUE(fit.params.phi.allFinite());
            EXPECT_TRUE(fit.params.theta.allFinite());
            EXPECT_TRUE(std::isfinite(fit.params.mu));
            ASSERT_TRUE(fit.initial_params.has_value());
            EXPECT_TRUE(fit.initial_params->phi.allFinite());
            EXPECT_TRUE(fit.initial_params->theta.allFinite());
        }
    }
}

TEST(DegenerateSeries, LeastSquaresMovesFromTheWhiteNoiseStart) {
    // 29 ones and a 2: the start keeps the sample mean 31/30 and sets phi = theta = 0, where
    // the sum of squares is 29 (1/30)^2 + (29/30)^2 = 29/30; the fit must do at least as well.
    const degenerate_case c = degenerate_series().front();
    const arma_model model(c.y, 1, 1);
    const arma_fit fit = estimators::ols(model);
    EXPECT_EQ(fit.initial_params->phi, Eigen::VectorXd::Zero(1));
    EXPECT_EQ(fit.initial_params->theta, Eigen::VectorXd::Zero(1));
    EXPECT_DOUBLE_EQ(fit.initial_params->mu, 31.0 / 30.0);
    EXPECT_LE(fit.result.final_cost, 29.0 / 30.0 + 1e-12);
}

TEST(DegenerateSeries, AScaleFarBelowTheLargestValueIsRefused) {
    // The robust scale of these values is about 1e-6, so the first one is 1e309 in standard
    // units: beyond the doubles. Solving there once gave a fit with mu = infinity. Its square
    // is not a double either, and the refusal says so before any standardisation.
    const arma_model model(testing::from({9.2e302, -1.2e-6, -4.5e-9, 3e-7, -2e-7}), 0, 0);
    for (const auto& estimator : all_estimators()) {
        SCOPED_TRACE(estimator.name);
        try {
            estimator.fit(model);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("holds a value of magnitude 9.2e+302"),
                      std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("Rescale the series"), std::string::npos)
                << error.what();
        }
    }
}

// A residual that is finite everywhere: mu^2 + 1, with derivatives that are NaN where mu < 0.
struct nan_gradient_below_zero {
    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        const T& mu = blocks[2][0];
        residual[0] = mu * mu + 1.0;
        if constexpr (!std::is_same_v<T, double>) {
            if (mu.a < 0.0) {
                residual[0].v.setConstant(std::nan(""));
            }
        }
        return true;
    }
};

TEST(PresentBlocks, ResidualsTheSolverCannotSquareFailTheEvaluation) {
    // Ceres' Wolfe line search once met a residual of 1.8e127 whose gradient overflowed, took
    // it for the low end of its bracket and stopped the process
    // (fuzz/corpus/regressions/ftau_residual_beyond_the_solvers_range).
    using jet4 = ceres::Jet<double, 4>;
    const present_blocks<nan_gradient_below_zero> adapted(nan_gradient_below_zero{}, 0, 0);
    const auto evaluate = [&adapted](double mu, jet4* residual) {
        const jet4 at(mu, 0);
        const jet4* blocks[1] = {&at};
        return adapted(blocks, residual);
    };
    jet4 residual;
    EXPECT_TRUE(evaluate(1.0, &residual));
    EXPECT_EQ(residual.a, 2.0);
    EXPECT_EQ(residual.v[0], 2.0);
    EXPECT_FALSE(evaluate(-1.0, &residual));  // NaN derivatives
    EXPECT_FALSE(evaluate(1e49, &residual));  // f = 1e98, but f J = 2e147
    EXPECT_TRUE(evaluate(1e33, &residual));   // f = 1e66, f J = 2e99
    // Values alone are judged by their size only; infinite ones are left to the solver.
    const double* blocks[1];
    double value = 0.0;
    for (const double mu : {-1.0, 1e49, 1e51, std::numeric_limits<double>::infinity()}) {
        blocks[0] = &mu;
        EXPECT_EQ(adapted(blocks, &value), mu != 1e51) << mu;
    }
    jet4 infinite(INFINITY);
    infinite.v.setConstant(std::nan(""));
    EXPECT_TRUE(usable_by_solver(infinite));
}

TEST(FiniteStart, KeepsFiniteValuesAndReplacesTheRest) {
    const double nan = std::nan("");
    const arma_params finite(testing::from({0.5}), testing::from({-0.2, 0.1}), 3.0);
    const arma_params same = finite_start(finite, 7.0);
    EXPECT_EQ(same.phi, finite.phi);
    EXPECT_EQ(same.theta, finite.theta);
    EXPECT_EQ(same.mu, 3.0);

    const arma_params coefficients =
        finite_start(arma_params(testing::from({nan}), testing::from({-0.2, 0.1}), 3.0), 7.0);
    EXPECT_EQ(coefficients.phi, Eigen::VectorXd::Zero(1));
    EXPECT_EQ(coefficients.theta, Eigen::VectorXd::Zero(2));
    EXPECT_EQ(coefficients.mu, 3.0);

    const arma_params location = finite_start(arma_params(finite.phi, finite.theta, INFINITY), 7.0);
    EXPECT_EQ(location.phi, finite.phi);
    EXPECT_EQ(location.theta, finite.theta);
    EXPECT_EQ(location.mu, 7.0);
    EXPECT_EQ(finite_start(arma_params(finite.phi, finite.theta, nan), nan).mu, 0.0);
}

}  // namespace
}  // namespace vornake
