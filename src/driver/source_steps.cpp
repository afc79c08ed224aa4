// Driver steps of the initial surface (fault or prism) and of the
// boundary-condition series that forces one edge of level 0.
#include <span>
#include <vector>
#include "driver/loop_steps.h"
#include "driver/setup_steps.h"
#include "io/surfer.h"
#include "solver/bc_series.h"
#include "solver/boundary.h"
#include "source/fault_file.h"
#include "source/okada.h"
#include "source/prism.h"
#include "source/sea_surface.h"

namespace pelago {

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
        faults.push_back(one);
        if (okada_surface(h, ctx.dx, ctx.dy, c.geographic, f, eta) != 0) return -1;
    } else {
        fault_set set;
        if (read_fault_file(c.fault_file.c_str(), c.geographic, set) != 0) return -1;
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

int write_source_grid(run_context& ctx) {
    const run_config& c = ctx.cfg;
    if (c.source_grid_out.empty() || c.preflight) return 0;
    const nest_state& s = ctx.s;
    const int L = s.save_level;
    const level_header& h = s.hdr[L];
    std::vector<float> v(s.etaa[L].size());
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(s.etaa[L][k]);
    return write_grid_binary(c.source_grid_out.c_str(), h.x_min, h.y_min, h.x_inc, h.y_inc, 0, 0,
                             h.nx, h.ny, h.nx, v.data());
}

int place_prism_source(run_context& ctx, const std::array<double, 4>& box) {
    return build_prism(ctx.s.hdr[0], ctx.dx, ctx.dy, box[0], box[1], box[2], box[3],
                       ctx.cfg.prism_mode, std::span<double>(ctx.s.etaa[0]));
}

int setup_boundary_condition(run_context& ctx) {
    if (ctx.cfg.BCfile.empty()) return 0;
    nest_state& s = ctx.s;
    if (read_bc_file(s, ctx.cfg.BCfile.c_str()) != 0) return -1;
    build_walls(s);
    if (setup_bc_edge(s) != 0) return -1;
    ctx.bc_active = true;
    return 0;
}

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
