#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/mm.hpp"
#include "estimators/s.hpp"
#include "fit_check.hpp"
#include "functor_check.hpp"
#include "kernels/roots.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::expect_gradient_matches;
using testing::expect_same_params;
using testing::from;
using testing::jet_residual_at;
using testing::residual_at;

const rho_function<double> rho_s_double = &rho_s<double>;
const rho_function<double> rho_tau1_d = &rho_tau1<double>;

// An ARMA(1, 1) series with a few gross errors, so that residuals fall in every segment of the
// rho functions.
// An ARMA(1, 1) series with gross errors at 17, 90, 91 and 200 (those inside the series).
Eigen::VectorXd glitched_series(int n = 300, unsigned seed = 5) {
    Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 2.0, seed);
    for (int t : {17, 90, 91, 200}) {
        if (t < n) {
            y[t] += (t % 2 == 0 ? 9.0 : -7.0);
        }
    }
    return y;
}

// Counts of |x| in the segments [0, lo], (lo, hi] and beyond hi.
std::vector<int> band_counts(const Eigen::VectorXd& x, double lo, double hi) {
    std::vector<int> counts(3, 0);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double a = std::abs(x[i]);
        ++counts[a <= lo ? 0 : (a <= hi ? 1 : 2)];
    }
    return counts;
}

// ---------------------------------------------------------------- S

TEST(SCost, IsTheMScaleOfTheResidualsWithTheStartUpZeros) {
    const Eigen::VectorXd y = glitched_series();
    const arma_model model(y, 1, 2);
    const arma_params at(from({0.55}), from({0.2, -0.1}), 1.9);
    const double j = residual_at(s::cost(model), at);
    const Eigen::VectorXd e = arma_residuals<double>(model, at.phi, at.theta, at.mu);
    ASSERT_EQ(e[0], 0.0);
    ASSERT_EQ(e[1], 0.0);
    // J solves the scale equation over all n entries, to the iteration's tolerance.
    const Eigen::VectorXd w = rho_s_double(e / j);
    EXPECT_NEAR(w.mean(), 1.625, 1e-5);
    // Leaving out the two leading zeros gives another (larger) scale.
    const double without = m_scale<double>(e.tail(e.size() - 2), 1.625, rho_s_double);
    EXPECT_GT(without, j * (1.0 + 1e-4));
}

TEST(SCost, VanishesWhenTheStartUpZerosAreMoreThanHalf) {
    // r = 4 > n / 2 = 3.5: the median of |e| is 0 for every parameter value.
    const arma_model model(from({1.0, -2.0, 3.5, 0.2, 7.0, -1.0, 4.0}), 4, 1);
    for (double mu : {0.0, 2.0, -30.0}) {
        EXPECT_EQ(
            residual_at(s::cost(model), arma_params(from({0.1, 0.2, 0.0, -0.3}), from({0.4}), mu)),
            0.0);
    }
}

TEST(SCost, JetDerivativesMatchFiniteDifferencesAcrossTheBands) {
    const Eigen::VectorXd y = glitched_series();
    for (const auto& [p, q, at] :
         {std::tuple{2, 1, arma_params(from({0.5, 0.05}), from({0.25}), 1.8)},
          std::tuple{0, 0, arma_params(Eigen::VectorXd(), Eigen::VectorXd(), 2.3)},
          std::tuple{0, 3, arma_params(Eigen::VectorXd(), from({0.7, 0.3, 0.1}), 1.5)},
          std::tuple{1, 0, arma_params(from({-0.2}), Eigen::VectorXd(), 2.0)}}) {
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const arma_model model(y, p, q);
        const s::cost functor(model);
        // The scaled residuals populate all three segments of rho_s.
        const double scale = residual_at(functor, at);
        const Eigen::VectorXd e = arma_residuals<double>(model, at.phi, at.theta, at.mu);
        for (int count : band_counts(e / scale, 2.0 * 0.405, 3.0 * 0.405)) {
            EXPECT_GT(count, 0);
        }
        expect_gradient_matches(functor, at);
    }
}

// ---------------------------------------------------------------- MM

