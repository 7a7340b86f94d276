// A fit owns the data it was fitted on: the model it refers to is a record of share_model,
// shared between copies of the fit and between fits of that record, and never the caller's
// model itself.
#include <memory>
#include <optional>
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

// Two fits of the same estimator on the same data: the same estimates and outcome.
void expect_same_fit_of_the_data(const arma_fit& a, const arma_fit& b) {
    testing::expect_same_params(a.params, b.params);
    EXPECT_EQ(a.result.method, b.result.method);
    EXPECT_EQ(a.result.convergence, b.result.convergence);
    EXPECT_EQ(a.result.final_cost, b.result.final_cost);
}

TEST(OwnedModel, ShareModelMovesTheSeriesIntoAReadOnlyRecord) {
    Eigen::VectorXd y = testing::arma_series(300, {0.5}, {0.3}, 2.0, 11);
    const Eigen::VectorXd kept = y;
    arma_model model(std::move(y), 1, 1);
    const double* storage = model.y.data();
    EXPECT_FALSE(model.is_shared());
    EXPECT_EQ(model.shared(), nullptr);

    const std::shared_ptr<const arma_model> shared = share_model(std::move(model));
    EXPECT_EQ(shared->y.data(), storage);  // moved, not copied
    EXPECT_EQ(shared->y, kept);
    EXPECT_TRUE(shared->is_shared());
    EXPECT_EQ(shared->shared(), shared);
    EXPECT_EQ(shared.use_count(), 1);  // the record finds its owner without owning itself

    // A copy of the record is a new model that no pointer owns.
    const arma_model copy = *shared;
    EXPECT_FALSE(copy.is_shared());
    EXPECT_NE(copy.y.data(), storage);
    EXPECT_EQ(copy.y, kept);
}

TEST(OwnedModel, HandlesShareRecordsOfShareModelAndCopyAnythingElse) {
    const arma_model plain(testing::arma_series(120, {0.4}, {}, 0.0, 3), 1, 0);
    const model_handle copied(plain);
    EXPECT_NE(&copied.get(), &plain);
    EXPECT_TRUE(copied->is_shared());
    EXPECT_EQ(copied->y, plain.y);

    const std::shared_ptr<const arma_model> shared = share_model(plain);
    const model_handle handle(shared);
    EXPECT_EQ(handle.pointer(), shared);
    EXPECT_EQ(&model_handle(*shared).get(), shared.get());

    // A pointer to a model that share_model did not make is copied into a record of its own.
    const auto foreign = std::make_shared<const arma_model>(plain);
    const model_handle adopted(foreign);
    EXPECT_NE(adopted.pointer(), foreign);
    EXPECT_TRUE(adopted->is_shared());
    EXPECT_EQ(adopted->y, plain.y);

    EXPECT_THROW(model_handle(std::shared_ptr<const arma_model>()), std::invalid_argument);

    // Copying or moving a handle copies the pointer; a moved-from handle still holds it.
    model_handle first(shared);
    const model_handle second(std::move(first));
    EXPECT_EQ(second.pointer(), shared);
    EXPECT_EQ(first.pointer(), shared);
}

TEST(OwnedFit, CopiesOfAFitShareItsModel) {
    const arma_model model(testing::from({1, 2, 3, 4}), 1, 0);
    const arma_fit fit(model, arma_params(testing::from({0.5}), Eigen::VectorXd(), 1.0),
                       {estimation_method::ols, true, 2.0, "report"});
    const arma_fit copy = fit;
    EXPECT_EQ(&copy.model.get(), &fit.model.get());
    EXPECT_EQ(copy.model.pointer().use_count(), 2);
    arma_fit moved = fit;
    const arma_fit target = std::move(moved);
    EXPECT_EQ(&target.model.get(), &fit.model.get());
}

