// Time-step rules: the Courant check of level 0 and the time step of every
// nested level (the parent's step divided by a whole number of sub-steps).
#pragma once

#include <vector>

#include "solver/state.h"

namespace pelago {

// Courant limit of level 0: min spacing (metres) / sqrt(9.8 |z_min|).
// Returns 0 when the limit is finite; -1 (message printed) when the bathymetry
// has no point below the datum.
int courant_limit(const level_header& h, int geographic, double& dtCFL);

// Level-0 check of dt against dtCFL: -1 (error printed) when dt > dtCFL,
// 0 otherwise; prints the warning when dt > 1.1 dtCFL / 2.
int check_courant(double dt, double dtCFL);

// dt[L] = dt[L-1] / m with m = ceil(dt[L-1] / t_L), t_L half the level's own
// Courant limit (by s.geographic), raised where the level's two-dimensional
// Courant number needs it. Needs the header and the bat of level L and
// dt[L-1]; the setup calls it once per nested level, in order, before the
// level is allocated. Returns -1 (message printed) for a level without water.
// row_deepest, when given, holds the deepest node of every row of level L (a
// process of a decomposed run holds the bathymetry of its own rows only).
int nested_time_step(nest_state& s, int L, const std::vector<double>* row_deepest = nullptr);

// Largest local Courant number of a level for time step dt, row by row with
// the spacings the kernels use: sqrt(g h) dt sqrt(1/dx^2 + 1/dy^2), h the
// deepest node of the row (bat, depth positive down) and, in geographical
// mode, dx = R cos(phi) dlambda of the row's nodes and dy = R dphi. row is
// the row where it is largest (-1 for a level without water).
struct courant_2d_result {
    double number = 0;
    int row = -1;
};
courant_2d_result courant_2d(const level_header& h, const level_array<double>& bat, int geographic,
                             double dt);
// The same from the deepest node of every row (ny values).
courant_2d_result courant_2d_of_rows(const level_header& h, const std::vector<double>& deepest,
                                     int geographic, double dt);

// Latitude (geographical) or y coordinate of row r of a level.
double row_coordinate(const level_header& h, int r);

// Above this two-dimensional Courant number the explicit scheme is unstable.
constexpr double COURANT_2D_LIMIT = 1.0;
// The margin the nested rule gives a square cell at the equator: half the
// one-dimensional limit, i.e. 0.5 sqrt(2) in two dimensions.
constexpr double COURANT_2D_NESTED = 0.70710678118654752;

// Level 0: s.courant_2d[0] and s.courant_row[0] from dt[0]; above 1 prints a
// warning naming the row, the number and the largest stable time step.
// row_deepest, when given, holds the deepest node of every row (a process
// of a decomposed run holds the bathymetry of its own rows only).
void check_courant_2d(nest_state& s, const std::vector<double>* row_deepest = nullptr);

// Number of sub-steps of level L per parent step, the nearest integer to
// dt[L-1] / dt[L].
int substeps(const nest_state& s, int L);

}  // namespace pelago
