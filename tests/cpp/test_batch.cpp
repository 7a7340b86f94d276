#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "all_estimators.hpp"
#include "assumed_cores.hpp"
#include "fit_check.hpp"
#include "kernels/residuals.hpp"
#include "kernels/rho.hpp"
#include "kernels/robust.hpp"
#include "series.hpp"
#include "vornake/arima.hpp"
#include "vornake/batch.hpp"
#include "vornake/cancel.hpp"
#include "vornake/estimators.hpp"

namespace vornake {
namespace {

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
    for (std::size_t count : {0, 1, 3, 100, 2000}) {
        for (unsigned workers : {0u, 1u, 2u, 4u, 7u}) {
            std::vector<std::atomic<int>> runs(count);
            std::mutex mutex;
            std::vector<std::thread::id> threads;
            batch_options options;
            options.workers = workers;
            parallel_for(
                count,
                [&](std::size_t i) {
                    runs[i].fetch_add(1);
                    const std::lock_guard<std::mutex> lock(mutex);
                    const auto id = std::this_thread::get_id();
                    if (std::find(threads.begin(), threads.end(), id) == threads.end()) {
                        threads.push_back(id);
                    }
                },
                options);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(runs[i].load(), 1) << "count " << count << ", workers " << workers;
            }
            const std::size_t limit = workers > 0 ? workers : default_workers();
            EXPECT_LE(threads.size(), std::min(count, limit));
            // The calling thread only supervises.
            EXPECT_EQ(std::find(threads.begin(), threads.end(), std::this_thread::get_id()),
                      threads.end());
        }
    }
}

TEST(ParallelFor, AFailingTaskStopsTheBatchAndItsErrorIsRethrown) {
    // One worker takes the indices in order: nothing after the failing index runs.
    std::vector<std::size_t> ran;
    batch_options options;
    options.workers = 1;
    EXPECT_THROW(parallel_for(
                     100,
                     [&](std::size_t i) {
                         ran.push_back(i);
                         if (i == 5) {
                             throw std::runtime_error("task 5");
                         }
                     },
                     options),
                 std::runtime_error);
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

    // Several workers: the first failure wins and the others stop taking work.
    std::atomic<int> started{0};
    options.workers = 4;
    try {
        parallel_for(
            100000,
            [&](std::size_t i) {
                started.fetch_add(1);
                if (i == 0) {
                    throw std::out_of_range("first");
                }
                // The others wait for the cancellation the failure causes.
                while (!poll_cancellation()) {
                    std::this_thread::yield();
                }
                check_cancellation();
            },
            options);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_LE(started.load(), 4);
}

// Tasks that run until the batch is cancelled: only the monitor or the caller's hook can end it.
void wait_for_cancellation(std::atomic<int>& started) {
    started.fetch_add(1);
    while (!poll_cancellation()) {
        std::this_thread::yield();
    }
    check_cancellation();
}

TEST(ParallelFor, TheMonitorOrTheCallersHookCancelsTheWorkers) {
    // Each case says stop once both workers are inside a task that runs until cancelled.
    std::atomic<int> started{0};
    std::vector<std::size_t> reported;
    int stops = 0;
    batch_options options;
    options.workers = 2;
    options.interval = std::chrono::milliseconds(1);
    options.monitor = [&](std::size_t done) {
        reported.push_back(done);
        const bool go_on = started.load() < 2;
        stops += go_on ? 0 : 1;
        return go_on;
    };
    EXPECT_THROW(parallel_for(
                     1000, [&started](std::size_t) { wait_for_cancellation(started); }, options),
                 cancelled);
    // Each worker stopped with its task; the monitor saw no finished task and was not called
    // again once it had said stop.
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 0u),
              static_cast<std::ptrdiff_t>(reported.size()));
    // The calling thread's own state is untouched by the workers' cancellation.
    EXPECT_FALSE(cancellation_requested());

    // The calling thread's hook, polled by the supervisor.
    started = 0;
    int polls_after_stop = 0;
    options.monitor = nullptr;
    {
        const cancellation_scope scope([&] {
            polls_after_stop += started.load() < 2 ? 0 : 1;
            return started.load() >= 2;
        });
        EXPECT_THROW(
            parallel_for(
                1000, [&started](std::size_t) { wait_for_cancellation(started); }, options),
            cancelled);
    }
    EXPECT_EQ(polls_after_stop, 1);
    EXPECT_EQ(started.load(), 2);

    // A monitor that throws: its exception, once the workers have stopped.
    started = 0;
    options.monitor = [&started](std::size_t) {
        if (started.load() >= 2) {
            throw std::length_error("monitor");
        }
        return true;
    };
    EXPECT_THROW(parallel_for(
                     1000, [&started](std::size_t) { wait_for_cancellation(started); }, options),
                 std::length_error);
    EXPECT_EQ(started.load(), 2);
}

