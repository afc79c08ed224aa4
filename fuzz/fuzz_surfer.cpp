// Fuzz target: the Surfer 6 probe, the ASCII ("DSAA") and binary ("DSBB")
// readers, and the writer on whatever the readers accept.
//
// Invariants checked besides the sanitizers:
//  - the probe answers -1, 0 or 1; a grid it accepts has 2..32767 nodes a
//    side and a finite, positive node spacing;
//  - both readers refuse what the probe refuses, and the reader of the other
//    layout refuses what it accepts;
//  - a reader that succeeds returns the probe's header byte for byte;
//  - a destination one value short is refused (never overrun);
//  - the length check made before allocating never refuses a readable grid;
//  - what the writer makes of the values is probed and read back unchanged.
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "io/surfer.h"

using pelago::grid_header;

namespace {

// Larger grids are refused for want of room, which is a path of its own;
// a fuzz input is at most a few kilobytes, so this covers every file that can
// hold all its values.
constexpr std::size_t max_capacity = std::size_t{1} << 16;

const std::string& input_path() {
    static const std::string p = fuzzutil::make_scratch("grid");
    return p;
}
const std::string& output_path() {
    static const std::string p = fuzzutil::make_scratch("grid-out");
    return p;
}

int read_kind(int kind, const char* path, grid_header& h, double* v, std::size_t cap, int scale) {
    return kind == 1 ? pelago::read_grid_binary(path, h, v, cap, scale)
                     : pelago::read_grid_ascii(path, h, v, cap, scale);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void round_trip(const grid_header& h, const std::vector<double>& v) {
    const std::size_t n = v.size();
    std::vector<float> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(v[i]);
    const double x_inc = (h.x_max - h.x_min) / (h.nx - 1);
    const double y_inc = (h.y_max - h.y_min) / (h.ny - 1);
    const char* out = output_path().c_str();
    fuzzutil::check(pelago::write_grid_binary(out, h.x_min, h.y_min, x_inc, y_inc, 0, 0, h.nx, h.ny,
                                              h.nx, f.data()) == 0,
                    "pelago fuzz: writer refused a grid the reader accepted");
    // The writer recomputes the far corner from the spacing; near the end of
    // the double range that may round to infinity, which the probe rightly
    // refuses.
    if (!std::isfinite(h.x_min + (h.nx - 1) * x_inc) || !std::isfinite(h.y_min + (h.ny - 1) * y_inc))
        return;
    grid_header back{};
    fuzzutil::check(pelago::read_grid_header(out, back) == 1, "pelago fuzz: written grid not probed as DSBB");
    fuzzutil::check(back.nx == h.nx && back.ny == h.ny, "pelago fuzz: written grid changed size");
    std::vector<double> w(n);
    fuzzutil::check(pelago::read_grid_binary(out, back, w.data(), n, 1) == 0,
                    "pelago fuzz: written grid not readable");
    for (std::size_t i = 0; i < n; ++i)
        fuzzutil::check(same_bits(static_cast<float>(w[i]), f[i]), "pelago fuzz: written value changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    fuzzutil::write_file(path, data, size);
    const char* p = path.c_str();

    grid_header h{};
    const int kind = pelago::read_grid_header(p, h);
    fuzzutil::check(kind >= -1 && kind <= 1, "pelago fuzz: probe result out of range");
    if (kind < 0) {
        std::vector<double> v(16);
        grid_header g{};
        fuzzutil::check(pelago::read_grid_ascii(p, g, v.data(), v.size(), 1) == -1,
                        "pelago fuzz: ASCII reader accepted a file the probe refused");
        fuzzutil::check(pelago::read_grid_binary(p, g, v.data(), v.size(), 1) == -1,
                        "pelago fuzz: binary reader accepted a file the probe refused");
        return 0;
    }

    fuzzutil::check(h.nx >= 2 && h.ny >= 2, "pelago fuzz: probe accepted fewer than 2 nodes a side");
    const double x_inc = (h.x_max - h.x_min) / (h.nx - 1);
    const double y_inc = (h.y_max - h.y_min) / (h.ny - 1);
    fuzzutil::check(std::isfinite(x_inc) && std::isfinite(y_inc) && x_inc > 0 && y_inc > 0,
                    "pelago fuzz: probe accepted a grid without a finite positive spacing");

    const std::size_t n = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const std::size_t cap = n < max_capacity ? n : max_capacity;
    std::vector<double> v(cap);
    grid_header g{};
    const int rc = read_kind(kind, p, g, v.data(), v.size(), -1);
    fuzzutil::check(rc == 0 || rc == -1, "pelago fuzz: reader result out of range");
    // The length check made before allocating agrees with the reader: a file
    // it refuses cannot be read whole, and one read whole passes it.
    const int size_ok = pelago::check_grid_file_size(p, h, kind);
    fuzzutil::check(size_ok == 0 || size_ok == -1, "pelago fuzz: length check result out of range");
    if (rc == 0) fuzzutil::check(size_ok == 0, "pelago fuzz: length check refused a readable grid");
    if (rc == 0) {
        fuzzutil::check(n <= cap, "pelago fuzz: reader accepted more values than its room");
        fuzzutil::check(std::memcmp(&g, &h, sizeof g) == 0,
                        "pelago fuzz: reader and probe disagree on the header");
    }

    // The other layout's reader refuses the file.
    {
        std::vector<double> w(16);
        grid_header o{};
        fuzzutil::check(read_kind(1 - kind, p, o, w.data(), w.size(), 1) == -1,
                        "pelago fuzz: a reader accepted the other layout");
    }

    // A destination one value short is refused, never overrun (ASan watches
    // the exact-size allocation).
    if (n - 1 <= max_capacity) {
        std::vector<double> shorter(n - 1);
        grid_header o{};
        fuzzutil::check(read_kind(kind, p, o, shorter.data(), shorter.size(), 1) == -1,
                        "pelago fuzz: reader accepted a destination too small");
    }

    if (rc == 0) round_trip(h, v);
    return 0;
}
