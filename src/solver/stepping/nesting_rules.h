// Nesting geometry: a child level tiles whole parent cells. Its spacing divides
// the parent's by the same integer in x and y, and its outer cell edges (half a
// child spacing outside its first and last nodes) fall on parent cell edges.
#pragma once

#include "solver/state.h"

namespace pelago {

// Spacing checks of level L against L-1; stores ratio[L]. -1 after printing.
int check_nest_spacing(nest_state& s, int L);

// Corner points (half a parent spacing outside the child's outer cell edges)
// and the nearest parent node of each, for level L.
void set_nest_corners(nest_state& s, int L);

// Alignment of a child's outer cell edges with its parent's cell edges: a
// deviation above a quarter of a parent spacing is reported (four messages,
// each with the coordinate the child should have) and -1 returned.
int check_nest_corners(const level_header& parent, const level_header& child);

}  // namespace pelago
