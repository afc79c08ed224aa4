// Green's-function runs: a matrix of unit prisms, each run from a sea at rest
// with one prism as the initial surface; the gauge series of every run form
// one row of the Green's-function file.
#pragma once

#include "driver/context.h"

namespace pelago {

// Setup check: a prism matrix writes gauges only. Refuses (-1, one line)
// grid-type products, a boundary-condition file, centred prisms and a matrix
// without gauges on the save level.
int check_prism_matrix(const run_context& ctx);

// After the time loop of prism k: stores its gauge series as row k and, when
// another prism follows, places it and resets the state. Returns true when
// the time loop must run again.
bool next_prism(run_context& ctx);

}  // namespace pelago
