// Running maxima of the save level: the nested stepping applies them after
// every mass step of a nested save level, the outputs once per cycle to
// level 0.
#pragma once

#include "solver/state.h"

namespace pelago {

// Maximum water level of level S into wmax (work receives the values): the
// surface at sea, the water thickness (>= 0) on land. Within a step the new
// surface is etad; once the step is finished (`finished`) it is etaa, which
// holds the new time level after the exchange of the time levels.
void max_level_tracker(nest_state& s, int S, bool finished = false);

// The level maximum over the west column and the south row of save level S
// alone, once the edge copy has given them their values.
void max_level_edges(nest_state& s, int S);

// Maximum squared speed of level S into vmax, ignoring nodes shallower than
// 0.01 m and speeds above 20 m/s in less than 0.1 m of water. The depths are
// htotal_d within a step, htotal_a once it is finished.
void max_speed_tracker(nest_state& s, int S, bool finished = false);

}  // namespace pelago
