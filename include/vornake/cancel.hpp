// Stopping a long computation from outside.
//
// The library knows nothing of the caller's environment (an interpreter, a GUI, a job queue):
// a caller that wants to be able to stop an estimator or a simulation installs a hook for the
// current thread, and the long loops of the library poll it every few thousand steps and
// between solver iterations. Once the hook has returned true, the computation under way stops
// as soon as it can and the call throws vornake::cancelled; nothing it computed is returned.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace vornake {

// Thrown out of an estimator or simulate when the cancellation hook asked to stop.
class cancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "The computation was cancelled."; }
};

// A hook that returns true when the computation should stop. It runs on the thread that
// computes, at most every few thousand inner steps.
using cancellation_hook = std::function<bool()>;

// Installs a hook for the current thread for the lifetime of the object (hooks nest: the
// previous one, and its cancelled state, come back on destruction).
class cancellation_scope {
  public:
    explicit cancellation_scope(cancellation_hook hook);
    ~cancellation_scope();
    cancellation_scope(const cancellation_scope&) = delete;
    cancellation_scope& operator=(const cancellation_scope&) = delete;

  private:
    cancellation_hook previous_hook_;
    bool previous_state_;
};

// True once the current thread's hook has asked to stop (without polling it again).
bool cancellation_requested();

// Polls the current thread's hook, if any, and returns whether the computation should stop
// (true from then on until the scope ends).
bool poll_cancellation();

// poll_cancellation(), throwing cancelled when it is true.
void check_cancellation();

// A cheap poll for inner loops: checks the hook on every 4096th call with the same counter.
inline void cancellation_point(std::uint32_t& counter) {
    if ((++counter & 4095u) == 0) {
        check_cancellation();
    }
}

}  // namespace vornake