TEST(MmCost, WhiteNoiseIsTheMeanOfRhoOpt) {
    const Eigen::VectorXd y = glitched_series();
    const arma_model model(y, 0, 0);
    const double scale = 1.3, mu = 2.1;
    double expected = 0.0;
    for (Eigen::Index t = 0; t < y.size(); ++t) {
        expected += rho_opt((y[t] - mu) / scale);
    }
    expected /= static_cast<double>(y.size());
    EXPECT_NEAR(residual_at(mm::cost(model, scale), arma_params({}, {}, mu)), expected,
                1e-14 * expected);
}

TEST(MmCost, AGrossErrorAddsTheBoundWhateverItsSize) {
    // With p = 1, q = 0 the last observation enters the last residual only: beyond 3 scales it
    // adds exactly 3.25 / (n - p), whether it is 50 or 5e6 away.
    Eigen::VectorXd y = glitched_series();
    const arma_params at(from({0.6}), Eigen::VectorXd(), 2.0);
    const double scale = 1.1;
    const Eigen::Index last = y.size() - 1;
    y[last] = 2.0 + 0.6 * (y[last - 1] - 2.0);  // residual 0
    const double clean = residual_at(mm::cost(arma_model(y, 1, 0), scale), at);
    for (double size : {50.0, -5e6}) {
        Eigen::VectorXd bad = y;
        bad[last] += size;
        EXPECT_NEAR(residual_at(mm::cost(arma_model(bad, 1, 0), scale), at),
                    clean + 3.25 / static_cast<double>(y.size() - 1), 1e-13);
    }
}

TEST(MmCost, DividesByNMinusPAndCountsTheStartUpZeros) {
    // A scale so small that every innovation is beyond 3 scales: J = 3.25 (n - r) / (n - p).
    const Eigen::VectorXd y = glitched_series(40);
    const arma_model model(y, 1, 3);
    const arma_params at(from({0.3}), from({0.1, 0.1, 0.1}), 0.5);
    EXPECT_NEAR(residual_at(mm::cost(model, 1e-12), at), 3.25 * 37.0 / 39.0, 1e-14);
    // Scale 0: every scaled residual is infinite or NaN, J = 3.25 n / (n - p) with a zero
    // gradient (checked with q = 2: a jet has derivative slots for four parameters).
    const jet zero_scale = jet_residual_at(mm::cost(arma_model(y, 1, 2), 0.0),
                                           arma_params(from({0.3}), from({0.1, 0.1}), 0.5));
    EXPECT_NEAR(zero_scale.a, 3.25 * 40.0 / 39.0, 1e-14);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(zero_scale.v[i], 0.0);
    }
}

TEST(MmCost, JetDerivativesMatchFiniteDifferencesAcrossTheBands) {
    const Eigen::VectorXd y = glitched_series();
    const double scale = 0.9;
    for (const auto& [p, q, at] :
         {std::tuple{2, 1, arma_params(from({0.5, 0.05}), from({0.25}), 1.8)},
          std::tuple{0, 0, arma_params(Eigen::VectorXd(), Eigen::VectorXd(), 2.3)},
          std::tuple{0, 2, arma_params(Eigen::VectorXd(), from({0.7, 0.3}), 1.5)},
          std::tuple{1, 0, arma_params(from({0.6}), Eigen::VectorXd(), 2.0)}}) {
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const arma_model model(y, p, q);
        const Eigen::VectorXd e = arma_residuals<double>(model, at.phi, at.theta, at.mu);
        for (int count : band_counts(e / scale, 2.0, 3.0)) {
            EXPECT_GT(count, 0);
        }
        expect_gradient_matches(mm::cost(model, scale), at);
    }
}

// ---------------------------------------------------------------- filtered tau

// The criterion J of an ftau functor as the residual, for derivative checks of J itself.
struct criterion_of {
    ftau::cost functor;

    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        const auto [phi, theta, mu] = unpack_parameters(functor.model, blocks);
        residual[0] = functor.objective(phi, theta, mu);
        return true;
    }
};

