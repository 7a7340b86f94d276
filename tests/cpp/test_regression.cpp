// Regression with ARMA errors: the regression block of the layered cost (its dual-number
// derivatives), the fits of every estimator (final cost, units, differencing, the mean as a
// regression on a constant, fixed coefficients, a step under spikes), the checks of the
// regressors and the forecasts with future regressors.
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/bip.hpp"
#include "estimators/bip_levels.hpp"
#include "estimators/ftau.hpp"
#include "estimators/layer.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/ols.hpp"
#include "estimators/s.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"

namespace vornake {
namespace {

using testing::nan;

arima_structure spec_of(int p, int d, int q, arima_trend trend = arima_trend::constant) {
    arima_structure structure;
    structure.p = p;
    structure.d = d;
    structure.q = q;
    structure.trend = trend;
    return structure;
}

using testing::regressors;

// y = 2 + 1.5 step + 0.7 x + ARMA(1, 1) errors.
Eigen::VectorXd regression_series(const Eigen::MatrixXd& x, unsigned seed) {
    const Eigen::VectorXd errors =
        testing::arma_series(static_cast<int>(x.rows()), {0.6}, {0.3}, 0.0, seed);
    return (2.0 + 1.5 * x.col(0).array() + 0.7 * x.col(1).array()).matrix() + errors;
}

// Checks the derivatives of a layered cost with respect to every parameter against central
// differences of its double form, at the parameter values given block by block.
void expect_jets_match(ceres::DynamicCostFunction& cost, std::vector<Eigen::VectorXd> blocks) {
    std::vector<double*> pointers;
    for (Eigen::VectorXd& block : blocks) {
        cost.AddParameterBlock(static_cast<int>(block.size()));
        pointers.push_back(block.data());
    }
    cost.SetNumResiduals(1);
    std::vector<Eigen::VectorXd> jacobians;
    std::vector<double*> jacobian_pointers;
    for (const Eigen::VectorXd& block : blocks) {
        jacobians.emplace_back(block.size());
    }
    for (Eigen::VectorXd& j : jacobians) {
        jacobian_pointers.push_back(j.data());
    }
    double value = 0.0;
    ASSERT_TRUE(cost.Evaluate(pointers.data(), &value, jacobian_pointers.data()));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (Eigen::Index i = 0; i < blocks[b].size(); ++i) {
            const double keep = blocks[b][i];
            const double h = 1e-6 * (1.0 + std::abs(keep));
            double up = 0.0;
            double down = 0.0;
            blocks[b][i] = keep + h;
            ASSERT_TRUE(cost.Evaluate(pointers.data(), &up, nullptr));
            blocks[b][i] = keep - h;
            ASSERT_TRUE(cost.Evaluate(pointers.data(), &down, nullptr));
            blocks[b][i] = keep;
            const double difference = (up - down) / (2.0 * h);
            EXPECT_NEAR(jacobians[b][i], difference, 1e-5 * (1.0 + std::abs(difference)))
                << "block " << b << " entry " << i;
        }
    }
}

// The regression block's derivatives flow through every kind of objective: the residual
// recursion, the Kalman filter, the robust filter and the BIP recursions of the differenced
// series and of the levels.
TEST(regression_cost, jets_match_central_differences) {
    const int n = 150;
    const Eigen::MatrixXd x = regressors(n, 3);
    const arima_model differenced(regression_series(x, 4), spec_of(1, 0, 1), {}, x);
    arima_structure integrated_spec = spec_of(1, 1, 1, arima_trend::none);
    Eigen::VectorXd levels = regression_series(x, 5);
    for (int t = 1; t < n; ++t) {
        levels[t] += levels[t - 1];
    }
    const arima_model integrated(levels, integrated_spec, {}, x);
    const regression_data on_w{differenced.expanded->y, differenced.differenced_xreg};
    const regression_data on_levels{integrated.y, integrated.xreg};
    const arma_model& w = *differenced.expanded;
    const parameter_layout layout(differenced.structure);
    const parameter_layout levels_layout(integrated.structure);
    // present blocks: phi, theta, trend, beta
    const std::vector<Eigen::VectorXd> at = {testing::from({0.5}), testing::from({0.2}),
                                             testing::from({1.8}), testing::from({1.4, 0.6})};
    const std::vector<Eigen::VectorXd> at_levels = {testing::from({0.5}), testing::from({0.2}),
                                                    testing::from({1.4, 0.6})};
    {
        SCOPED_TRACE("ols");
        expect_jets_match(*make_layered_cost(ols::cost(w), layout, on_w), at);
    }
    {
        SCOPED_TRACE("mle");
        expect_jets_match(*make_layered_cost(mle::cost(w), layout, on_w), at);
    }
    {
        SCOPED_TRACE("s");
        expect_jets_match(*make_layered_cost(s::cost(w), layout, on_w), at);
    }
    {
        SCOPED_TRACE("ftau");
        expect_jets_match(*make_layered_cost(ftau::cost(w), layout, on_w), at);
    }
    {
        SCOPED_TRACE("bip_s");
        expect_jets_match(*make_layered_cost(estimators::bip_s_functor(w), layout, on_w), at);
    }
    {
        SCOPED_TRACE("bmm on the levels");
        const levels::series data{integrated.y, differencing_polynomial(integrated.structure), 1,
                                  1};
        expect_jets_match(*make_layered_cost(levels::bmm_cost(data, 1.3), levels_layout,
                                             on_levels),
                          at_levels);
    }
}

// The layered cost with regressors is the inner objective of the errors y - X beta.
TEST(regression_cost, is_the_objective_of_the_errors) {
    const int n = 120;
    const Eigen::MatrixXd x = regressors(n, 7);
    const arima_model model(regression_series(x, 8), spec_of(1, 0, 1), {}, x);
    const Eigen::VectorXd beta = testing::from({1.2, 0.5});
    const arma_model errors(model.y - x * beta, 1, 1);
    const auto cost =
        make_layered_cost(mm::cost(*model.expanded, 0.9), parameter_layout(model.structure),
                          regression_data{model.y, x});
    cost->AddParameterBlock(1);
    cost->AddParameterBlock(1);
    cost->AddParameterBlock(1);
    cost->AddParameterBlock(2);
    cost->SetNumResiduals(1);
    const double phi = 0.4, theta = -0.2, mu = 1.9;
    const double* blocks[4] = {&phi, &theta, &mu, beta.data()};
    double value = 0.0;
    ASSERT_TRUE(cost->Evaluate(blocks, &value, nullptr));
    const double* inner_blocks[3] = {&phi, &theta, &mu};
    double expected = 0.0;
    mm::cost(errors, 0.9)(inner_blocks, &expected);
    EXPECT_NEAR(value, expected, 1e-12 * expected);
}

const char* const methods[] = {"ols", "mle", "s", "mm", "ftau", "bip_mm"};

// Every estimator: the final cost is the objective recomputed on the errors at the estimates
// (for the conditional least squares and the Gaussian likelihood by a recursion written here),
// and the estimates do not depend on the units of y or of a regressor.
TEST(regression_fit, final_cost_and_units) {
    const int n = 200;
    const Eigen::MatrixXd x = regressors(n, 11);
    const Eigen::VectorXd y = regression_series(x, 12);
    const arima_model model(y, spec_of(1, 0, 1), {}, x);
    Eigen::MatrixXd x_units = x;
    x_units.col(1) *= 0.01;
    const arima_model scaled(y * 1000.0, spec_of(1, 0, 1), {}, x_units);
    for (const char* method : methods) {
        SCOPED_TRACE(method);
        const arima_fit fit = fit_arima(model, method);
        ASSERT_EQ(fit.params.beta.size(), 2);
        ASSERT_TRUE(fit.errors != nullptr);
        EXPECT_EQ(&fit.expanded.model.get(), fit.errors.get());
        const Eigen::VectorXd u = y - x * fit.params.beta;
        EXPECT_LT((fit.errors->y - u).cwiseAbs().maxCoeff(), 1e-12);
        if (std::string(method) == "ols") {
            const arma_params& e = fit.expanded.params;
            double sum = 0.0;
            double previous = 0.0;
            for (int t = 1; t < n; ++t) {
                const double residual =
                    (u[t] - e.mu) - e.phi[0] * (u[t - 1] - e.mu) - e.theta[0] * previous;
                sum += residual * residual;
                previous = residual;
            }
            EXPECT_NEAR(fit.result.final_cost, sum, 1e-9 * sum);
        }
        if (std::string(method) == "mle") {
            // The objective itself, -2 log L up to constants, not the solver's transform of it.
            const arma_params& e = fit.expanded.params;
            const arma_model errors(u, 1, 1);
            EXPECT_NEAR(fit.result.final_cost,
                        mle::objective<double>(errors, 2, e.phi, e.theta, e.mu),
                        1e-9 * std::abs(fit.result.final_cost));
        }
        const arima_fit other = fit_arima(scaled, method);
        EXPECT_NEAR(other.params.phi[0], fit.params.phi[0], 1e-6);
        EXPECT_NEAR(other.params.theta[0], fit.params.theta[0], 1e-6);
        EXPECT_NEAR(other.params.beta[0] / 1000.0, fit.params.beta[0], 1e-6);
        EXPECT_NEAR(other.params.beta[1] * 0.01 / 1000.0, fit.params.beta[1], 1e-6);
        EXPECT_NEAR(other.params.trend[0] / 1000.0, fit.params.trend[0], 1e-6);
    }
}

// The mean is the regression on a constant: trend "n" with a column of ones is the fit with
// trend "c"; and regressors are differenced with the series: an ARIMA(1, 1, 0) fit is the
// ARMA(1, 0) fit of the differences with the differenced regressors.
TEST(regression_fit, mean_and_differencing_are_regressions) {
    const int n = 200;
    const Eigen::VectorXd y = testing::arma_series(n, {0.5}, {0.4}, 3.0, 21);
    const arima_model with_mean(y, spec_of(1, 0, 1));
    const arima_model on_ones(y, spec_of(1, 0, 1, arima_trend::none), {},
                              Eigen::MatrixXd::Ones(n, 1));
    const arima_fit a = fit_arima(with_mean, "mle");
    const arima_fit b = fit_arima(on_ones, "mle");
    EXPECT_NEAR(a.params.trend[0], b.params.beta[0], 1e-4);
    EXPECT_NEAR(a.params.phi[0], b.params.phi[0], 1e-4);
    EXPECT_NEAR(a.result.final_cost, b.result.final_cost, 1e-6 * std::abs(a.result.final_cost));

    const Eigen::MatrixXd x = regressors(n, 22);
    Eigen::VectorXd levels = regression_series(x, 23);
    Eigen::MatrixXd x_levels = x;
    for (int t = 1; t < n; ++t) {
        levels[t] += levels[t - 1];
        x_levels.row(t) += x_levels.row(t - 1);
    }
    const arima_model integrated(levels, spec_of(1, 1, 0, arima_trend::none), {}, x_levels);
    const Eigen::VectorXd w = difference(levels, integrated.structure);
    const Eigen::MatrixXd xw = x_levels.bottomRows(n - 1) - x_levels.topRows(n - 1);
    EXPECT_LT((integrated.differenced_xreg - xw).cwiseAbs().maxCoeff(), 1e-12);
    const arima_model on_differences(w, spec_of(1, 0, 0, arima_trend::none), {}, xw);
    for (const char* method : {"mle", "mm"}) {
        SCOPED_TRACE(method);
        const arima_fit c = fit_arima(integrated, method, robust_design::differenced);
        const arima_fit d = fit_arima(on_differences, method);
        EXPECT_NEAR(c.params.phi[0], d.params.phi[0], 1e-5);
        EXPECT_NEAR(c.params.beta[0], d.params.beta[0], 1e-5);
        EXPECT_NEAR(c.params.beta[1], d.params.beta[1], 1e-5);
    }
}

// A fixed regression coefficient stays at its value; the others are estimated.
TEST(regression_fit, fixed_coefficient) {
    const int n = 200;
    const Eigen::MatrixXd x = regressors(n, 31);
    arima_params fixed{testing::from({nan}), Eigen::VectorXd(), testing::from({nan}),
                       Eigen::VectorXd(), testing::from({nan}), testing::from({nan, 0.5})};
    const arima_model model(regression_series(x, 32), spec_of(1, 0, 1), fixed, x);
    for (const char* method : {"mle", "bip_mm"}) {
        const arima_fit fit = fit_arima(model, method);
        EXPECT_EQ(fit.params.beta[1], 0.5) << method;
        EXPECT_NEAR(fit.params.beta[0], 1.5, 0.6) << method;
        const inference::fit_statistics stats = inference::arima_statistics(fit);
        EXPECT_TRUE(stats.regular) << method;
        EXPECT_TRUE(std::isnan(stats.covariance(4, 4))) << method;
        EXPECT_GT(stats.covariance(3, 3), 0.0) << method;
    }
}

// With gross errors in 5% of the values, the robust fit keeps the step; the Gaussian one is
// pulled away from it.
TEST(regression_fit, robust_step_under_spikes) {
    const int n = 240;
    Eigen::MatrixXd step(n, 1);
    for (int t = 0; t < n; ++t) {
        step(t, 0) = t >= 120 ? 1.0 : 0.0;
    }
    Eigen::VectorXd y = testing::arma_series(n, {0.6}, {}, 2.0, 41);
    y += 1.5 * step.col(0);
    std::mt19937_64 gen(42);
    for (int k = 0; k < 12; ++k) {
        const int t = static_cast<int>(gen() % n);
        y[t] += (k % 2 == 0 ? 6.0 : -6.0) * 1.25;
    }
    const arima_model model(y, spec_of(1, 0, 0), {}, step);
    const arima_fit robust = fit_arima(model, "bip_mm");
    const arima_fit classical = fit_arima(model, "mle");
    EXPECT_NEAR(robust.params.phi[0], 0.6, 0.15);
    EXPECT_LT(std::abs(robust.params.phi[0] - 0.6), std::abs(classical.params.phi[0] - 0.6));
    EXPECT_NEAR(robust.params.beta[0], 1.5, 0.5);
}

// Forecasts add x'beta for the future regressors, which must be given with the right shape.
TEST(regression_fit, forecasts_need_the_future_regressors) {
    const int n = 150;
    const Eigen::MatrixXd x = regressors(n, 51);
    const arima_model model(regression_series(x, 52), spec_of(1, 0, 1), {}, x);
    const arima_fit fit = fit_arima(model, "mle");
    Eigen::MatrixXd future(3, 2);
    future << 1.0, 0.5, 1.0, -1.0, 0.0, 2.0;
    const inference::forecast_result with = inference::arima_forecast(fit, 3, future);
    const inference::forecast_result at_zero =
        inference::arima_forecast(fit, 3, Eigen::MatrixXd::Zero(3, 2));
    const Eigen::VectorXd added = future * fit.params.beta;
    EXPECT_LT((with.mean - at_zero.mean - added).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(with.unit_variance, at_zero.unit_variance);
    EXPECT_THROW(inference::arima_forecast(fit, 3), std::invalid_argument);
    EXPECT_THROW(inference::arima_forecast(fit, 3, Eigen::MatrixXd::Zero(2, 2)),
                 std::invalid_argument);
    EXPECT_THROW(inference::arima_forecast(fit, 3, Eigen::MatrixXd::Zero(3, 1)),
                 std::invalid_argument);
}

// Bad regressors are refused with a message naming the problem.
TEST(regression_model, refuses_bad_regressors) {
    const int n = 100;
    const Eigen::VectorXd y = testing::arma_series(n, {0.5}, {}, 1.0, 61);
    const Eigen::MatrixXd x = regressors(n, 62);
    auto message = [&](const Eigen::MatrixXd& xreg, const arima_structure& structure) {
        try {
            const arima_model model(y, structure, {}, xreg);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    Eigen::MatrixXd with_nan = x;
    with_nan(7, 1) = nan;
    Eigen::MatrixXd collinear(n, 3);
    collinear << x, x.col(0) * 2.0 - x.col(1);
    Eigen::MatrixXd constant(n, 2);
    constant << x.col(1), Eigen::VectorXd::Constant(n, 4.0);
    const struct {
        Eigen::MatrixXd xreg;
        arima_structure structure;
        const char* expected;
    } cases[] = {
        {x.topRows(n - 1), spec_of(1, 0, 0), "99 rows"},
        {with_nan, spec_of(1, 0, 0), "Regressor 2 holds nan at row 7"},
        {collinear, spec_of(1, 0, 0), "Regressor 3 is a linear combination"},
        {constant, spec_of(1, 0, 0), "Regressor 2 is constant"},
        {constant, spec_of(1, 1, 0, arima_trend::none), "Regressor 2 is zero after differencing"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(message(c.xreg, c.structure).find(c.expected), std::string::npos)
            << message(c.xreg, c.structure);
    }
    // A constant without a trend term is the intercept and is accepted.
    EXPECT_EQ(message(constant, spec_of(1, 0, 0, arima_trend::none)), "accepted");
}

}  // namespace
}  // namespace vornake
