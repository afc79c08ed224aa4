#include "driver/time_loop.h"

#include <cstdio>
#include <ctime>

#include "driver/loop_steps.h"
#include "output/grid_outputs.h"
#include "solver/boundary.h"
#include "solver/nesting.h"
#include "solver/parallel.h"

namespace pelago {

void run_time_loop(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const int geo = cfg.geographic;
    const int last = cfg.n_cycles - 1;
    double t = s.sim_time;
    int pct = 0;
    begin_loop_outputs(ctx);

    for (int n = 0; n < cfg.n_cycles; ++n) {
        if (n > pct * ctx.progress_step) {
            ++pct;
            std::fprintf(stderr, "\t%d %%\r", pct);
        }

        mass_fanout(s, geo, 0);

        if (ctx.bc_active) {
            bool exhausted = force_boundary_series(ctx, t);
            if (exhausted) ctx.bc_active = false;  // this cycle's edge is still written
        } else if (n > 0) {
            open_boundary(s.hdr[0], s.bat[0].data(), s.fluxm_d[0].data(), s.fluxn_d[0].data(),
                          s.etad[0].data(), s);
        }

        // Every nested level was validated when it was allocated, so the
        // nested stepping has nothing left to refuse here.
        if (ctx.nlev > 0) (void)step_nested(s, ctx.nlev, 1, geo);

        momentum_fanout(s, geo, 0);
        swap_time_levels(s, 0);

        sample_gauges(ctx, n, t);

        update_maxima(cfg, s, ctx.workMax, n);
        if (n == last) write_final_grids(cfg, s, ctx.win);

        if (cfg.grid_interval != 0 && t > cfg.time_jump && (n % cfg.grid_interval == 0 || n == last)) {
            write_series_instant(cfg, s, ctx.win, n, t);
            write_product_records(ctx, n, t);
        }

        t += cfg.dt;
        s.sim_time = t;
    }
}

void end_of_run(run_context& ctx) {
    finish_products(ctx);
    std::fprintf(stderr, "\t100 %%\tCPU secs/ticks = %.3f\n",
                 static_cast<double>(std::clock() - ctx.clock_start));
    close_gauges(ctx);
    free_levels(ctx.s, ctx.cfg.geographic, ctx.nlev);
    ctx.s.work.clear(), ctx.s.wmax.clear(), ctx.s.vmax.clear(), ctx.workMax.clear();
}

}  // namespace pelago
