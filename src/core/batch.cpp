#include "vornake/batch.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cores.hpp"
#include "kernels/scratch.hpp"
#include "vornake/cancel.hpp"

namespace vornake {

unsigned usable_cores() {
    unsigned cores = cores::affinity_count().value_or(std::thread::hardware_concurrency());
    if (const auto quota = cores::cgroup_quota()) {
        cores = cores == 0 ? *quota : std::min(cores, *quota);
    }
    return std::max(1u, cores);
}

namespace {

// What default_workers() gives unless set_default_workers() says otherwise: VORNAKE_NUM_THREADS
// where it holds a valid count, else the usable cores; read once.
unsigned detected_workers() {
    static const unsigned count =
        cores::parse_thread_count(std::getenv("VORNAKE_NUM_THREADS")).value_or(usable_cores());
    return count;
}

std::atomic<unsigned>& configured_workers() {
    static std::atomic<unsigned> count{detected_workers()};
    return count;
}

std::atomic<int>& idle_cores();

std::mutex& set_workers_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

unsigned default_workers() {
    return configured_workers().load(std::memory_order_relaxed);
}

unsigned set_default_workers(unsigned workers) {
    const unsigned count = workers > 0 ? workers : detected_workers();
    // The idle count follows: threads at work keep what they claimed and give it back later.
    idle_cores();
    const std::lock_guard<std::mutex> lock(set_workers_mutex());
    const unsigned previous = configured_workers().exchange(count);
    idle_cores().fetch_add(static_cast<int>(count) - static_cast<int>(previous));
    return previous;
}

namespace {

thread_local bool batch_worker = false;
// Set on the thread that runs the second of a pair (run_pair): a pair started there runs in turn.
thread_local bool pair_worker = false;

// How many cores are not running the library's work: default_workers(), less one for
// the thread that called in, less the threads the library has started and that are at work,
// plus the callers that only wait for them. Only a guide to whether another thread would find
// an idle core (fits on other threads of the program are not counted); it may go below zero.
std::atomic<int>& idle_cores() {
    static std::atomic<int> count{static_cast<int>(default_workers()) - 1};
    return count;
}

// Counts `cores` threads at work while it lives (a negative count: threads that only wait).
class core_claim {
  public:
    explicit core_claim(int cores) : cores_(cores) { idle_cores().fetch_sub(cores_); }
    ~core_claim() { idle_cores().fetch_add(cores_); }
    core_claim(const core_claim&) = delete;
    core_claim& operator=(const core_claim&) = delete;

  private:
    int cores_;
};

// Claims one idle core if there is one.
bool claim_idle_core() {
    int idle = idle_cores().load();
    while (idle > 0) {
        if (idle_cores().compare_exchange_weak(idle, idle - 1)) {
            return true;
        }
    }
    return false;
}

// Marks the current thread as a batch worker for its lifetime (workers are fresh threads).
struct worker_mark {
    worker_mark() { batch_worker = true; }
};

}  // namespace

bool inside_batch_worker() {
    return batch_worker;
}

namespace {

// What the workers and the calling thread of one batch share.
class batch_state {
  public:
    batch_state(std::size_t count, std::size_t threads) : count_(count), running_(threads) {}