TEST(HuberAutocovariance, ClipsTheCentredValuesAndDividesByNMinusK) {
    // median 1: z = (-1, 0, 4, -4, 1), clipped h = (-1, 0, c, -c, 1) with c = 1.345; n = 5, so
    // lags 5 and 6 of the 6 x 7 matrix are 0.
    const Eigen::VectorXd y = from({0.0, 1.0, 5.0, -3.0, 2.0});
    const mat<double> p0 = ftau::huber_autocovariance_matrix<double>(y, 6, 7);
    const double c = 1.345;
    const double gamma[7] = {
        (1.0 + 2.0 * c * c + 1.0) / 5.0, (-c * c - c) / 4.0, 0.0, c / 2.0, -1.0, 0.0, 0.0};
    ASSERT_EQ(p0.rows(), 6);
    ASSERT_EQ(p0.cols(), 7);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 7; ++j) {
            EXPECT_NEAR(p0(i, j), gamma[std::abs(i - j)], 1e-15) << i << ", " << j;
        }
    }
}

TEST(FtauCost, WhiteNoisePredictsTheLevelWithTheSeriesScale) {
    // p = q = 0: m = 1, F = [0], every prediction is mu and sigma_t = s for t >= 1, so
    // a~_t = 1, eps_t = y_t - mu, and J = n log(s_1^2 R) - 2 log s.
    const Eigen::VectorXd y = glitched_series(120);
    const arma_model model(y, 0, 0);
    const ftau::cost functor(model);
    EXPECT_EQ(functor.state_dim, 1);
    const double med = median<double>(y);
    const Eigen::VectorXd z = y.array() - med;
    const double s = m_scale<double>(z, 0.5, rho_tau1_d);
    EXPECT_EQ(functor.location, med);
    EXPECT_EQ(functor.scale, s);
    const double mu = 2.2;
    Eigen::VectorXd eps = y.array() - mu;
    eps[0] = 0.0;
    const double s1 = m_scale<double>(eps, 0.5, rho_tau1_d);
    double sum_rho = 0.0;
    for (Eigen::Index t = 0; t < eps.size(); ++t) {
        sum_rho += rho_tau2(eps[t] / s1);
    }
    const double expected = 120.0 * std::log(s1 * s1 * sum_rho) - 2.0 * std::log(s);
    const double j = functor.objective<double>(Eigen::VectorXd(), Eigen::VectorXd(), mu);
    EXPECT_NEAR(j, expected, 1e-10 * std::abs(expected));
    // The solver is handed exp(J / (2n)).
    EXPECT_NEAR(residual_at(functor, arma_params({}, {}, mu)), std::exp(j / 240.0), 1e-12);
}

TEST(FtauCost, ShiftingTheSeriesAndMuTogetherLeavesJUnchanged) {
    // The filter starts at the stationary mean of the state, so the first prediction is the
    // level mu for every p and q; the median, the scale and P_0 do not move with a shift.
    const Eigen::VectorXd y = glitched_series(150);
    for (const auto& [p, q, at] :
         {std::tuple{1, 0, arma_params(from({0.6}), Eigen::VectorXd(), 1.9)},
          std::tuple{2, 1, arma_params(from({0.5, 0.1}), from({0.3}), 2.1)},
          std::tuple{3, 0, arma_params(from({0.4, 0.2, -0.1}), Eigen::VectorXd(), 2.0)},
          std::tuple{0, 2, arma_params(Eigen::VectorXd(), from({0.4, 0.2}), 1.7)}}) {
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const double j = ftau::cost(arma_model(y, p, q)).objective(at.phi, at.theta, at.mu);
        for (double shift : {-40.0, 1000.0}) {
            const ftau::cost moved(arma_model(y.array() + shift, p, q));
            EXPECT_NEAR(moved.objective(at.phi, at.theta, at.mu + shift), j, 1e-9 * std::abs(j))
                << "shift " << shift;
        }
    }
}

