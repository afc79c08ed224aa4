// Fused sweeps of a level step: the same kernels and the same values as the
// separate fan-outs of parallel.h, with fewer passes through memory.
//
// The straightforward step streams a level through memory in separate passes:
// clear fluxm_d, x momentum, clear fluxn_d, y momentum, then four time-level
// copies. The x and y momentum steps read the same six arrays (bat, etad,
// htotal_d, htotal_a, fluxm_a, fluxn_a) and write different ones, so one
// fan-out can run both over each block of rows while those rows are in cache,
// clearing each block of the targets just before it is stepped. On level 0,
// where nothing happens between the momentum step and the time-level copies,
// the same sweep also copies the rows it no longer reads.
//
// Every value is computed by the same kernel calls in the same order of
// floating-point operations, so the results are identical byte for byte to
// momentum_fanout followed by swap_time_levels, whatever the worker count.
#pragma once

#include "solver/state.h"

namespace pelago {

// True when PELAGO_SOLVER asks for the fused sweeps ("fused"), false for the
// straightforward ones ("reference"). Unset or empty gives the default
// (fused); any other value prints one line and gives the reference.
bool fused_solver_requested();

// Same contract as mass_fanout; on level 0 with skipping of water at rest on
// (s.rest), only the rectangle s.rest.sweep is stepped.
void mass_fused(nest_state& s, int geographic, int level);

// Same contract as momentum_fanout: sets x_first_col, y_col_margin and
// adv_margin for the level, then writes fluxm_d and fluxn_d (and the
// velocities of the save level) in one fan-out.
void momentum_fused(nest_state& s, int geographic, int level);

// momentum_fused followed by swap_time_levels, in one fan-out plus a short one
// for the rows next to band edges (those are read by the neighbouring band's
// momentum step and can only be copied after the join). On level 0 with
// skipping of water at rest on, only s.rest.sweep is stepped and copied, the
// copy takes only the nodes that changed, and s.rest.changed receives them.
void momentum_swap_fused(nest_state& s, int geographic, int level);

}  // namespace pelago
