// What brings the wave in: the initial surface of level 0 from a fault or a
// prism, the kinematic rupture that keeps lifting it, and the
// boundary-condition series forced along one edge.
#pragma once

#include <array>

#include "driver/run_context.h"

namespace pelago {

// Fault deformation of level 0 into etaa[0].
int place_okada_source(run_context& ctx);
// Unit prism with the given box (w/e/s/n, or x/y/nx/ny in centre form) into etaa[0].
int place_prism_source(run_context& ctx, const std::array<double, 4>& box);
// The initial surface of the save level written as a Surfer grid (-Fo), from
// the nested interpolation on; nothing without -Fo or in a pre-flight check.
// The values come from `values` when given (the whole save level as
// fill_source_rows makes them, for values that came in by rows).
int write_source_grid(run_context& ctx, const float* values = nullptr);

// The initial surface of rows first_row .. end_row-1 of level L as written
// by -Fo, into work (node (c, r) at r*nx + c).
void fill_source_rows(const nest_state& s, int L, int first_row, int end_row, float* work);

// Kinematic rupture: adds to the surface of level 0 what every subfault
// adds between times t0 and t1 (its share of a linear ramp from its rupture
// start over its rise and fall times). True when something was added.
bool add_rupture_increment(run_context& ctx, double t0, double t1);
// Largest |surface| of the whole rupture, for the blow-up bound.
double rupture_amplitude(const run_context& ctx);

// Boundary-condition series, walls and edge buffers.
int setup_boundary_condition(run_context& ctx);
// Edge values of the forced edge for time t, written into etad of level 0.
// Returns true when the series is exhausted (this cycle's edge is written).
bool force_boundary_series(run_context& ctx, double t);

}  // namespace pelago
