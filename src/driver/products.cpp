// Setup and per-cycle glue between the run driver and the sources, gauges,
// boundary-condition series and netCDF products.
#include <cstdio>
#include <span>

#include "driver/loop_steps.h"
#include "driver/setup_steps.h"
#include "solver/bc_series.h"
#include "solver/boundary.h"
#include "source/okada.h"
#include "source/prism.h"

namespace pelago {

int configure_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    // 11. Maregraphs: the output table, the sample count and the location file.
    if (cfg.mareg_on) {
        if (cfg.mareg_interval < 1) {
            std::fprintf(stderr, "PELAGO: error, -T or -O options imply a saving interval\n");
            return -1;
        }
        if (cfg.outmaregs.empty()) {
            const std::string& m = cfg.maregs;
            std::size_t dot = m.rfind('.');
            std::string base = (dot != std::string::npos && dot != 0) ? m.substr(0, dot) : m;
            cfg.outmaregs = base + (cfg.mareg_netcdf ? "_auto.nc" : "_auto.dat");
        }
        ctx.n_samples = cfg.n_cycles / cfg.mareg_interval + 1;
        if (ctx.n_samples < 1) ctx.n_samples = 1;
        if (cfg.error_count == 0) {
            ctx.mareg_file = std::fopen(cfg.outmaregs.c_str(), "w");
            if (!ctx.mareg_file) {
                std::fprintf(stderr, "%s: Unable to create file %s - exiting\n", "pelago",
                             cfg.outmaregs.c_str());
                return -1;
            }
            int n = check_maregraph_file(cfg.maregs);
            if (n < 0) return -1;
            if (n == 0) cfg.mareg_on = 0;
        }
    }
    // 12. Tracers.
    if (cfg.tracers_on && check_tracer_file(cfg.in_fname) <= 0) cfg.tracers_on = 0;
    return 0;
}

int place_okada_source(run_context& ctx) {
    const run_config& c = ctx.cfg;
    fault_params f;
    f.dip = c.dip, f.strike = c.strike, f.rake = c.rake, f.slip = c.slip;
    f.length = c.length, f.width = c.width, f.topDepth = c.topDepth;
    f.x_epic = c.x_epic, f.y_epic = c.y_epic;
    return okada_surface(ctx.s.hdr[0], ctx.dx, ctx.dy, c.geographic, f, std::span<double>(ctx.s.etaa[0]));
}

int place_prism_source(run_context& ctx, const std::array<double, 4>& box) {
    return build_prism(ctx.s.hdr[0], ctx.dx, ctx.dy, box[0], box[1], box[2], box[3],
                       ctx.cfg.prism_mode, std::span<double>(ctx.s.etaa[0]));
}

int setup_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const int L = cfg.save_level;
    // 32. Maregraphs on the save level.
    if (cfg.mareg_on) {
        // The reader prints the "No maregraphs inside" warning itself.
        if (read_maregraphs(s.hdr[L], L, cfg.maregs, ctx.gauges) <= 0 || ctx.gauges.count == 0) {
            ctx.gauges = mareg_set{};
            cfg.mareg_on = 0;
        }
    }
    // 33. Tracers on the save level.
    if (cfg.tracers_on) {
        ctx.tracer_file = open_tracer_output(cfg.out_fname);
        if (!ctx.tracer_file) {
            cfg.tracers_on = 0;
        } else {
            if (read_tracers(s.hdr[L], cfg.in_fname, cfg.n_cycles, ctx.tracers) <= 0 ||
                ctx.tracers.count == 0) {
                std::fclose(ctx.tracer_file);
                ctx.tracer_file = nullptr;
                ctx.tracers = tracer_set{};
                cfg.tracers_on = 0;
            }
        }
    }
    return 0;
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

bool force_boundary_series(run_context& ctx, double t) {
    nest_state& s = ctx.s;
    int exhausted = bc_interpolate(s, t);
    force_edge(s);
    return exhausted != 0;
}

void sample_gauges(run_context& ctx, int n, double t) {
    run_config& cfg = ctx.cfg;
    if (!cfg.mareg_on && !cfg.tracers_on) return;
    gauge_fields f = save_level_fields(ctx.s, cfg.save_level);
    if (cfg.mareg_on && n % cfg.mareg_interval == 0)
        sample_maregraphs(ctx.mareg_file, cfg.mareg_netcdf ? &ctx.mbuf : nullptr, ctx.gauges, f,
                          cfg.geographic, cfg.vel_at_maregs, t, cfg.dt, n);
    if (cfg.tracers_on && n > 0) advect_tracers(ctx.tracers, f, cfg.geographic, cfg.dt, n);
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
        const int G = ctx.gauges.count, K = ctx.mbuf.sample_slot;
        write_mareg_nc(s, cfg.outmaregs, ctx.mbuf.maregs_array, ctx.mbuf.maregs_timeout,
                       ctx.gauges.cell, ctx.gauges.name, cfg.cmd_line, G, K, cfg.save_level);
    }
}

void close_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    if (cfg.tracers_on && ctx.tracer_file) {
        write_tracer_table(ctx.tracer_file, ctx.tracers, cfg.n_cycles, cfg.dt);
        std::fclose(ctx.tracer_file);
        ctx.tracer_file = nullptr;
        ctx.tracers = tracer_set{};
    }
    if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
}

}  // namespace pelago
