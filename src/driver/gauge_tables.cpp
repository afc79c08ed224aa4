// The maregraphs (virtual tide gauges) and tracers: the output table and
// early file checks, the sets on the save level, the per-cycle sample and
// move, and the tables at the end.
#include "driver/gauge_tables.h"

#include <unistd.h>

#include <cstdio>

#include "io/file_system.h"
#include "output/text_table.h"

namespace pelago {

namespace {

bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

int configure_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    // 11. Maregraphs: the output table, the sample count and the location file.
    if (cfg.mareg_on) {
        if (cfg.mareg_interval < 1) {
            std::fprintf(stderr, "PELAGO: error, -T or -O options imply a saving interval\n");
            return -1;
        }
        if (cfg.outmaregs.empty()) cfg.outmaregs = gauge_table_name(cfg.maregs, cfg.mareg_netcdf);
        ctx.n_samples = cfg.n_cycles / cfg.mareg_interval + 1;
        if (ctx.n_samples < 1) ctx.n_samples = 1;
        if (cfg.error_count == 0) {
            // Opened for appending: an existing table keeps its contents
            // until the setup has succeeded (start_text_tables empties it).
            // The other processes of a shared prism matrix send their rows
            // to process 0 and create no file.
            // A pre-flight run only checks that the table could be created.
            // The netCDF form is written in one go at the end, under a
            // temporary name: nothing is created for it now.
            bool created = true;
            if (ctx.rank == 0 && (cfg.preflight || cfg.mareg_netcdf)) {
                created = can_create_file(cfg.outmaregs);
            } else if (ctx.rank == 0) {
                ctx.mareg_created = !path_exists(cfg.outmaregs);
                ctx.mareg_file = std::fopen(cfg.outmaregs.c_str(), "a");
                created = ctx.mareg_file != nullptr;
                if (!created) ctx.mareg_created = false;
            }
            if (!created) {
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

int setup_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const int L = cfg.save_level;
    // 32. Maregraphs on the save level.
    if (cfg.mareg_on) {
        // The reader prints the "No maregraphs inside" warning itself when
        // the file holds no gauge inside the level; a file that can no longer
        // be opened is treated the same way.
        const int found = read_maregraphs(s.hdr[L], L, cfg.maregs, ctx.gauges);
        if (found < 0)
            std::fprintf(stderr, "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n");
        if (found <= 0 || ctx.gauges.count == 0) {
            ctx.gauges = mareg_set{};
            cfg.mareg_on = 0;
        }
    }
    // 33. Tracers on the save level.
    if (cfg.tracers_on) {
        if (cfg.preflight && !can_create_file(cfg.out_fname)) {
            std::fprintf(stderr,
                         "PELAGO: Unable to open output tracers file %s - ignoring this option\n",
                         cfg.out_fname.c_str());
            cfg.tracers_on = 0;
        } else if (cfg.preflight) {
            if (read_tracers(s.hdr[L], cfg.in_fname, cfg.n_cycles, ctx.tracers) <= 0 ||
                ctx.tracers.count == 0) {
                ctx.tracers = tracer_set{};
                cfg.tracers_on = 0;
            }
        } else if (ctx.tracer_created = !path_exists(cfg.out_fname),
                   !(ctx.tracer_file = open_tracer_output(cfg.out_fname))) {
            ctx.tracer_created = false;
            cfg.tracers_on = 0;
        } else {
            // As for the gauges, the reader warns when no tracer lies inside.
            // Tracks that cannot be allocated stop the run: tracers were
            // asked for and would silently be missing.
            const int found = read_tracers(s.hdr[L], cfg.in_fname, cfg.n_cycles, ctx.tracers);
            if (found == TRACERS_NO_MEMORY) return -1;
            if (found <= 0 || ctx.tracers.count == 0) {
                std::fclose(ctx.tracer_file);
                ctx.tracer_file = nullptr;
                ctx.tracers = tracer_set{};
                cfg.tracers_on = 0;
            }
        }
    }
    return 0;
}

void sample_gauges(run_context& ctx, int n, double t) {
    if (!ctx.cfg.mareg_on && !ctx.cfg.tracers_on) return;
    sample_gauges_from(ctx, save_level_fields(ctx.s, ctx.cfg.save_level), n, t);
}

void sample_gauges_from(run_context& ctx, const gauge_fields& f, int n, double t) {
    run_config& cfg = ctx.cfg;
    if (!cfg.mareg_on && !cfg.tracers_on) return;
    if (cfg.mareg_on && n % cfg.mareg_interval == 0) {
        if (cfg.mareg_netcdf) {
            sample_maregraphs(nullptr, &ctx.mbuf, ctx.gauges, f, cfg.geographic,
                              cfg.vel_at_maregs, t, cfg.dt, n);
        } else if (ctx.mareg_file && !ctx.mareg_failed) {
            // Flushed per line: a run that dies keeps every line sampled.
            sample_maregraphs(ctx.mareg_file, nullptr, ctx.gauges, f, cfg.geographic,
                              cfg.vel_at_maregs, t, cfg.dt, n);
            if (check_table(ctx.mareg_file, cfg.outmaregs, true, ctx.mareg_failed) != 0)
                note_lost(&ctx.lost, cfg.outmaregs);
        }
    }
    if (cfg.tracers_on && n > 0) advect_tracers(ctx.tracers, f, cfg.geographic, cfg.dt, n);
}

void close_gauges(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    if (cfg.tracers_on && ctx.tracer_file) {
        write_tracer_table(ctx.tracer_file, ctx.tracers, cfg.n_cycles, cfg.dt);
        if (close_table(ctx.tracer_file, cfg.out_fname, ctx.tracer_failed) != 0)
            note_lost(&ctx.lost, cfg.out_fname);
        ctx.tracers = tracer_set{};
    }
    if (ctx.mareg_file && close_table(ctx.mareg_file, cfg.outmaregs, ctx.mareg_failed) != 0)
        note_lost(&ctx.lost, cfg.outmaregs);
}

}  // namespace pelago
