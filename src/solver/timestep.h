// Time-step rules: the Courant check of level 0 and the time step of every
// nested level (the parent's step divided by a whole number of sub-steps).
#pragma once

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
// Courant limit. Returns -1 (message printed) for a level without water.
int nested_time_step(nest_state& s, int geographic, int L);

// Number of sub-steps of level L per parent step, the nearest integer to
// dt[L-1] / dt[L].
int substeps(const nest_state& s, int L);

}  // namespace pelago
