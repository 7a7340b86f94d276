#include "core/cores.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace vornake::cores {

std::optional<unsigned> affinity_count() {
#ifdef __linux__
    // The mask is as large as the kernel's CPU count; grow the set until it fits.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return std::nullopt;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0) {
            return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
        }
        if (error != EINVAL) {
            return std::nullopt;
        }
    }
#endif
    return std::nullopt;
}

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct mount {
    std::string root;         // the directory of the file system that is mounted
    std::string point;        // where it is mounted
    std::string type;         // cgroup or cgroup2
    std::vector<std::string> options;  // the super options (for cgroup v1: its controllers)
};

std::vector<mount> cgroup_mounts(const std::string& root) {
    std::vector<mount> mounts;
    std::ifstream file(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, device, mount_root, point, type, source, options;
        if (!(head >> id >> parent >> device >> mount_root >> point) ||
            !(tail >> type >> source >> options)) {
            continue;
        }
        if (type == "cgroup" || type == "cgroup2") {
            mounts.push_back({unescape(mount_root), unescape(point), type, split(options, ',')});
        }
    }
    return mounts;
}

// The first line of a file, or nothing.
std::optional<std::string> first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<double> whole_number(const std::string& text) {
    std::istringstream stream(text);
    long long value = 0;
    std::string rest;
    if (!(stream >> value) || (stream >> rest)) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

// The quota / period that one cgroup directory sets, or nothing.
std::optional<double> directory_quota(const std::string& directory, bool version2) {
    if (version2) {
        // "max 100000" (no limit) or "150000 100000".
        const auto line = first_line(directory + "/cpu.max");
        if (!line) {
            return std::nullopt;
        }
        std::istringstream stream(*line);
        std::string quota, period;
        if (!(stream >> quota >> period) || quota == "max") {
            return std::nullopt;
        }
        const auto q = whole_number(quota);
        const auto t = whole_number(period);
        if (!q || !t || *q <= 0 || *t <= 0) {
            return std::nullopt;
        }
        return *q / *t;
    }
    const auto quota = first_line(directory + "/cpu.cfs_quota_us");
    const auto period = first_line(directory + "/cpu.cfs_period_us");
    if (!quota || !period) {
        return std::nullopt;
    }
    const auto q = whole_number(*quota);  // -1: no limit
    const auto t = whole_number(*period);
    if (!q || !t || *q <= 0 || *t <= 0) {
        return std::nullopt;
    }
    return *q / *t;
}

// The smallest quota of the cgroup at `path` (as /proc/self/cgroup names it) and its ancestors,
// below the mount that shows the hierarchy.
std::optional<double> hierarchy_quota(const std::string& root, const mount& where,
                                      std::string path, bool version2) {
    // Inside a cgroup namespace or a container the mount may show only a subtree: the path is
    // then relative to the mount's root; a path outside it means the process's own cgroup is
    // the mount's root.
    if (where.root != "/") {
        if (path.compare(0, where.root.size(), where.root) == 0 &&
            (path.size() == where.root.size() || path[where.root.size()] == '/')) {
            path = path.substr(where.root.size());
        } else {
            path.clear();
        }
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    std::optional<double> smallest;
    for (;;) {
        const auto quota = directory_quota(root + where.point + path, version2);
        if (quota && (!smallest || *quota < *smallest)) {
            smallest = quota;
        }
        if (path.empty()) {
            break;
        }
        path.erase(path.rfind('/'));
    }
    return smallest;
}

}  // namespace

std::optional<unsigned> cgroup_quota(const std::string& root) {
    const std::vector<mount> mounts = cgroup_mounts(root);
    std::ifstream file(root + "/proc/self/cgroup");
    std::string line;
    std::optional<double> smallest;
    const auto consider = [&smallest](std::optional<double> quota) {
        if (quota && (!smallest || *quota < *smallest)) {
            smallest = quota;
        }
    };
    while (std::getline(file, line)) {
        // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') {
            continue;
        }
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            for (const mount& m : mounts) {
                if (m.type == "cgroup2") {
                    consider(hierarchy_quota(root, m, path, true));
                }
            }
        } else if (contains(split(controllers, ','), "cpu")) {
            for (const mount& m : mounts) {
                if (m.type == "cgroup" && contains(m.options, "cpu")) {
                    consider(hierarchy_quota(root, m, path, false));
                }
            }
        }
    }
    if (!smallest) {
        return std::nullopt;
    }
    const double cores = std::ceil(*smallest - 1e-9);
    if (!(cores < static_cast<double>(std::numeric_limits<unsigned>::max()))) {
        return std::nullopt;
    }
    return static_cast<unsigned>(std::max(1.0, cores));
}

std::optional<unsigned> parse_thread_count(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::istringstream stream(text);
    long long value = 0;
    std::string rest;
    if (!(stream >> value) || (stream >> rest) || value < 1 || value > 4096) {
        return std::nullopt;
    }
    // ">>" accepted a sign or a leading "+": only digits are a count.
    const std::string written(text);
    const std::size_t start = written.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string::npos || written[start] < '0' || written[start] > '9') {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

}  // namespace vornake::cores