TEST(OwnedFit, EveryEstimatorsFitOutlivesTheScopeOfItsModel) {
    const Eigen::VectorXd y = testing::arma_series(250, {0.6}, {0.2}, 5.0, 21);
    for (const testing::named_estimator& estimator : testing::all_estimators()) {
        SCOPED_TRACE(estimator.name);
        std::optional<arma_fit> fit;
        {
            const arma_model model(y, 1, 1);
            fit.emplace(estimator.fit(model));
            testing::expect_own_copy_of(*fit, model);
            // The starting fits inside the estimator shared the one copy; now the fit alone
            // holds it.
            EXPECT_EQ(fit->model.pointer().use_count(), 1);
        }
        // The model is gone (the sanitizers would see any reference to it).
        EXPECT_EQ(fit->model->y, y);
        const arma_model fresh(y, 1, 1);
        expect_same_fit_of_the_data(*fit, estimator.fit(fresh));
        // Fitting the fit's own model again shares that record and gives the same fit.
        const arma_fit refit = estimator.fit(fit->model.get());
        EXPECT_EQ(&refit.model.get(), &fit->model.get());
        expect_same_fit_of_the_data(refit, *fit);
    }
}

TEST(OwnedFit, ChangesToTheModelAfterTheFitLeaveTheFitAsItWas) {
    const Eigen::VectorXd y = testing::arma_series(300, {0.5}, {0.4}, -3.0, 5);
    arma_model model(y, 1, 1);
    const arma_fit fit = estimators::mle(model);
    const inference::fit_statistics before = inference::statistics(fit);

    model.y = testing::arma_series(80, {-0.3}, {}, 40.0, 6);
    model.p = 2;
    model.mu = 40.0;
    model.sigma = 9.0;

    // Statistics, residuals and forecasts are those of the data the fit was made of, as a fit
    // of a fresh model of those data gives them.
    const arma_model fresh(y, 1, 1);
    const arma_fit independent = estimators::mle(fresh);
    expect_same_fit_of_the_data(fit, independent);
    const inference::fit_statistics after = inference::statistics(fit);
    const inference::fit_statistics expected = inference::statistics(independent);
    EXPECT_EQ(after.nobs, 300);
    EXPECT_EQ(after.llf, expected.llf);
    EXPECT_EQ(after.sigma2, expected.sigma2);
    EXPECT_EQ(after.llf, before.llf);
    EXPECT_TRUE(after.resid.tail(299).isApprox(expected.resid.tail(299), 0.0));
    const inference::forecast_result forecast = inference::forecast(fit, 5);
    const inference::forecast_result expected_forecast = inference::forecast(independent, 5);
    EXPECT_EQ(forecast.mean, expected_forecast.mean);
    EXPECT_EQ(forecast.unit_variance, expected_forecast.unit_variance);
    // A refit of the fit's model uses the fit's median and scale, not the changed ones.
    EXPECT_EQ(fit.model->mu, fresh.mu);
    EXPECT_EQ(fit.model->sigma, fresh.sigma);
    expect_same_fit_of_the_data(estimators::ols(fit.model.get()), estimators::ols(fresh));
}

TEST(OwnedFit, FitsOfASharedModelShareItWithoutACopy) {
    const std::shared_ptr<const arma_model> shared =
        share_model(arma_model(testing::arma_series(200, {0.3}, {0.3}, 1.0, 8), 1, 1));
    for (const testing::named_estimator& estimator : testing::all_estimators()) {
        SCOPED_TRACE(estimator.name);
        const arma_fit fit = estimator.fit(*shared);
        EXPECT_EQ(fit.model.pointer(), shared);
        EXPECT_EQ(shared.use_count(), 2);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(OwnedFit, AnArimaFitsExpandedFitSharesItsModelsRecord) {
    arima_structure structure;
    structure.p = 1;
    structure.d = 1;
    structure.q = 1;
    structure.trend = arima_trend::none;
    const Eigen::VectorXd w = testing::arma_series(200, {0.5}, {0.2}, 0.0, 4);
    Eigen::VectorXd y(w.size());
    double level = 10.0;
    for (Eigen::Index t = 0; t < w.size(); ++t) {
        level += w[t];
        y[t] = level;
    }
    std::optional<arima_fit> fit;
    {
        const arima_model model(y, structure);
        EXPECT_TRUE(model.expanded->is_shared());
        fit.emplace(fit_arima(model, "mle"));
    }
    EXPECT_EQ(fit->expanded.model.pointer(), fit->model.expanded);
    const arima_fit copy = *fit;
    EXPECT_EQ(copy.expanded.model.pointer(), fit->model.expanded);
    EXPECT_EQ(copy.model.expanded, fit->model.expanded);
    EXPECT_EQ(fit->expanded.model->n, 199);
}

}  // namespace
}  // namespace vornake
