// The observed information of mle fits: the Hessian of the likelihood objective, taken from the
// estimator's cost function in standard units, against plain second differences of the exact
// log-likelihood in doubles in the units of the model; and the covariance the statistics make
// of it.
#include <cmath>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "estimators/layer.hpp"
#include "estimators/observed.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"
#include "vornake/estimators.hpp"
#include "vornake/inference.hpp"

namespace vornake {
namespace {

// -2 log L of the function at x, and its Hessian by central second differences over the
// entries `free` of x (step 1e-4 of the value, at least 1e-5).
Eigen::MatrixXd second_differences(const std::function<double(const Eigen::VectorXd&)>& f,
                                   const Eigen::VectorXd& x, const std::vector<int>& free) {
    const Eigen::Index m = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd out(m, m);
    for (Eigen::Index i = 0; i < m; ++i) {
        for (Eigen::Index j = 0; j < m; ++j) {
            const int a = free[static_cast<std::size_t>(i)];
            const int b = free[static_cast<std::size_t>(j)];
            // The floor of 0.1 keeps the step usable near zero: a value of 40 is moved by 4e-3,
            // one of 0.02 by 1e-5.
            const double ha = 1e-4 * std::max(std::abs(x[a]), 0.1);
            const double hb = 1e-4 * std::max(std::abs(x[b]), 0.1);
            auto at = [&](double sa, double sb) {
                // For a == b the two shifts add up on one entry: the corners are x + 2h, x, x and
                // x - 2h, and the quotient becomes the ordinary second difference with step 2h.
                // The diagonal needs no case of its own.
                Eigen::VectorXd y = x;
                y[a] += sa * ha;
                y[b] += sb * hb;
                return -2.0 * f(y);
            };
            out(i, j) = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * ha * hb);
        }
    }
    return out;
}

// The tolerance is relative to the largest entry of the reference, not to each entry: with a
// maximum of 2000 and 1e-5, every entry may be off by 0.02. Small entries are thus held less
// tightly in relative terms.
void expect_same_matrix(const Eigen::MatrixXd& ours, const Eigen::MatrixXd& reference,
                        double relative) {
    ASSERT_EQ(ours.rows(), reference.rows());
    ASSERT_EQ(ours.cols(), reference.cols());
    ASSERT_TRUE(ours.allFinite());
    const double size = reference.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < ours.rows(); ++i) {
        for (Eigen::Index j = 0; j < ours.cols(); ++j) {
            EXPECT_NEAR(ours(i, j), reference(i, j), relative * size) << "entry " << i << ", " << j;
        }
    }
}

TEST(observed_information, arma_hessian_is_the_curvature_of_the_log_likelihood) {
    for (const bool gaps : {false, true}) {
        // The second pass removes two neighbouring values and a single one, so the curvature is
        // also checked where the filter has to step over gaps.
        Eigen::VectorXd y = testing::arma_series(300, {0.6}, {0.3}, 40.0, 3, 5.0);
        if (gaps) {
            y[10] = y[11] = y[200] = testing::nan;
        }
        const arma_model model(y, 1, 1);
        const arma_fit fit = estimators::mle(model);
        // The order phi, theta, mu is shared by this vector, the unpacking in llf and the rows of
        // the Hessian; changing one alone would compare the wrong entries.
        const Eigen::VectorXd x{{fit.params.phi[0], fit.params.theta[0], fit.params.mu}};
        const auto llf = [&](const Eigen::VectorXd& v) {
            return inference::log_likelihood(model, arma_params(v.head(1), v.segment(1, 1), v[2]));
        };
        SCOPED_TRACE(gaps ? "with gaps" : "complete");
        expect_same_matrix(mle_hessian(fit), second_differences(llf, x, {0, 1, 2}), 1e-5);
        // The statistics' covariance is 2 H^-1.
        const inference::fit_statistics stats = inference::statistics(fit);
        ASSERT_TRUE(stats.observed_regular) << stats.observed_irregularity;
        // H is the curvature of -2 log L, twice the observed information, so inverting the
        // information gives the factor 2.
        expect_same_matrix(stats.observed, 2.0 * mle_hessian(fit).inverse(), 1e-12);
    }
}

