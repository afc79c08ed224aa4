// The main time loop and the end of the run.
#pragma once

#include "driver/run_context.h"
#include "solver/stepping/level_step.h"

namespace pelago {

// The hook of level 0 after its mass step while a boundary series forces its
// edge (level_hooks::after_mass, its ctx a level0_edge); otherwise the open
// boundary acts on the edge (level_hooks::open_edge: from the second cycle,
// or from the first of a hot start), and the level step applies it itself.
struct level0_edge {
    run_context* ctx;
    int n;     // cycle
    double t;  // its start time
};
void step_level0_edge(nest_state& s, void* p);

// Level 0's hooks for cycle n, which starts at time t: the forced edge while
// the boundary series lasts (as `after_mass`), otherwise the open boundary.
void set_level0_hooks(run_context& ctx, level0_edge& edge, level_hooks& hooks, int n, double t);

// Runs n_cycles cycles of level 0 (and the nested levels inside them),
// writing the outputs that are due. 0, or -1 after one message when the
// state blew up (a surface or flux not finite, or a wet surface far beyond
// the amplitudes the run started from or was forced with, solver/diagnostics/blowup.h);
// cfg.n_cycles is then the number of sound cycles.
int run_time_loop(run_context& ctx);

// Finishes the products, prints the timing line (only when the run
// completed) and releases the levels.
void end_of_run(run_context& ctx, bool completed = true);

}  // namespace pelago
