// The cost function's jet passes, in turn and two at a time, against Ceres' own dynamic
// automatic differentiation: the same residual and Jacobian, bit for bit, whichever blocks the
// solver holds constant; failures, exceptions and cancellation of a pass.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <ceres/dynamic_autodiff_cost_function.h>
#include <gtest/gtest.h>

#include "assumed_cores.hpp"
#include "estimators/bip.hpp"
#include "estimators/frame.hpp"
#include "estimators/ftau.hpp"
#include "estimators/jet_cost.hpp"
#include "estimators/layer.hpp"
#include "estimators/mle.hpp"
#include "estimators/mm.hpp"
#include "estimators/ols.hpp"
#include "estimators/s.hpp"
#include "fit_check.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"
#include "vornake/batch.hpp"
#include "vornake/cancel.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

using testing::same_bits;

// The residual and the Jacobian of a cost function at the blocks' values, with the blocks
// flagged in `held` given no Jacobian (held constant by the solver).
struct evaluation {
    bool ok = false;
    double residual = 0.0;
    std::vector<std::vector<double>> jacobians;
};

evaluation evaluate(ceres::DynamicCostFunction& cost, const std::vector<Eigen::VectorXd>& blocks,
                    const std::vector<bool>& held) {
    std::vector<const double*> values;
    for (const Eigen::VectorXd& block : blocks) {
        values.push_back(block.data());
    }
    evaluation out;
    std::vector<double*> jacobians;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // NaN where nothing may be written.
        out.jacobians.emplace_back(static_cast<std::size_t>(blocks[b].size()),
                                   std::numeric_limits<double>::quiet_NaN());
        jacobians.push_back(held[b] ? nullptr : out.jacobians.back().data());
    }
    out.ok = cost.Evaluate(values.data(), &out.residual, jacobians.data());
    return out;
}

void configure(ceres::DynamicCostFunction& cost, const std::vector<Eigen::VectorXd>& blocks) {
    for (const Eigen::VectorXd& block : blocks) {
        cost.AddParameterBlock(static_cast<int>(block.size()));
    }
    cost.SetNumResiduals(1);
}

// Compares jet_cost_function, with its passes in turn and in pairs, against Ceres' class for
// every choice of constant blocks that leaves one free.
template <class Functor>
void expect_same_as_ceres(const Functor& functor, const std::vector<Eigen::VectorXd>& blocks,
                          Eigen::Index length) {
    ceres::DynamicAutoDiffCostFunction<Functor, 4> reference(new Functor(functor));
    jet_cost_function<Functor> in_turn(new Functor(functor), length,
                                       std::numeric_limits<Eigen::Index>::max());
    jet_cost_function<Functor> in_pairs(new Functor(functor), length, 0);
    configure(reference, blocks);
    configure(in_turn, blocks);
    configure(in_pairs, blocks);
    const std::size_t count = blocks.size();
    bool paired = false;
    for (std::uint32_t mask = 0; mask + 1 < (1u << count); ++mask) {
        std::vector<bool> held(count);
        for (std::size_t b = 0; b < count; ++b) {
            held[b] = (mask >> b) & 1u;
        }
        SCOPED_TRACE("held blocks mask " + std::to_string(mask));
        const evaluation expected = evaluate(reference, blocks, held);
        ASSERT_TRUE(expected.ok);
        for (jet_cost_function<Functor>* cost : {&in_turn, &in_pairs}) {
            const evaluation got = evaluate(*cost, blocks, held);
            ASSERT_TRUE(got.ok);
            EXPECT_TRUE(same_bits(got.residual, expected.residual));
            for (std::size_t b = 0; b < count; ++b) {
                for (std::size_t i = 0; i < got.jacobians[b].size(); ++i) {
                    EXPECT_TRUE(same_bits(got.jacobians[b][i], expected.jacobians[b][i]))
                        << "block " << b << " entry " << i << ": " << got.jacobians[b][i]
                        << " against " << expected.jacobians[b][i];
                }
            }
        }
        EXPECT_FALSE(in_turn.ran_in_pairs());
        paired = paired || in_pairs.ran_in_pairs();
    }
    // Two passes or more ran in pairs when another core could be had.
    EXPECT_TRUE(paired);
}