// An empty `fixed` leaves every parameter free; otherwise it needs one entry for each parameter of
// the structure and each regressor.
struct observed_arima_case {
    std::string name;
    arima_structure structure;
    int regressors;
    // NaN for a free parameter, in the order phi, Phi, theta, Theta, trend, beta.
    std::vector<double> fixed;
};

class observed_arima : public ::testing::TestWithParam<observed_arima_case> {};

arima_structure observed_structure(int p, int d, int q, int P, int D, int Q, int s,
                                   arima_trend trend) {
    arima_structure out;
    out.p = p;
    out.d = d;
    out.q = q;
    out.seasonal_p = P;
    out.seasonal_d = D;
    out.seasonal_q = Q;
    out.period = s;
    out.trend = trend;
    return out;
}

// Cuts a flat vector into the blocks of the parameters. For the airline case with two regressors,
// v is (theta, Theta, beta[0], beta[1]), since the AR and trend blocks are empty.
arima_params observed_params_of(const arima_structure& s, int k, const Eigen::VectorXd& v) {
    arima_params out;
    Eigen::Index at = 0;
    // Every call moves `at` forward, so the order of the assignments below is the layout of the
    // vector and must match the order of to_blocks.
    auto take = [&](Eigen::Index size) {
        Eigen::VectorXd block = v.segment(at, size);
        at += size;
        return block;
    };
    out.phi = take(s.p);
    out.seasonal_phi = take(s.seasonal_p);
    out.theta = take(s.q);
    out.seasonal_theta = take(s.seasonal_q);
    out.trend = take(s.trend_count());
    out.beta = take(k);
    return out;
}

TEST_P(observed_arima, hessian_is_the_curvature_of_the_log_likelihood_in_model_units) {
    const observed_arima_case& c = GetParam();
    const int n = 240;
    // Levels of a few hundred in units far from 1, regressors of different sizes.
    Eigen::VectorXd y = testing::arma_series(n, {0.5}, {0.3}, 0.0, 11, 4.0);
    if (c.structure.d > 0) {
        // Summed in place: y[t - 1] is already integrated when it is added, and 0.2 becomes the
        // drift per step.
        for (int t = 1; t < n; ++t) {
            y[t] += y[t - 1] + 0.2;
        }
    }
    if (c.structure.seasonal_d > 0) {
        // Seasonally integrated, so that the seasonal difference is not an over-difference
        // (whose MA root at the unit circle would leave no interior maximum).
        for (int t = c.structure.period; t < n; ++t) {
            y[t] += y[t - c.structure.period];
        }
    }
    y.array() += 300.0;
    Eigen::MatrixXd x = testing::regressors(n, 12).leftCols(c.regressors);
    if (c.regressors > 1) {
        x.col(1) *= 50.0;
    }
    for (int j = 0; j < c.regressors; ++j) {
        // The second column was enlarged by 50, so a coefficient of 0.05 adds 2.5 times the
        // original column. The two betas differ by a factor of 120, which exercises the mapping of
        // the Hessian back to model units.
        y += (j == 0 ? 6.0 : 0.05) * x.col(j);
    }
    arima_params fixed;
    if (!c.fixed.empty()) {
        fixed = observed_params_of(
            c.structure, c.regressors,
            Eigen::Map<const Eigen::VectorXd>(c.fixed.data(),
                                              static_cast<Eigen::Index>(c.fixed.size())));
    }
    const arima_model model(y, c.structure, fixed, x);
    const arima_fit fit = fit_arima(model, "mle");
    const std::vector<Eigen::VectorXd> blocks = to_blocks(fit.params);
    // Read from the model, not from the local `fixed`, which is still default-constructed when the
    // case fixes nothing.
    const std::vector<Eigen::VectorXd> held = to_blocks(model.fixed);
    std::vector<double> values;
    std::vector<int> free;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (Eigen::Index j = 0; j < blocks[b].size(); ++j) {
            if (std::isnan(held[b][j])) {
                // The size before the push is the position the value is about to take. With phi
                // fixed in the drift case, the values are (phi, theta, trend, beta) and free is
                // {1, 2, 3}.
                free.push_back(static_cast<int>(values.size()));
            }
            values.push_back(blocks[b][j]);
        }
    }
    const Eigen::VectorXd point =
        Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
    // The log-likelihood of the differenced errors at the expanded parameters: the public
    // functions, in doubles, with no standardisation and no jets.
    const auto llf = [&](const Eigen::VectorXd& v) {
        const arima_params params = observed_params_of(c.structure, c.regressors, v);
        // Beta acts through the data, so the error series has to be rebuilt at every evaluation;
        // the ARMA coefficients and the trend enter through expand.
        const arma_model errors(differenced_errors(model, params.beta),
                                c.structure.expanded_p(), c.structure.expanded_q());
        return inference::log_likelihood(errors, expand(model.structure, params));
    };
    const Eigen::MatrixXd hessian = mle_hessian(fit);
    // The Hessian has rows for the free parameters only, in the order of `free`; a fixed one with
    // a row of its own would fail the size check.
    expect_same_matrix(hessian, second_differences(llf, point, free), 1e-5);
    // The statistics: 2 H^-1 in the rows and columns of the free parameters, NaN elsewhere.
    const inference::fit_statistics stats = inference::arima_statistics(fit);
    ASSERT_TRUE(stats.observed_regular) << stats.observed_irregularity;
    const Eigen::MatrixXd inverse = 2.0 * hessian.inverse();
    for (Eigen::Index i = 0; i < point.size(); ++i) {
        for (Eigen::Index j = 0; j < point.size(); ++j) {
            // The statistics are indexed by all parameters, the inverse by position within `free`.
            // In the drift case entry (2, 3) is compared with inverse(1, 2), and row and column 0,
            // the fixed phi, must be NaN.
            const auto fi = std::find(free.begin(), free.end(), static_cast<int>(i));
            const auto fj = std::find(free.begin(), free.end(), static_cast<int>(j));
            if (fi == free.end() || fj == free.end()) {
                EXPECT_TRUE(std::isnan(stats.observed(i, j))) << i << ", " << j;
            } else {
                EXPECT_NEAR(stats.observed(i, j), inverse(fi - free.begin(), fj - free.begin()),
                            1e-12 * inverse.cwiseAbs().maxCoeff());
            }
        }
    }
}

