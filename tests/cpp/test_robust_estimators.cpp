#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "estimators/frame.hpp"
#include "estimators/mm.hpp"
#include "estimators/s.hpp"
#include "functor_check.hpp"
#include "series.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::finite_difference_gradient;
using testing::from;
using testing::jet_residual_at;
using testing::residual_at;

const rho_function<double> rho_s_d = &rho_s<double>;

// An ARMA(1, 1) series with a few gross errors, so that residuals fall in every segment of the
// rho functions.
Eigen::VectorXd glitched_series(int n = 300, unsigned seed = 5) {
    Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 2.0, seed);
    for (int t : {17, 90, 91, 200}) {
        y[t] += (t % 2 == 0 ? 9.0 : -7.0);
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

// Jet derivatives of a functor against central differences, at several parameter sets.
template <class Functor>
void expect_gradient_matches(const Functor& functor, const arma_params& at, double tol = 1e-5) {
    const jet value = jet_residual_at(functor, at);
    EXPECT_NEAR(value.a, residual_at(functor, at), 1e-12 * std::abs(value.a));
    const Eigen::VectorXd fd = finite_difference_gradient(functor, at);
    for (Eigen::Index i = 0; i < fd.size(); ++i) {
        EXPECT_NEAR(value.v[i], fd[i], tol * (1.0 + std::abs(fd[i]))) << "slot " << i;
    }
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
    const Eigen::VectorXd w = rho_s_d(e / j);
    EXPECT_NEAR(w.mean(), 1.625, 1e-5);
    // Leaving out the two leading zeros gives another (larger) scale.
    const double without = m_scale<double>(e.tail(e.size() - 2), 1.625, rho_s_d);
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
    // gradient.
    const jet zero_scale = jet_residual_at(mm::cost(model, 0.0), at);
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

// ---------------------------------------------------------------- drivers

using estimator_function = arma_fit (*)(const arma_model&);
const estimator_function robust_estimators[] = {&estimators::s, &estimators::mm};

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
    }
}

TEST(RobustDrivers, MmStartsFromTheSFitAndKeepsItsScale) {
    const arma_model model(glitched_series(), 1, 1);
    const arma_fit s_fit = estimators::s(model);
    const arma_fit mm_fit = estimators::mm(model);
    EXPECT_EQ(&mm_fit.model.get(), &model);
    ASSERT_TRUE(mm_fit.initial_params && mm_fit.initial_result);
    EXPECT_EQ(mm_fit.initial_params->phi, s_fit.params.phi);
    EXPECT_EQ(mm_fit.initial_params->theta, s_fit.params.theta);
    EXPECT_EQ(mm_fit.initial_params->mu, s_fit.params.mu);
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
    for (double c : {1e-6, 1e-3, 7.0, 1e6}) {
        SCOPED_TRACE("c = " + std::to_string(c));
        const arma_model model(c * y, 1, 1);
        const arma_fit s_fit = estimators::s(model);
        const arma_fit mm_fit = estimators::mm(model);
        for (const auto& [fit, base] : {std::pair{&s_fit, &base_s}, std::pair{&mm_fit, &base_mm}}) {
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
