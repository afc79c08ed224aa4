// Per-row coefficients of every level, built once before the time loop.
//
// On the sphere the metric factors of the shallow-water equations depend only
// on latitude, so each row r of a level carries them precomputed at two
// latitudes: phi_r at the row's nodes (surface and x flux) and phi_h half a
// row north (y flux):
//
//   r0  = a_y = dt / (y_inc R pi/180)      r1m = sin phi_r    r1n = cos phi_h
//   r2m = a_x / cos phi_r                  r2n = a_y / cos phi_h
//   r3m = g a_x / cos phi_r                r3n = g a_y
//   r4m = dt Omega sin phi_r               r4n = dt Omega sin phi_h
//
// with a_x = dt / (x_inc R pi/180). On a Cartesian grid with Coriolis only
// r4m and r4n are built, from a reference latitude theta0 (coriolis_lat, used
// as given) at the level's own southern row and a distance d = r y_inc north
// of it turned into an angle by pi/2e9:
//
//   r4m = dt Omega sin(d pi/2e9 + theta0)
//   r4n = dt Omega sin((y_inc/2 + d) pi/2e9 + theta0)
#pragma once

#include "solver/state.h"

namespace pelago {

// Fills the rows of every level in use (level_id >= 0, in order from level 0):
// all nine geographical rows when s.geographic is set (the Coriolis rows too,
// whether or not s.coriolis is set), else the Cartesian Coriolis rows when
// s.coriolis is set, else nothing. Needs every dt[L] to be known. Returns 0, or
// -1 after one "PELAGO: ..." line when a level's rows are not allocated.
int fill_coefficient_rows(nest_state& s);

}  // namespace pelago
