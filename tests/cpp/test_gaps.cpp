// Series with gaps (NaN marks a value that was not observed): the recursions fill a gap with its
// one-step prediction, the filters predict through it, every objective's derivatives follow,
// and the smoother's fill and the forecasts after a gap match their closed forms.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/gaps.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/ols.hpp"
#include "estimators/s.hpp"
#include "estimators/starts.hpp"
#include "functor_check.hpp"
#include "kernels/residuals.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"
#include "vornake/inference.hpp"

namespace vornake {
namespace {

using testing::from;

using testing::nan;

Eigen::VectorXd with_gaps(Eigen::VectorXd y, std::initializer_list<Eigen::Index> gaps) {
    for (const Eigen::Index t : gaps) {
        y[t] = nan;
    }
    return y;
}

TEST(gaps, residual_recursion_fills_a_gap_with_its_prediction) {
    // p = 1: e_1 = 0 and y~_1 = 0.5 * 1; e_2 = 4 - 0.5 * 0.5; e_3 = 3 - 0.5 * 4.
    const arma_model ar(from({1.0, nan, 4.0, 3.0}), 1, 0);
    EXPECT_EQ(ar.missing, 1);
    Eigen::VectorXd filled;
    const Eigen::VectorXd e =
        arma_residuals_with_gaps<double>(ar, from({0.5}), Eigen::VectorXd(0), 0.0, &filled);
    EXPECT_EQ(e, from({0.0, 0.0, 3.75, 1.0}));
    EXPECT_EQ(filled, from({1.0, 0.5, 4.0, 3.0}));
    EXPECT_EQ(arma_residuals<double>(ar, from({0.5}), Eigen::VectorXd(0), 0.0), e);
    // q = 1, mu = 1: e_1 = 1; the gap at 2 is predicted as 1 + 0.5 * 1 with e_2 = 0;
    // e_3 = 4 - 1 - 0.5 * 0.
    const arma_model ma(from({1.0, 2.0, nan, 4.0}), 0, 1);
    EXPECT_EQ(arma_residuals<double>(ma, Eigen::VectorXd(0), from({0.5}), 1.0),
              from({0.0, 1.0, 0.0, 3.0}));
    // A gap among the start-up values is filled by mu = 3: c = 1.5, e_1 = (2 - 1.5) - 0.5 * 3,
    // e_2 = (5 - 1.5) - 0.5 * 2.
    const arma_model start(from({nan, 2.0, 5.0}), 1, 0);
    EXPECT_EQ(arma_residuals<double>(start, from({0.5}), Eigen::VectorXd(0), 3.0),
              from({0.0, -1.0, 2.5}));
}

TEST(gaps, bip_residuals_without_outliers_are_the_ordinary_ones) {
    // While every scaled residual stays below 2, the BIP recursion is the ordinary one, gaps
    // included.
    const arma_model model(
        with_gaps(testing::arma_series(80, {0.5}, {0.3}, 1.0, 4), {0, 9, 10, 79}), 1, 1);
    const Eigen::VectorXd phi = from({0.5}), theta = from({0.3});
    const Eigen::VectorXd u = bip_residuals<double>(model, phi, theta, 1.0, 100.0);
    const Eigen::VectorXd e = arma_residuals<double>(model, phi, theta, 1.0);
    EXPECT_LT((u - e).cwiseAbs().maxCoeff(), 1e-12);
}

// The likelihood with a dense Kalman filter that only predicts at a gap.
double dense_objective(const arma_model& model, const arma_params& at) {
    const Eigen::Index p = model.p, q = model.q, m = std::max(p, q + 1);
    Eigen::MatrixXd tr = Eigen::MatrixXd::Zero(m, m);
    tr.col(0).head(p) = at.phi;
    for (Eigen::Index i = 0; i + 1 < m; ++i) {
        tr(i, i + 1) = 1.0;
    }
    Eigen::VectorXd r = Eigen::VectorXd::Zero(m);
    r[0] = 1.0;
    r.segment(1, q) = at.theta;
    Eigen::VectorXd d = Eigen::VectorXd::Zero(m);
    d[0] = at.mu * (1.0 - at.phi.sum());
    Eigen::VectorXd a = stationary_state_mean<double>(at.phi, at.mu, m);
    Eigen::MatrixXd cov = stationary_state_covariance<double>(at.phi, at.theta, m);
    double sum_u2 = 0.0, sum_log_f = 0.0;
    int count = 0;
    for (Eigen::Index t = 0; t < model.n; ++t) {
        if (!std::isnan(model.y[t])) {
            const double f = cov(0, 0);
            const double v = model.y[t] - a[0];
            const Eigen::VectorXd g = cov.col(0);
            a += g * (v / f);
            cov -= g * g.transpose() / f;
            sum_u2 += v * v / f;
            sum_log_f += std::log(f);
            ++count;
        }
        a = d + tr * a;
        cov = tr * cov * tr.transpose() + r * r.transpose();
    }
    return count * std::log(sum_u2) + sum_log_f;
}

struct orders_case {
    int p;
    int q;
};

class gaps_by_orders : public ::testing::TestWithParam<orders_case> {
  protected:
    arma_model model() const {
        const auto [p, q] = GetParam();
        Eigen::VectorXd y = testing::arma_series(150, {0.6, -0.2}, {0.4}, 2.0, 11 + p + 3 * q);
        y[40] += 8.0;
        return arma_model(with_gaps(y, {0, 1, 33, 60, 61, 62, 63, 100, 149}), p, q);
    }
    arma_params at() const {
        const auto [p, q] = GetParam();
        return arma_params(from({0.5, -0.2, 0.1}).head(p), from({0.3, 0.2}).head(q), 1.8);
    }
};

TEST_P(gaps_by_orders, likelihood_is_the_dense_filter_that_predicts_through_gaps) {
    const arma_model m = model();
    const arma_params a = at();
    const std::int32_t state_dim = std::max(m.p, m.q + 1);
    const double fast = mle::objective<double>(m, state_dim, a.phi, a.theta, a.mu);
    EXPECT_NEAR(fast, dense_objective(m, a), 1e-11 * std::abs(fast));
}

TEST_P(gaps_by_orders, every_objective_differentiates_through_the_gaps) {
    const arma_model m = model();
    const arma_params a = at();
    testing::expect_gradient_matches(ols::cost(m), a);
    testing::expect_gradient_matches(s::cost(m), a, 1e-4);
    testing::expect_gradient_matches(mm::cost(m, 1.3), a);
    testing::expect_gradient_matches(mle::cost(m), a);
    testing::expect_gradient_matches(ftau::cost(m), a, 1e-4);
    testing::expect_gradient_matches(estimators::bip_s_functor(m), a, 1e-4);
    testing::expect_gradient_matches(bmm::cost(m, 1.3), a);
}

TEST_P(gaps_by_orders, every_estimator_gives_a_finite_fit) {
    const arma_model m = model();
    for (auto estimator : {&estimators::ols, &estimators::mle, &estimators::s, &estimators::mm,
                           &estimators::ftau, &estimators::bip_mm}) {
        const arma_fit fit = estimator(m);
        EXPECT_TRUE(fit.params.phi.allFinite() && fit.params.theta.allFinite());
        EXPECT_TRUE(std::isfinite(fit.params.mu));
        EXPECT_TRUE(std::isfinite(fit.result.final_cost));
    }
}

INSTANTIATE_TEST_SUITE_P(orders, gaps_by_orders,
                         ::testing::Values(orders_case{0, 0}, orders_case{1, 0}, orders_case{0, 1},
                                           orders_case{1, 1}, orders_case{2, 1}, orders_case{1, 2},
                                           orders_case{3, 0}),
                         [](const auto& info) {
                             return "p" + std::to_string(info.param.p) + "q" +
                                    std::to_string(info.param.q);
                         });

TEST(gaps, hannan_rissanen_regresses_on_complete_rows) {
    // An AR(1) with a gap: the second stage regresses x_t on x_{t-1} over the times
    // t >= m1 + m2 = 5 whose two values are observed (and whose lag-1 innovation exists,
    // which does not matter for q = 0).
    Eigen::VectorXd y = testing::arma_series(200, {0.7}, {}, 1.0, 3);
    y[50] = nan;
    const arma_model model(y, 1, 0);
    const arma_fit start = estimators::hannan_rissanen(model);
    double mean = 0.0;
    for (Eigen::Index t = 0; t < 200; ++t) {
        mean += t == 50 ? 0.0 : y[t];
    }
    mean /= 199.0;
    EXPECT_NEAR(start.params.mu, mean, 1e-12);
    double sxy = 0.0, sxx = 0.0;
    for (Eigen::Index t = 5; t < 200; ++t) {
        if (t == 50 || t == 51) {
            continue;
        }
        sxy += (y[t] - mean) * (y[t - 1] - mean);
        sxx += (y[t - 1] - mean) * (y[t - 1] - mean);
    }
    EXPECT_NEAR(start.params.phi[0], sxy / sxx, 1e-12);
}

TEST(gaps, robust_start_through_gaps_and_gross_errors) {
    // An AR(1) with 10% gaps and a few gross errors: the robust start fills the gaps and
    // rejects the errors, and starts near the truth; with a gap at every other value, where no
    // row of the long autoregression is complete, it still gives a finite start.
    Eigen::VectorXd y = testing::arma_series(400, {0.7}, {}, 5.0, 21);
    for (Eigen::Index t = 3; t < 400; t += 10) {
        y[t] = nan;
    }
    for (const Eigen::Index t : {50, 120, 121, 300}) {
        y[t] += 15.0;
    }
    const arma_model model(y, 1, 0);
    const standard_units frame(model);
    const arma_fit start = estimators::robust_hannan_rissanen(frame);
    EXPECT_NEAR(start.params.phi[0], 0.7, 0.1);
    EXPECT_NEAR(start.params.mu, 5.0, 0.5);
    for (Eigen::Index t = 0; t < 400; t += 2) {
        y[t] = nan;
    }
    const arma_model sparse(y, 1, 1);
    const arma_fit sparse_start = estimators::robust_hannan_rissanen(standard_units(sparse));
    EXPECT_TRUE(sparse_start.params.phi.allFinite() && sparse_start.params.theta.allFinite());
}

TEST(gaps, interpolation_fills_between_and_beyond_the_observed_values) {
    EXPECT_EQ(estimators::interpolate_gaps(from({nan, 1.0, nan, nan, 4.0, nan})),
              from({1.0, 1.0, 2.0, 3.0, 4.0, 4.0}));
}

TEST(gaps, smoother_fill_and_forecast_of_an_ar1) {
    // y_t - 1 = 0.7 (y_{t-1} - 1) + e_t with y_5 and the last value missing:
    // E[y_5 | rest] = 1 + 0.7 (d_4 + d_6) / (1 + 0.49), the forecasts after the gap at the end
    // are 1 + 0.7^(h + 1) d_{n-2} with variances 1 + 0.49 + ... (h + 1 terms).
    Eigen::VectorXd y = testing::arma_series(40, {0.7}, {}, 1.0, 9);
    y[5] = nan;
    y[39] = nan;
    const arma_model model(y, 1, 0);
    arma_fit fit = estimators::mle(model);
    fit.params = arma_params(from({0.7}), Eigen::VectorXd(0), 1.0);
    const Eigen::VectorXd smoothed = inference::smoothed_values(fit);
    EXPECT_NEAR(smoothed[5], 1.0 + 0.7 * ((y[4] - 1.0) + (y[6] - 1.0)) / 1.49, 1e-12);
    EXPECT_NEAR(smoothed[39], 1.0 + 0.7 * (y[38] - 1.0), 1e-12);
    EXPECT_NEAR(smoothed[20], y[20], 1e-12);
    const inference::forecast_result ahead = inference::forecast(fit, 3);
    double variance = 1.0;
    for (int h = 1; h <= 3; ++h) {
        variance += std::pow(0.49, h);
        EXPECT_NEAR(ahead.mean[h - 1], 1.0 + std::pow(0.7, h + 1) * (y[38] - 1.0), 1e-12);
        EXPECT_NEAR(ahead.unit_variance[h - 1], variance, 1e-12);
    }
}

TEST(gaps, statistics_count_the_observed_values) {
    Eigen::VectorXd y = testing::arma_series(100, {0.5}, {}, 0.0, 5);
    y[10] = nan;
    y[11] = nan;
    const arma_model model(y, 1, 0);
    const arma_fit fit = estimators::ols(model);
    const inference::fit_statistics stats = inference::statistics(fit);
    EXPECT_EQ(stats.nobs, 98);
    EXPECT_EQ(stats.missing, 2);
    EXPECT_TRUE(std::isnan(stats.resid[10]) && std::isnan(stats.resid[11]));
    EXPECT_TRUE(std::isfinite(stats.resid[12]));
    // ols: the conditional variance over the 97 residuals at observed t >= 1.
    const Eigen::VectorXd e =
        arma_residuals<double>(model, fit.params.phi, fit.params.theta, fit.params.mu);
    EXPECT_NEAR(stats.sigma2, e.squaredNorm() / 97.0, 1e-12 * stats.sigma2);
}

TEST(gaps, unusable_series_are_refused) {
    EXPECT_THROW(arma_model(from({nan, nan}), 0, 0), std::invalid_argument);
    try {
        estimators::mle(arma_model(from({1.0, nan, 2.0, 3.0, nan, 1.0, nan}), 1, 1));
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("with 4 observed values (3 missing)"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_THROW(estimators::s(arma_model(from({1.0, nan, 2.0, INFINITY, 3.0, 0.0, 1.0}), 0, 0)),
                 std::invalid_argument);
}

}  // namespace
}  // namespace vornake
