// Arrival tracking on the save level: when the wave first reaches each node,
// when the surface first falls (the leading depression that warns a coast),
// and for how long the land stays under water.
//
// For node k of the save level, with eta0[k] its surface at the start of the
// run (the ground -bat on a node that starts dry) and thr the threshold:
//   arrival[k]   first time t with |eta(t) - eta0| > thr            (NaN: never)
//   trough[k]    first time t with eta(t) < eta0 - thr              (NaN: never)
//   wet_steps[k] land nodes (bat < 0): number of steps of the save level with
//                water deeper than thr (bat + eta > thr); the inundation
//                duration is wet_steps * dt of the save level
// A dry node's surface rests exactly on its ground, so a node that never gets
// water never departs from eta0, and inactive high land (bat <= -50) is never
// looked at. eta0 of a wet node is kept in 32 bits: its departures are
// measured to within 1e-7 of its initial surface.
//
// The tracker runs after every step of the save level: after the level-0
// cycle for save level 0, inside the nested stepping after the edge copy of
// every sub-step for a nested save level. It reads the new surface etad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "solver/level_array.h"

namespace pelago {

struct nest_state;

struct arrival_state {
    int on = 0;              // tracking requested (-a)
    double threshold = 0;    // metres
    int level = -1;          // level the arrays describe
    // eta0 in 32 bits for a quick test that lets quiet nodes pass: a node
    // is looked at in full only when |eta - base| exceeds half the
    // threshold. +inf on nodes that take the full test at every step, NaN
    // on nodes that are done.
    // Level arrays: a process of a decomposed run commits the rows it holds.
    level_array<float> base;
    level_array<float> arrival, trough;  // valid once the node is flagged so
    level_array<uint32_t> wet_steps;
    // Per node: arrived, troughed, land (bat < 0), dry at the start, exact
    // (always looked at), done (a sea node with both times known, or
    // inactive land: nothing left to see).
    level_array<uint8_t> flags;
    // Per row: nodes not done; a row at 0 is skipped. Land that can flood
    // keeps its row open to the end.
    std::vector<int32_t> row_open;
    // Columns of the land nodes that can flood, row by row (row r holds
    // land_cols[land_first[r] .. land_first[r+1]-1]): their inundation counts
    // at every step, also where the water is at rest and not looked at.
    std::vector<int32_t> land_first, land_cols;
    // Sub-steps of a nested save level taken in the current level-0 cycle;
    // the driver sets it back to 0 after every cycle.
    int64_t substep = 0;
};

// Allocates the arrays over level L of s and takes the current surface etaa
// as the initial one; no node has arrived yet, every duration is 0.
// 0, or -1 after one line: "Fatal Error: ... could not allocate memory", or
// a level without arrays or a threshold that is not positive.
int start_arrival_tracking(nest_state& s, int L, double threshold);

// Updates the arrays from the new surface of level L at time t (the time that
// surface belongs to): etad within a step, etaa once it is finished (after
// the exchange of the time levels). Does nothing unless tracking is on for L.
// The rows are cut into the bands of the fan-out; each band writes only its
// own rows.
void track_arrival(nest_state& s, int L, double t, bool finished = false);

// The same from inside the nested stepping: t is the start of the current
// level-0 cycle plus the sub-steps of L taken so far in it, this one included.
void track_arrival_substep(nest_state& s, int L);

// The three results of node k: arrival and trough times (NaN when they never
// came) and the inundation duration in seconds (NaN on sea nodes).
float arrival_time(const nest_state& s, std::size_t k);
float trough_time(const nest_state& s, std::size_t k);
float inundation_duration(const nest_state& s, std::size_t k);

}  // namespace pelago
