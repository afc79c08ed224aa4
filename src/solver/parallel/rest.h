// Skipping of water at rest: which rectangle a step of a level must sweep.
//
// A step of a level computes every new value of a node from values within a
// few cells of it: the mass step reads the fluxes of the faces around the node
// and, to know how much of its outflow each neighbour can give, the fluxes
// around the neighbours and their water (two cells of fluxes); the open
// boundary reads the fluxes next to an edge node; and the momentum step reads
// the current fluxes and depths up to two cells away and the new surface and
// depth up to two cells away, which the mass step made from values two cells
// further. So a value can change only if something within rest_reach cells
// of it changed in the step before, and the step is the same function of
// those values from cycle to cycle: outside the rectangle of the last step's
// changes grown by rest_reach, a step would write back exactly the
// bytes that are already there and is not run.
//
// What changes a level from outside is swept every cycle whatever happened
// before: on level 0 the edge a boundary-condition series forces, on a nested
// level the frame its parent feeds at every sub-step, and on any level the
// nodes a nested child feeds back into. A cycle whose step differs from the
// one before (the first two of a run, where the open boundary starts to act,
// and the one after a boundary series runs out) sweeps the whole level, and
// so do the first two sub-steps of a nested level (also when it starts late).
#pragma once

#include "solver/state.h"

namespace pelago {

// Cells around a changed node within which the next step can change a value.
constexpr int rest_reach = 4;

// False when PELAGO_SKIP_REST is "0": every cycle then sweeps the whole level
// (for comparisons; the results are the same bytes). Unset, empty or "1"
// skip; any other value prints one line and skips.
bool rest_skipping_requested();

// The whole of a level.
node_rect full_rect(const level_header& h);

// Smallest rectangle holding both.
node_rect unite(const node_rect& a, const node_rect& b);

// a grown by n cells on every side and clipped to the level.
node_rect grow(const node_rect& a, int n, const level_header& h);

// The rectangles a step of level L sweeps: with skipping of water at rest,
// s.rest[L].sweep and then its extra strips (none when all are empty);
// otherwise the whole level; on a process of a decomposed run (s.decomposed)
// each cut to the rows it holds. Returns their number (at most 5), written
// to parts.
int step_parts(const nest_state& s, int L, node_rect parts[5]);

// Starts a run (or a prism of a matrix) from its initial state, on every level.
void start_rest_tracking(nest_state& s, bool on);


// Sets s.rest.sweep for the coming cycle of level 0: the whole level in a full
// cycle, otherwise the last changes grown by rest_reach, united with the
// forced edge (forced_edge: a boundary series forces its side this cycle) and
// the footprint of level 1 (nested: level 1 is stepped).
void plan_rest_sweep(nest_state& s, bool forced_edge, bool nested);

// Sets s.rest[L].sweep for the coming sub-step of nested level L: its last
// changes grown by rest_reach united, when has_child, with the footprint of
// level L+1; and the frame its parent feeds as four extra strips.
void plan_nested_sweep(nest_state& s, int L, bool has_child);

// The step of level 0 changes from the next cycle on: sweep it whole.
void sweep_whole_next_cycle(nest_state& s);

// The state was just scanned and found sound: level 0 holds nothing new.
void mark_sound(nest_state& s);

// Ends a cycle (or sub-step) of level L.
void end_rest_cycle(nest_state& s, int L);

// A process of a decomposed run received rows r0 .. r1-1 of level L from
// the processes that own them (its halo): they count as changed, so that the
// next step sweeps what their values reach in this process's own rows.
void note_received_rows(nest_state& s, int L, int r0, int r1);

}  // namespace pelago
