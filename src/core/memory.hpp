// The machine's physical memory, the bound of what a computation can hold at once.
#pragma once

#include <limits>

#include <unistd.h>

namespace vornake {

// The machine's physical memory in bytes, or infinity when the system does not say.
inline double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<double>::infinity();
    }
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

}  // namespace vornake
