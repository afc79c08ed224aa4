#include "driver/prism_runs.h"

#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "driver/wave_sources.h"
#include "io/staged_file.h"
#include "solver/kernels/dispersion.h"
#include "solver/stepping/nesting.h"
#include "source/prism.h"

namespace pelago {

namespace {
bool is_matrix(const run_config& c) {
    return c.prism_mode != 0 && static_cast<long long>(c.prism_rows) * c.prism_cols > 1;
}

prism_spec spec_of(const run_config& c) {
    prism_spec p;
    p.prism_mode = c.prism_mode;
    p.prism_box = c.prism_box;
    p.prism_rows = c.prism_rows, p.prism_cols = c.prism_cols;
    p.prism_dx = c.prism_dx, p.prism_dy = c.prism_dy;
    return p;
}
}  // namespace

int check_prism_matrix(run_context& ctx) {
    const run_config& c = ctx.cfg;
    const nest_state& s = ctx.s;
    if (c.prism_mode == 0) return 0;
    // With a forced edge the sea starts at rest and no prism would be placed.
    if (!c.BCfile.empty()) {
        std::fprintf(stderr,
                     "PELAGO: Error -Fk and -B options. A prism source starts from a raised "
                     "surface; it cannot be driven by a boundary-condition file.\n");
        return -1;
    }
    if (!is_matrix(c)) return 0;
    if (c.prism_mode == 2) {
        std::fprintf(
            stderr,
            "PELAGO: Error -Fkc option. A matrix of prisms is stepped from box limits; give "
            "the first prism as -Fk<w/e/s/n> instead.\n");
        return -1;
    }
    // Every product that writes grids (velocities alone only feed the gauges).
    const bool grids = c.write_grd || c.write_nc3d || c.sww || c.most || c.vel_grids || c.vel_r ||
                       c.momentum_grids || c.max_grid || c.speed_max || c.energy || c.power ||
                       s.do_long_beach || s.do_short_beach;
    if (grids) {
        std::fprintf(
            stderr,
            "PELAGO: Error -Fk option. Green's-function runs write gauges only; remove the "
            "grid outputs (-G -Z -A -n -M -S -E -D -H).\n");
        return -1;
    }
    if (!c.mareg_on) {
        std::fprintf(
            stderr,
            "PELAGO: Error -Fk option. A matrix of prisms needs maregraphs inside the grid "
            "being saved (-T).\n");
        return -1;
    }
    // The prisms step east and north from the first one, so when the first
    // (placed at setup) and the last reach the grid, every prism does.
    const std::array<double, 4> box = prism_box_at(spec_of(c), c.prism_rows * c.prism_cols - 1);
    level_array<double>& scratch = ctx.s.etad[0];
    const int rc = build_prism(s.hdr[0], ctx.dx, ctx.dy, box[0], box[1], box[2], box[3],
                               c.prism_mode, std::span<double>(scratch));
    std::fill(scratch.begin(), scratch.end(), 0.0);
    return rc == 0 ? 0 : -1;
}

void announce_prism(const run_config& c, int k) {
    const int total = c.prism_rows * c.prism_cols;
    const int row_i = k / c.prism_cols, col_i = k % c.prism_cols;
    const std::array<double, 4> box = prism_box_at(spec_of(c), k);
    char text[160];
    std::snprintf(text, sizeof text, "%g/%g/%g/%g", box[0], box[1], box[2], box[3]);
    std::fprintf(stderr, "Computing prism %d out of %d (row = %d\tcol = %d)\t%s\n", k + 1, total,
                 row_i + 1, col_i + 1, text);
}

int reset_for_prism(run_context& ctx, int k) {
    const run_config& c = ctx.cfg;
    nest_state& s = ctx.s;
    ctx.prism_index = k;
    // Every run starts from exactly the state of the first: all fields of
    // every level cleared, the new prism on level 0, and the nested levels
    // interpolated from it as at setup.
    for (int L = 0; L <= ctx.nlev; ++L) {
        for (auto* a : {&s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d,
                        &s.htotal_a, &s.htotal_d, &s.vex, &s.vey})
            std::fill((*a)[L].begin(), (*a)[L].end(), 0.0);
    }
    dispersion_restart(s);
    if (place_prism_source(ctx, prism_box_at(spec_of(c), k)) != 0) return -1;
    s.sim_time = 0;
    s.run_time_jump = ctx.run_time_jump0;
    if (ctx.nlev > 0 && c.interp_nested) interpolate_children(s, ctx.nlev);
    return 0;
}

void finish_green_file(run_context& ctx) {
    const run_config& c = ctx.cfg;
    if (ctx.green.ncid < 0) return;
    const bool closed =
        close_green_nc(ctx.green, bb_inc_rc(c.prism_box[0], c.prism_box[2], c.prism_dx, c.prism_dy,
                                            c.prism_rows, c.prism_cols)) == 0;
    if (ctx.green_temp.empty()) {
        if (!closed) note_lost(&ctx.lost, c.outmaregs);
        return;
    }
    int err = 0;
    if (closed && (err = commit_staged(ctx.green_temp, c.outmaregs)) != 0)
        std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- (%s)\n", c.outmaregs.c_str(),
                     std::strerror(err));
    if (!closed || err != 0) {
        unlink(ctx.green_temp.c_str());
        note_lost(&ctx.lost, c.outmaregs);
    }
    ctx.green_temp.clear();
}

bool next_prism(run_context& ctx) {
    run_config& c = ctx.cfg;
    nest_state& s = ctx.s;
    // A single prism goes to the Green's-function file too when netCDF gauges were asked for.
    if (!(c.prism_mode != 0 && c.mareg_on && c.mareg_netcdf)) return false;

    const auto close_file = [&] { finish_green_file(ctx); };
    // A run stopped by a signal: the file keeps the rows of the prisms run
    // to their end, not the one cut short.
    if (ctx.stop_signal != 0) {
        close_file();
        return false;
    }
    const int G = ctx.gauges.count, K = ctx.mbuf.sample_slot;
    mareg_buffers& b = ctx.mbuf;
    transpose_maregs(b.maregs_array, b.maregs_array_t, G, K);
    std::span<const float> row(b.maregs_array_t.data(), static_cast<std::size_t>(G) * K);
    const int k = ctx.prism_index;
    if (k == 0) {
        if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
        // Written under a temporary name and renamed when closed: a run that
        // dies on the way leaves no file that looks complete.
        std::string name = c.outmaregs;
        if (const int fd = create_staged(c.outmaregs, ctx.green_temp); fd >= 0) {
            close(fd);
            name = ctx.green_temp;
        }
        if (create_green_nc(s, name, row, std::span<const double>(b.maregs_timeout.data(), K),
                            ctx.gauges.cell, ctx.gauges.name, c.cmd_line, ctx.green, G, K,
                            c.save_level) < 0) {
            note_lost(&ctx.lost, c.outmaregs);
            if (!ctx.green_temp.empty()) unlink(ctx.green_temp.c_str()), ctx.green_temp.clear();
        }
    } else if (write_green_row(ctx.green, row) != 0) {
        note_lost(&ctx.lost, c.outmaregs);
    }

    const int total = c.prism_rows * c.prism_cols;
    const int next = k + 1;
    if (next == total) {
        close_file();
        return false;
    }
    if (reset_for_prism(ctx, next) != 0) {
        // Cannot happen once the setup has placed the last prism; the file
        // keeps the rows computed so far.
        close_file();
        return false;
    }
    announce_prism(c, next);
    return true;
}

}  // namespace pelago
