// The memory this process may still take, and how the run learned it.
//
// Every array of a run is zero-filled as soon as it is allocated, so it is
// committed at once: a run larger than the memory it may use would not fail
// cleanly in the allocator (which over-commits) but get the process killed
// while the arrays are filled. The figure is the smallest of
//   - MemAvailable of /proc/meminfo (what the system can give without
//     swapping),
//   - memory.max less memory.current of this process's cgroup (v2) and of
//     each cgroup above it that sets a limit,
// or, when the environment variable PELAGO_TEST_MEMORY_AVAILABLE holds a
// number of bytes, that number alone (tests state the memory with it instead
// of needing a cgroup).
#pragma once

#include <string>

namespace pelago {

struct memory_budget {
    bool known = false;             // false: nothing could be read, nothing is refused
    unsigned long long bytes = 0;   // what may still be allocated
    std::string source;             // where the figure comes from, for messages
};

memory_budget memory_available();

// The room left under memory.max (less memory.current) of the cgroup v2 that
// `proc_cgroup` names (a file laid out as /proc/self/cgroup, its "0::" line)
// and of every cgroup above it that sets a limit, the smallest of them, with
// the hierarchy mounted at `root`; `where` says which. False when no limit
// is set or there is no unified hierarchy.
bool cgroup_memory_room(const std::string& proc_cgroup, const std::string& root,
                        unsigned long long& room, std::string& where);

// "12.3 GiB", "512.0 MiB", "900 B": a byte count for messages.
std::string memory_text(unsigned long long bytes);

}  // namespace pelago
