#include "driver/time_loop.h"

#include <cstdio>
#include <ctime>

#include "driver/arrival_and_picture.h"
#include "driver/gauge_tables.h"
#include "driver/products.h"
#include "driver/wave_sources.h"
#include "driver/stop_signal.h"
#include "output/grid_outputs.h"
#include "solver/diagnostics/blowup.h"
#include "solver/stepping/level_step.h"
#include "solver/parallel/rest.h"

namespace pelago {

void step_level0_edge(nest_state& s, void* p) {
    level0_edge& e = *static_cast<level0_edge*>(p);
    run_context& ctx = *e.ctx;
    bool exhausted = force_boundary_series(ctx, e.t);
    if (exhausted) {
        ctx.bc_active = false;  // this cycle's edge is still written
        // From the next cycle on the open boundary acts on every edge.
        sweep_whole_next_cycle(s);
    }
}

void set_level0_hooks(run_context& ctx, level0_edge& edge, level_hooks& hooks, int n, double t) {
    edge.n = n, edge.t = t;
    hooks.forced_edge = ctx.bc_active;
    hooks.after_mass = ctx.bc_active ? step_level0_edge : nullptr;
    // From rest the first cycle has no earlier fluxes to radiate; a hot
    // start resumes with them (loaded into both time levels).
    hooks.open_edge = !ctx.bc_active && (n > 0 || (ctx.cfg.hot_start && ctx.prism_index == 0));
}

int run_time_loop(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    int last = cfg.n_cycles - 1;
    double t = s.sim_time;
    int pct = 0;
    begin_loop_outputs(ctx);
    // Every level starts its sweep plan afresh (the stepper says whether it
    // skips water at rest).
    start_level_stepping(s, ctx.stepper);
    // What the blow-up scans compare with: the amplitudes this run starts
    // from and is forced with.
    blowup_watch watch;
    start_blowup_watch(s, ctx.nlev, watch);
    // A kinematic rupture brings its amplitude in during the run.
    if (!ctx.rupture_fields.empty() && rupture_amplitude(ctx) > watch.amplitude) {
        watch.amplitude = rupture_amplitude(ctx);
        watch.bound = blowup_bound(watch.amplitude, watch.depth);
    }
    level0_edge edge{&ctx, 0, t};
    level_hooks hooks;
    hooks.ctx = &edge;

    for (int n = 0; n < cfg.n_cycles; ++n) {
        if (n > pct * ctx.progress_step) {
            ++pct;
            std::fprintf(stderr, "\t%d %%\r", pct);
        }

        // The sea floor of a kinematic rupture moves the surface during the
        // cycle's step, as the static source does before the first one.
        if (!ctx.rupture_fields.empty() && add_rupture_increment(ctx, t, t + cfg.dt))
            sweep_whole_next_cycle(s);
        // Every nested level was validated when it was allocated, so the
        // nested stepping has nothing left to refuse here.
        set_level0_hooks(ctx, edge, hooks, n, t);
        (void)step_level(s, ctx.stepper, 0, ctx.nlev, hooks);

        // A stop asked for by a signal makes this cycle the last one.
        const int stop = stop_requested();
        if (stop) last = n;

        // A blown-up state is looked for at intervals, before every grid
        // save and after the last cycle, so that no garbage is written and
        // no run that went wrong ends as a success; the tables then end with
        // the cycles that were sound.
        const bool save_due = cfg.grid_interval != 0 && t > cfg.time_jump &&
                              (n % cfg.grid_interval == 0 || n == last);
        if (n % BLOWUP_CHECK_INTERVAL == 0 || save_due || n == last) {
            if (check_blowup(s, ctx.nlev, watch, n, t + cfg.dt) != 0) {
                cfg.n_cycles = n;
                return -1;
            }
            mark_sound(s);
        }

        sample_gauges(ctx, n, t);

        update_maxima(cfg, s, ctx.workMax, n);
        track_extra_outputs(ctx, t);
        if (n == last) write_final_grids(cfg, s, ctx.win, &ctx.lost);
        if (n == last) write_extra_outputs(ctx);

        if (save_due) {
            write_series_instant(cfg, s, ctx.win, n, t, &ctx.lost);
            write_product_records(ctx, n, t);
        }

        t += cfg.dt;
        s.sim_time = t;
        // A process of a prism matrix shared under mpirun moves its rows on.
        if (ctx.between_cycles) ctx.between_cycles();
        if (stop) {
            stop_after_cycle(ctx, n, t, stop);
            break;
        }
    }
    return 0;
}

void end_of_run(run_context& ctx, bool completed) {
    finish_products(ctx);
    close_gauges(ctx);  // tracer table written, maregraph table closed, before the timing line
    if (completed && ctx.stop_signal == 0)
        std::fprintf(stderr, "\t100 %%\tCPU secs/ticks = %.3f\n",
                     static_cast<double>(std::clock() - ctx.clock_start));
    free_levels(ctx.s, ctx.nlev);
    ctx.s.work.clear(), ctx.s.wmax.clear(), ctx.s.vmax.clear(), ctx.workMax.clear();
}

}  // namespace pelago
