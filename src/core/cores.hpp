// How many cores this process may use: the pieces of usable_cores() (vornake/batch.hpp), each
// readable on its own so that a test can give it a file tree or a value of its choice.
#pragma once

#include <optional>
#include <string>

namespace vornake::cores {

// The CPUs of the calling thread's affinity mask (sched_getaffinity), or nothing where the
// system does not say.
std::optional<unsigned> affinity_count();

// The CPU bandwidth that the cgroups of this process allow, in cores rounded up: the smallest
// quota / period of the process's own cgroup and its ancestors, under cgroup v2 (cpu.max) or
// v1 (cpu.cfs_quota_us, cpu.cfs_period_us). Nothing where no quota is set or none could be
// read. `root` is prepended to every path read (/proc/self/cgroup, /proc/self/mountinfo and the
// cgroup files), "" on a live system.
std::optional<unsigned> cgroup_quota(const std::string& root = "");

// A thread count as VORNAKE_NUM_THREADS writes it: a whole number from 1 to 4096, optionally
// surrounded by white space. Nothing for anything else (empty, zero, negative, too large, a
// fraction, trailing text).
std::optional<unsigned> parse_thread_count(const char* text);

}  // namespace vornake::cores
