// The initial surface (fault or prism) and the boundary-condition series
// that forces one edge of level 0.
#include "driver/wave_sources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <vector>

#include "io/surfer.h"
#include "io/bc_series.h"
#include "solver/kernels/boundary.h"
#include "source/fault_file.h"
#include "source/okada.h"
#include "source/prism.h"
#include "source/sea_surface.h"

namespace pelago {

namespace {

// Share of a subfault's deformation reached at time t: a linear ramp from
// its rupture start over ramp seconds (a step at the start when ramp is 0).
double rupture_share(double start, double ramp, double t) {
    // Before the start the quotient is negative and clamps to 0; after start + ramp it stays at 1.
    // With start 10 and ramp 20, t = 15 gives 0.25 and t = 40 gives 1.
    if (ramp > 0) return std::clamp((t - start) / ramp, 0.0, 1.0);
    // The start instant itself already counts as ruptured, so a cycle from t0 to t1 with t0 <
    // start <= t1 sees the whole step, and the next cycle sees none of it.
    return t >= start ? 1.0 : 0.0;
}

// Kinematic rupture: every subfault's surface (with its horizontal-motion
// term with -Fh) kept apart; level 0 starts with the shares reached at the
// run's start time.
int place_rupture(run_context& ctx, const fault_set& set) {
    const run_config& c = ctx.cfg;
    const level_header& h = ctx.s.hdr[0];
    if (set.layout != 2) {
        std::fprintf(stderr,
                     "PELAGO: Error, -Fr option, a kinematic rupture needs the rupture times of a "
                     "finite-fault param file; %s is a table of faults.\n",
                     c.fault_file.c_str());
        return -1;
    }
    // The increments of the later cycles go into level 0 alone, and place_okada_source returns
    // straight after this function, so its Kajiura filter would never run. Such combinations are
    // refused rather than half applied.
    if (ctx.nlev > 0 || c.hot_start || c.prism_mode != 0 || c.kajiura) {
        std::fprintf(stderr,
                     "PELAGO: Error, -Fr option, a kinematic rupture runs on a single grid from "
                     "rest: not with nested grids, a hot start or -Fw.\n");
        return -1;
    }
    const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const std::size_t n_sub = set.faults.size();
    // The limit is found by division because nm * n_sub * 8 could wrap around. The product passed
    // to memory_allows is formed only once it is known to fit; 1000 x 1000 nodes and 200 subfaults
    // ask for 1.6e9 bytes.
    const bool too_many = nm > 0 && n_sub > SIZE_MAX / nm / sizeof(double);
    if (nm > 0 && (too_many || !memory_allows(nm * n_sub * sizeof(double)))) {
        std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n",
                     "(rupture_fields)",
                     static_cast<int>(std::min<double>(static_cast<double>(nm) * n_sub, 2147483647.0)));
        return -1;
    }
    try {
        ctx.rupture_fields.assign(n_sub, std::vector<double>(nm, 0.0));
    } catch (const std::bad_alloc&) {
        // The time loop takes a non-empty rupture_fields as the sign of a kinematic rupture, so a
        // failed allocation must not leave some fields behind.
        ctx.rupture_fields.clear();
        std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n",
                     "(rupture_fields)",
                     static_cast<int>(std::min<double>(static_cast<double>(nm) * n_sub, 2147483647.0)));
        return -1;
    }
    std::vector<double> ue, un;
    if (c.horizontal_term) ue.assign(nm, 0.0), un.assign(nm, 0.0);
    for (std::size_t i = 0; i < n_sub; ++i) {
        const subfault& sf = set.faults[i];
        std::vector<double>& v = ctx.rupture_fields[i];
        if (okada_field(h.nx, h.ny, h.x_min, h.y_min, ctx.dx, ctx.dy, c.geographic, sf.f, false,
                        v) != 0)
            return -1;
        if (c.horizontal_term) {
            if (okada_horizontal_field(h.nx, h.ny, h.x_min, h.y_min, ctx.dx, ctx.dy, c.geographic,
                                       sf.f, false, ue, un) != 0)
                return -1;
            add_horizontal_term(h.nx, h.ny, h.y_min, ctx.dx, ctx.dy, c.geographic, ctx.s.bat[0],
                                ue, un, v);
        }
        // Start and ramp are appended in step with the fields, so index i means the same subfault
        // in all three vectors; both must be empty on entry. Rise and fall are joined into one
        // ramp: 4 s and 6 s give 10 s.
        ctx.rupture_start.push_back(sf.t_rup);
        ctx.rupture_ramp.push_back(sf.t_ris + sf.t_fal);
    }
    // The surface is cleared first because the shares below are added to it. The time loop goes on
    // adding from s.sim_time, which must agree with start_time, or part of a ramp would be lost or
    // counted twice.
    level_array<double>& eta = ctx.s.etaa[0];
    std::fill(eta.begin(), eta.end(), 0.0);
    const double t0 = c.start_time;
    for (std::size_t i = 0; i < n_sub; ++i) {
        const double share = rupture_share(ctx.rupture_start[i], ctx.rupture_ramp[i], t0);
        if (share == 0) continue;
        const std::vector<double>& v = ctx.rupture_fields[i];
        for (std::size_t k = 0; k < nm; ++k) eta[k] += share * v[k];
    }
    return 0;
}

}  // namespace

