// How much memory an allocation may still take. Every array of a run is
// zero-filled as soon as it is allocated, so it is committed at once: an
// array larger than the memory the system can still provide would not fail
// cleanly in the allocator (which over-commits) but get the process killed
// while it is being filled. Asking first turns that into the usual
// "Fatal Error: ... could not allocate memory" line.
#include <cstdio>
#include <cstring>

#include "solver/state.h"

namespace pelago {

namespace {

// Below this size an allocation is never questioned (and /proc is not read).
constexpr std::size_t small_allocation = std::size_t{64} << 20;

// MemAvailable plus SwapFree of /proc/meminfo in bytes; false when unknown.
bool available_bytes(std::size_t& bytes) {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return false;
    char line[256];
    unsigned long long avail_kb = 0, swap_kb = 0;
    bool have_avail = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) avail_kb = v, have_avail = true;
        else if (std::sscanf(line, "SwapFree: %llu kB", &v) == 1) swap_kb = v;
    }
    std::fclose(f);
    if (!have_avail) return false;
    const unsigned long long kb = avail_kb + swap_kb;
    const unsigned long long cap = static_cast<unsigned long long>(SIZE_MAX) / 1024;
    bytes = kb > cap ? SIZE_MAX : static_cast<std::size_t>(kb * 1024);
    return true;
}

}  // namespace

bool memory_allows(std::size_t bytes) {
    if (bytes < small_allocation) return true;
    std::size_t avail = 0;
    if (!available_bytes(avail)) return true;  // nothing known: let the allocator decide
    return bytes <= avail;
}

}  // namespace pelago
