/*
 * Checks how the number of threads to run is worked out and then obeyed. A count can come from
 * text, from the CPU quotas of Linux control groups, or from the calling thread's affinity mask.
 * The quota tests write a small imitation of the proc and cgroup files under a temporary directory
 * and pass that directory as the root, so the machine's own limits play no part. The last test
 * changes the default worker count, follows its effect on helper threads, pairs and batches, and
 * checks that the detected count is back at the end.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include "assumed_cores.hpp"
#include "core/cores.hpp"
#include "vornake/batch.hpp"

namespace vornake {
namespace {

namespace fs = std::filesystem;

// Surrounding white space is accepted, but a sign, a fraction, a hexadecimal prefix or trailing
// words reject the whole text. The twenty-digit case exceeds 64 bits, so it must be refused and
// not wrapped into a plausible count.
TEST(Cores, ThreadCountsAreWholeNumbersFromOneTo4096) {
    const std::vector<std::pair<const char*, std::optional<unsigned>>> cases = {
        {"1", 1u},       {"4", 4u},        {" 12\n", 12u},     {"4096", 4096u},
        {nullptr, {}},   {"", {}},         {"   ", {}},         {"0", {}},
        {"-3", {}},      {"+3", {}},       {"4097", {}},       {"99999999999999999999", {}},
        {"2.5", {}},     {"3 cores", {}},  {"three", {}},      {"0x10", {}},
    };
    for (const auto& [text, expected] : cases) {
        // The null case needs its own label, since a null char pointer must not be streamed.
        EXPECT_EQ(cores::parse_thread_count(text), expected) << (text ? text : "(unset)");
    }
}

// A file tree with /proc/self/{cgroup,mountinfo} and cgroup files, removed with the object.
class fake_system {
  public:
    fake_system() {
        // The counter separates several objects within one test, as in the loops below. The name
        // uses the running test's info, so an object can only be built while a test runs.
        root_ = fs::temp_directory_path() /
                ("vornake-cores-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                 std::to_string(counter()++));
        // The counter restarts at zero in each process, so a run that ended before its destructors
        // may have left a tree of the same name; stale quota files in it would change the results.
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc/self");
    }
    ~fake_system() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root_, ignored);
    }
    // A copy would own the same directory, and whichever object ended first would delete it under
    // the other.
    fake_system(const fake_system&) = delete;
    fake_system& operator=(const fake_system&) = delete;

    void write(const std::string& path, const std::string& text) const {
        // Appending an absolute path to root_ would discard root_, so the leading slash is dropped
        // first; otherwise the write would go to the real /proc or /sys.
        const fs::path file = root_ / fs::path(path).relative_path();
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before anything reads it.
        std::ofstream(file) << text;
    }
    std::string root() const { return root_.string(); }

  private:
    static int& counter() {
        static int count = 0;
        return count;
    }
    fs::path root_;
};

// In each line the fourth field is the mount's root, the fifth its mount point, and the filesystem
// type follows the lone dash. The proc line is there to be passed over.
const char* const v2_mounts =
    "24 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "25 30 0:23 / /proc rw,nosuid - proc proc rw\n";

TEST(Cores, Version2QuotaIsTheSmallestOfTheCgroupAndItsAncestorsRoundedUp) {
    struct row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // cpu.max by directory
        std::optional<unsigned> expected;
    };
    // Each quota is the first number over the second: 150000 / 100000 = 1.5 gives 2, and 0.1 gives
    // 1, never 0. With 4 in the cgroup and 2.5 in its parent, the smaller 2.5 is rounded up to 3.
    const std::vector<row> cases = {
        {"one and a half cores", {{"/user.slice/app", "150000 100000\n"}}, 2u},
        {"two cores exactly", {{"/user.slice/app", "200000 100000"}}, 2u},
        {"a tenth of a core", {{"/user.slice/app", "10000 100000"}}, 1u},
        {"no limit", {{"/user.slice/app", "max 100000"}}, std::nullopt},
        {"the parent limits", {{"/user.slice/app", "max 100000"}, {"/user.slice", "300000 100000"}},
         3u},
        {"the tighter of both",
         {{"/user.slice/app", "400000 100000"}, {"/user.slice", "250000 100000"}}, 3u},
        {"unreadable values", {{"/user.slice/app", "lots 100000"}}, std::nullopt},
        {"a zero period", {{"/user.slice/app", "100000 0"}}, std::nullopt},
        {"no files at all", {}, std::nullopt},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row keeps one row's cpu.max files from limiting the next.
        const fake_system system;
        system.write("/proc/self/mountinfo", v2_mounts);
        system.write("/proc/self/cgroup", "0::/user.slice/app\n");
        for (const auto& [directory, text] : c.files) {
            system.write("/sys/fs/cgroup" + directory + "/cpu.max", text);
        }
        EXPECT_EQ(cores::cgroup_quota(system.root()), c.expected);
    }
}

TEST(Cores, Version1QuotaAndContainersThatShowOnlyTheirOwnCgroup) {
    // The cpuset mount and its cgroup entry begin with the same letters as cpu, so controllers
    // have to be compared as whole names from the comma-separated list.
    const std::string v1_mounts =
        "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
    struct row {
        std::string name;
        std::string mountinfo;
        std::string cgroup;
        std::vector<std::pair<std::string, std::string>> files;  // path, first line
        std::optional<unsigned> expected;
    };
    const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
    // In version 1 the quota and period are separate files and -1 means no limit, so the first
    // row's 250000 / 100000 = 2.5 gives 3 despite the unlimited root. In the hybrid row version 1
    // allows 8 cores and version 2 allows 4, hence 4.
    const std::vector<row> cases = {
        {"cgroup v1, 2.5 cores", v1_mounts,
         "3:cpuset:/\n2:cpu,cpuacct:/batch/job7\n1:name=systemd:/\n",
         {{v1 + "/batch/job7/cpu.cfs_quota_us", "250000\n"},
          {v1 + "/batch/job7/cpu.cfs_period_us", "100000\n"},
          {v1 + "/cpu.cfs_quota_us", "-1\n"},
          {v1 + "/cpu.cfs_period_us", "100000\n"}},
         3u},
        {"cgroup v1 without a quota", v1_mounts, "2:cpu,cpuacct:/\n",
         {{v1 + "/cpu.cfs_quota_us", "-1\n"}, {v1 + "/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        // A container's mount shows its own cgroup as the root of the hierarchy, while
        // /proc/self/cgroup names the host's path of it.
        {"a container under cgroup v1",
         "37 36 0:33 /docker/4f2a /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         "4:cpu:/docker/4f2a\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
         1u},
        // A mount point with a space, written as \040 in mountinfo; a cgroup namespace whose
        // path lies outside the mount's root reads the mount's own directory.
        {"escaped mount point, cgroup v2 namespace",
         "24 30 0:22 /kubepods/pod9 /run/my\\040cgroup rw - cgroup2 cgroup2 rw\n", "0::/\n",
         {{"/run/my cgroup/cpu.max", "700000 100000"}}, 7u},
        {"hybrid: v1 and v2 both limit, the tighter holds",
         v1_mounts + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "2:cpu,cpuacct:/a\n0::/a\n",
         {{v1 + "/a/cpu.cfs_quota_us", "800000"},
          {v1 + "/a/cpu.cfs_period_us", "100000"},
          {"/sys/fs/cgroup/unified/a/cpu.max", "400000 100000"}},
         4u},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        const fake_system system;
        system.write("/proc/self/mountinfo", c.mountinfo);
        system.write("/proc/self/cgroup", c.cgroup);
        for (const auto& [path, text] : c.files) {
            system.write(path, text);
        }
        EXPECT_EQ(cores::cgroup_quota(system.root()), c.expected);
    }
    // No /proc at all.
    EXPECT_EQ(cores::cgroup_quota("/nonexistent/vornake"), std::nullopt);
}

#ifdef __linux__
TEST(Cores, AThreadPinnedToOneCpuCountsOneUsableCore) {
    // The affinity mask is per thread on Linux: pinning a thread of our own leaves the test
    // process as it was.
    std::optional<unsigned> pinned;
    std::optional<unsigned> pinned_usable;
    // The immediate join makes the captures by reference valid and both results ready to read. A
    // failed ASSERT only leaves the lambda; the optionals then stay empty and the comparisons
    // after the join fail.
    std::thread([&] {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        int first = 0;
        // CPU 0 may lie outside the permitted set, so the first permitted one is searched for.
        while (!CPU_ISSET(first, &all)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        pinned = cores::affinity_count();
        pinned_usable = usable_cores();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(pinned_usable, 1u);
    // On the test's own thread: at least one, at most the machine's hardware threads.
    ASSERT_TRUE(cores::affinity_count().has_value());
    EXPECT_GE(usable_cores(), 1u);
    EXPECT_LE(usable_cores(), *cores::affinity_count());
}
#endif

TEST(Cores, SetDefaultWorkersChangesTheBatchSizeAndTheIdleCores) {
    const unsigned detected = set_default_workers(0);
    EXPECT_EQ(default_workers(), detected);
    {
        // The assumed count holds for the enclosing block; the detected one is expected again
        // after it.
        const testing::assumed_cores three(3);
        EXPECT_EQ(default_workers(), 3u);
        // The calling thread has one core; two are idle for helpers, the third finds none.
        beside_worker first;
        beside_worker second;
        beside_worker third;
        EXPECT_TRUE(first.active());
        EXPECT_TRUE(second.active());
        EXPECT_FALSE(third.active());
        {
            // Fewer cores while two helpers hold theirs: none is idle until they end.
            const testing::assumed_cores two(2);
            // This helper is a temporary that ends with the statement, so the check itself keeps
            // no core.
            EXPECT_FALSE(beside_worker().active());
        }
        // Three cores are assumed again, but first and second still hold the two idle ones.
        EXPECT_FALSE(beside_worker().active());
    }
    EXPECT_EQ(default_workers(), detected);
    {
        const testing::assumed_cores one(1);
        EXPECT_FALSE(beside_worker().active());
        // One core: a pair runs in turn on the calling thread.
        std::vector<std::thread::id> threads;
        // The unguarded push_back relies on both halves of the pair running on this one thread.
        const auto record = [&threads] { threads.push_back(std::this_thread::get_id()); };
        run_pair(true, record, record);
        EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
        // A batch's default size follows.
        std::vector<std::thread::id> workers;
        // parallel_for may call its body from several threads, so the vector is guarded even
        // though one worker is expected.
        std::mutex mutex;
        parallel_for(50, [&](std::size_t) {
            const std::lock_guard<std::mutex> lock(mutex);
            workers.push_back(std::this_thread::get_id());
        });
        // std::unique only merges neighbours, so sorting first makes the distance below the number
        // of distinct threads.
        std::sort(workers.begin(), workers.end());
        EXPECT_EQ(std::unique(workers.begin(), workers.end()) - workers.begin(), 1);
    }
    EXPECT_EQ(set_default_workers(0), detected);
}

}  // namespace
}  // namespace vornake