// Each subfault contributes the difference of its shares at the two ends of the interval. Over
// adjoining cycles these differences add up to the final share less the first one, whatever the
// step. With start 10 and ramp 20, a cycle from 14 to 16 adds 0.3 - 0.2 = 0.1 of the field.
bool add_rupture_increment(run_context& ctx, double t0, double t1) {
    bool added = false;
    level_array<double>& eta = ctx.s.etaa[0];
    for (std::size_t i = 0; i < ctx.rupture_fields.size(); ++i) {
        const double d = rupture_share(ctx.rupture_start[i], ctx.rupture_ramp[i], t1) -
                         rupture_share(ctx.rupture_start[i], ctx.rupture_ramp[i], t0);
        // Before its start and after its ramp a subfault has the same clamped share at both times,
        // so the difference is exactly 0. Once all ramps are over the result stays false and the
        // caller no longer asks for a full sweep.
        if (d == 0) continue;
        const std::vector<double>& v = ctx.rupture_fields[i];
        for (std::size_t k = 0; k < v.size(); ++k) eta[k] += d * v[k];
        added = true;
    }
    return added;
}

// Subfaults are summed at each node before the absolute value is taken, so opposite motions
// cancel: 2 and -0.5 give 1.5. Full shares are used whatever the time, since the bound must cover
// the end of the rupture.
double rupture_amplitude(const run_context& ctx) {
    if (ctx.rupture_fields.empty()) return 0;
    const std::size_t nm = ctx.rupture_fields[0].size();
    double amp = 0;
    for (std::size_t k = 0; k < nm; ++k) {
        double sum = 0;
        for (const std::vector<double>& v : ctx.rupture_fields) sum += v[k];
        // Nodes where bat is not positive are left out, however far they are lifted.
        if (ctx.s.bat[0][k] > 0) amp = std::max(amp, std::fabs(sum));
    }
    return amp;
}

