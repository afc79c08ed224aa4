// Fuzz target: the boundary-condition file reader, then the edge set-up and
// the interpolation in time and along the side at the record times, between
// them and outside the series, on an edge of a 9 x 6 Cartesian level.
//
// Invariants checked besides the sanitizers:
//  - a refused file leaves no series behind;
//  - an accepted one forces exactly one side, has at least one point, one
//    record, strictly increasing times and a water level per point;
//  - the interpolation answers 0 (or 1 past the last record), never touches
//    more than the edge, and keeps the edge length.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "io/bc_series.h"

namespace {

const std::string& input_path() {
    static const std::string p = fuzzutil::make_scratch("bc");
    return p;
}

void set_level0(pelago::nest_state& s) {
    pelago::level_header& h = s.hdr[0];
    h.nx = 9;
    h.ny = 6;
    h.nm = 54;
    h.x_inc = h.y_inc = 1.0;
    h.x_min = 0;
    h.x_max = 8;
    h.y_min = 0;
    h.y_max = 5;
}

// Record times and the instants between and around them; a long series is
// sampled at its first 32 records.
std::vector<double> probe_times(const std::vector<double>& times) {
    std::vector<double> t;
    const std::size_t n = std::min<std::size_t>(times.size(), 32);
    t.push_back(times[0] - 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back(times[i]);
        if (i + 1 < times.size()) t.push_back(times[i] + 0.5 * (times[i + 1] - times[i]));
    }
    t.push_back(times.back());
    t.push_back(times.back() + 1.0);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    fuzzutil::write_file(path, data, size);

    pelago::nest_state s;
    set_level0(s);
    const int rc = pelago::read_bc_file(s, path.c_str());
    fuzzutil::check(rc == 0 || rc == -1, "pelago fuzz: reader result out of range");
    if (rc != 0) {
        fuzzutil::check(s.bc_n_points == 0 && s.bc_n_times == 0 && s.bc.times.empty() &&
                            s.bc_west + s.bc_south + s.bc_east + s.bc_north == 0,
                        "pelago fuzz: a refused file left a series behind");
        return 0;
    }

    const pelago::bc_series& bc = s.bc;
    const std::size_t n = static_cast<std::size_t>(s.bc_n_points);
    fuzzutil::check(s.bc_west + s.bc_south + s.bc_east + s.bc_north == 1,
                    "pelago fuzz: not exactly one forced side");
    fuzzutil::check(s.bc_n_points >= 1 && bc.px.size() == n && bc.py.size() == n,
                    "pelago fuzz: point count");
    // The points run one way along the forced side, which the edge is
    // interpolated along.
    {
        const std::vector<double>& a = (s.bc_west || s.bc_east) ? bc.py : bc.px;
        for (std::size_t k = 2; k < n; ++k)
            fuzzutil::check((a[1] > a[0]) ? a[k] > a[k - 1] : a[k] < a[k - 1],
                            "pelago fuzz: points not monotonic along the side");
        if (n > 1) fuzzutil::check(a[1] != a[0], "pelago fuzz: repeated point along the side");
    }
    fuzzutil::check(s.bc_n_times >= 2 && bc.times.size() == static_cast<std::size_t>(s.bc_n_times) &&
                        bc.rec.size() == bc.times.size(),
                    "pelago fuzz: record count");
    fuzzutil::check(bc.nvars >= 2 && static_cast<std::size_t>(bc.nvars - 1) >= n &&
                        bc.values.size() == static_cast<std::size_t>(bc.nvars - 1),
                    "pelago fuzz: fields per record");
    for (std::size_t i = 0; i < bc.rec.size(); ++i) {
        fuzzutil::check(bc.rec[i].size() == static_cast<std::size_t>(bc.nvars - 1),
                        "pelago fuzz: record length");
        if (i > 0) fuzzutil::check(bc.times[i] > bc.times[i - 1], "pelago fuzz: times do not increase");
    }

    fuzzutil::check(pelago::setup_bc_edge(s) == 0, "pelago fuzz: edge set-up refused a series");
    const std::size_t len = (s.bc_west || s.bc_east) ? 6 : 9;
    for (double t : probe_times(bc.times)) {
        const int r = pelago::bc_interpolate(s, t);
        fuzzutil::check(r == 0 || r == 1, "pelago fuzz: interpolation result out of range");
        fuzzutil::check(r == pelago::bc_series_exhausted(s, t), "pelago fuzz: exhausted disagrees");
        fuzzutil::check(s.bc.bc_edge_values.size() == len, "pelago fuzz: edge length changed");
    }
    return 0;
}
