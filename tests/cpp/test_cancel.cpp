#include <cmath>
#include <functional>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "all_estimators.hpp"
#include "fit_check.hpp"
#include "estimators/ftau.hpp"
#include "kernels/bip.hpp"
#include "kernels/roots.hpp"
#include <unsupported/Eigen/Polynomials>
#include "vornake/inference.hpp"
#include "series.hpp"
#include "vornake/cancel.hpp"
#include "vornake/estimators.hpp"
#include "vornake/simulate.hpp"

namespace vornake {
namespace {

// A hook that asks to stop on its k-th poll and counts how often it was asked.
struct stop_after {
    int k;
    int* polls;
    bool operator()() const { return ++*polls >= k; }
};

TEST(Cancel, AFitStopsSoonAfterTheHookAsksAndLeavesLaterFitsUntouched) {
    const arma_model model(testing::arma_series(20000, {0.5, -0.2, 0.1}, {0.3, 0.2}, 1.0, 5), 3, 2);
    const arma_fit before = estimators::mle(model);
    for (int k : {1, 2, 5, 40}) {
        int polls = 0;
        {
            const cancellation_scope scope(stop_after{k, &polls});
            EXPECT_THROW(estimators::mle(model), cancelled) << "k = " << k;
            EXPECT_TRUE(cancellation_requested());
        }
        // Once it has asked, the hook is not consulted again: every later check fails at once.
        EXPECT_EQ(polls, k);
        EXPECT_FALSE(cancellation_requested());
    }
    const arma_fit after = estimators::mle(model);
    EXPECT_EQ(after.params.phi, before.params.phi);
    EXPECT_EQ(after.params.theta, before.params.theta);
    EXPECT_EQ(after.result.final_cost, before.result.final_cost);
}

TEST(Cancel, EveryEstimatorStopsWhenTheHookAsks) {
    const arma_model model(testing::arma_series(3000, {0.5, -0.2}, {0.3}, 1.0, 6), 2, 1);
    for (const auto& estimator : testing::all_estimators()) {
        SCOPED_TRACE(estimator.name);
        const arma_fit before = estimator.fit(model);
        for (int k : {1, 2, 8}) {
            int polls = 0;
            const cancellation_scope scope(stop_after{k, &polls});
            EXPECT_THROW(estimator.fit(model), cancelled) << "k = " << k;
            EXPECT_EQ(polls, k);
        }
        const arma_fit after = estimator.fit(model);
        EXPECT_EQ(after.params.phi, before.params.phi);
        EXPECT_EQ(after.params.theta, before.params.theta);
        EXPECT_EQ(after.result.final_cost, before.result.final_cost);
    }
}

TEST(Cancel, TheRobustFilterPollsWithinOneEvaluation) {
    // One evaluation of the filtered tau objective on 30 x 4096 values: the filter polls every
    // 4096 steps, so Ctrl-C does not wait for the evaluation to end. (The M-scale of its
    // residuals polls once an iteration: 14 polls in all on this series without the filter's.)
    const Eigen::Index n = 30 * 4096;
    const ftau::cost functor(arma_model(testing::arma_series(n, {0.5}, {0.3}, 0.0, 4), 1, 1));
    int polls = 0;
    const cancellation_scope scope(stop_after{1 << 30, &polls});
    const double j = functor.objective<double>(testing::from({0.5}), testing::from({0.3}), 0.0);
    EXPECT_TRUE(std::isfinite(j));
    EXPECT_GE(polls, 29);
}

TEST(Cancel, TheBipResidualsPollWithinOneEvaluation) {
    const Eigen::Index n = 30 * 4096;
    const arma_model model(testing::arma_series(n, {0.5}, {0.3}, 0.0, 5), 1, 1);
    int polls = 0;
    const cancellation_scope scope(stop_after{1 << 30, &polls});
    const Eigen::VectorXd u =
        bip_residuals<double>(model, testing::from({0.5}), testing::from({0.3}), 0.0, 1.0);
    EXPECT_TRUE(u.allFinite());
    EXPECT_GE(polls, 29);
}

TEST(Cancel, AHookThatNeverAsksChangesNothing) {
    const arma_model model(testing::arma_series(5000, {0.6}, {0.3}, 2.0, 8), 1, 1);
    const arma_fit plain = estimators::ols(model);
    int polls = 0;
    const cancellation_scope scope(stop_after{1 << 30, &polls});
    const arma_fit watched = estimators::ols(model);
    EXPECT_GT(polls, 0);
    testing::expect_same_params(watched.params, plain.params);
}

TEST(Cancel, SimulationStopsInsideItsLoops) {
    for (const Eigen::VectorXd& e : {Eigen::VectorXd(), Eigen::VectorXd::Zero(1000000).eval()}) {
        int polls = 0;
        const cancellation_scope scope(stop_after{3, &polls});
        EXPECT_THROW(simulate(testing::from({0.5}), Eigen::VectorXd(), 0.0, 1000000, e, 1000000, 7),
                     cancelled);
        EXPECT_EQ(polls, 3);
    }
}

TEST(Cancel, HooksBelongToTheirThreadAndNest) {
    int outer_polls = 0;
    const cancellation_scope outer(stop_after{1 << 30, &outer_polls});
    bool other_thread_cancelled = true;
    std::thread other([&other_thread_cancelled] {
        // No hook in this thread: a simulation runs to its end.
        other_thread_cancelled = false;
        try {
            simulate(Eigen::VectorXd(), Eigen::VectorXd(), 0.0, 100000, Eigen::VectorXd(), 0, 3);
        } catch (const cancelled&) {
            other_thread_cancelled = true;
        }
    });
    {
        int inner_polls = 0;
        const cancellation_scope inner(stop_after{1, &inner_polls});
        EXPECT_THROW(check_cancellation(), cancelled);
    }
    other.join();
    EXPECT_FALSE(other_thread_cancelled);
    // The outer hook is back and has not asked to stop.
    EXPECT_FALSE(poll_cancellation());
    EXPECT_NO_THROW(check_cancellation());
}

// The O(p^2) recursions of high orders poll the hook: the stationarity checks (step-down),
// the root finder (before and after Eigen's solver), arma_information and simulate.
TEST(Cancel, HighOrderChecksAndInformationPollTheHook) {
    const Eigen::VectorXd flat = Eigen::VectorXd::Constant(4000, 0.5 / 4000.0);
    Eigen::VectorXd polynomial = Eigen::VectorXd::Zero(30);
    polynomial[0] = 1.0;
    polynomial[29] = -0.5;
    struct call {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<call> calls = {
        {"is_stationary", [&] { (void)is_stationary(flat); }},
        {"is_invertible", [&] { (void)is_invertible(flat); }},
        {"polynomial_roots", [&] { (void)polynomial_roots(polynomial); }},
        {"arma_information", [&] { (void)inference::arma_information(flat, flat.head(1000)); }},
        {"simulate", [&] { (void)simulate(flat, Eigen::VectorXd(), 0.0, 10, Eigen::VectorXd(), 4000, 1); }},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.name);
        int polls = 0;
        {
            const cancellation_scope never(stop_after{1 << 30, &polls});
            EXPECT_NO_THROW(c.run());
        }
        EXPECT_GT(polls, 0);
        int stops = 0;
        const cancellation_scope scope(stop_after{1, &stops});
        EXPECT_THROW(c.run(), cancelled);
        EXPECT_EQ(stops, 1);
    }
}

TEST(Cancel, TheRootsOfALongPolynomialPollTheHookDuringTheSolve) {
    // Degree 400, roots next to the unit circle: Eigen's solve takes a few tenths of a second
    // (more under the sanitizers) and cannot be polled from within. It runs beside the calling
    // thread, which polls the hook meanwhile: a hook that asks to stop at its third poll (the
    // first comes before the solve, the last after it) stops the call, and a hook that never
    // asks gets the roots Eigen's solver gives on this thread, bit for bit.
    Eigen::VectorXd polynomial = Eigen::VectorXd::Zero(401);
    polynomial[0] = 1.0;
    polynomial[1] = 0.001;
    polynomial[400] = -0.999;
    {
        int polls = 0;
        const cancellation_scope scope(stop_after{3, &polls});
        EXPECT_THROW((void)polynomial_roots(polynomial), cancelled);
        EXPECT_EQ(polls, 3);
    }
    int polls = 0;
    const cancellation_scope never(stop_after{1 << 30, &polls});
    const Eigen::VectorXcd roots = polynomial_roots(polynomial);
    const Eigen::PolynomialSolver<double, Eigen::Dynamic> direct(polynomial);
    ASSERT_EQ(roots.size(), 400);
    EXPECT_TRUE(roots == direct.roots());
    EXPECT_GE(polls, 2);
}

}  // namespace
}  // namespace vornake
