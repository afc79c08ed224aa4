// The main time loop and the end of the run.
#pragma once

#include "driver/context.h"

namespace pelago {

// Runs n_cycles cycles of level 0 (and the nested levels inside them),
// writing the outputs that are due.
void run_time_loop(run_context& ctx);

// Finishes the products, prints the timing line and releases the levels.
void end_of_run(run_context& ctx);

}  // namespace pelago