// The steps build on each other in etaa[0]: vertical deformation, then the horizontal term, then
// the filter over their sum. A failure at any step returns -1 and may leave the surface partly
// built.
int place_okada_source(run_context& ctx) {
    const run_config& c = ctx.cfg;
    const level_header& h = ctx.s.hdr[0];
    std::span<double> eta(ctx.s.etaa[0]);
    // The nine-number fault keeps its half-cell origin on geographic grids;
    // the subfaults of a file sit at their stated positions.
    std::vector<subfault> faults;
    const bool half_cell = c.fault_file.empty();
    if (half_cell) {
        subfault one;
        fault_params& f = one.f;
        f.dip = c.dip, f.strike = c.strike, f.rake = c.rake, f.slip = c.slip;
        f.length = c.length, f.width = c.width, f.topDepth = c.topDepth;
        f.x_epic = c.x_epic, f.y_epic = c.y_epic;
        // The single fault also goes into the list, so that the horizontal term below can treat
        // both kinds of input alike.
        faults.push_back(one);
        if (okada_surface(h, ctx.dx, ctx.dy, c.geographic, f, eta) != 0) return -1;
    } else {
        fault_set set;
        if (read_fault_file(c.fault_file.c_str(), c.geographic, set) != 0) return -1;
        // A kinematic rupture leaves here: place_rupture adds the horizontal term to each subfault
        // by itself and refuses the Kajiura filter, so nothing further down applies to it.
        if (c.kinematic) return place_rupture(ctx, set);
        faults = std::move(set.faults);
        std::vector<double> scratch;
        if (superpose_faults(h.nx, h.ny, h.x_min, h.y_min, ctx.dx, ctx.dy, c.geographic, faults,
                             eta, scratch) != 0)
            return -1;
    }
    if (c.horizontal_term) {
        const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
        std::vector<double> ue(nm), un(nm);
        if (superpose_horizontal(h.nx, h.ny, h.x_min, h.y_min, ctx.dx, ctx.dy, c.geographic,
                                 faults, half_cell, ue, un) != 0)
            return -1;
        add_horizontal_term(h.nx, h.ny, h.y_min, ctx.dx, ctx.dy, c.geographic, ctx.s.bat[0], ue,
                            un, eta);
    }
    // The sea-floor motion, horizontal term included, smoothed by the water.
    if (c.kajiura &&
        kajiura_filter(h.nx, h.ny, h.y_min, ctx.dx, ctx.dy, c.geographic, ctx.s.bat[0], eta) != 0)
        return -1;
    return 0;
}

// Row bounds are clamped to the level, and an empty range copies nothing. Indices in work count
// from the start of the level, not from first_row: with nx = 4, rows 1 to 2 fill work[4] to
// work[11], so work must reach that far.
void fill_source_rows(const nest_state& s, int L, int first_row, int end_row, float* work) {
    const level_array<double>& eta = s.etaa[L];
    const std::size_t nx = static_cast<std::size_t>(std::max(s.hdr[L].nx, 0));
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, eta.size());
    for (std::size_t k = k0; k < k1; ++k) work[k] = static_cast<float>(eta[k]);
}

int write_source_grid(run_context& ctx, const float* values) {
    const run_config& c = ctx.cfg;
    if (c.source_grid_out.empty() || c.preflight) return 0;
    const nest_state& s = ctx.s;
    const int L = s.save_level;
    const level_header& h = s.hdr[L];
    // Declared outside the branch because values may point into it until the write is done.
    std::vector<float> v;
    if (!values) {
        v.resize(s.etaa[L].size());
        fill_source_rows(s, L, 0, h.ny, v.data());
        values = v.data();
    }
    return write_grid_binary(c.source_grid_out.c_str(), h.x_min, h.y_min, h.x_inc, h.y_inc, 0, 0,
                             h.nx, h.ny, h.nx, values);
}

int place_prism_source(run_context& ctx, const std::array<double, 4>& box) {
    return build_prism(ctx.s.hdr[0], ctx.dx, ctx.dy, box[0], box[1], box[2], box[3],
                       ctx.cfg.prism_mode, std::span<double>(ctx.s.etaa[0]));
}

// bc_active is set last, after the series, the walls and the edge buffers are ready, because
// set_level0_hooks starts forcing the edge as soon as it sees the flag.
int setup_boundary_condition(run_context& ctx) {
    if (ctx.cfg.BCfile.empty()) return 0;
    nest_state& s = ctx.s;
    if (read_bc_file(s, ctx.cfg.BCfile.c_str()) != 0) return -1;
    build_walls(s);
    if (setup_bc_edge(s) != 0) return -1;
    ctx.bc_active = true;
    return 0;
}

// A true result covers both the end of the series and an error, and step_level0_edge answers
// either by clearing bc_active. An error here therefore does not end the run; the open boundary
// takes over from the next cycle.
bool force_boundary_series(run_context& ctx, double t) {
    nest_state& s = ctx.s;
    const int rc = bc_interpolate(s, t);
    // An edge that cannot be interpolated has been reported once; the
    // series is then switched off rather than reported every cycle.
    if (rc < 0) return true;
    // The cycle that finds the series exhausted still writes its edge.
    if (force_edge(s) != 0) return true;
    return rc != 0;
}

}  // namespace pelago