// NaN marks a free entry because the test sorts parameters by isnan; any number, 0 included, would
// hold the parameter fixed.
const double free_value = testing::nan;

// The cases cover nothing fixed, a fixed AR coefficient and a fixed regression coefficient, here
// the 6.0 used to build the series. Their names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, observed_arima,
    ::testing::Values(
        observed_arima_case{"seasonal_ar_with_mean_and_two_regressors",
                            observed_structure(1, 0, 1, 1, 0, 0, 12, arima_trend::constant), 2,
                            {}},
        observed_arima_case{"drift_with_a_regressor_and_phi_fixed",
                            observed_structure(1, 1, 1, 0, 0, 0, 0, arima_trend::constant), 1,
                            {0.4, free_value, free_value, free_value}},
        observed_arima_case{"airline_with_beta_fixed",
                            observed_structure(0, 1, 1, 0, 1, 1, 12, arima_trend::none), 2,
                            {free_value, free_value, 6.0, free_value}}),
    [](const ::testing::TestParamInfo<observed_arima_case>& info) { return info.param.name; });

// These fits leave `regular` true while `observed_regular` is false: the missing observed
// information is reported by its own flag and message, and does not mark the rest of the
// statistics as irregular.
TEST(observed_information, other_methods_have_none_and_say_why) {
    const arma_model model(testing::arma_series(200, {0.5}, {}, 1.0, 5), 1, 0);
    for (const arma_fit& fit : {estimators::ols(model), estimators::mm(model)}) {
        const inference::fit_statistics stats = inference::statistics(fit);
        EXPECT_FALSE(stats.observed_regular);
        EXPECT_TRUE(stats.observed.array().isNaN().all());
        EXPECT_NE(stats.observed_irregularity.find("mle"), std::string::npos);
        EXPECT_TRUE(stats.regular);
    }
}

}  // namespace
}  // namespace vornake
