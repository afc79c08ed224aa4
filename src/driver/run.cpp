#include "driver/run.h"

#include <memory>

#include "driver/context.h"
#include "driver/options.h"
#include "driver/preflight.h"
#include "driver/prism_runs.h"
#include "driver/setup.h"
#include "driver/time_loop.h"
#include "solver/state.h"

namespace pelago {

// Exit status -1 as the shell sees it.
constexpr int EXIT_FAILED = 255;

int driver_main(int argc, char** argv) {
    auto ctx = std::make_unique<run_context>();
    run_config& cfg = ctx->cfg;
    nest_state& s = ctx->s;
    init_nest_state(s);  // solver defaults, the worker count among them

    const int parsed = parse_command_line(argc, argv, cfg, s);
    if (parsed == 1) return 0;  // no arguments: the usage text was printed
    if (parsed < 0) return EXIT_FAILED;

    // Errors counted by these checks stop the run with the setup's own
    // counted errors, after the grid checks.
    post_scan_checks(cfg, s);

    if (run_setup(*ctx, argc, argv) != 0) return EXIT_FAILED;
    if (cfg.preflight) return run_preflight(*ctx);  // report, nothing stepped for real

    do {
        if (run_time_loop(*ctx) != 0) {
            // Numerical blow-up: what was written is finished and closed
            // (the Green's functions of the prisms already run included),
            // and the run fails.
            if (ctx->green.ncid >= 0)
                close_green_nc(ctx->green, bb_inc_rc(cfg.prism_box[0], cfg.prism_box[2], cfg.prism_dx,
                                                     cfg.prism_dy, cfg.prism_rows, cfg.prism_cols));
            end_of_run(*ctx, false);
            return EXIT_FAILED;
        }
    } while (next_prism(*ctx));

    end_of_run(*ctx);
    return 0;
}

}  // namespace pelago
