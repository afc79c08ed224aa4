/*
 * Carries the arrival grids and the picture through a run in three steps: setup refuses or starts
 * them, a per-cycle call keeps the tracker's clock, and the last cycle writes them from the state
 * in run_context. A failed write turns the result to -1 without stopping the writes after it.
 */
#include "driver/arrival_and_picture.h"

#include <cstdio>

#include "output/arrival_grids.h"
#include "io/file_system.h"
#include "output/quicklook.h"
#include "solver/diagnostics/arrival.h"

namespace pelago {

int setup_extra_outputs(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    // The cast makes the product 64-bit: 50000 x 50000 is 2.5e9, beyond a 32-bit int. A 1 x 1
    // matrix gives 1 > 1, false, and so keeps these outputs.
    const bool matrix = cfg.prism_mode != 0 && static_cast<long long>(cfg.prism_rows) * cfg.prism_cols > 1;
    if (matrix && (cfg.arrival || !cfg.quicklook_file.empty())) {
        std::fprintf(stderr,
                     "PELAGO: Error -Fk option. Green's-function runs write gauges only; remove the "
                     "arrival grids and the picture (-a -I).\n");
        return -1;
    }
    if (!cfg.quicklook_file.empty() && !can_create_file(cfg.quicklook_file)) {
        std::fprintf(stderr, "PELAGO: Error -I option. Unable to create the picture file %s\n",
                     cfg.quicklook_file.c_str());
        return -1;
    }
    // Comes last, so a refusal above returns before tracking has started.
    if (cfg.arrival && start_arrival_tracking(s, s.save_level, cfg.arrival_threshold) != 0) return -1;
    return 0;
}

void track_extra_outputs(run_context& ctx, double t) {
    nest_state& s = ctx.s;
    if (!s.arrival.on) return;
    if (s.save_level == 0) track_arrival(s, 0, t + ctx.cfg.dt, true);
    // Reset even when the save level is nested and the update above was skipped.
    s.arrival.substep = 0;
}

int write_extra_outputs(run_context& ctx) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    int rc = 0;
    if (cfg.arrival) {
        if (write_arrival_grids(cfg.grid_stem, s, ctx.win, &ctx.lost) != 0) rc = -1;
        if (ctx.stack_open && write_arrival_to_stack(ctx.stack.ids, s) != 0) {
            note_lost(&ctx.lost, cfg.nc3d_file);
            rc = -1;
        }
    }
    if (write_picture(ctx) != 0) rc = -1;
    return rc;
}

int write_picture(run_context& ctx, const float* wmax, quicklook_rows depth_rows) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    int rc = 0;
    if (!cfg.quicklook_file.empty()) {
        const int L = s.save_level;
        quicklook_input in;
        in.wmax = wmax ? wmax : s.wmax.data();
        // Must test depth_rows before the next line moves it away; afterwards only in.bat_rows
        // tells which source is in use.
        in.bat = depth_rows ? nullptr : s.bat[L].data();
        in.bat_rows = std::move(depth_rows);
        in.nx = s.hdr[L].nx, in.ny = s.hdr[L].ny;
        in.x_inc = s.hdr[L].x_inc, in.y_inc = s.hdr[L].y_inc, in.y_min = s.hdr[L].y_min;
        in.geographic = cfg.geographic != 0;
        in.win = ctx.win;
        in.gauges = ctx.gauges.cell;
        // Only the state's own arrays can be measured against nx * ny; a caller's wmax is a bare
        // pointer and must cover the whole level.
        const std::size_t nm = static_cast<std::size_t>(in.nx) * static_cast<std::size_t>(in.ny);
        // reported by the writer
        if ((!wmax && s.wmax.size() < nm) || (!in.bat_rows && s.bat[L].size() < nm)) in.wmax = nullptr;
        if (write_quicklook(cfg.quicklook_file, in) != 0) {
            note_lost(&ctx.lost, cfg.quicklook_file);
            rc = -1;
        }
    }
    return rc;
}

}  // namespace pelago
