#include "driver/run.h"

#include <memory>

#include "driver/decomposed_driver.h"
#include "driver/history.h"
#include "driver/mpi_prisms.h"
#include "driver/options.h"
#include "driver/preflight.h"
#include "driver/prism_runs.h"
#include "driver/products.h"
#include "driver/run_context.h"
#include "driver/setup.h"
#include "driver/stop_signal.h"
#include "driver/time_loop.h"
#include "output/nc_util.h"
#include "solver/state.h"

namespace pelago {

namespace {

// After the end of the run: the last line names every product that was not
// written or was cut short. A run stopped by a signal ends with 128 + the
// signal, a complete run that lost products with EXIT_LOST_PRODUCTS.
int run_status(const run_context& ctx) {
    const int lost = report_lost(ctx.lost);
    if (ctx.stop_signal != 0) return stop_status(ctx.stop_signal);
    return lost > 0 ? EXIT_LOST_PRODUCTS : 0;
}

int run_process(mpi_job& job, int argc, char** argv) {
    auto ctx = std::make_unique<run_context>();
    run_config& cfg = ctx->cfg;
    nest_state& s = ctx->s;
    init_nest_state(s);  // solver defaults, the worker count among them

    const int parsed = parse_command_line(argc, argv, cfg, s);
    // The command line as every netCDF product stores it (History); its
    // length is checked by the setup, once the grids are known.
    cfg.cmd_line = command_line_text(argc, argv);
    // Under mpirun the processes share the prisms of a matrix, or split a
    // single run of the kinds they can by rows; anything else is run by
    // process 0 alone, as by a single process.
    if (job.size > 1) {
        const job_role role = mpi_choose_role(job, cfg, parsed, decomposable_run(cfg, s, parsed));
        if (role == job_role::idle) return 0;
        if (role == job_role::share) {
            if (parsed == 0) post_scan_checks(cfg, s);
            return run_shared_matrix(job, *ctx, parsed == 0);
        }
        if (role == job_role::split) {
            if (parsed == 0) post_scan_checks(cfg, s);
            return run_decomposed(job, *ctx, parsed == 0);
        }
    }
    if (parsed == 1) return 0;  // no arguments: the usage text was printed
    if (parsed < 0) return EXIT_FAILED;

    // Errors counted by these checks stop the run with the setup's own
    // counted errors, after the grid checks.
    post_scan_checks(cfg, s);

    if (run_setup(*ctx) != 0) {
        // Nothing this refused run created is left behind.
        discard_setup_outputs(*ctx);
        return EXIT_FAILED;
    }
    if (job.size > 1) mpi_note_alone(job);
    if (cfg.preflight) return run_preflight(*ctx);  // report, nothing stepped for real

    do {
        if (run_time_loop(*ctx) != 0) {
            // Numerical blow-up: what was written is finished and closed
            // (the Green's functions of the prisms already run included),
            // and the run fails.
            finish_green_file(*ctx);
            end_of_run(*ctx, false);
            report_lost(ctx->lost);
            return EXIT_FAILED;
        }
    } while (next_prism(*ctx));

    end_of_run(*ctx);
    return run_status(*ctx);
}

}  // namespace

int driver_main(int argc, char** argv) {
    // Every netCDF file is closed by the run itself; a file whose close
    // failed (a full disk) must not be closed again by the storage
    // library's exit handler, which cannot cope with it.
    nc_keep_exit_quiet();
    install_stop_handlers();
    mpi_job job;
    if (mpi_start(job, argc, argv) != 0) return EXIT_FAILED;
    return mpi_finish(job, run_process(job, argc, argv));
}

}  // namespace pelago
