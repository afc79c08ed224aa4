// Green's-function runs: a matrix of unit prisms, each run from a sea at rest
// with one prism as the initial surface; the gauge series of every run form
// one row of the Green's-function file.
#pragma once

#include "driver/context.h"

namespace pelago {

// Setup check, after the gauges have been placed on the save level. Refuses
// (-1, one line) a prism with a boundary-condition file, and for a matrix of
// prisms: centred prisms, grid-type products (a matrix writes gauges only),
// a matrix without gauges on the save level, and a matrix whose last prism
// lies wholly outside the grid. The last prism is built into etad of level 0,
// which is cleared again (the first mass step overwrites it anyway).
int check_prism_matrix(run_context& ctx);

// After the time loop of prism k: stores its gauge series as row k and, when
// another prism follows, places it and resets the state. Returns true when
// the time loop must run again.
bool next_prism(run_context& ctx);

}  // namespace pelago