using testing::all_estimators;
using testing::expect_same_params;

void expect_same_result(const estimation_result& a, const estimation_result& b) {
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.convergence, b.convergence);
    EXPECT_EQ(a.final_cost, b.final_cost);
    // The reports differ in their times only.
    EXPECT_EQ(a.report.empty(), b.report.empty());
}

TEST(FitBatch, GivesTheFitsOfTheLoopBitForBitWithTheErrorsInTheirPlaces) {
    std::vector<arma_model> models;
    for (unsigned k = 0; k < 12; ++k) {
        const int n = 80 + 23 * static_cast<int>(k);
        Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 2.0 + k, 40 + k);
        if (k % 4 == 1) {
            y[7 + k] += 12.0;  // a gross error: the robust weights matter
        }
        models.emplace_back(y, 1, 1);
    }
    // Failures in the middle: too short for ARMA(1, 1), and an infinite value; and a series with
    // a gap (NaN), which fits.
    models[3] = arma_model(testing::from({1.0, 2.0, 0.5, 1.5}), 1, 1);
    Eigen::VectorXd with_inf = testing::arma_series(150, {0.5}, {}, 0.0, 9);
    with_inf[60] = std::numeric_limits<double>::infinity();
    models[8] = arma_model(with_inf, 1, 1);
    models[10].y[30] = std::numeric_limits<double>::quiet_NaN();
    models[10] = arma_model(models[10].y, 1, 1);

    for (const auto& [name, estimator, methods] : all_estimators()) {
        std::vector<std::optional<arma_fit>> loop;
        std::vector<std::string> loop_errors;
        for (const arma_model& model : models) {
            try {
                loop.emplace_back(estimator(model));
                loop_errors.emplace_back();
            } catch (const std::invalid_argument& e) {
                loop.emplace_back();
                loop_errors.emplace_back(e.what());
            }
        }
        ASSERT_FALSE(loop[3] || loop[8]);
        ASSERT_TRUE(loop[10]);

        for (unsigned workers : {1u, 2u, 4u}) {
            batch_options options;
            options.workers = workers;
            const std::vector<batch_item> items = fit_batch(models, estimator, options);
            ASSERT_EQ(items.size(), models.size());
            for (std::size_t i = 0; i < models.size(); ++i) {
                SCOPED_TRACE(std::string(name) + ", workers " + std::to_string(workers) +
                             ", series " + std::to_string(i));
                if (!loop[i]) {
                    ASSERT_FALSE(items[i].fit);
                    ASSERT_TRUE(items[i].error);
                    try {
                        std::rethrow_exception(items[i].error);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_EQ(e.what(), loop_errors[i]);
                    }
                    continue;
                }
                ASSERT_TRUE(items[i].fit);
                EXPECT_FALSE(items[i].error);
                const arma_fit& fit = *items[i].fit;
                testing::expect_own_copy_of(fit, models[i]);
                expect_same_params(fit.params, loop[i]->params);
                expect_same_result(fit.result, loop[i]->result);
                ASSERT_EQ(fit.initial_params.has_value(), loop[i]->initial_params.has_value());
                expect_same_params(*fit.initial_params, *loop[i]->initial_params);
                expect_same_result(*fit.initial_result, *loop[i]->initial_result);
            }
        }
    }
}

