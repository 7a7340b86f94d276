// The library under threads and repetition: the solver's logging is set up exactly once when
// the first solves of a process start on several threads at once, and fits in a loop do not
// grow the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "all_estimators.hpp"
#include "series.hpp"
#include "vornake/simulate.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VORNAKE_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNAKE_TESTS_UNDER_ASAN 1
#endif
#endif

namespace vornake {
namespace {

using testing::all_estimators;

[[noreturn]] void exit_with(int code, const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::exit(code);
}

// Runs in a process of its own in which nothing has been solved yet: threads released
// together make the first solves of the process, every estimator among them and several
// threads on the same estimator and data, so that they reach the logging set-up at the same
// moment. glog aborts the process when it is initialised twice, so a set-up that is not
// exactly once shows as a crash; the fits must also equal those of the same calls made one
// after another. Exits with 0 when everything holds.
[[noreturn]] void first_solves_from_threads() {
    if (google::IsGoogleLoggingInitialized()) {
        exit_with(2, "logging was set up before the first solve");
    }
    const auto& estimators = all_estimators();
    const std::size_t same = 6;  // threads running the first estimator on the same data
    const std::size_t count = same + estimators.size();
    std::vector<arma_model> models;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned seed = k < same ? 1u : static_cast<unsigned>(k);
        models.emplace_back(testing::arma_series(60, {0.5}, {0.3}, 1.0, seed), 1, 1);
    }
    const auto estimator_of = [&](std::size_t k) {
        return k < same ? estimators.front().fit : estimators[k - same].fit;
    };

    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<Eigen::VectorXd> estimates(count);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) {
        threads.emplace_back([&, k] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            const arma_fit fit = estimator_of(k)(models[k]);
            Eigen::VectorXd all(fit.params.phi.size() + fit.params.theta.size() + 1);
            all << fit.params.phi, fit.params.theta, fit.params.mu;
            estimates[k] = all;
        });
    }
    while (ready.load() < count) {
        std::this_thread::yield();
    }
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }

    if (!google::IsGoogleLoggingInitialized()) {
        exit_with(3, "logging was not set up");
    }
    if (FLAGS_minloglevel != 3 || FLAGS_logtostderr) {
        exit_with(5, "the solver's logging is not silenced");
    }
    for (std::size_t k = 0; k < count; ++k) {
        const arma_fit fit = estimator_of(k)(models[k]);
        Eigen::VectorXd all(fit.params.phi.size() + fit.params.theta.size() + 1);
        all << fit.params.phi, fit.params.theta, fit.params.mu;
        if (all != estimates[k]) {
            exit_with(6, "a fit made on a thread differs from the same fit made alone");
        }
    }
    exit_with(0, "");
}

TEST(FirstSolve, ThreadsStartingAtOnceSetUpLoggingExactlyOnce) {
    // "threadsafe" death tests run the statement in a freshly executed copy of this program
    // that runs only this test, so the solves there are the first of their process whichever
    // tests ran before in this one. Several rounds, since a race shows only sometimes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 40; ++round) {
        EXPECT_EXIT(first_solves_from_threads(), ::testing::ExitedWithCode(0), "")
            << "round " << round;
    }
}

// Resident set size in bytes (/proc/self/statm, second field, in pages).
double resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0.0;
    double resident = 0.0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Bytes the heap has handed out and not got back.
double heap_in_use() {
    return static_cast<double>(mallinfo2().uordblks);
}

TEST(Repetition, HundredsOfFitsAndSimulationsDoNotGrowTheProcess) {
#ifdef VORNAKE_TESTS_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; it reports leaks itself";
#endif
    const arma_model model(testing::arma_series(200, {0.5}, {0.3}, 1.0, 17), 1, 1);
    const auto run = [&model](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            for (const auto& estimator : all_estimators()) {
                const arma_fit fit = estimator.fit(model);
                ASSERT_EQ(fit.params.phi.size(), 1);
            }
            const Eigen::VectorXd x =
                simulate(testing::from({0.5}), testing::from({0.3}), 0.0, 1000, {}, 100, 1 + i);
            ASSERT_EQ(x.size(), 1000);
        }
    };
    run(30);  // warm-up: allocator pools, the logging set-up, first-use caches
    malloc_trim(0);
    const double heap_before = heap_in_use();
    const double resident_before = resident_bytes();
    run(200);
    malloc_trim(0);
    const double heap_growth = heap_in_use() - heap_before;
    const double resident_growth = resident_bytes() - resident_before;
    // Nothing is kept from one call to the next: the heap comes back to the same size (a leak
    // of even 16 bytes a call would leave 10 kB behind), and the resident set grows by no more
    // than a few pages.
    EXPECT_LT(heap_growth, 4096.0) << "heap in use grew by " << heap_growth << " bytes";
    EXPECT_LT(resident_growth, 1024.0 * 1024)
        << "resident set grew by " << resident_growth << " bytes";
}

}  // namespace
}  // namespace vornake
