// An ARMA fit with a mean lifted into the ARIMA(p, 0, q) fit with the constant that it is: the
// same estimates, outcome and start, the fit itself as the expanded fit, sharing its model.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "all_estimators.hpp"
#include "fit_check.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"
#include "vornake/estimators.hpp"
#include "vornake/inference.hpp"
#include "vornake/records.hpp"

namespace vornake {
namespace {

using testing::nan;

bool all_nan(const Eigen::VectorXd& v) {
    return v.array().isNaN().all();
}

void expect_same_bits(const Eigen::VectorXd& a, const Eigen::VectorXd& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(testing::same_bits(a[i], b[i])) << what << "[" << i << "]: " << a[i]
                                                   << " vs " << b[i];
    }
}

// The series of the cases: with gaps, and one too short for the integrated-model estimators'
// starts (which the ARMA estimators fit).
struct lift_case {
    const char* name;
    Eigen::VectorXd y;
    int p, q;
};

std::vector<lift_case> cases() {
    Eigen::VectorXd gaps = testing::arma_series(160, {0.5}, {0.3}, 2.0, 21);
    gaps[20] = gaps[21] = gaps[90] = nan;
    return {{"gaps", gaps, 1, 1},
            {"short", testing::arma_series(6, {0.5}, {0.2}, 0.0, 4), 1, 1},
            {"ar2", testing::arma_series(200, {0.9, -0.4}, {}, -1.0, 8), 2, 0}};
}

// Calls check(case, fit, lifted) for the fit of every estimator on every case.
template <typename Check>
void for_each_lifted_fit(Check check) {
    for (const lift_case& c : cases()) {
        for (const testing::named_estimator& estimator : testing::all_estimators()) {
            SCOPED_TRACE(std::string(c.name) + " / " + estimator.name);
            const arma_fit fit = estimator.fit(arma_model(c.y, c.p, c.q));
            check(c, fit, lift_to_arima(fit));
        }
    }
}

TEST(Lift, TheLiftedFitIsTheArmaFitInTheArimaForm) {
    for_each_lifted_fit([](const lift_case& c, const arma_fit& fit, const arima_fit& lifted) {
        const arima_structure& s = lifted.model.structure;
        EXPECT_EQ(s.p, c.p);
        EXPECT_EQ(s.q, c.q);
        EXPECT_EQ(s.d + s.seasonal_p + s.seasonal_d + s.seasonal_q + s.period, 0);
        EXPECT_EQ(s.trend, arima_trend::constant);
        EXPECT_EQ(s.regressors, 0);
        expect_same_bits(lifted.model.y, c.y, "y");
        // The expanded fit is the fit, on the very record of its model.
        EXPECT_EQ(lifted.model.expanded, fit.model.pointer());
        EXPECT_EQ(lifted.expanded.model.pointer(), fit.model.pointer());
        testing::expect_same_params(lifted.expanded.params, fit.params);
        expect_same_bits(lifted.params.phi, fit.params.phi, "phi");
        expect_same_bits(lifted.params.theta, fit.params.theta, "theta");
        expect_same_bits(lifted.params.trend, Eigen::VectorXd::Constant(1, fit.params.mu),
                         "trend");
        EXPECT_EQ(lifted.params.seasonal_phi.size() + lifted.params.seasonal_theta.size() +
                      lifted.params.beta.size(),
                  0);
        EXPECT_EQ(lifted.result.method, fit.result.method);
        EXPECT_EQ(lifted.result.final_cost, fit.result.final_cost);
        ASSERT_TRUE(fit.initial_params && fit.initial_result);
        expect_same_bits(lifted.initial_params.phi, fit.initial_params->phi, "start phi");
        EXPECT_EQ(lifted.initial_params.trend[0], fit.initial_params->mu);
        EXPECT_EQ(lifted.initial_result.method, fit.initial_result->method);
        // Every parameter free, of the model's block sizes; no regressors.
        EXPECT_EQ(lifted.model.fixed.phi.size(), c.p);
        EXPECT_EQ(lifted.model.fixed.theta.size(), c.q);
        EXPECT_EQ(lifted.model.fixed.trend.size(), 1);
        EXPECT_TRUE(all_nan(lifted.model.fixed.phi) && all_nan(lifted.model.fixed.theta) &&
                    all_nan(lifted.model.fixed.trend));
        EXPECT_EQ(lifted.model.fixed_count(), 0);
        EXPECT_EQ(lifted.model.xreg.rows(), c.y.size());
        EXPECT_EQ(lifted.model.xreg.cols(), 0);
        EXPECT_EQ(lifted.errors, nullptr);
        const bool m_step = fit.result.method == estimation_method::mm ||
                            fit.result.method == estimation_method::bmm;
        if (m_step) {
            EXPECT_EQ(lifted.scale, inference::bip_mm_scale(fit));
            EXPECT_TRUE(std::isfinite(lifted.scale));
        } else {
            EXPECT_TRUE(std::isnan(lifted.scale));
        }
    });
}

// The ARMA estimators are fits of the ARIMA(p, 0, q) model with a mean: a series as short as
// they take is one the ARIMA model takes too, and its fit there is the same to the bit.
TEST(Lift, TheShortestSeriesOfAnArmaFitIsAnArimaModelWhoseFitIsTheSame) {
    const lift_case c = cases()[1];
    arima_structure structure;
    structure.p = c.p;
    structure.q = c.q;
    const arima_model model(c.y, structure);
    const arma_fit fit = estimators::mle(arma_model(c.y, c.p, c.q));
    const arima_fit direct = fit_arima(model, "mle");
    expect_same_bits(direct.expanded.params.phi, fit.params.phi, "phi");
    expect_same_bits(direct.expanded.params.theta, fit.params.theta, "theta");
    EXPECT_EQ(direct.expanded.params.mu, fit.params.mu);
    const arima_fit lifted = lift_to_arima(fit);
    EXPECT_EQ(lifted.model.n(), 6);
    EXPECT_EQ(lifted.model.expanded->n, 6);
}

// What the integrated-model layer reads of a lifted fit agrees to the bit with what the ARMA
// layer reads of the fit where both compute it the same way: the residuals, the count, the
// efficiency and the forecasts; without gaps also the likelihood and, for the classical fits,
// sigma2 and the asymptotic covariance (the chain rule through an expansion that is the
// identity). It does not compute the sandwich, corrects the robust scales for the free
// parameters its own way and runs other filters through gaps, which is why the results of an
// ARMA fit read the ARMA layer's statistics.
TEST(Lift, RefusesOrdersNoFitHas) {
    const Eigen::VectorXd y = testing::arma_series(10, {0.5}, {}, 0.0, 2);
    const arma_params params(Eigen::VectorXd::Zero(1), Eigen::VectorXd(0), 0.0);
    for (const auto& [p, q] : {std::pair{-1, 0}, std::pair{0, -2}, std::pair{6, 4},
                               std::pair{100000000, 0}}) {
        SCOPED_TRACE(std::to_string(p) + ", " + std::to_string(q));
        const arma_fit made_up(arma_model(y, p, q), params, estimation_result{});
        EXPECT_THROW(lift_to_arima(made_up), std::invalid_argument);
    }
    // Parameters of other orders than the model's.
    const arma_fit mismatched(arma_model(y, 2, 0), params, estimation_result{});
    EXPECT_THROW(lift_to_arima(mismatched), std::invalid_argument);
    const arma_fit wrong_start(arma_model(y, 1, 0), params, estimation_result{},
                               arma_params(Eigen::VectorXd(0), Eigen::VectorXd(0), 0.0));
    EXPECT_THROW(lift_to_arima(wrong_start), std::invalid_argument);
    // As many coefficients as the series allows.
    const arma_fit fits(arma_model(y, 5, 4),
                        arma_params(Eigen::VectorXd::Zero(5), Eigen::VectorXd::Zero(4), 0.0),
                        estimation_result{});
    EXPECT_EQ(lift_to_arima(fits).model.structure.p, 5);
}

TEST(Lift, TheArimaLayerReadsALiftedFitAsTheArmaLayerReadsTheFit) {
    for_each_lifted_fit([](const lift_case& c, const arma_fit& fit, const arima_fit& lifted) {
        const inference::fit_statistics plain = inference::statistics(fit);
        const inference::fit_statistics arima = inference::arima_statistics(lifted);
        EXPECT_EQ(arima.nobs, plain.nobs);
        expect_same_bits(arima.resid, plain.resid, "resid");
        EXPECT_TRUE(testing::same_bits(arima.efficiency, plain.efficiency));
        EXPECT_EQ(arima.boundary, plain.boundary);
        const inference::forecast_result a = inference::arima_forecast(lifted, 8);
        const inference::forecast_result b = inference::forecast(fit, 8);
        expect_same_bits(a.mean, b.mean, "forecast");
        if (c.y.hasNaN()) {
            return;
        }
        expect_same_bits(a.unit_variance, b.unit_variance, "forecast variance");
        EXPECT_TRUE(testing::same_bits(arima.llf, plain.llf));
        EXPECT_TRUE(testing::same_bits(arima.aic, plain.aic));
        EXPECT_TRUE(testing::same_bits(arima.bic, plain.bic));
        if (fit.result.method != estimation_method::ols &&
            fit.result.method != estimation_method::mle) {
            return;
        }
        EXPECT_TRUE(testing::same_bits(arima.sigma2, plain.sigma2));
        EXPECT_EQ(arima.regular, plain.regular);
        if (plain.regular) {
            for (Eigen::Index i = 0; i < plain.covariance.size(); ++i) {
                EXPECT_TRUE(testing::same_bits(arima.covariance.data()[i],
                                               plain.covariance.data()[i]))
                    << i;
            }
        }
    });
}

}  // namespace
}  // namespace vornake
