// Test levels for the solver, nesting and output tests and the benchmarks:
// headers on regular grids, children that tile whole parent cells, and
// levels made either bare (every array a step touches, zero-filled, for the
// kernels and fan-outs) or the way the run's setup makes them (nested time
// step, allocation, edge coordinates).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "solver/state.h"
#include "solver/stepping/nesting.h"
#include "solver/stepping/timestep.h"

namespace testlevel {

// nx x ny nodes from (x_min, y_min), spacings x_inc and y_inc (0: x_inc).
inline pelago::level_header grid(double x_min, double y_min, double x_inc, int nx, int ny,
                                 double y_inc = 0) {
    pelago::level_header h;
    h.nx = nx;
    h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_inc = x_inc;
    h.y_inc = y_inc != 0 ? y_inc : x_inc;
    h.x_min = x_min;
    h.y_min = y_min;
    h.x_max = x_min + (nx - 1) * h.x_inc;
    h.y_max = y_min + (ny - 1) * h.y_inc;
    return h;
}

// A child of p refining it by ratio, whose outer cell edges are those of the
// parent cells ll+1 .. ll+cells in both directions (corner nodes ll and
// ll+cells+1).
inline pelago::level_header child_of(const pelago::level_header& p, int ll, int cells, int ratio) {
    const double inc = p.x_inc / ratio;
    const double x0 = p.x_min + ll * p.x_inc + p.x_inc / 2 + inc / 2;
    const double y0 = p.y_min + ll * p.y_inc + p.y_inc / 2 + inc / 2;
    return grid(x0, y0, inc, cells * ratio, cells * ratio);
}

// Level L in use, nx x ny nodes from (0, 0) with spacings dx, dy and time
// step dt, every field array zero-filled and every coefficient row sized and
// zero: what the kernels and the fan-outs read, without the setup's checks.
inline void bare_level(pelago::nest_state& s, int L, int nx, int ny, double dx, double dy,
                       double dt) {
    s.hdr[L] = grid(0, 0, dx, nx, ny, dy);
    s.level_id[L] = L;
    s.dt[L] = dt;
    const std::size_t nm = s.hdr[L].nm;
    for (auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d,
                    &s.htotal_a, &s.htotal_d})
        (*a)[L].assign(nm, 0.0);
    for (auto* a : {&s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n, &s.r4m, &s.r4n})
        (*a)[L].assign(static_cast<std::size_t>(ny), 0.0);
}

// Level L with header h and depth bat (the z range taken from bat) the way
// the setup makes it: a nested level gets its time step from its parent's
// (s.dt[L-1] must be set), then the level is allocated and a nested level's
// edge coordinates are prepared. 0, or -1 after the solver's message.
inline int setup_level(pelago::nest_state& s, int L, pelago::level_header h,
                       const std::vector<double>& bat) {
    const auto [lo, hi] = std::minmax_element(bat.begin(), bat.end());
    h.z_min = -*hi;
    h.z_max = -*lo;
    s.hdr[L] = h;
    if (L > 0) {
        s.bat[L] = bat;
        if (pelago::nested_time_step(s, L) != 0) return -1;
    }
    if (pelago::alloc_level(s, L) != 0) return -1;
    if (L == 0) s.bat[0] = bat;
    return L > 0 ? pelago::prepare_nest_level(s, L) : 0;
}

}  // namespace testlevel
