// Row-band fan-out of the mass and momentum steps over worker threads.
#pragma once

#include "solver/state.h"

namespace pelago {

// Starts the pool of s.n_workers threads used by every fan-out of the run
// (kept in s.pool). Called once after the worker count is final. A fan-out
// without a pool starts one itself.
void start_workers(nest_state& s);

// Mass step of a level over all its rows.
void mass_fanout(nest_state& s, int geographic, int level);

// x then y momentum step of a level over their sweep rows.
void momentum_fanout(nest_state& s, int geographic, int level);

}  // namespace pelago
