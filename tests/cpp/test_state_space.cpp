// The state-space form with the differencing inside the state: its likelihood against the exact
// likelihood of the differenced series, its derivatives against finite differences, its
// diffuse start, and its forecasts against the integrated recursion where they must agree.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/mle.hpp"
#include "jet_check.hpp"
#include "series.hpp"
#include "statespace/filter.hpp"
#include "statespace/forecast.hpp"
#include "statespace/likelihood.hpp"
#include "vornake/arima.hpp"

namespace vornake {
namespace {

using testing::arma_series;
using testing::from;

// y with delta(B) y_t = w_t: the inverse of differencing, started at zero (plus a level).
Eigen::VectorXd integrate_levels(const Eigen::VectorXd& w, const Eigen::VectorXd& delta, double level) {
    const Eigen::Index l = delta.size();
    Eigen::VectorXd y(w.size() + l);
    y.head(l).setConstant(level);
    for (Eigen::Index t = l; t < y.size(); ++t) {
        double value = w[t - l];
        for (Eigen::Index k = 1; k <= l; ++k) {
            value -= delta[k - 1] * y[t - k];
        }
        y[t] = value;
    }
    return y;
}

struct levels_case {
    const char* name;
    arima_structure structure;
    std::vector<double> phi;
    std::vector<double> theta;
    double mu;
};

Eigen::VectorXd vector_of(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

const std::vector<levels_case>& levels_cases() {
    static const std::vector<levels_case> cases = {
        {"ARMA(1, 1) with a mean", {1, 0, 1}, {0.6}, {0.3}, 2.0},
        {"ARIMA(1, 1, 0) with a drift", {1, 1, 0}, {0.5}, {}, 0.2},
        {"ARIMA(0, 2, 2)", {0, 2, 2}, {}, {-0.6, 0.2}, 0.0},
        // The airline model: (1 + theta B)(1 + Theta B^12) expanded.
        {"airline", {0, 1, 1, 0, 1, 1, 12}, {}, [] {
             std::vector<double> t(13, 0.0);
             t[0] = -0.4;
             t[11] = -0.6;
             t[12] = 0.24;
             return t;
         }(), 0.0},
    };
    return cases;
}

TEST(StateSpace, LikelihoodOfCompleteLevelsIsThatOfTheDifferencedSeries) {
    // The diffuse likelihood of the levels equals the exact likelihood of the differenced
    // series: the filter with the differencing inside the state reproduces the stationary
    // filter of w, term for term.
    for (const levels_case& c : levels_cases()) {
        const Eigen::VectorXd delta = differencing_polynomial(c.structure);
        const Eigen::VectorXd phi = vector_of(c.phi);
        const Eigen::VectorXd theta = vector_of(c.theta);
        const Eigen::VectorXd w = arma_series(150, c.phi, c.theta, c.mu, 11);
        const Eigen::VectorXd y = integrate_levels(w, delta, 40.0);
        const arma_model model(w, static_cast<std::int32_t>(phi.size()),
                               static_cast<std::int32_t>(theta.size()));
        const std::int32_t m = std::max<std::int32_t>(model.p, model.q + 1);
        const double expected = mle::objective<double>(model, m, phi, theta, c.mu);
        const auto ours =
            statespace::profile_likelihood<double>(phi, theta, c.mu, delta, y.data(), y.size());
        EXPECT_EQ(ours.count, w.size()) << c.name;
        EXPECT_NEAR(ours.r, expected, 1e-9 * std::abs(expected)) << c.name;
    }
}

TEST(StateSpace, DiffuseStartTakesOneObservationPerUnitRootAndWaitsOutGaps) {
    const arima_structure airline{0, 1, 1, 0, 1, 1, 12};
    const Eigen::VectorXd delta = differencing_polynomial(airline);
    const Eigen::VectorXd theta = vector_of(levels_cases()[3].theta);
    Eigen::VectorXd y = integrate_levels(arma_series(100, {}, levels_cases()[3].theta, 0.0, 3), delta, 5.0);
    statespace::arima_form<double> form(Eigen::VectorXd(0), theta, 0.0, delta);
    const Eigen::MatrixXd start = statespace::start_covariance(form, Eigen::VectorXd(0), theta);
    {
        statespace::step_record record(y.size());
        const auto out = statespace::run(form, y.data(), y.size(), start, nullptr, nullptr, &record);
        EXPECT_EQ(out.diffuse, 13);
        EXPECT_EQ(out.regular, y.size() - 13);
        EXPECT_FALSE(out.diffuse_left);
        for (Eigen::Index t = 0; t < 13; ++t) {
            EXPECT_EQ(record.kind[static_cast<std::size_t>(t)], statespace::step_kind::diffuse);
            // Taken as it is: the filtered value is the observation.
            EXPECT_NEAR(record.filtered[t], y[t], 1e-9 * std::abs(y[t]));
        }
    }
    // Gaps among the first values: the start waits for observations that fix it, and the count
    // of observations that fix it stays the number of unit roots.
    y[0] = y[3] = y[12] = testing::nan;
    const auto out = statespace::run(form, y.data(), y.size(), start);
    EXPECT_EQ(out.diffuse, 13);
    EXPECT_EQ(out.regular, y.size() - 3 - 13);
    // A series too short to fix the start leaves it diffuse, and its forecasts unbounded.
    const Eigen::VectorXd few = y.head(10);
    const statespace::forecast_values f =
        statespace::exact_forecast(arma_params(Eigen::VectorXd(0), theta, 0.0), delta, few, 2);
    EXPECT_TRUE(std::isinf(f.unit_variance[0]));
}

TEST(StateSpace, LikelihoodDerivativesMatchFiniteDifferences) {
    // Through gaps and the diffuse start, for every parameter of an ARIMA(1, 1, 1) with drift.
    const arima_structure structure{1, 1, 1};
    const Eigen::VectorXd delta = differencing_polynomial(structure);
    Eigen::VectorXd y = integrate_levels(arma_series(120, {0.5}, {0.3}, 0.1, 5), delta, 10.0);
    y[0] = y[7] = y[8] = y[60] = testing::nan;
    const double base[3] = {0.45, 0.25, 0.15};
    auto value = [&](int slot, double x) {
        double p[3] = {base[0], base[1], base[2]};
        p[slot] = x;
        return statespace::profile_likelihood<double>(from({p[0]}), from({p[1]}), p[2], delta,
                                                      y.data(), y.size())
            .r;
    };
    for (int slot = 0; slot < 3; ++slot) {
        testing::expect_derivative_matches(
            [&](const jet& x) {
                jet p[3] = {jet(base[0]), jet(base[1]), jet(base[2])};
                p[slot] = x;
                vec<jet> phi(1);
                phi[0] = p[0];
                vec<jet> theta(1);
                theta[0] = p[1];
                return statespace::profile_likelihood<jet>(phi, theta, p[2], delta, y.data(),
                                                           y.size())
                    .r;
            },
            [&](double x) { return value(slot, x); }, base[slot], 1e-5);
    }
}

TEST(StateSpace, ForecastsOfACompleteSeriesAreTheIntegratedOnesOfTheDifferencedFilter) {
    // Differencing is a fixed linear map of the last d + sD levels: the exact forecasts of the
    // levels are those of the differenced series' exact filter, integrated back, and their
    // error variances are those of the integrated model's psi weights once the start has
    // been forgotten (long series, a stationary and invertible model).
    const levels_case& c = levels_cases()[1];
    const Eigen::VectorXd delta = differencing_polynomial(c.structure);
    const Eigen::VectorXd w = arma_series(400, c.phi, c.theta, c.mu, 8);
    const Eigen::VectorXd y = integrate_levels(w, delta, 100.0);
    const arma_params params(vector_of(c.phi), vector_of(c.theta), c.mu);
    const statespace::forecast_values levels = statespace::exact_forecast(params, delta, y, 6);
    const statespace::forecast_values differenced =
        statespace::exact_forecast(params, Eigen::VectorXd(0), w, 6);
    double last = y[y.size() - 1];
    double variance = 0.0;
    double psi = 1.0;  // psi weights of (1 - 0.5 B)(1 - B) y = e: 1, 1.5, 1.75, ...
    for (Eigen::Index h = 0; h < 6; ++h) {
        last += differenced.mean[h];
        EXPECT_NEAR(levels.mean[h], last, 1e-9 * std::abs(last)) << h;
        variance += psi * psi;
        EXPECT_NEAR(levels.unit_variance[h], variance, 1e-9 * variance) << h;
        psi = 1.0 + 0.5 * psi;
    }
}

}  // namespace
}  // namespace vornake
