// Fused sweeps of a level step: the same kernels and the same values as the
// separate fan-outs of parallel.h, with fewer passes through memory.
//
// The straightforward step streams a level through memory in separate passes:
// clear fluxm_d, x momentum, clear fluxn_d, y momentum, then four time-level
// copies. The x and y momentum steps read the same six arrays (bat, etad,
// htotal_d, htotal_a, fluxm_a, fluxn_a) and write different ones, so one
// fan-out can run both over each block of rows while those rows are in cache,
// clearing each block of the targets just before it is stepped. Where
// nothing happens between the momentum step and the end of the step, the
// same sweep ends it: it exchanges the time levels (comparing each block with
// the current level when water at rest is skipped), or in a run split among
// processes copies the rows it no longer reads. Where nothing but the open
// boundary happens between the mass and the momentum steps either (level 0
// alone, its edge not forced), the sweep steps the mass rows too, two rows
// ahead of the momentum rows that read them.
//
// Every value is computed with the same floating-point operations in the same
// order as the straightforward kernels (the vector kernels of simd.h evaluate
// each branch of the scalar face step and pick lanes with masks), so the
// results are identical byte for byte to momentum_fanout followed by
// swap_time_levels (in the current level, which is what a finished step
// is read from), whatever the worker count and the instruction set.
#pragma once

#include "solver/state.h"

namespace pelago {

// Mass step of a level over the rectangles its step sweeps (step_parts): with
// skipping of water at rest on (s.rest[level]), s.rest[level].sweep and its
// extra strips; otherwise the whole level, with the values of mass_fanout.
void mass_swept(nest_state& s, int level);

// Same contract as momentum_fanout (the level's momentum_sweep_of), writing
// fluxm_d and fluxn_d (and the velocities of the save level) in one fan-out.
// With skipping of water at rest on for the level, over its swept
// rectangles only.
void momentum_fused(nest_state& s, int level);

// momentum_fused followed by swap_time_levels, in one fan-out plus a short one
// for the rows next to band edges (those are read by the neighbouring band's
// momentum step and can only be copied after the join). With skipping of
// water at rest on for the level, only its swept rectangles are stepped and
// copied, the copy takes only the nodes that changed, and
// s.rest[level].changed receives them.
void momentum_swap_fused(nest_state& s, int level);

// momentum_fused followed by exchange_time_levels (state.h): nothing is
// copied. With skipping of water at rest on for the level, each block of rows
// is compared with the current level as soon as it is stepped, and
// s.rest[level].changed receives the nodes that differ.
void momentum_exchange_fused(nest_state& s, int level);

// mass_swept, then with `open_edge` the open boundary of level 0
// (open_boundary in kernels/boundary.h, from the current fluxes), then
// momentum_exchange_fused, in one sweep: each band steps the mass of its rows
// two rows ahead of the momentum step that reads them, while they are in
// cache (its first two rows and its last one, which the neighbouring bands
// read too, in a short fan-out before). The same bytes as the three steps
// one after the other. For a level swept as one rectangle in a run of one
// process; false, with nothing done, otherwise.
bool mass_momentum_exchange_fused(nest_state& s, int level, bool open_edge);

// swap_time_levels of a level. With skipping of water at rest on, only the
// nodes of its swept rectangles that differ are copied, and
// s.rest[level].changed receives them; otherwise swap_fanout.
void swap_swept(nest_state& s, int level);

// exchange_time_levels of a level in place of swap_swept: with skipping of
// water at rest on, the nodes of its swept rectangles where the time levels
// differ go to s.rest[level].changed first; nothing is copied.
//
// The exchange gives the current level the values the copy would, and leaves
// the step's starting values in the new level. That is the copy's result for
// every later reader as long as (1) whatever reads the finished step reads the
// _a arrays (the outputs, the gauges, the maxima and arrival tracking of
// level 0, and the open boundary, which radiates the previous cycle's
// fluxes), and (2) the next step writes every node of the new level that the
// copy would have made equal to the current one before it reads it: the mass
// step writes etad and htotal_d over the swept rectangles (inactive high land
// keeps a total depth of 0 in both levels), the momentum sweep clears and
// writes both fluxes there, and those rectangles cover, grown by four cells,
// every node that changed in the step before (the first cycles sweep the
// whole level).
void exchange_swept(nest_state& s, int level);

}  // namespace pelago
