// Nested time stepping and the exchange between a parent level and its child.
//
// A child level L tiles whole parent cells (see nesting_rules.h). The corner
// nodes ll/ul/ur/lr are the parent nodes just outside the child, so the parent
// faces on the child's outer edges are
//
//   west  x faces: parent column ll_col,     rows ll_row .. ul_row
//   east  x faces: parent column lr_col - 1, rows ll_row .. ul_row
//   south y faces: parent row    ll_row,     columns ll_col .. lr_col
//   north y faces: parent row    ul_row - 1, columns ll_col .. lr_col
//
//      ul +-----------------------+ ur        parent nodes strictly inside the
//         |  child nodes, ratio   |           child: rows ll_row+1 .. ul_row-1,
//         |  r per parent cell    |           columns ll_col+1 .. lr_col-1
//      ll +-----------------------+ lr
//
// Per parent step the child takes n_sub = dt[L-1]/dt[L] sub-steps, each:
// boundary fluxes from the parent's current fluxes (unchanged during the
// parent's step), interpolated to where the child's faces lie and corrected
// so that what the child radiates outwards leaves it, mass step, maximum trackers, the deeper levels, momentum
// steps, the edge copy that turns column 0 and row 0 into a halo, optional
// feedback of the child's surface onto the parent at the middle sub-step, and
// the swap of time levels.
#pragma once

#include <span>
#include <vector>

#include "solver/state.h"
#include "solver/stepping/level_step.h"

namespace pelago {

enum class nest_axis { x, y };

// Checks that level L lies inside its parent with its four corner nodes on the
// parent grid (every exchange reads the parent there) and that it has at least
// two rows and columns; then fills the coordinate arrays child_x, child_y,
// parent_x, parent_y of L (allocating them, and their work-space partners,
// when they do not have the right length): the node positions along the
// edges of both levels, or with old_nest_transfer the positions of earlier
// releases, half a cell past each node. 0, or -1 after one message.
// alloc_level calls it once the corner indices are known; call it again
// after changing old_nest_transfer.
int prepare_nest_level(nest_state& s, int L);

// The geometric part of prepare_nest_level, without filling anything.
int check_nest_inside(const nest_state& s, int L);

// Advances level L by one step of its parent (all its sub-steps, each one
// step_level of solver/stepping/level_step.h on the path `st` names) together with
// the count-1 levels below it. Returns 0, or -1 after one message when the
// level cannot be stepped (not allocated, outside its parent, no time step).
// max_level_tracker and max_speed_tracker (solver/maxima.h) run after every
// mass step when track_max_level / track_max_speed are set.
int step_nested(nest_state& s, const level_stepper& st, int count, int L);

// Boundary fluxes of one direction for the child L, from the parent's flux
// array of the same direction: the x fluxes of the child's first and last
// columns, or the y fluxes of its first and last rows. Each child face takes
// the parent flux interpolated linearly to where the face lies: along the
// edge between the parent faces of neighbouring rows (columns), and on the
// west (south) edge, whose first child face lies one child cell inside the
// child's outer edge, across it between the parent's edge face and the next
// one inwards. With old_nest_transfer the positions of earlier releases are
// used instead (see prepare_nest_level). A child node whose bat + etaa <=
// 1e-5 (dry) receives 0.
void transfer_boundary(nest_state& s, std::span<const double> parent_flux,
                       std::span<double> child_flux, nest_axis dir, int L, double sub_time = 0);

// Closes the child's west column and south row on etad: every node that is
// not land (bat >= 0) takes the value of its neighbour in column 1 / row 1.
void copy_child_edges(nest_state& s, int L);

// Sets etaa, etad, both flux pairs and both total depths of levels 1 .. count,
// in increasing order, from their parents by cubic convolution, at every child
// node with bat >= 0 (land nodes keep their values).
void interpolate_children(nest_state& s, int count);

// The same for level L alone (on a process of a decomposed run, its held
// rows only). False when L or its parent is not in use (the levels below
// are then not interpolated either).
bool interpolate_child(nest_state& s, int L);

// Averages the child's new surface onto the parent surface E (the parent's
// etad), block by block of ratio x ratio child nodes; with an even n_sub the
// average of etad and etaa is used. The ring of parent nodes along the child's
// boundary is never written.
void feed_back(nest_state& s, std::span<double> E, int L, int n_sub);

}  // namespace pelago