arma_model spiky_model(int n, int p, int q, unsigned seed) {
    Eigen::VectorXd y = testing::arma_series(n, {0.5, -0.2, 0.1}, {0.4, 0.2}, 2.0, seed);
    for (int t = 17; t < n; t += 41) {
        y[t] += 9.0;
    }
    return arma_model(y, p, q);
}

TEST(JetCost, SameResidualAndJacobianAsCeresInTurnAndInPairs) {
    // The calling thread, and a helper for each of the two cost functions: the one in turn
    // keeps its helper (on loan to the M-scales) as long as the one in pairs.
    const testing::assumed_cores three(3);
    // ARMA(3, 2): six values in two passes; ARMA(3, 3) with one more: eight in two full passes;
    // ARMA(4, 4): nine in three passes, the last alone.
    for (const auto& [p, q] : {std::pair{3, 2}, std::pair{3, 4}, std::pair{4, 4}}) {
        SCOPED_TRACE("ARMA(" + std::to_string(p) + ", " + std::to_string(q) + ")");
        const arma_model model = spiky_model(700, p, q, 11u + static_cast<unsigned>(p + q));
        std::vector<Eigen::VectorXd> blocks = {Eigen::VectorXd::Zero(p), Eigen::VectorXd::Zero(q),
                                               testing::from({0.3})};
        for (int i = 0; i < p; ++i) {
            blocks[0][i] = 0.3 / (i + 1);
        }
        for (int j = 0; j < q; ++j) {
            blocks[1][j] = (j % 2 == 0 ? 0.25 : -0.15) / (j + 1);
        }
        {
            SCOPED_TRACE("s");
            expect_same_as_ceres(present_blocks(s::cost(model), p, q), blocks, model.n);
        }
        {
            SCOPED_TRACE("mm");
            expect_same_as_ceres(present_blocks(mm::cost(model, 0.8), p, q), blocks, model.n);
        }
        {
            SCOPED_TRACE("ftau");
            expect_same_as_ceres(present_blocks(ftau::cost(model), p, q), blocks, model.n);
        }
        {
            SCOPED_TRACE("bip_s");
            expect_same_as_ceres(present_blocks(estimators::bip_s_functor(model), p, q), blocks,
                                 model.n);
        }
        {
            SCOPED_TRACE("mle");
            expect_same_as_ceres(present_blocks(mle::cost(model), p, q), blocks, model.n);
        }
    }
}

// y = 1.5 step - 0.7 x + a season of period 12 + ARMA(1, 1) errors, with a gross error every
// 101 values; x holds the step at the middle and a Gaussian regressor.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> seasonal_regression(int n, unsigned seed) {
    const Eigen::MatrixXd x = testing::regressors(n, seed);
    Eigen::VectorXd y =
        testing::arma_series(n, {0.5}, {0.3}, 0.0, seed) + 1.5 * x.col(0) - 0.7 * x.col(1);
    for (int t = 0; t < n; ++t) {
        y[t] += 2.0 * std::sin(2.0 * 3.14159265358979 * t / 12.0) + (t % 101 == 7 ? 10.0 : 0.0);
    }
    return {y, x};
}

// ARMA(p, q) x (P, Q) of period 12 with a constant, undifferenced.
arima_structure monthly_structure(int p, int q, int seasonal_p, int seasonal_q) {
    arima_structure structure;
    structure.p = p;
    structure.q = q;
    structure.seasonal_p = seasonal_p;
    structure.seasonal_q = seasonal_q;
    structure.period = 12;
    structure.trend = arima_trend::constant;
    return structure;
}

