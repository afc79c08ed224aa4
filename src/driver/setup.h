// Run setup, in phases: checks the outputs and the inputs against each other,
// reads the levels, places the initial surface, the gauges and the boundary
// condition, fixes the output window, sets the outputs up (in their
// pre-flight mode under -P) and starts the run.
#pragma once

#include "driver/run_context.h"

namespace pelago {

// Runs the setup steps after the command line has been parsed and checked.
// Returns 0 when the time loop may start; -1 when the run must end with
// status -1 (the reason has been printed).
int run_setup(run_context& ctx);

// The level whose grids, maregraphs and products the run writes, once nlev
// nested levels are read: an explicit +lev of -G/-Z (the finest level when it
// names one that does not exist), otherwise the finest level when maregraphs
// or a grid series are written, otherwise level 0.
int chosen_save_level(const run_config& cfg, int nlev);

}  // namespace pelago