    // The loop of one worker: takes indices until they run out or the batch is cancelled.
    void work(const std::function<void(std::size_t)>& task) {
        const worker_mark mark;
        const cancellation_scope scope([this] { return stop_.load(std::memory_order_relaxed); });
        try {
            while (!stop_.load(std::memory_order_relaxed)) {
                const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
                if (i >= count_) {
                    break;
                }
                task(i);
                done_.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (const cancelled&) {
            // The batch was cancelled (stop_ is set): nothing to record.
        } catch (...) {
            fail(std::current_exception());
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) {
            finished_.notify_all();
        }
    }

    // Waits for the workers, calling the monitor and polling the calling thread's hook while
    // the batch goes on.
    void supervise(const batch_options& options) {
        const auto interval = std::max(options.interval, std::chrono::milliseconds(1));
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_.wait_for(lock, interval, [this] { return running_ == 0; })) {
            if (stop_.load(std::memory_order_relaxed)) {
                continue;  // cancelled: only wait for the workers now
            }
            lock.unlock();
            bool go_on = false;
            try {
                go_on = (!options.monitor || options.monitor(done())) && !poll_cancellation();
            } catch (...) {
                monitor_error_ = std::current_exception();
            }
            lock.lock();
            if (!go_on) {
                caller_cancelled_ = true;
                stop_.store(true, std::memory_order_relaxed);
            }
        }
    }

    // After every worker has finished: the outcome of the batch.
    void rethrow() const {
        if (monitor_error_) {
            std::rethrow_exception(monitor_error_);
        }
        if (caller_cancelled_) {
            throw cancelled();
        }
        if (task_error_) {
            std::rethrow_exception(task_error_);
        }
    }

    // Stops the batch, for instance when a worker could not be started.
    void cancel() { stop_.store(true, std::memory_order_relaxed); }

  private:
    std::size_t done() const { return done_.load(std::memory_order_relaxed); }

    void fail(std::exception_ptr error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!task_error_) {
            task_error_ = std::move(error);
        }
        stop_.store(true, std::memory_order_relaxed);
    }

    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> stop_{false};

    std::mutex mutex_;  // guards what follows
    std::condition_variable finished_;
    std::size_t running_;
    std::exception_ptr task_error_;
    std::exception_ptr monitor_error_;
    bool caller_cancelled_ = false;
};

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task,
                  const batch_options& options) {
    if (count == 0) {
        return;
    }
    const std::size_t threads =
        std::min<std::size_t>(count, options.workers > 0 ? options.workers : default_workers());
    batch_state state(count, threads);
    // The workers are at work and the caller only waits.
    const core_claim claim(static_cast<int>(threads) - 1);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (std::size_t k = 0; k < threads; ++k) {
            pool.emplace_back([&state, &task] { state.work(task); });
        }
    } catch (...) {
        // No thread could be started: stop those that were and report why.
        state.cancel();
        for (std::thread& thread : pool) {
            thread.join();
        }
        throw;
    }
    state.supervise(options);
    for (std::thread& thread : pool) {
        thread.join();
    }
    state.rethrow();
}

void run_pair(bool concurrent, const std::function<void()>& first,
              const std::function<void()>& second) {
    if (!concurrent || inside_batch_worker() || pair_worker || default_workers() < 2) {
        first();
        second();
        return;
    }
    const core_claim claim(1);
    // second() runs on a worker under a hook of its own, which turns true once the calling
    // thread stops; first() runs on the calling thread under the caller's hook, polled exactly
    // as it would be without the worker.
    std::atomic<bool> stop{false};
    std::exception_ptr worker_error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            pair_worker = true;
            {
                const cancellation_scope scope([&stop] { return stop.load(); });
                try {
                    second();
                } catch (...) {
                    worker_error = std::current_exception();
                }
            }
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
        first();
        second();
        return;
    }
    try {
        first();
    } catch (...) {
        stop = true;
        worker.join();
        throw;
    }
    // Wait for the worker, polling the caller's hook as a batch does; meanwhile this thread's core
    // is idle, and the second may use it (beside_worker).
    {
        const core_claim waiting(-1);
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(10), [&done] { return done; })) {
            lock.unlock();
            bool stopping = false;
            try {
                stopping = poll_cancellation();
            } catch (...) {
                stop = true;
                lock.lock();
                finished.wait(lock, [&done] { return done; });
                lock.unlock();
                worker.join();
                throw;
            }
            if (stopping) {
                stop = true;
            }
            lock.lock();
        }
    }
    worker.join();
    if (stop.load()) {
        throw cancelled();
    }
    if (worker_error) {
        std::rethrow_exception(worker_error);
    }
}

