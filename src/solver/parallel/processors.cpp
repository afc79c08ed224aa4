#include "solver/parallel/processors.h"

#include <sched.h>

#include <climits>
#include <cstdlib>
#include <thread>

namespace pelago {

namespace {

// Processors in this process's affinity mask; 0 when it cannot be read.
int affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace

int processor_count() {
    if (const char* env = std::getenv("NUMBER_OF_PROCESSORS")) {
        // strtol reads what "%d" reads, but clamps an out-of-range value
        // instead of leaving it undefined.
            char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end == env) return 1;
        if (v < 1) return 1;
        if (v > INT_MAX) return INT_MAX;
        return static_cast<int>(v);
    }
    if (const int n = affinity_count(); n > 0) return n;
    if (const unsigned n = std::thread::hardware_concurrency(); n > 0)
        return n > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    return 1;
}

}  // namespace pelago