TEST(FitSeries, BuildsTheModelsOnTheWorkersAndGivesTheFitsOfTheLoop) {
    std::vector<Eigen::VectorXd> series;
    for (unsigned k = 0; k < 9; ++k) {
        series.push_back(
            testing::arma_series(60 + 17 * static_cast<int>(k), {0.4}, {-0.3}, 1.0 - k, 70 + k));
    }
    series[2] = Eigen::VectorXd();                    // no model: empty
    series[5] = testing::from({1.0, 2.0, 3.0, 4.0});  // a model, too short to fit
    for (const auto& [name, estimator, methods] : all_estimators()) {
        batch_options options;
        options.workers = 3;
        std::vector<series_item> items = fit_series(series, 1, 1, estimator, options);
        // The fits share the models their series were moved into, wherever the items go.
        std::vector<series_item> moved;
        for (series_item& item : items) {
            moved.push_back(std::move(item));
        }
        ASSERT_EQ(moved.size(), series.size());
        for (std::size_t i = 0; i < series.size(); ++i) {
            SCOPED_TRACE(std::string(name) + ", series " + std::to_string(i));
            std::string expected_error;
            std::optional<arma_model> model;
            std::optional<arma_fit> expected;
            try {
                model.emplace(series[i], 1, 1);
                expected.emplace(estimator(*model));
            } catch (const std::invalid_argument& e) {
                expected_error = e.what();
            }
            const series_item& item = moved[i];
            EXPECT_EQ(static_cast<bool>(item.model), model.has_value());
            if (!expected) {
                ASSERT_FALSE(item.fit);
                try {
                    std::rethrow_exception(item.error);
                } catch (const std::invalid_argument& e) {
                    EXPECT_EQ(e.what(), expected_error);
                }
                continue;
            }
            ASSERT_TRUE(item.fit);
            EXPECT_EQ(&item.fit->model.get(), item.model.get());
            EXPECT_EQ(item.model->y, series[i]);
            EXPECT_EQ(item.model->sigma, model->sigma);
            expect_same_params(item.fit->params, expected->params);
            expect_same_result(item.fit->result, expected->result);
        }
    }
}

TEST(FitBatch, ACancelledBatchStopsTheFitsUnderWay) {
    // Long fits: the monitor stops the batch while the first two run.
    const arma_model model(testing::arma_series(20000, {0.5, -0.2, 0.1}, {0.3, 0.2}, 1.0, 5), 3, 2);
    const std::vector<const arma_model*> models(50, &model);
    std::atomic<bool> monitored{false};
    std::atomic<int> started{0};
    std::atomic<int> stopped_inside{0};
    const estimator_function counting = [&](const arma_model& m) {
        started.fetch_add(1);
        while (!monitored.load()) {
            std::this_thread::yield();
        }
        try {
            return estimators::mle(m);
        } catch (const cancelled&) {
            stopped_inside.fetch_add(1);
            throw;
        }
    };
    batch_options options;
    options.workers = 2;
    options.interval = std::chrono::milliseconds(1);
    options.monitor = [&](std::size_t) {
        if (started.load() < 2) {
            return true;
        }
        monitored = true;  // both fits may start now; the batch is cancelled at once
        return false;
    };
    EXPECT_THROW(fit_batch(models, counting, options), cancelled);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(stopped_inside.load(), 2);
}

// Arrives and waits until a second thread has arrived too: two calls finish only when they run
// at the same time.
void meet_another(std::atomic<int>& arrived) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
        check_cancellation();
        std::this_thread::yield();
    }
}