struct beside_worker::state {
    std::thread thread;
    std::atomic<const std::function<void()>*> task{nullptr};  // set by run(), cleared when done
    std::atomic<bool> stop{false};
    std::exception_ptr error;
};

beside_worker::beside_worker() {
    if (inside_batch_worker() || !claim_idle_core()) {
        return;
    }
    auto shared = std::make_unique<state>();
    state* const s = shared.get();
    try {
        s->thread = std::thread([s] {
            // Whatever the worker runs over a series reuses its buffers for the worker's life.
            const scratch_scope scratch;
            for (;;) {
                const std::function<void()>* task = s->task.load(std::memory_order_acquire);
                if (task != nullptr) {
                    try {
                        (*task)();
                    } catch (...) {
                        s->error = std::current_exception();
                    }
                    s->task.store(nullptr, std::memory_order_release);
                } else if (s->stop.load(std::memory_order_acquire)) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    } catch (const std::system_error&) {
        idle_cores().fetch_add(1);
        return;
    }
    state_ = std::move(shared);
}

beside_worker::~beside_worker() {
    if (state_) {
        state_->stop.store(true, std::memory_order_release);
        state_->thread.join();
        idle_cores().fetch_add(1);
    }
}

bool beside_worker::active() const {
    return static_cast<bool>(state_);
}

bool beside_worker::run(const std::function<void()>& own, const std::function<void()>& side) {
    if (!state_) {
        return false;
    }
    state_->error = nullptr;
    state_->task.store(&side, std::memory_order_release);
    const auto wait_for_side = [this] {
        while (state_->task.load(std::memory_order_acquire) != nullptr) {
            std::this_thread::yield();
        }
    };
    try {
        own();
    } catch (...) {
        wait_for_side();
        throw;
    }
    wait_for_side();
    if (state_->error) {
        std::rethrow_exception(std::exchange(state_->error, nullptr));
    }
    return true;
}

namespace {

thread_local helper_source* lent_source = nullptr;

}  // namespace

helper_loan::helper_loan(helper_source* source) : previous_(lent_source) {
    lent_source = source;
}

helper_loan::~helper_loan() {
    lent_source = previous_;
}

beside_worker* lent_helper() {
    return lent_source != nullptr ? lent_source->helper() : nullptr;
}

std::vector<batch_item> fit_batch(const std::vector<const arma_model*>& models,
                                  const estimator_function& estimator,
                                  const batch_options& options) {
    std::vector<batch_item> items(models.size());
    parallel_for(
        models.size(),
        [&](std::size_t i) {
            try {
                items[i].fit.emplace(estimator(*models[i]));
            } catch (const cancelled&) {
                throw;
            } catch (...) {
                items[i].error = std::current_exception();
            }
        },
        options);
    return items;
}

std::vector<batch_item> fit_batch(const std::vector<arma_model>& models,
                                  const estimator_function& estimator,
                                  const batch_options& options) {
    std::vector<const arma_model*> pointers;
    pointers.reserve(models.size());
    for (const arma_model& model : models) {
        pointers.push_back(&model);
    }
    return fit_batch(pointers, estimator, options);
}

std::vector<series_item> fit_series(std::vector<Eigen::VectorXd> series, std::int32_t p,
                                    std::int32_t q, const estimator_function& estimator,
                                    const batch_options& options) {
    std::vector<series_item> items(series.size());
    parallel_for(
        series.size(),
        [&](std::size_t i) {
            series_item& item = items[i];
            try {
                item.model = share_model(arma_model(std::move(series[i]), p, q));
                item.fit.emplace(estimator(*item.model));
            } catch (const cancelled&) {
                throw;
            } catch (...) {
                item.error = std::current_exception();
            }
        },
        options);
    return items;
}

}  // namespace vornake
