// Outer edge of level 0, the only level without a parent to take its edge
// from. Three treatments:
//   open_boundary  radiation condition on all four edges of the new surface
//   force_edge     a water-level series imposed along one edge
//   build_walls    two-cell land strips closing the three edges not forced
//
// What the sweeps leave at the edge, and what this file relies on: the mass
// step computes etad on every node but treats the outer faces of column 0 and
// row 0 as carrying no flux; the momentum steps never compute fluxm of the
// last column or row, nor fluxn of the last row or column (they stay 0).
#pragma once

#include "solver/state.h"

namespace pelago {

// Radiation boundary: every edge node of the new surface etad gets
// +-|flux| / sqrt(g h), negative when the flux points into the domain; a dry
// edge node gets its ground height -h. fluxm_d, fluxn_d are the fluxes of the
// previous momentum step. Only h.nx, h.ny are used. Grids with fewer than two
// nodes along either axis have no edge to treat and are left unchanged.
void open_boundary(const level_header& h, const double* bat, const double* fluxm_d,
                   const double* fluxn_d, double* etad, const nest_state& s);

// The same on the edge nodes within `area` only (the nodes a sweep of part
// of the level has just stepped): each edge node takes the value
// open_boundary gives it, whatever the order of the pieces.
void open_boundary_rect(const level_header& h, const double* bat, const double* fluxm_d,
                        const double* fluxn_d, double* etad, const nest_state& s,
                        const node_rect& area);

// Writes s.bc.bc_edge_values into etad of level 0 along the forced edge (the
// first of bc_west, bc_east, bc_south, else north); nodes with bat < 1e-5 keep
// their ground height. 0, or -1 after printing when the edge buffer is shorter
// than the edge (nothing is written then).
int force_edge(nest_state& s);

// Raises land strips two cells wide along the three edges that are not
// forced, to height min(z_max of level 0, 50); nodes already above 50 m keep
// their height. Nothing happens when no edge flag is set.
void build_walls(nest_state& s);

}  // namespace pelago