TEST(FtauCost, AGrossErrorHasABoundedInfluence) {
    // An additive outlier moves the state by at most 1.55 g / sigma_t, and its weight in the
    // covariance update falls like 1 / |r_t|: J tends to a limit as the outlier grows. The
    // Gaussian likelihood, by contrast, grows without bound.
    const Eigen::VectorXd y = glitched_series(200);
    const arma_params at(from({0.6}), from({0.3}), 2.0);
    auto j_with = [&](double size) {
        Eigen::VectorXd bad = y;
        bad[120] += size;
        return ftau::cost(arma_model(bad, 1, 1)).objective(at.phi, at.theta, at.mu);
    };
    const double j6 = j_with(1e6), j9 = j_with(1e9);
    EXPECT_NEAR(j6, j9, 1e-3);
    EXPECT_LT(std::abs(j_with(1e3) - j9), 0.05 * std::abs(j9) + 1.0);
}

TEST(FtauCost, JetDerivativesMatchFiniteDifferencesAcrossTheClippingBands) {
    // On the complete series and on one with gaps, which the filter predicts through.
    Eigen::VectorXd gapped = glitched_series(200);
    for (Eigen::Index t = 9; t < gapped.size(); t += 23) {
        gapped[t] = std::numeric_limits<double>::quiet_NaN();
    }
    for (const Eigen::VectorXd& y : {Eigen::VectorXd(glitched_series(200)), gapped})
    for (const auto& [p, q, at] :
         {std::tuple{1, 1, arma_params(from({0.55}), from({0.25}), 1.8)},
          std::tuple{2, 1, arma_params(from({0.5, 0.05}), from({0.2}), 2.1)},
          std::tuple{0, 0, arma_params(Eigen::VectorXd(), Eigen::VectorXd(), 2.3)},
          std::tuple{0, 2, arma_params(Eigen::VectorXd(), from({0.6, 0.2}), 1.9)},
          std::tuple{2, 0, arma_params(from({0.6, -0.1}), Eigen::VectorXd(), 2.0)}}) {
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const ftau::cost functor(arma_model(y, p, q));
        // Some standardised prediction residuals are clipped by the Huber update.
        const ftau::filter_output<double> filtered =
            ftau::robust_filter(y, functor.state_dim, at.phi, at.theta, at.mu, functor.scale,
                                functor.initial_covariance);
        const Eigen::VectorXd r = filtered.u.array() / filtered.a.array();
        const std::vector<int> bands = band_counts(r, ftau::filter_clip, 1e300);
        EXPECT_GT(bands[0], 0);
        EXPECT_GT(bands[1], 0);
        // and some standardised residuals lie beyond the cut-offs of rho_tau1 and rho_tau2.
        const Eigen::VectorXd eps = filtered.u.array() * functor.scale / filtered.a.array();
        const double s1 = m_scale<double>(eps, 0.5, rho_tau1_d);
        const std::vector<int> tau_bands = band_counts(eps / s1, 1.55, 2.8);
        EXPECT_GT(tau_bands[1], 0);
        EXPECT_GT(tau_bands[2], 0);
        expect_gradient_matches(functor, at);
        // And J itself, which is of the size of n, with a tolerance to match.
        expect_gradient_matches(criterion_of{functor}, at, 1e-6 * y.size());
    }
}

TEST(FtauCost, TheSolverMinimisesJAlsoWhereItIsNegative) {
    // On a series of small scale J is negative around the optimum. The functor hands the
    // solver exp(J / 2n), so minimising half its square lowers J; with J itself as the
    // residual the solver would raise J towards 0.
    const Eigen::VectorXd y = 1e-3 * glitched_series(200).array();
    const arma_model model(y, 1, 1);
    const ftau::cost functor(model);
    const arma_fit start = estimators::hannan_rissanen(model);
    auto j = [&functor](const arma_params& at) {
        return functor.objective(at.phi, at.theta, at.mu);
    };
    ASSERT_LT(j(start.params), 0.0);
    const arma_fit fit = solve_from_start(model, start, make_cost_function(model, functor),
                                          estimation_method::ftau, default_solver_options(), j);
    EXPECT_TRUE(fit.result.convergence) << fit.result.report;
    EXPECT_LT(fit.result.final_cost, j(start.params) - 1.0);
    // Handed J itself, the same solver moves the other way.
    const arma_fit naive =
        solve_from_start(model, start, make_cost_function(model, criterion_of{functor}),
                         estimation_method::ftau, default_solver_options(), j);
    EXPECT_GT(naive.result.final_cost, j(start.params));
}

