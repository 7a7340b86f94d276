// Fitting many series at once on a pool of threads.
//
// A fit depends on nothing but its model: every estimator works on its own copies of the
// series, and the only state the estimators share is the solver's logging set-up, done once per
// process under a once-flag. Fits of different models may therefore run side by side, and each
// series gets exactly the fit, bit for bit, that a call of the estimator on the calling thread
// gives, whatever the number of threads and whichever thread takes which series.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "vornake/records.hpp"

namespace vornake {

// The cores this process may run on: the CPUs of its affinity mask (taskset, a container's
// cpuset), or the machine's hardware threads where the system has no mask, bounded by the CPU
// quota of its cgroups rounded up (a container's --cpus); at least 1. Read from the system at
// each call.
unsigned usable_cores();

// The number of threads a batch uses unless told otherwise, and the number of cores the library
// plans with when it looks for an idle one (run_pair, beside_worker): the environment variable
// VORNAKE_NUM_THREADS where it holds a whole number from 1 to 4096, else usable_cores(), both
// read at the first use; set_default_workers() changes it.
unsigned default_workers();

// Sets what default_workers() gives from now on (0: back to what the environment and the system
// said at the first use) and returns the previous value. The cores counted idle follow, while
// threads already at work keep what they claimed.
unsigned set_default_workers(unsigned workers);

// How a batch runs.
struct batch_options {
    // Worker threads; 0 stands for default_workers(). A batch never starts more threads than it
    // has items.
    unsigned workers = 0;

    // Called on the calling thread about once every `interval` while the workers run, with the
    // number of items finished so far (never decreasing). Returning false cancels the batch.
    // May be empty.
    std::function<bool(std::size_t done)> monitor;
    std::chrono::milliseconds interval{50};
};

// Runs task(i) once for each i in [0, count) on worker threads, which take the indices in
// increasing order from a shared counter. The calling thread only waits: about once every
// options.interval it calls the monitor and polls its own cancellation hook (vornake/cancel.hpp).
// Each worker runs under a cancellation hook of its own that turns true once the batch is
// cancelled, so a task inside an estimator stops within one evaluation of its objective.
//
// The batch is cancelled when the monitor returns false or throws, when the calling thread's
// hook asks to stop, or when a task throws: no task starts after that. The call returns once
// every worker has finished; after a cancellation it throws, in this order of precedence, the
// monitor's exception, cancelled (the caller asked to stop) or the first exception a task threw.
// A task that throws cancelled ends its worker without counting as a failure.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task,
                  const batch_options& options = {});

// Whether the calling thread is a worker of parallel_for (and so of fit_batch, fit_series and
// the Python fit_many).
bool inside_batch_worker();

// Runs first() and second(), which must not depend on each other, at the same time when
// `concurrent` is true, default_workers() is more than one and the caller is not
// itself a batch worker (a fit started by a batch stays on its thread: the batch already keeps
// every core busy); otherwise first() and then second() on the calling thread. Either way each
// runs exactly the code it would run alone, so what they compute does not depend on the choice.
//
// first() runs on the calling thread under its cancellation hook, which it polls as it would
// alone; second() runs on a new thread, where a further run_pair runs its two in turn, under a
// hook that turns true once the caller's has. While it waits for second() the calling thread polls its
// hook every 10 ms. An exception of first() (cancelled included) stops second() and is
// rethrown once it has stopped; then cancelled if the caller's hook asked to stop while
// waiting; then second()'s exception.
void run_pair(bool concurrent, const std::function<void()>& first,
              const std::function<void()>& second);

// A helper thread for a run of short pieces of work beside the calling thread, on a core that
// is idle: the calling thread is not a batch worker (a fit started by a batch stays on its
// thread) and fewer of the library's threads are at work than default_workers() counts cores
// (the threads of batches, pairs and other helpers at work count; a caller that only waits for
// them does not, so the second of a pair may use the core of the first once the first has
// ended). The core is claimed when the worker is built and given back when it is destroyed.
// Inactive (and run() then does nothing and returns false) when no core was idle or no thread
// could be started. The thread waits for work by spinning, so that handing over a piece costs
// about a microsecond: keep one only while the pieces follow each other closely.
class beside_worker {
  public:
    beside_worker();
    ~beside_worker();
    beside_worker(const beside_worker&) = delete;
    beside_worker& operator=(const beside_worker&) = delete;

    bool active() const;
    // Runs own() on the calling thread and side() on the worker's at the same time, and returns
    // true once both have ended; false, with neither run, when the worker is inactive. The two
    // must not depend on each other. An exception of own() is rethrown once side() has ended,
    // then one of side(); the worker stays usable. side() polls no cancellation hook: it is
    // meant to be a short piece of arithmetic, and the caller polls its own hook around it.
    bool run(const std::function<void()>& own, const std::function<void()>& side);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// A helper that a computation on the current thread may borrow instead of starting its own: the
// solver's cost function keeps one for a whole solve, so the M-scales of its evaluations need
// not start a thread each. helper() returns the helper, started on first use when a core is
// idle, or null.
class helper_source {
  public:
    virtual beside_worker* helper() = 0;

  protected:
    ~helper_source() = default;
};

// Lends the source to the computations of the calling thread while it lives (the source must
// outlive it); loans nest. lent_helper() asks the innermost source of the thread, null when
// there is none. The borrower must not run work on the helper that runs work on it again.
class helper_loan {
  public:
    explicit helper_loan(helper_source* source);
    ~helper_loan();
    helper_loan(const helper_loan&) = delete;
    helper_loan& operator=(const helper_loan&) = delete;

  private:
    helper_source* previous_;
};

beside_worker* lent_helper();

// The outcome of one series of a batch: its fit, or the exception that stopped it.
struct batch_item {
    std::optional<arma_fit> fit;
    std::exception_ptr error;
};

// An estimator, such as estimators::mm.
using estimator_function = std::function<arma_fit(const arma_model&)>;

// Fits every model with the estimator on a pool of threads (parallel_for). An exception thrown
// by one fit (std::invalid_argument for a series that is too short or holds non-finite values,
// std::bad_alloc, ...) is kept in that series' item and does not stop the others. The items are
// in the order of the models; each fit owns its model as every fit does (a model made by
// share_model is shared, any other copied once). Throws cancelled when the batch was
// cancelled; nothing is returned then.
std::vector<batch_item> fit_batch(const std::vector<const arma_model*>& models,
                                  const estimator_function& estimator,
                                  const batch_options& options = {});

// The same for models held in a vector (each fit holds a copy of its model).
std::vector<batch_item> fit_batch(const std::vector<arma_model>& models,
                                  const estimator_function& estimator,
                                  const batch_options& options = {});

// One series of a batch with its model and its fit, or the exception that stopped them. The
// series moves into the model, which the fit shares (share_model): neither copies it.
struct series_item {
    std::shared_ptr<const arma_model> model;  // null when the model could not be built
    std::optional<arma_fit> fit;
    std::exception_ptr error;
};

// For each series, builds arma_model(y, p, q) and fits it with the estimator, on a pool of
// threads (parallel_for). Building the model, with its median and M-scale, costs about as much
// as a fast fit, so it runs on the workers too. An exception of either step (std::invalid_argument
// for an empty series, a series too short for the orders or one holding non-finite values, ...)
// is kept in that series' item. The series are moved into the models. Throws cancelled when the
// batch was cancelled.
std::vector<series_item> fit_series(std::vector<Eigen::VectorXd> series, std::int32_t p,
                                    std::int32_t q, const estimator_function& estimator,
                                    const batch_options& options = {});

}  // namespace vornake
