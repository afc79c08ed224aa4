#include "driver/run.h"

#include <memory>

#include "driver/context.h"
#include "driver/mpi_prisms.h"
#include "driver/options.h"
#include "driver/preflight.h"
#include "driver/prism_runs.h"
#include "driver/setup.h"
#include "driver/time_loop.h"
#include "solver/state.h"

namespace pelago {

namespace {

int run_process(mpi_job& job, int argc, char** argv) {
    auto ctx = std::make_unique<run_context>();
    run_config& cfg = ctx->cfg;
    nest_state& s = ctx->s;
    init_nest_state(s);  // solver defaults, the worker count among them

    const int parsed = parse_command_line(argc, argv, cfg, s);
    // Under mpirun the processes share the prisms of a matrix; anything else
    // is run by process 0 alone, as by a single process.
    if (job.size > 1) {
        const job_role role = mpi_choose_role(job, cfg, parsed, argc, argv);
        if (role == job_role::idle) return 0;
        if (role == job_role::share) {
            if (parsed == 0) post_scan_checks(cfg, s);
            return run_shared_matrix(job, *ctx, parsed == 0, argc, argv);
        }
    }
    if (parsed == 1) return 0;  // no arguments: the usage text was printed
    if (parsed < 0) return EXIT_FAILED;

    // Errors counted by these checks stop the run with the setup's own
    // counted errors, after the grid checks.
    post_scan_checks(cfg, s);

    if (run_setup(*ctx, argc, argv) != 0) return EXIT_FAILED;
    if (job.size > 1) mpi_note_alone(job);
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

}  // namespace

int driver_main(int argc, char** argv) {
    mpi_job job;
    if (mpi_start(job, argc, argv) != 0) return EXIT_FAILED;
    return mpi_finish(job, run_process(job, argc, argv));
}

}  // namespace pelago