TEST(RunPair, RunsBothAtOnceOnTwoThreadsUnlessInsideABatch) {
    const testing::assumed_cores two(2);
    // Each waits for the other: only two threads at once finish.
    std::atomic<int> arrived{0};
    const auto meet = [&arrived] { meet_another(arrived); };
    run_pair(true, meet, meet);
    EXPECT_EQ(arrived.load(), 2);
    EXPECT_FALSE(inside_batch_worker());

    // Sequential: in order on the calling thread, when asked or inside a batch worker.
    std::vector<std::thread::id> threads;
    const auto record = [&threads] { threads.push_back(std::this_thread::get_id()); };
    run_pair(false, record, record);
    EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    parallel_for(1, [&](std::size_t) {
        EXPECT_TRUE(inside_batch_worker());
        threads.clear();
        run_pair(true, record, record);
        EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    });

    // A failure of the first (on the calling thread) stops the second; one of the second is
    // rethrown once the first has ended; the caller's hook stops both.
    std::atomic<int> started{0};
    EXPECT_THROW(run_pair(
                     true,
                     [&started] {
                         while (started.load() < 1) {
                             std::this_thread::yield();
                         }
                         throw std::domain_error("first");
                     },
                     [&started] { wait_for_cancellation(started); }),
                 std::domain_error);
    EXPECT_EQ(started.load(), 1);
    std::atomic<bool> thrown{false};
    bool first_ended = false;
    EXPECT_THROW(run_pair(
                     true,
                     [&] {
                         while (!thrown.load()) {
                             std::this_thread::yield();
                         }
                         first_ended = true;
                     },
                     [&thrown] {
                         thrown = true;
                         throw std::length_error("second");
                     }),
                 std::length_error);
    EXPECT_TRUE(first_ended);
    started = 0;
    const cancellation_scope scope([&started] { return started.load() >= 2; });
    const auto wait = [&started] { wait_for_cancellation(started); };
    EXPECT_THROW(run_pair(true, wait, wait), cancelled);
    EXPECT_EQ(started.load(), 2);
}

// Whether a helper thread would find an idle core now.
bool core_idle() {
    return beside_worker().active();
}

