// Fuzz target: the maregraph and tracer location readers and the line
// counter, on two levels (a Cartesian 11 x 11 grid and a small geographic
// one with negative longitudes).
//
// Invariants checked besides the sanitizers:
//  - the counts returned match the sets filled, and at most 1024 gauges;
//  - every gauge cell is a node of the level, every name one non-empty token;
//  - every tracer starts inside the level, has one slot per cycle, and there
//    are no more tracers than data lines.
#include <cctype>
#include <string>

#include "fuzz_common.h"
#include "io/locations.h"

using pelago::level_header;

namespace {

level_header make_level(int nx, int ny, double x_min, double y_min, double inc) {
    level_header h;
    h.nx = nx;
    h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_inc = inc;
    h.y_inc = inc;
    h.x_min = x_min;
    h.x_max = x_min + (nx - 1) * inc;
    h.y_min = y_min;
    h.y_max = y_min + (ny - 1) * inc;
    return h;
}

const level_header levels[] = {make_level(11, 11, 0.0, 0.0, 1.0),
                               make_level(5, 7, -10.0, 30.0, 0.25)};

constexpr int n_cycles = 3;

const std::string& input_path() {
    static const std::string p = fuzzutil::make_scratch("points");
    return p;
}

bool one_token(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (std::isspace(c) || c == '\0') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    fuzzutil::write_file(path, data, size);

    const int lines = pelago::count_data_lines(path);
    fuzzutil::check(lines >= 0, "pelago fuzz: line counter failed on a readable file");
    fuzzutil::check(pelago::check_maregraph_file(path) == lines, "pelago fuzz: maregraph check miscounts");
    const int tl = pelago::check_tracer_file(path);
    fuzzutil::check(tl == lines, "pelago fuzz: tracer check miscounts");

    for (int L = 0; L < 2; ++L) {
        const level_header& h = levels[L];
        pelago::mareg_set m;
        const int k = pelago::read_maregraphs(h, L, path, m);
        fuzzutil::check(k >= 0 && k == m.count && m.level == L, "pelago fuzz: maregraph count");
        fuzzutil::check(k <= pelago::MAX_MAREGS, "pelago fuzz: more than 1024 maregraphs kept");
        fuzzutil::check(m.cell.size() == static_cast<std::size_t>(k) &&
                            m.name.size() == static_cast<std::size_t>(k),
                        "pelago fuzz: maregraph arrays and count differ");
        fuzzutil::check(k <= lines, "pelago fuzz: more maregraphs than data lines");
        for (int i = 0; i < k; ++i) {
            fuzzutil::check(m.cell[i] >= 0 && static_cast<uint32_t>(m.cell[i]) < h.nm,
                            "pelago fuzz: maregraph cell outside the level");
            fuzzutil::check(one_token(m.name[i]), "pelago fuzz: maregraph name is not one token");
        }

        pelago::tracer_set t;
        const int nt = pelago::read_tracers(h, path, n_cycles, t);
        fuzzutil::check(nt >= 0 && nt == t.count, "pelago fuzz: tracer count");
        fuzzutil::check(nt <= lines, "pelago fuzz: more tracers than data lines");
        fuzzutil::check(t.x.size() == static_cast<std::size_t>(nt) &&
                            t.y.size() == static_cast<std::size_t>(nt),
                        "pelago fuzz: tracer tracks and count differ");
        for (int i = 0; i < nt; ++i) {
            fuzzutil::check(t.x[i].size() == n_cycles && t.y[i].size() == n_cycles,
                            "pelago fuzz: tracer track length");
            const double x = t.x[i][0], y = t.y[i][0];
            fuzzutil::check(x >= h.x_min && x <= h.x_max && y >= h.y_min && y <= h.y_max,
                            "pelago fuzz: tracer kept outside the level");
        }
    }
    return 0;
}
