/*
 * Keeps one cancellation hook per thread and remembers its first yes until the enclosing scope
 * ends.
 */
#include "vornake/cancel.hpp"

#include <utility>

namespace vornake {

namespace {

// The hook of this thread and whether it has asked to stop.
thread_local cancellation_hook current_hook;
thread_local bool current_state = false;

}  // namespace

// Saves the outer hook and answer, so nested scopes must end in reverse order on the same thread.
cancellation_scope::cancellation_scope(cancellation_hook hook)
    : previous_hook_(std::move(current_hook)), previous_state_(current_state) {
    current_hook = std::move(hook);
    current_state = false;
}

cancellation_scope::~cancellation_scope() {
    current_hook = std::move(previous_hook_);
    current_state = previous_state_;
}

bool cancellation_requested() {
    return current_state;
}

bool poll_cancellation() {
    // After a yes the hook is not called again.
    if (!current_state && current_hook && current_hook()) {
        current_state = true;
    }
    return current_state;
}

void check_cancellation() {
    if (poll_cancellation()) {
        throw cancelled();
    }
}

}  // namespace vornake
