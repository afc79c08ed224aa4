#include "driver/run.h"

#include "driver/options.h"
#include "driver/run_config.h"
#include "solver/state.h"

namespace pelago {

// Exit status -1 as the shell sees it.
constexpr int EXIT_FAILED = 255;

int driver_main(int argc, char** argv) {
    run_config cfg;
    nest_state s;
    init_nest_state(s);  // solver defaults, the worker count among them

    const int parsed = parse_command_line(argc, argv, cfg, s);
    if (parsed == 1) return 0;  // no arguments: the usage text was printed
    if (parsed < 0) return EXIT_FAILED;

    post_scan_checks(cfg, s);

    // The setup sequence follows here: maregraph and tracer configuration, the
    // grid checks that read files, the Courant check of level 0, and then the
    // stop on counted errors (which also covers the errors of the checks
    // above), the nested bathymetries, the save level, build_cmd_line, the
    // allocation of every level, the initial surface, the output products and
    // the time loop.
    //
    // Until that sequence is wired in, the errors counted by the checks above
    // stop the run here, and a clean command line ends with status 0.
    if (cfg.error_count > 0) return EXIT_FAILED;
    return 0;
}

}  // namespace pelago
