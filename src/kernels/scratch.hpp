// Reused buffers for the vectors of length n that an objective builds on every evaluation.
//
// One evaluation of a robust objective needs a handful of vectors of the series' length (the
// residuals, their absolute values, the selection buffer of the median, the rho values of an
// M-scale iteration), and a solve evaluates it dozens of times. For a long series a fresh vector
// is fresh memory from the system (about 40 MB of jets at n = 10^6), and the page faults of
// touching it cost as much as the arithmetic. Inside a scratch_scope the vectors that the
// kernels hand back with give() are kept and returned by the next take() of the same length on
// the same thread, so a solve allocates them once. The buffers are this thread's own: nothing
// is shared between threads. They are released when the outermost scope of the thread ends,
// so no memory outlives a fit. Outside any scope take() allocates and give() frees, as before.
//
// Only the storage is reused: take() hands back a vector of the length asked for with
// unspecified contents, and each kernel writes every element it reads.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/scalar.hpp"

namespace vornake {

namespace scratch_detail {

// Vectors shorter than this come and go through malloc as cheaply as through the cache.
inline constexpr Eigen::Index min_length = 4096;
// At most this many idle vectors per thread and scalar type: the largest number an objective
// holds at once, with room to spare.
inline constexpr std::size_t max_idle = 6;

inline int& depth() {
    thread_local int value = 0;
    return value;
}

template <class T>
std::vector<vec<T>>& idle() {
    thread_local std::vector<vec<T>> vectors;
    return vectors;
}

}  // namespace scratch_detail

// A vector of length n: an idle one of that length when this thread has one, else a new one.
template <class T>
vec<T> take(Eigen::Index n) {
    auto& idle = scratch_detail::idle<T>();
    for (std::size_t i = idle.size(); i-- > 0;) {
        if (idle[i].size() == n) {
            // Move construction takes the buffer over (unlike Eigen's move assignment, which
            // swaps): the entry left behind is empty and is dropped.
            vec<T> v(std::move(idle[i]));
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            return v;
        }
    }
    return vec<T>(n);
}

// Hands a vector back: kept for the next take() inside a scope, freed otherwise.
template <class T>
void give(vec<T>&& v) {
    auto& idle = scratch_detail::idle<T>();
    if (scratch_detail::depth() > 0 && v.size() >= scratch_detail::min_length) {
        if (idle.size() == scratch_detail::max_idle) {
            idle.erase(idle.begin());
        }
        idle.emplace_back(std::move(v));
    }
    // A vector not kept is freed with the caller's object.
}

// A position of a vector and the key it is ordered by: the stand-in of a jet in a selection
// (see median_of_abs in kernels/robust.hpp).
struct ranked {
    double key;
    Eigen::Index index;
};

namespace scratch_detail {

inline std::vector<ranked>& ranked_buffer() {
    thread_local std::vector<ranked> buffer;
    return buffer;
}

}  // namespace scratch_detail

// A vector of n ranked entries with unspecified contents: inside a scope, the storage that this
// thread gave back last; else a new one.
inline std::vector<ranked> take_ranked(std::size_t n) {
    std::vector<ranked> v;
    if (scratch_detail::depth() > 0) {
        v.swap(scratch_detail::ranked_buffer());
    }
    v.resize(n);
    return v;
}

// Hands the storage back: kept for the next take_ranked() inside a scope, freed otherwise.
inline void give_ranked(std::vector<ranked>&& v) {
    if (scratch_detail::depth() > 0 &&
        v.size() >= static_cast<std::size_t>(scratch_detail::min_length)) {
        scratch_detail::ranked_buffer() = std::move(v);
    }
}

// While one is alive on a thread, the vectors given back on that thread are kept for reuse.
// Scopes nest; the outermost one frees the kept vectors when it ends.
class scratch_scope {
  public:
    scratch_scope() { ++scratch_detail::depth(); }
    ~scratch_scope() {
        if (--scratch_detail::depth() == 0) {
            scratch_detail::idle<double>().clear();
            scratch_detail::idle<jet>().clear();
            std::vector<ranked>().swap(scratch_detail::ranked_buffer());
        }
    }
    scratch_scope(const scratch_scope&) = delete;
    scratch_scope& operator=(const scratch_scope&) = delete;
};

}  // namespace vornake
