// Driver steps of the netCDF products: creation at setup, one record per
// grid save, and the end of the run.
#include <cstdio>
#include "driver/loop_steps.h"
#include "driver/setup_steps.h"

namespace pelago {

int setup_products(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const out_window& w = ctx.win;
    const std::size_t win_nm = static_cast<std::size_t>(w.width()) * static_cast<std::size_t>(w.height());
    // 37. SWW.
    if (cfg.sww) {
        if (create_sww(s, cfg.sww_file, cfg.cmd_line, ctx.sww, w.win_col0, w.win_row0, w.win_col1,
                       w.win_row1, w.win_x0, w.win_y0, cfg.save_level) < 0) {
            std::fprintf(stderr, "PELAGO: failure to create ANUGA SWW file.\n");
            return -1;
        }
        if (alloc_array(ctx.product_buf, win_nm, "(sww_buf)")) return -1;
    }
    // 38. MOST triplet, otherwise the 3D stack.
    if (cfg.most) {
        if (create_most_files(s, s.work, cfg.most_base, cfg.cmd_line, ctx.most, w, cfg.save_level) < 0) {
            std::fprintf(stderr, "PELAGO: failure to create one or more of the MOST files\n");
            return -1;
        }
        if (ctx.product_buf.empty() && alloc_array(ctx.product_buf, win_nm, "(most_buf)")) return -1;
    } else if (cfg.write_nc3d) {
        const level_header& h = s.hdr[cfg.save_level];
        // The stack always holds the whole save level, so its coordinates start at
        // the level's first node whatever window the Surfer grids use.
        if (create_nc_file(s, s.work, cfg.nc3d_file, "z", cfg.cmd_line, ctx.stack.ids, h.nx, h.ny,
                           h.x_min, h.y_min, 0, cfg.save_level) < 0) {
            std::fprintf(stderr, "PELAGO: failure to create netCDF file\n");
            return -1;
        }
        ctx.stack_open = true;
    }
    // 40. Maregraph sample buffers of the netCDF form.
    if (cfg.mareg_on && cfg.mareg_netcdf) {
        if (alloc_mareg_buffers(ctx.mbuf, ctx.gauges.count, ctx.n_samples) != 0) return -1;
    }
    return 0;
}

void begin_loop_outputs(run_context& ctx) {
    if (ctx.cfg.mareg_on && ctx.cfg.mareg_netcdf) restart_mareg_buffers(ctx.mbuf);
}

void write_product_records(run_context& ctx, int /*n*/, double t) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    if (cfg.sww) write_sww_record(ctx.sww, s, ctx.product_buf, cfg.sww_dry_stage, t);
    if (cfg.most) write_most_layer(ctx.most, s, ctx.product_buf, t);
    else if (ctx.stack_open) write_stack_layer(ctx.stack, s, s.work, t);
}

void finish_products(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    if (cfg.sww && ctx.sww.ncid >= 0) close_sww(ctx.sww);
    if (cfg.most) close_most(ctx.most);
    else if (ctx.stack_open) close_stack(ctx.stack, s), ctx.stack_open = false;
    ctx.product_buf.clear();
    if (cfg.mareg_on && cfg.mareg_netcdf && cfg.prism_mode == 0) {
        // The placeholder text file opened at setup is replaced by the netCDF file.
        if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
        // The buffers have room for n_cycles / interval + 1 samples, one more
        // than the loop takes when the interval divides n_cycles: only the
        // samples actually taken (cycles 0, interval, ... < n_cycles) go into
        // the file, never a zero slot that no cycle filled.
        const int G = ctx.gauges.count, K = ctx.mbuf.sample_slot;
        write_mareg_nc(s, cfg.outmaregs, ctx.mbuf.maregs_array, ctx.mbuf.maregs_timeout,
                       ctx.gauges.cell, ctx.gauges.name, cfg.cmd_line, G, K, cfg.save_level);
    }
    // No further run follows (the prism matrix has stored its rows already).
    ctx.mbuf = mareg_buffers{};
}

}  // namespace pelago
