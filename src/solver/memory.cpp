// How much memory an allocation may still take (see memory.h). Asking first
// turns an array the system cannot hold into the usual "Fatal Error: ...
// could not allocate memory" line instead of a process killed mid-fill.
#include "solver/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "solver/state.h"

namespace pelago {

namespace {

// Below this size an allocation is never questioned (and /proc is not read).
constexpr std::size_t small_allocation = std::size_t{64} << 20;

// A whole decimal number of bytes; false for anything else.
bool parse_bytes(const char* text, unsigned long long& v) {
    if (!text || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(text, &end, 10);
    while (*end == ' ' || *end == '\n') ++end;
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-') return false;
    v = x;
    return true;
}

// The first line of a small file, without its newline.
bool first_line(const std::string& path, std::string& line) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return true;
}

// MemAvailable and SwapFree of /proc/meminfo, in bytes.
bool meminfo(unsigned long long& avail, unsigned long long& swap_free) {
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
    avail = avail_kb * 1024;
    swap_free = swap_kb * 1024;
    return true;
}

}  // namespace

bool cgroup_memory_room(const std::string& proc_cgroup, const std::string& root,
                        unsigned long long& room, std::string& where) {
    std::FILE* f = std::fopen(proc_cgroup.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    std::string path;
    bool found = false;
    while (std::fgets(buf, sizeof buf, f)) {
        if (std::strncmp(buf, "0::", 3) != 0) continue;  // the unified (v2) hierarchy
        path = buf + 3;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        found = true;
        break;
    }
    std::fclose(f);
    if (!found) return false;
    bool limited = false;
    for (;;) {
        const std::string dir = root + (path == "/" ? std::string() : path);
        std::string max_text, cur_text;
        unsigned long long max = 0, cur = 0;
        if (first_line(dir + "/memory.max", max_text) && max_text != "max" &&
            parse_bytes(max_text.c_str(), max) && first_line(dir + "/memory.current", cur_text) &&
            parse_bytes(cur_text.c_str(), cur)) {
            const unsigned long long left = cur < max ? max - cur : 0;
            if (!limited || left < room) {
                room = left;
                where = "memory.max " + max_text + " less memory.current " + cur_text + " of cgroup " +
                        (path.empty() ? std::string("/") : path);
            }
            limited = true;
        }
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return limited;
}

memory_budget memory_available() {
    memory_budget b;
    unsigned long long v = 0;
    if (parse_bytes(std::getenv("PELAGO_TEST_MEMORY_AVAILABLE"), v)) {
        b.known = true;
        b.bytes = v;
        b.source = "PELAGO_TEST_MEMORY_AVAILABLE";
        return b;
    }
    unsigned long long avail = 0, swap = 0;
    if (meminfo(avail, swap)) {
        b.known = true;
        b.bytes = avail;
        b.source = "MemAvailable of /proc/meminfo";
    }
    unsigned long long room = 0;
    std::string where;
    if (cgroup_memory_room("/proc/self/cgroup", "/sys/fs/cgroup", room, where) &&
        (!b.known || room < b.bytes)) {
        b.known = true;
        b.bytes = room;
        b.source = where;
    }
    return b;
}

std::string memory_text(unsigned long long bytes) {
    char out[48];
    const double b = static_cast<double>(bytes);
    if (bytes < 10ULL * 1024) std::snprintf(out, sizeof out, "%llu B", bytes);
    else if (bytes < 10ULL * 1024 * 1024) std::snprintf(out, sizeof out, "%.1f KiB", b / 1024.0);
    else if (bytes < 1024ULL * 1024 * 1024) std::snprintf(out, sizeof out, "%.1f MiB", b / 1048576.0);
    else std::snprintf(out, sizeof out, "%.2f GiB", b / 1073741824.0);
    return out;
}

bool memory_allows(std::size_t bytes) {
    if (bytes < small_allocation) return true;
    // One array may also take the free swap; the cgroup and a stated figure
    // bound it as for the whole run.
    unsigned long long limit = 0;
    bool known = false;
    unsigned long long avail = 0, swap = 0;
    if (meminfo(avail, swap)) limit = avail + swap, known = true;
    const memory_budget b = memory_available();
    if (b.known && b.source != "MemAvailable of /proc/meminfo" && (!known || b.bytes < limit))
        limit = b.bytes, known = true;
    if (!known) return true;  // nothing known: let the allocator decide
    return bytes <= limit;
}

}  // namespace pelago