// ---------------------------------------------------------------- drivers

using estimator_function = arma_fit (*)(const arma_model&);
const estimator_function robust_estimators[] = {&estimators::s, &estimators::mm, &estimators::ftau};

TEST(RobustDrivers, FinalCostIsTheObjectiveOnTheModelsSeries) {
    const Eigen::VectorXd y = glitched_series();
    for (const auto& [p, q] :
         {std::pair{1, 1}, std::pair{2, 0}, std::pair{0, 2}, std::pair{0, 0}}) {
        SCOPED_TRACE("p = " + std::to_string(p) + ", q = " + std::to_string(q));
        const arma_model model(y, p, q);
        const arma_fit s_fit = estimators::s(model);
        EXPECT_EQ(s_fit.result.method, estimation_method::s);
        EXPECT_TRUE(s_fit.result.convergence) << s_fit.result.report;
        EXPECT_EQ(s_fit.result.final_cost, residual_at(s::cost(model), s_fit.params));
        EXPECT_EQ(s_fit.initial_result->method, estimation_method::hannan_rissanen);
        EXPECT_LE(s_fit.result.final_cost, residual_at(s::cost(model), *s_fit.initial_params));

        const arma_fit mm_fit = estimators::mm(model);
        EXPECT_EQ(mm_fit.result.method, estimation_method::mm);
        EXPECT_TRUE(mm_fit.result.convergence) << mm_fit.result.report;
        const mm::cost at_s_scale(model, s_fit.result.final_cost);
        EXPECT_EQ(mm_fit.result.final_cost, residual_at(at_s_scale, mm_fit.params));
        EXPECT_LE(mm_fit.result.final_cost, residual_at(at_s_scale, s_fit.params));

        const arma_fit ftau_fit = estimators::ftau(model);
        EXPECT_EQ(ftau_fit.result.method, estimation_method::ftau);
        EXPECT_TRUE(ftau_fit.result.convergence) << ftau_fit.result.report;
        const ftau::cost ftau_cost(model);
        EXPECT_EQ(
            ftau_fit.result.final_cost,
            ftau_cost.objective(ftau_fit.params.phi, ftau_fit.params.theta, ftau_fit.params.mu));
        EXPECT_EQ(ftau_fit.initial_result->method, estimation_method::hannan_rissanen);
        EXPECT_TRUE(is_invertible(ftau_fit.params.theta)) << ftau_fit.params.theta.transpose();
    }
}

TEST(RobustDrivers, MmStartsFromTheSFitAndKeepsItsScale) {
    const arma_model model(glitched_series(), 1, 1);
    const arma_fit s_fit = estimators::s(model);
    const arma_fit mm_fit = estimators::mm(model);
    testing::expect_own_copy_of(mm_fit, model);
    ASSERT_TRUE(mm_fit.initial_params && mm_fit.initial_result);
    expect_same_params(*mm_fit.initial_params, s_fit.params);
    EXPECT_EQ(mm_fit.initial_result->method, estimation_method::s);
    EXPECT_EQ(mm_fit.initial_result->convergence, s_fit.result.convergence);
    EXPECT_EQ(mm_fit.initial_result->final_cost, s_fit.result.final_cost);
    EXPECT_EQ(mm_fit.initial_result->report.substr(0, 200), s_fit.result.report.substr(0, 200));
    // The MM step moves: it is a different objective from the S scale.
    EXPECT_NE(mm_fit.params.mu, s_fit.params.mu);
}

