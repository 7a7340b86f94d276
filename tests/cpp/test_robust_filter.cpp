#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "series.hpp"
#include "vornake/estimators.hpp"
#include "vornake/outliers.hpp"
#include "vornake/robust_filter.hpp"

namespace vornake {
namespace {

using inference::observation_mode;
using inference::outlier;
using inference::outlier_type;
using testing::arma_series;
using testing::from;

arma_params params(std::vector<double> phi, std::vector<double> theta, double mu) {
    return arma_params(Eigen::Map<const Eigen::VectorXd>(phi.data(), phi.size()),
                       Eigen::Map<const Eigen::VectorXd>(theta.data(), theta.size()), mu);
}

// ---------------------------------------------------------------- the filter

TEST(RobustFilter, IsTheExactAutoregressionOnOrdinaryObservations) {
    // AR(1) with every standardised residual below 3: the stationary start predicts mu with
    // sd sigma / sqrt(1 - phi^2), then every observation is taken as it is.
    const double phi = 0.6, mu = 2.0, sigma = 0.5;
    const Eigen::VectorXd y = from({2.1, 2.5, 1.8, 2.2, 2.9, 2.4, 1.7, 2.0});
    const auto out = inference::robust_filter(y, params({phi}, {}, mu), sigma);
    EXPECT_NEAR(out.prediction[0], mu, 1e-14);
    EXPECT_NEAR(out.prediction_sd[0], sigma / std::sqrt(1.0 - phi * phi), 1e-14);
    for (Eigen::Index t = 1; t < y.size(); ++t) {
        EXPECT_NEAR(out.prediction[t], mu + phi * (y[t - 1] - mu), 1e-13) << t;
        EXPECT_NEAR(out.prediction_sd[t], sigma, 1e-13) << t;
        EXPECT_NEAR(out.filtered[t], y[t], 1e-13) << t;
        EXPECT_EQ(out.weight[t], 1.0);
    }
    EXPECT_NEAR(out.state_covariance(0, 0), 0.0, 1e-13);
}

TEST(RobustFilter, RejectsAGrossErrorAsIfTheObservationWereMissing) {
    for (const arma_params& p : {params({0.7}, {}, 1.0), params({}, {0.5}, 1.0),
                                 params({0.5, -0.2}, {0.4}, 1.0)}) {
        Eigen::VectorXd y = arma_series(80, {}, {}, 1.0, 7);
        y[40] += 25.0;
        std::vector<observation_mode> modes(80, observation_mode::robust);
        modes[40] = observation_mode::missing;
        const auto spiked = inference::robust_filter(y, p, 1.0);
        const auto missing = inference::robust_filter(y, p, 1.0, modes);
        EXPECT_EQ(spiked.weight[40], 0.0);
        EXPECT_NEAR(spiked.filtered[40], spiked.prediction[40], 1e-12);
        for (Eigen::Index t = 41; t < 80; ++t) {
            EXPECT_NEAR(spiked.prediction[t], missing.prediction[t], 1e-12) << t;
        }
        // Trusted, the same observation moves every later prediction.
        modes[40] = observation_mode::trusted;
        const auto trusted = inference::robust_filter(y, p, 1.0, modes);
        EXPECT_NEAR(trusted.filtered[40], y[40], 1e-9);
        EXPECT_GT(std::abs(trusted.prediction[41] - spiked.prediction[41]), 1.0);
    }
}

TEST(RobustFilter, ShrinksBetweenThreeAndFourAndAHalfPredictionDeviations) {
    EXPECT_EQ(inference::filter_psi(2.9), 2.9);
    EXPECT_EQ(inference::filter_psi(-4.6), 0.0);
    const double psi = inference::filter_psi(3.8);
    EXPECT_GT(psi, 0.0);
    EXPECT_LT(psi, 3.8);
    EXPECT_EQ(inference::filter_psi(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(inference::filter_psi(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(RobustFilter, ZeroScaleAndNaNStayFinite) {
    const Eigen::VectorXd constant = Eigen::VectorXd::Constant(10, 3.0);
    const auto flat = inference::robust_filter(constant, params({0.5}, {0.2}, 3.0), 0.0);
    EXPECT_TRUE(flat.prediction.allFinite());
    EXPECT_TRUE(flat.residual.isZero());
    Eigen::VectorXd y = constant;
    y[4] = 9.0;
    y[6] = std::numeric_limits<double>::quiet_NaN();
    const auto out = inference::robust_filter(y, params({0.5}, {0.2}, 3.0), 0.0);
    EXPECT_TRUE(out.prediction.allFinite());
    EXPECT_EQ(out.weight[4], 0.0);
    EXPECT_EQ(out.weight[6], 0.0);
    EXPECT_EQ(out.filtered[6], out.prediction[6]);
}

TEST(RobustFilter, RefusesBadArguments) {
    const Eigen::VectorXd y = from({1.0, 2.0, 3.0});
    EXPECT_THROW(inference::robust_filter(y, params({0.5}, {}, 0.0), -1.0), std::invalid_argument);
    EXPECT_THROW(inference::robust_filter(y, params({0.5}, {}, 0.0),
                                          std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
    EXPECT_THROW(inference::robust_filter(y, params({0.5}, {}, 0.0), 1.0,
                                          {observation_mode::robust}),
                 std::invalid_argument);
    EXPECT_THROW(inference::robust_filter(y, params({std::nan("")}, {}, 0.0), 1.0),
                 std::invalid_argument);
}

TEST(RobustFilter, ForecastsFromAStateThatMissedTheLastObservation) {
    // AR(1): after a rejected last observation y_{n-1} is unknown, so the forecasts run from
    // its prediction and the one-step variance is (1 + phi^2) sigma^2.
    const double phi = 0.7, mu = 1.0, sigma = 2.0;
    Eigen::VectorXd y = from({1.5, 0.2, 2.3, 1.1, 0.4});
    y[4] = 60.0;
    const arma_params p = params({phi}, {}, mu);
    const auto out = inference::robust_filter(y, p, sigma);
    ASSERT_EQ(out.weight[4], 0.0);
    const auto f = inference::forecast_from_state(p, sigma, out.state, out.state_covariance, 3);
    const double last = mu + phi * (y[3] - mu);
    for (int h = 0; h < 3; ++h) {
        EXPECT_NEAR(f.mean[h], mu + std::pow(phi, h + 1) * (last - mu), 1e-12);
    }
    EXPECT_NEAR(f.variance[0], (1.0 + phi * phi) * sigma * sigma, 1e-12);
    EXPECT_NEAR(f.variance[1], (1.0 + phi * phi + std::pow(phi, 4)) * sigma * sigma, 1e-12);
    EXPECT_THROW(inference::forecast_from_state(p, sigma, out.state, out.state_covariance, -1),
                 std::invalid_argument);
    EXPECT_THROW(inference::forecast_from_state(params({0.5, 0.1}, {}, 0.0), sigma, out.state,
                                                out.state_covariance, 2),
                 std::invalid_argument);
}

// ---------------------------------------------------------------- the outlier tests

// An AR(1) series with one outlier of each type, far apart: an AO at 40, an IO at 100 (a shock
// carried by the dynamics), a TC at 160 and an LS at 220.
Eigen::VectorXd one_of_each(double phi, const Eigen::VectorXd& clean) {
    Eigen::VectorXd y = clean;
    y[40] += 8.0;
    for (Eigen::Index t = 100; t < y.size(); ++t) {
        y[t] += -8.0 * std::pow(phi, static_cast<double>(t - 100));
    }
    for (Eigen::Index t = 160; t < y.size(); ++t) {
        y[t] += 7.0 * std::pow(inference::tc_decay, static_cast<double>(t - 160));
    }
    for (Eigen::Index t = 220; t < y.size(); ++t) {
        y[t] += 5.0;
    }
    return y;
}

TEST(OutlierTests, TellTheFourTypesApart) {
    // phi = -0.6 keeps the four patterns apart: an AO spoils the next residual by 0.6 w, and a
    // TC decays unlike the process.
    const double phi = -0.6;
    const Eigen::VectorXd clean = arma_series(300, {phi}, {}, 0.0, 11);
    const Eigen::VectorXd y = one_of_each(phi, clean);
    const auto found = inference::detect_outliers(y, params({phi}, {}, 0.0), 1.0, 4.0);
    ASSERT_EQ(found.size(), 4u);
    const std::vector<std::pair<int, outlier_type>> expected = {
        {40, outlier_type::ao}, {100, outlier_type::io}, {160, outlier_type::tc},
        {220, outlier_type::ls}};
    // The size of an IO is the one residual it spoils: the shock plus the clean innovation
    // there, which may be any N(0, 1) draw; the other sizes average over several residuals.
    const double innovation = clean[100] - phi * clean[99];
    const std::vector<double> sizes = {8.0, -8.0 + innovation, 7.0, 5.0};
    const std::vector<double> tolerances = {1.5, 0.5, 1.5, 1.5};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(found[k].position, expected[k].first);
        EXPECT_EQ(found[k].type, expected[k].second) << found[k].position;
        EXPECT_NEAR(found[k].size, sizes[k], tolerances[k]) << found[k].position;
        EXPECT_GT(std::abs(found[k].tstat), 4.0);
    }
    // Removing their effects leaves the clean series but at the AO (interpolated) and the IO
    // (part of the process).
    const Eigen::VectorXd cleaned = y - inference::outlier_effects(300, found);
    for (Eigen::Index t = 0; t < 300; ++t) {
        if (t != 40 && !(t >= 100 && t < 110)) {
            EXPECT_NEAR(cleaned[t], clean[t], 1.0) << t;
        }
    }
}

TEST(OutlierTests, TestOnlyTheTypesAskedFor) {
    // The same four outliers: with the other types left out, no outlier is of those, and
    // each is still found where it is, of its own type. The single statistics are those of
    // the first step, no outlier removed: on the series with that one outlier alone, the
    // largest at its position is that of its type.
    const double phi = -0.6;
    const Eigen::VectorXd clean = arma_series(300, {phi}, {}, 0.0, 11);
    const Eigen::VectorXd y = one_of_each(phi, clean);
    const arma_params at = params({phi}, {}, 0.0);
    const std::vector<std::pair<int, outlier_type>> planted = {
        {40, outlier_type::ao}, {100, outlier_type::io}, {160, outlier_type::tc},
        {220, outlier_type::ls}};
    for (const auto& [position, type] : planted) {
        inference::outlier_types only{};
        only[static_cast<std::size_t>(type)] = true;
        const auto found = inference::detect_outliers(y, at, 1.0, 4.0, only);
        bool seen = false;
        for (const outlier& o : found) {
            EXPECT_EQ(o.type, type) << o.position;
            seen = seen || o.position == position;
        }
        EXPECT_TRUE(seen) << inference::outlier_label(type);
        // That outlier alone, as one_of_each plants it.
        Eigen::VectorXd alone = clean;
        const Eigen::Index n = clean.size();
        for (Eigen::Index t = position; t < n; ++t) {
            const double j = static_cast<double>(t - position);
            switch (type) {
                case outlier_type::ao:
                    alone[t] += t == position ? 8.0 : 0.0;
                    break;
                case outlier_type::io:
                    alone[t] += -8.0 * std::pow(phi, j);
                    break;
                case outlier_type::tc:
                    alone[t] += 7.0 * std::pow(inference::tc_decay, j);
                    break;
                case outlier_type::ls:
                    alone[t] += 5.0;
                    break;
            }
        }
        const auto single = inference::single_outlier_statistics(alone, at, 1.0);
        Eigen::Index best = 0;
        single.tstat.row(position).cwiseAbs().maxCoeff(&best);
        EXPECT_EQ(best, static_cast<Eigen::Index>(type)) << position;
    }
    // series_outliers reads a gap as its prediction and reports nothing there.
    Eigen::VectorXd gappy = y;
    gappy[40] = std::numeric_limits<double>::quiet_NaN();
    for (const outlier& o :
         inference::series_outliers(gappy, at, 1.0, 4.0, inference::every_outlier_type)) {
        EXPECT_NE(o.position, 40);
    }
    EXPECT_TRUE(std::isnan(inference::single_outlier_statistics(gappy, at, 1.0).tstat(40, 0)));
}

TEST(OutlierTests, FindNothingInCleanDataAndNothingWithoutScale) {
    const Eigen::VectorXd y = arma_series(500, {0.5}, {0.3}, 1.0, 3);
    EXPECT_TRUE(inference::detect_outliers(y, params({0.5}, {0.3}, 1.0), 1.0, 4.3).empty());
    EXPECT_TRUE(inference::detect_outliers(y, params({0.5}, {0.3}, 1.0), 0.0, 4.3).empty());
    // A non-invertible MA part: the recursion is unstable, so there is nothing to test.
    EXPECT_TRUE(inference::detect_outliers(y, params({}, {1.5}, 1.0), 1.0, 4.3).empty());
    // Series no longer than the start-up values.
    EXPECT_TRUE(inference::detect_outliers(from({1.0, 9.0}), params({0.5, 0.1}, {}, 1.0), 1.0,
                                           2.0)
                    .empty());
    EXPECT_THROW(inference::detect_outliers(y, params({0.5}, {0.3}, 1.0), 1.0, 0.0),
                 std::invalid_argument);
    EXPECT_THROW(inference::detect_outliers(y, params({0.5}, {0.3}, 1.0), -1.0, 4.0),
                 std::invalid_argument);
}

TEST(OutlierTests, AnOutlierOnTheLastObservationIsAnAdditiveOne) {
    Eigen::VectorXd y = arma_series(200, {0.7}, {}, 0.0, 5);
    y[199] += 8.0;
    const auto found = inference::detect_outliers(y, params({0.7}, {}, 0.0), 1.0, 3.7);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().position, 199);
    EXPECT_EQ(found.back().type, outlier_type::ao);
}

TEST(OutlierEffects, AddUpByType) {
    const std::vector<outlier> outliers = {{1, outlier_type::ao, 2.0, 0.0},
                                           {2, outlier_type::io, 5.0, 0.0},
                                           {3, outlier_type::ls, -1.0, 0.0},
                                           {4, outlier_type::tc, 1.0, 0.0}};
    const Eigen::VectorXd effect = inference::outlier_effects(7, outliers);
    const Eigen::VectorXd expected = from({0.0, 2.0, 0.0, -1.0, 0.0, -0.3, -0.51});
    EXPECT_TRUE(effect.isApprox(expected, 1e-14)) << effect.transpose();
}

// ---------------------------------------------------------------- the analysis of a fit

TEST(Analysis, ResidualsAndFittedValuesAddUpAndOutliersDoNotSpread) {
    Eigen::VectorXd y = arma_series(300, {0.6}, {0.3}, 5.0, 21);
    y[100] += 8.0;
    y[299] -= 9.0;
    const arma_model model(y, 1, 1);
    const arma_fit fit = estimators::mm(model);
    const auto a = inference::analyse(fit, 1.0, 4.0, true);
    EXPECT_TRUE((a.fittedvalues + a.resid - y).cwiseAbs().maxCoeff() < 1e-12);
    bool at_100 = false;
    for (const outlier& o : a.outliers) {
        at_100 = at_100 || (o.position == 100 && o.type == outlier_type::ao);
    }
    EXPECT_TRUE(at_100);
    // The AO shows once: the residuals right after it are ordinary.
    EXPECT_GT(std::abs(a.resid[100]), 6.0);
    EXPECT_LT(std::abs(a.resid[101]), 3.5);
    EXPECT_LT(std::abs(a.resid[102]), 3.5);
    // The bad last reading does not move the forecast: it is the forecast from the series
    // with that reading missing.
    std::vector<observation_mode> modes(300, observation_mode::robust);
    for (const outlier& o : a.outliers) {
        if (o.type == outlier_type::ao) {
            modes[static_cast<std::size_t>(o.position)] = observation_mode::missing;
        }
    }
    const auto without = inference::robust_filter(a.cleaned, fit.params, 1.0, modes);
    const auto f = inference::forecast(fit, a, 2);
    const auto g =
        inference::forecast_from_state(fit.params, 1.0, without.state, without.state_covariance, 2);
    EXPECT_NEAR(f.mean[0], g.mean[0], 1e-12);
    EXPECT_NEAR(f.variance[1], g.variance[1], 1e-12);

    const auto plain = inference::analyse(fit, 1.0, 4.0, false);
    EXPECT_TRUE(std::isnan(plain.resid[0]));
    EXPECT_THROW(inference::forecast(fit, plain, 2), std::invalid_argument);
}

}  // namespace
// The analysis of a series at a fit's parameters is the analysis of the fit: the conditional
// residuals of its own recursion, the same outliers, filter and forecasts.
TEST(SeriesAnalysis, AtAFitsParametersIsTheAnalysisOfTheFit) {
    Eigen::VectorXd y = arma_series(200, {0.6}, {0.3}, 2.0, 5);
    y[50] += 8.0;
    y[199] -= 8.0;
    const arma_model model(y, 1, 1);
    const arma_fit fit = estimators::mm(model);
    for (const bool filter : {false, true}) {
        const auto of_fit = inference::analyse(fit, 1.0, 3.5, filter);
        const auto of_series = inference::analyse_series(y, fit.params, 1.0, 3.5, filter);
        ASSERT_EQ(of_series.outliers.size(), of_fit.outliers.size());
        for (std::size_t k = 0; k < of_fit.outliers.size(); ++k) {
            EXPECT_EQ(of_series.outliers[k].position, of_fit.outliers[k].position);
            EXPECT_EQ(of_series.outliers[k].type, of_fit.outliers[k].type);
        }
        EXPECT_TRUE(std::isnan(of_series.resid[0]) == !filter);
        for (Eigen::Index t = filter ? 0 : 1; t < 200; ++t) {
            EXPECT_NEAR(of_series.resid[t], of_fit.resid[t], 1e-12) << t;
        }
        if (filter) {
            const auto a = inference::forecast(fit, of_fit, 5);
            const auto b = inference::forecast_series(fit.params, of_series, 5);
            for (Eigen::Index h = 0; h < 5; ++h) {
                EXPECT_NEAR(b.mean[h], a.mean[h], 1e-12);
                EXPECT_NEAR(b.variance[h], a.variance[h], 1e-12);
            }
        }
    }
    // A gap is skipped by the filter and never an outlier; an infinite value is refused.
    Eigen::VectorXd gapped = fit.model.get().y;
    gapped[100] = std::nan("");
    const inference::robust_analysis with_gap =
        inference::analyse_series(gapped, fit.params, 1.0, 3.5, true);
    EXPECT_EQ(with_gap.weight[100], 0.0);
    for (const outlier& o : with_gap.outliers) {
        EXPECT_NE(o.position, 100);
    }
    EXPECT_THROW(inference::analyse_series(
                     from({1.0, std::numeric_limits<double>::infinity(), 2.0}), fit.params, 1.0,
                     3.5, true),
                 std::invalid_argument);
}

}  // namespace vornake