// A seasonal model with a trend and two regressors: six blocks, nine values.
TEST(JetCost, SameAsCeresForLayeredBlocks) {
    // The calling thread, and a helper for each of the two cost functions: the one in turn
    // keeps its helper (on loan to the M-scales) as long as the one in pairs.
    const testing::assumed_cores three(3);
    const int n = 480;
    const auto [y, x] = seasonal_regression(n, 3);
    const arima_model model(y, monthly_structure(2, 1, 1, 1), {}, x);
    const parameter_layout layout(model.structure);
    const regression_data regression{model.expanded->y, model.differenced_xreg};
    // present blocks: phi, Phi, theta, Theta, trend, beta
    const std::vector<Eigen::VectorXd> blocks = {
        testing::from({0.4, -0.1}), testing::from({0.3}), testing::from({0.2}),
        testing::from({-0.2}),      testing::from({0.1}), testing::from({1.2, -0.5})};
    {
        SCOPED_TRACE("s");
        expect_same_as_ceres(layered_cost(s::cost(*model.expanded), layout, regression), blocks, n);
    }
    {
        SCOPED_TRACE("bip_s");
        expect_same_as_ceres(
            layered_cost(estimators::bip_s_functor(*model.expanded), layout, regression), blocks,
            n);
    }
}

// A functor of two blocks of four values each (two passes) whose pass on the helper thread
// behaves as asked; the pass on the calling thread succeeds unless cancelled.
struct side_behaviour {
    enum class kind { succeed, fail, raise, wait_for_cancellation };
    kind side = kind::succeed;
    std::thread::id caller;
    std::atomic<bool>* saw_stop = nullptr;