TEST(RobustDrivers, WhiteNoiseLocationMinimisesEachObjective) {
    // p = q = 0: mu alone. The S estimate minimises the M-scale of y - mu, the MM estimate the
    // mean of rho_opt((y - mu) / s); both sit near the centre of the clean values, not dragged
    // by the gross errors.
    Eigen::VectorXd y = testing::arma_series(200, {}, {}, 5.0, 9);
    for (int t = 0; t < 20; ++t) {
        y[10 * t] += 30.0;
    }
    const arma_model model(y, 0, 0);
    const arma_fit s_fit = estimators::s(model);
    const arma_fit mm_fit = estimators::mm(model);
    const double scale = s_fit.result.final_cost;
    const s::cost s_cost(model);
    const mm::cost mm_cost(model, scale);
    auto at = [](double mu) { return arma_params(Eigen::VectorXd(), Eigen::VectorXd(), mu); };
    for (double step : {-0.05, -0.01, 0.01, 0.05}) {
        EXPECT_GE(residual_at(s_cost, at(s_fit.params.mu + step)),
                  s_fit.result.final_cost * (1 - 1e-6));
        EXPECT_GE(residual_at(mm_cost, at(mm_fit.params.mu + step)), mm_fit.result.final_cost);
    }
    EXPECT_NEAR(s_fit.params.mu, 5.0, 0.25);
    EXPECT_NEAR(mm_fit.params.mu, 5.0, 0.2);
    EXPECT_GT(y.mean(), 7.5);
}

TEST(RobustDrivers, EstimatesDoNotDependOnTheUnitsOfTheData) {
    // The solver works on (y - median) / scale, the same for every c y up to rounding: phi and
    // theta agree, mu and the S scale are multiplied by c, and the MM objective is scale-free.
    const Eigen::VectorXd y = glitched_series(250);
    const arma_model base_model(y, 1, 1);
    const arma_fit base_s = estimators::s(base_model);
    const arma_fit base_mm = estimators::mm(base_model);
    const arma_fit base_ftau = estimators::ftau(base_model);
    for (double c : {1e-6, 1e-3, 7.0, 1e6}) {
        SCOPED_TRACE("c = " + std::to_string(c));
        const arma_model model(c * y, 1, 1);
        const arma_fit s_fit = estimators::s(model);
        const arma_fit mm_fit = estimators::mm(model);
        const arma_fit ftau_fit = estimators::ftau(model);
        for (const auto& [fit, base] : {std::pair{&s_fit, &base_s}, std::pair{&mm_fit, &base_mm},
                                        std::pair{&ftau_fit, &base_ftau}}) {
            SCOPED_TRACE(report_name(fit->result.method));
            EXPECT_NEAR(fit->params.phi[0], base->params.phi[0], 1e-8);
            EXPECT_NEAR(fit->params.theta[0], base->params.theta[0], 1e-8);
            EXPECT_NEAR(fit->params.mu / c, base->params.mu, 1e-8);
        }
        EXPECT_NEAR(s_fit.result.final_cost / c, base_s.result.final_cost,
                    1e-8 * base_s.result.final_cost);
        EXPECT_NEAR(mm_fit.result.final_cost, base_mm.result.final_cost,
                    1e-8 * base_mm.result.final_cost);
    }
}

TEST(RobustDrivers, ConstantSeriesReturnsAFit) {
    // Zero scale: the objectives are degenerate (the S scale is 0), but every estimator returns
    // a complete fit.
    const arma_model model(Eigen::VectorXd::Constant(30, 4.0), 1, 1);
    for (estimator_function estimator : robust_estimators) {
        const arma_fit fit = estimator(model);
        EXPECT_EQ(fit.params.phi.size(), 1);
        EXPECT_EQ(fit.params.theta.size(), 1);
        EXPECT_FALSE(fit.result.report.empty());
    }
}

TEST(RobustDrivers, RefuseModelsThatCannotGiveAnEstimate) {
    const Eigen::VectorXd y = glitched_series(60);
    arma_model changed(y, 1, 0);
    changed.p = 3;
    arma_model negative(y, 1, 0);
    negative.q = -1;
    const arma_model too_short(y.head(7), 2, 2);  // 8 values needed
    for (estimator_function estimator : robust_estimators) {
        EXPECT_THROW(estimator(changed), std::invalid_argument);
        EXPECT_THROW(estimator(negative), std::invalid_argument);
        EXPECT_THROW(estimator(too_short), std::invalid_argument);
    }
}

}  // namespace
}  // namespace vornake