TEST(BesideWorker, TakesAnIdleCoreOnlyOutsideABatch) {
    // One core for the calling thread, one to lend.
    const testing::assumed_cores two(2);
    {
        beside_worker worker;
        ASSERT_TRUE(worker.active());
        // Its core is taken: nobody else finds one idle.
        EXPECT_FALSE(core_idle());
        // Both run at once, piece after piece: each waits for the other.
        for (int piece = 0; piece < 100; ++piece) {
            std::atomic<int> arrived{0};
            const auto meet = [&arrived] { meet_another(arrived); };
            EXPECT_TRUE(worker.run(meet, meet));
        }
        // Exceptions: own()'s first, once side() has ended, then side()'s; the worker goes on.
        std::atomic<bool> side_ended{false};
        EXPECT_THROW(worker.run([] { throw std::domain_error("own"); },
                                [&side_ended] {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    side_ended = true;
                                    throw std::length_error("side");
                                }),
                     std::domain_error);
        EXPECT_TRUE(side_ended.load());
        EXPECT_THROW(worker.run([] {}, [] { throw std::length_error("side"); }),
                     std::length_error);
        EXPECT_TRUE(worker.run([] {}, [] {}));
    }
    // Given back when it ends.
    EXPECT_TRUE(core_idle());

    // None inside a batch worker, nor beside a batch whose workers keep every core busy.
    parallel_for(1, [](std::size_t) {
        beside_worker worker;
        EXPECT_FALSE(worker.active());
        bool ran = false;
        EXPECT_FALSE(worker.run([&ran] { ran = true; }, [&ran] { ran = true; }));
        EXPECT_FALSE(ran);
    });
    std::atomic<int> asked{0};
    std::atomic<int> refused{0};
    parallel_for(default_workers(), [&](std::size_t) {
        asked.fetch_add(1);
        while (asked.load() < static_cast<int>(default_workers())) {
            std::this_thread::yield();
        }
        // From a thread of the program's own, not a batch worker, while the batch runs.
        std::thread outside([&] { refused.fetch_add(core_idle() ? 0 : 1); });
        outside.join();
    });
    EXPECT_EQ(refused.load(), static_cast<int>(default_workers()));

    // The second of a pair may use the core of the first once the first has ended.
    std::atomic<bool> found{false};
    run_pair(
        true, [] {}, [&found] {
            for (int attempt = 0; attempt < 1000 && !found.load(); ++attempt) {
                found = core_idle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    EXPECT_TRUE(found.load());
    EXPECT_TRUE(core_idle());
}

TEST(BesideWorker, MScaleGivesTheSameBitsWithAHelperOrAlone) {
    const testing::assumed_cores two(2);
    // Long enough for the helper thread, with a partial last block; alone inside a batch worker.
    for (int n : {9000, 20480, 33333}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 1.0, 31 + n);
        for (int t = 11; t < n; t += 97) {
            y[t] += 8.0;
        }
        const arma_model model(y, 1, 1);
        jet phi(0.5, 0);
        jet theta(0.2, 1);
        jet mu(0.9, 2);
        const vec<jet> e =
            arma_residuals<jet>(model, vec<jet>::Constant(1, phi), vec<jet>::Constant(1, theta), mu);
        for (const auto& [rho, b] : {std::pair(rho_function<jet>(&rho_s<jet>), 1.625),
                                     std::pair(rho_function<jet>(&rho_tau1<jet>), 0.5)}) {
            const jet with_helper = m_scale(e, jet(b), rho);
            std::optional<jet> alone;
            parallel_for(1, [&](std::size_t) { alone = m_scale(e, jet(b), rho); });
            EXPECT_EQ(with_helper.a, alone->a);
            EXPECT_EQ(with_helper.v, alone->v);
        }
    }
}

// A helper started on first use, as the solver's cost function keeps one.
class started_helper final : public helper_source {
  public:
    beside_worker* helper() override {
        if (!worker_) {
            worker_.emplace();
        }
        asked_ = true;
        return worker_->active() ? &*worker_ : nullptr;
    }
    bool asked() const { return asked_; }

  private:
    std::optional<beside_worker> worker_;
    bool asked_ = false;
};

TEST(BesideWorker, MScaleGivesTheSameBitsWithALentHelperOrAlone) {
    const testing::assumed_cores two(2);
    // From the shortest length that shares: exactly two blocks, two blocks and a partial one,
    // and several blocks with a partial last one.
    const int shortest = static_cast<int>(m_scale_lent_length);
    for (int n : {shortest, shortest + 700, 5000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Eigen::VectorXd y = testing::arma_series(n, {0.6}, {0.3}, 1.0, 41 + n);
        for (int t = 5; t < n; t += 89) {
            y[t] -= 7.0;
        }
        const arma_model model(y, 1, 1);
        const vec<jet> e = arma_residuals<jet>(model, vec<jet>::Constant(1, jet(0.5, 0)),
                                               vec<jet>::Constant(1, jet(0.2, 1)), jet(0.9, 2));
        for (const auto& [rho, b] : {std::pair(rho_function<jet>(&rho_s<jet>), 1.625),
                                     std::pair(rho_function<jet>(&rho_tau1<jet>), 0.5)}) {
            started_helper source;
            jet lent;
            {
                const helper_loan loan(&source);
                lent = m_scale(e, jet(b), rho);
            }
            EXPECT_TRUE(source.asked());
            const jet alone = m_scale(e, jet(b), rho);
            EXPECT_EQ(lent.a, alone.a);
            EXPECT_EQ(lent.v, alone.v);
        }
    }
    // Too short to share: the source is not asked.
    started_helper source;
    const helper_loan loan(&source);
    const vec<jet> short_residuals = vec<jet>::Constant(m_scale_lent_length - 1, jet(0.3, 0));
    m_scale(short_residuals, jet(1.625), rho_function<jet>(&rho_s<jet>));
    EXPECT_FALSE(source.asked());
}

TEST(RunPair, BipMmGivesTheSameBitsWithItsStagesAtOnceOrInTurn) {
    // Long enough for the concurrent stages; inside a batch worker the stages run in turn.
    const std::vector<std::pair<arma_model, std::string>> cases = {
        {arma_model(testing::arma_series(4000, {0.5}, {0.3}, 1.0, 7), 1, 1), "arma(1, 1)"},
        {arma_model(testing::arma_series(3000, {0.4, -0.3}, {}, 1.0, 8), 2, 0), "ar(2)"},
        // Long enough for the M-scales to share their iterations with a helper thread.
        {arma_model(testing::arma_series(10000, {0.5}, {0.3}, 1.0, 12), 1, 1), "long arma(1, 1)"},
    };
    for (const auto& [model, name] : cases) {
        SCOPED_TRACE(name);
        const arma_fit together = estimators::bip_mm(model);
        std::optional<arma_fit> in_turn;
        parallel_for(1, [&](std::size_t) { in_turn.emplace(estimators::bip_mm(model)); });
        expect_same_params(together.params, in_turn->params);
        expect_same_result(together.result, in_turn->result);
    }
    arima_structure structure;
    structure.p = 1;
    structure.d = 1;
    structure.q = 1;
    structure.trend = arima_trend::none;
    Eigen::VectorXd w = testing::arma_series(3000, {0.5}, {0.2}, 1.0, 9);
    Eigen::VectorXd y(w.size());
    double level = 100.0;
    for (Eigen::Index t = 0; t < w.size(); ++t) {
        level += w[t];
        y[t] = level;
    }
    y[1500] += 25.0;
    const arima_model model(y, structure);
    const arima_fit together = fit_arima(model, "bip_mm");
    std::optional<arima_fit> in_turn;
    parallel_for(1, [&](std::size_t) { in_turn.emplace(fit_arima(model, "bip_mm")); });
    expect_same_params(together.expanded.params, in_turn->expanded.params);
    expect_same_result(together.result, in_turn->result);
}


// Integrated series of n values: the running sum of an ARMA(1, 1) series from 100.
Eigen::VectorXd integrated_series(int n, unsigned seed) {
    const Eigen::VectorXd w = testing::arma_series(n, {0.5}, {0.3}, 0.2, seed);
    Eigen::VectorXd y(n);
    double level = 100.0;
    for (int t = 0; t < n; ++t) {
        level += w[t];
        y[t] = level;
    }
    return y;
}

TEST(FitArimaSeries, GivesTheFitsAndStatisticsOfTheLoopWithTheErrorsInTheirPlaces) {
    arima_structure structure;
    structure.p = 1;
    structure.d = 1;
    structure.q = 1;
    structure.trend = arima_trend::constant;
    std::vector<arima_series> series;
    for (unsigned k = 0; k < 6; ++k) {
        const int n = 120 + 20 * static_cast<int>(k);
        series.push_back({integrated_series(n, 40 + k), testing::regressors(n, 70 + k)});
    }
    // Too short for the orders after differencing (eval: a block of itself, copied first).
    series[2].y = series[2].y.head(4).eval();
    series[2].xreg = series[2].xreg.topRows(4).eval();
    series[4].xreg.col(1) = series[4].xreg.col(0);  // collinear regressors
    arima_params fixed;
    fixed.phi = testing::from({testing::nan});
    fixed.theta = testing::from({testing::nan});
    fixed.trend = testing::from({testing::nan});
    fixed.beta = testing::from({testing::nan, 0.25});
    structure.regressors = 2;
    for (const char* method : {"mle", "bip_mm"}) {
        for (unsigned workers : {1u, 3u}) {
            batch_options options;
            options.workers = workers;
            arima_structure common = structure;
            common.regressors = 0;
            const std::vector<arima_batch_item> items =
                fit_arima_series(series, common, fixed, method, true, options);
            ASSERT_EQ(items.size(), series.size());
            for (std::size_t k = 0; k < series.size(); ++k) {
                SCOPED_TRACE(std::string(method) + " series " + std::to_string(k));
                if (k == 2 || k == 4) {
                    EXPECT_FALSE(items[k].fit);
                    ASSERT_TRUE(items[k].error);
                    EXPECT_THROW(std::rethrow_exception(items[k].error), std::invalid_argument);
                    EXPECT_THROW(arima_model(series[k].y, structure, fixed, series[k].xreg),
                                 std::invalid_argument);
                    continue;
                }
                ASSERT_TRUE(items[k].fit && items[k].statistics);
                const arima_fit alone =
                    fit_arima(arima_model(series[k].y, structure, fixed, series[k].xreg), method);
                expect_same_params(items[k].fit->expanded.params, alone.expanded.params);
                expect_same_result(items[k].fit->result, alone.result);
                EXPECT_EQ(items[k].fit->params.beta[1], 0.25);
                const inference::fit_statistics stats = inference::arima_statistics(alone);
                EXPECT_EQ(items[k].statistics->llf, stats.llf);
                EXPECT_EQ(items[k].statistics->sigma2, stats.sigma2);
                EXPECT_EQ(items[k].statistics->regular, stats.regular);
                EXPECT_TRUE(items[k].statistics->covariance.cwiseEqual(stats.covariance).count() +
                                (stats.covariance.array().isNaN() &&
                                 items[k].statistics->covariance.array().isNaN())
                                    .count() ==
                            stats.covariance.size());
            }
        }
    }
    // An unknown method and orders that make no model are refused before any fit.
    arima_structure common = structure;
    common.regressors = 0;
    EXPECT_THROW(fit_arima_series(series, common, fixed, "median", false), std::invalid_argument);
    common.p = -1;
    EXPECT_THROW(fit_arima_series(series, common, {}, "mle", false), std::invalid_argument);
}

TEST(ArimaStatistics, AnMaRootOnTheUnitCircleOfAnOverdifferencedSeriesIsABoundary) {
    // White noise differenced once is an MA(1) with theta = -1: the fit reaches the boundary.
    const Eigen::VectorXd y = testing::arma_series(300, {}, {}, 0.0, 5);
    arima_structure structure;
    structure.d = 1;
    structure.q = 1;
    structure.trend = arima_trend::none;
    const arima_fit fit = fit_arima(arima_model(y, structure), "mle");
    const inference::fit_statistics stats = inference::arima_statistics(fit);
    EXPECT_GT(std::abs(fit.params.theta[0]), 0.99);
    EXPECT_FALSE(stats.regular);
    EXPECT_TRUE(stats.boundary);
    EXPECT_NE(stats.irregularity.find("MA part is at or next to the invertibility boundary"),
              std::string::npos)
        << stats.irregularity;
    EXPECT_TRUE(stats.covariance.array().isNaN().all());
    // The seasonal polynomials are judged on their own, in B^s.
    EXPECT_EQ(inference::boundary_irregularity(testing::from({0.5}), testing::from({0.3}), "seasonal "), "");
    EXPECT_NE(inference::boundary_irregularity(testing::from({1.2}), testing::none, "seasonal ")
                  .find("the seasonal AR part is at or next to the stationarity boundary"),
              std::string::npos);
    EXPECT_NE(inference::boundary_irregularity(testing::none, testing::from({-0.995}), "seasonal ")
                  .find("the seasonal MA part"),
              std::string::npos);
}

}  // namespace
}  // namespace vornake