    template <class T>
    bool operator()(T const* const* blocks, T* residual) const {
        const bool on_side = std::this_thread::get_id() != caller;
        if (!on_side) {
            if (poll_cancellation()) {
                return false;
            }
        } else if (side == kind::fail) {
            return false;
        } else if (side == kind::raise) {
            throw std::length_error("side pass");
        } else if (side == kind::wait_for_cancellation) {
            // Polls until the stop comes, or gives up after a minute (so that a failure cannot
            // hang the test): saw_stop tells which ended the loop.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool stopped = false;
            while (!(stopped = poll_cancellation()) && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            saw_stop->store(stopped);
            return false;
        }
        residual[0] = T(0.0);
        for (int b = 0; b < 2; ++b) {
            for (int i = 0; i < 4; ++i) {
                residual[0] += blocks[b][i] * blocks[b][i];
            }
        }
        return true;
    }
};

TEST(JetCost, FailuresExceptionsAndCancellationOfAPairedPass) {
    const testing::assumed_cores two(2);
    const std::vector<Eigen::VectorXd> blocks = {testing::from({1, 2, 3, 4}),
                                                 testing::from({5, 6, 7, 8})};
    const std::vector<bool> free(2, false);
    std::atomic<bool> saw_stop{false};
    const auto cost_for = [&](side_behaviour::kind side) {
        side_behaviour functor{side, std::this_thread::get_id(), &saw_stop};
        auto cost =
            std::make_unique<jet_cost_function<side_behaviour>>(new side_behaviour(functor), 1, 0);
        configure(*cost, blocks);
        return cost;
    };
    {
        auto cost = cost_for(side_behaviour::kind::succeed);
        const evaluation got = evaluate(*cost, blocks, free);
        ASSERT_TRUE(got.ok);
        EXPECT_TRUE(cost->ran_in_pairs());
        EXPECT_EQ(got.residual, 204.0);
        EXPECT_EQ(got.jacobians[1], (std::vector<double>{10, 12, 14, 16}));
    }
    {
        auto cost = cost_for(side_behaviour::kind::fail);
        EXPECT_FALSE(evaluate(*cost, blocks, free).ok);
        // Usable again: the same evaluation in doubles succeeds.
        double value = 0.0;
        std::vector<const double*> values = {blocks[0].data(), blocks[1].data()};
        EXPECT_TRUE(cost->Evaluate(values.data(), &value, nullptr));
    }
    {
        auto cost = cost_for(side_behaviour::kind::raise);
        EXPECT_THROW(evaluate(*cost, blocks, free), std::length_error);
    }
    {
        // The calling thread's hook stops its own pass; the helper's pass sees the stop at its
        // next poll instead of running to its end.
        auto cost = cost_for(side_behaviour::kind::wait_for_cancellation);
        const cancellation_scope scope([] { return true; });
        EXPECT_FALSE(evaluate(*cost, blocks, free).ok);
        EXPECT_TRUE(saw_stop.load());
    }
    // Inside a batch worker the passes run in turn.
    parallel_for(1, [&](std::size_t) {
        side_behaviour functor{side_behaviour::kind::raise, std::this_thread::get_id(), nullptr};
        jet_cost_function<side_behaviour> cost(new side_behaviour(functor), 1, 0);
        configure(cost, blocks);
        EXPECT_TRUE(evaluate(cost, blocks, free).ok);
        EXPECT_FALSE(cost.ran_in_pairs());
    });
}

// Every estimator gives the same fit, bit for bit, with its passes in pairs (on the calling
// thread, when a core is idle) and in turn (inside a batch worker), on series long enough for
// pairs: ARMA(3, 2) and a seasonal model with regressors, whose free values take two passes.
TEST(JetCost, EstimatesAreTheSameWithPassesInPairsOrInTurn) {
    const testing::assumed_cores two(2);
    // The robust objectives pair their passes from a few dozen values, the classical ones on
    // long series only; 1,800 values also let the M-scales borrow the helper.
    const int n = 1800;
    const int classical_n = static_cast<int>(std::max(paired_passes_from<ols::cost>::length,
                                                      paired_passes_from<mle::cost>::length)) +
                            300;
    const arma_model model = spiky_model(n, 3, 2, 21);
    const arma_model long_model = spiky_model(classical_n, 3, 2, 22);
    using estimator = arma_fit (*)(const arma_model&);
    const std::vector<std::tuple<estimator, std::string, const arma_model*>> estimators = {
        {&estimators::ols, "ols", &long_model},
        {&estimators::mle, "mle", &long_model},
        {&estimators::s, "s", &model},
        {&estimators::mm, "mm", &model},
        {&estimators::ftau, "ftau", &model},
        {&estimators::bip_mm, "bip_mm", &model},
        {&estimators::ftau, "ftau, ARMA(1, 1)", nullptr}};
    const arma_model arma11 = spiky_model(n, 1, 1, 23);
    for (const auto& [fit, name, on] : estimators) {
        SCOPED_TRACE(name);
        // ARMA(1, 1) has a single pass: its M-scales borrow the helper.
        const arma_model& fitted = on != nullptr ? *on : arma11;
        const arma_fit here = fit(fitted);
        std::optional<arma_fit> in_turn;
        parallel_for(1, [&, fit = fit](std::size_t) { in_turn.emplace(fit(fitted)); });
        testing::expect_same_params(here.params, in_turn->params);
        EXPECT_TRUE(same_bits(here.result.final_cost, in_turn->result.final_cost));
    }

    const auto [y, x] = seasonal_regression(n, 4);
    const arima_model seasonal(y, monthly_structure(1, 1, 1, 0), {}, x);
    for (const std::string method : {"s", "bip_mm"}) {
        SCOPED_TRACE("seasonal with regressors, " + method);
        const arima_fit here = fit_arima(seasonal, method);
        std::optional<arima_fit> in_turn;
        parallel_for(1, [&](std::size_t) { in_turn.emplace(fit_arima(seasonal, method)); });
        testing::expect_same_params(here.expanded.params, in_turn->expanded.params);
        EXPECT_TRUE(same_bits(here.result.final_cost, in_turn->result.final_cost));
    }
}

}  // namespace
}  // namespace vornake
