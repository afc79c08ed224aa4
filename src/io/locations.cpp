#include "io/locations.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "io/line_reader.h"

namespace pelago {

namespace {

// A point file must be a regular file: a directory opens, but reads as
// nothing, and a pipe or a device would be read once by the line counter
// and be empty for the reader.
// (Looked at before it is opened: opening a pipe would wait for a writer.)
file_ptr open_for_reading(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "PELAGO: Unable to open file %s: it is not a regular file - exiting\n",
                     path.c_str());
        return file_ptr();
    }
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f) std::fprintf(stderr, "PELAGO: Unable to open file %s - exiting\n", path.c_str());
    return f;
}

// Points whose coordinates are NaN or infinite lie nowhere; they are dropped
// with one warning for the file.
void report_not_finite(const char* what, const std::string& path, int count, int first_line) {
    if (count == 0) return;
    std::fprintf(stderr,
                 "PELAGO: Warning, %d %s%s of file %s dropped: coordinates that are not finite "
                 "numbers (the first at line %d).\n",
                 count, what, count == 1 ? "" : "s", path.c_str(), first_line);
}

// Points on the border are inside; NaN coordinates are not.
bool inside(const level_header& h, double x, double y) {
    return x >= h.x_min && x <= h.x_max && y >= h.y_min && y <= h.y_max;
}

// Nearest node along one axis (halves round up), kept within 0 .. n-1 so that
// rounding of a point on the border cannot leave the level.
int nearest_node(double v, double v_min, double inc, int n) {
    if (n <= 1) return 0;
    const double k = std::floor((v - v_min) / inc + 0.5);
    if (!(k > 0)) return 0;  // also a degenerate spacing (NaN)
    if (k > n - 1) return n - 1;
    return static_cast<int>(k);
}

// Splits "x y [name]" the way a "%lf %lf %s" scan would, but keeps a name of
// any length. Returns the number of fields read (0 when none).
int scan_mareg_line(const std::string& line, double& x, double& y, std::string& name) {
    int used = 0;
    const int got = std::sscanf(line.c_str(), "%lf %lf%n", &x, &y, &used);
    if (got < 2) return got < 0 ? 0 : got;
    const char* rest = line.c_str() + used;
    while (*rest && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (!*rest) return 2;
    const char* end = rest;
    while (*end && !std::isspace(static_cast<unsigned char>(*end))) ++end;
    name.assign(rest, end);
    return 3;
}

}  // namespace

int count_data_lines(const std::string& path) {
    file_ptr f = open_for_reading(path);
    if (!f) return -1;
    int n = 0;
    std::string line;
    while (read_line(f.get(), line))
        if (!is_comment(line)) ++n;
    return n;
}

int check_maregraph_file(const std::string& path) {
    const int n = count_data_lines(path);
    if (n == 0) std::fprintf(stderr, "PELAGO: Warning file %s has no valid data.\n", path.c_str());
    return n;
}

int check_tracer_file(const std::string& path) {
    const int n = count_data_lines(path);
    if (n <= 0) {
        std::fprintf(stderr, "PELAGO: Warning file %s has no valid data. Ignoring this option\n",
                     path.c_str());
        return 0;
    }
    return n;
}

int read_maregraphs(const level_header& hdr, int level, const std::string& path, mareg_set& set) {
    set = mareg_set{};
    set.level = level;
    file_ptr f = open_for_reading(path);
    if (!f) return -1;

    int line_no = 0, dropped = 0, not_finite = 0, first_not_finite = 0;
    std::string line, name;
    while (read_line(f.get(), line)) {
        ++line_no;
        if (is_comment(line)) continue;
        double x = 0, y = 0;
        const int fields = scan_mareg_line(line, x, y, name);
        if (fields != 2 && fields != 3) {
            std::fprintf(stderr,
                         "PELAGO: Error reading maregraph file at line %d Expected 2 or 3 values "
                         "but got %d\n",
                         line_no, fields);
            continue;
        }
        if (!std::isfinite(x) || !std::isfinite(y)) {
            if (not_finite++ == 0) first_not_finite = line_no;
            continue;
        }
        if (!inside(hdr, x, y)) continue;
        if (set.count == MAX_MAREGS) {
            ++dropped;
            continue;
        }
        const int row = nearest_node(y, hdr.y_min, hdr.y_inc, hdr.ny);
        const int col = nearest_node(x, hdr.x_min, hdr.x_inc, hdr.nx);
        set.cell.push_back(row * hdr.nx + col);
        set.name.push_back(fields == 3 ? name : std::string("NoName"));
        ++set.count;
    }
    report_not_finite("maregraph", path, not_finite, first_not_finite);
    if (dropped > 0)
        std::fprintf(stderr,
                     "PELAGO: Warning, at most %d maregraphs can be used: %d more inside the grid "
                     "in file %s were dropped.\n",
                     MAX_MAREGS, dropped, path.c_str());
    if (set.count == 0) std::fprintf(stderr, "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n");
    return set.count;
}

std::FILE* open_tracer_output(const std::string& path) {
    // Appending: an existing file keeps its contents until the caller
    // empties it, once the whole setup of the run has succeeded.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        std::fprintf(stderr, "PELAGO: Unable to open output tracers file %s - ignoring this option\n",
                     path.c_str());
    return f;
}

int read_tracers(const level_header& hdr, const std::string& path, int n_cycles, tracer_set& set) {
    set = tracer_set{};
    file_ptr f = open_for_reading(path);
    if (!f) return -1;
    // Slot 0 holds the start position even when no cycle runs.
    const std::size_t slots = n_cycles > 1 ? static_cast<std::size_t>(n_cycles) : 1;

    int line_no = 0, not_finite = 0, first_not_finite = 0;
    std::string line;
    while (read_line(f.get(), line)) {
        ++line_no;
        if (is_comment(line)) continue;
        double x = 0, y = 0;
        int got = std::sscanf(line.c_str(), "%lf %lf", &x, &y);
        if (got == 1) got = std::sscanf(line.c_str(), "%lf,%lf", &x, &y);
        if (got != 2) {
            std::fprintf(stderr,
                         "PELAGO: Error reading maregraph file at line %d Expected 2 values but "
                         "got %d\n",
                         line_no, got < 0 ? 0 : got);
            continue;
        }
        if (!std::isfinite(x) || !std::isfinite(y)) {
            if (not_finite++ == 0) first_not_finite = line_no;
            continue;
        }
        if (!inside(hdr, x, y)) continue;
        try {
            set.x.emplace_back(slots, 0.0);
            set.y.emplace_back(slots, 0.0);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n",
                         "(tracers)", static_cast<int>(slots));
            set = tracer_set{};
            return TRACERS_NO_MEMORY;
        } catch (const std::length_error&) {
            std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n",
                         "(tracers)", static_cast<int>(slots));
            set = tracer_set{};
            return TRACERS_NO_MEMORY;
        }
        set.x.back()[0] = x;
        set.y.back()[0] = y;
        ++set.count;
    }
    report_not_finite("tracer", path, not_finite, first_not_finite);
    if (set.count == 0) std::fprintf(stderr, "PELAGO - WARNING: No tracers inside the (inner?) grid\n");
    return set.count;
}

}  // namespace pelago
