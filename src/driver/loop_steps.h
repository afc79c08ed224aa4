// The parts of a cycle and of the end of a run that hand over to the gauges,
// the boundary-condition series and the netCDF products.
#pragma once

#include "driver/context.h"

namespace pelago {

// Resets the per-run counters of the outputs (sample slots of the gauges).
void begin_loop_outputs(run_context& ctx);
// Edge values of the forced edge for time t, written into etad of level 0.
// Returns true when the series is exhausted (this cycle's edge is written).
bool force_boundary_series(run_context& ctx, double t);
// Kinematic rupture: adds to the surface of level 0 what every subfault
// adds between times t0 and t1 (its share of a linear ramp from its rupture
// start over its rise and fall times). True when something was added.
bool add_rupture_increment(run_context& ctx, double t0, double t1);
// Largest |surface| of the whole rupture, for the blow-up bound.
double rupture_amplitude(const run_context& ctx);
// Maregraph sample (every mareg_interval cycles) and tracer move of cycle n.
void sample_gauges(run_context& ctx, int n, double t);
// One SWW record, and one MOST layer or one layer of the 3D stack.
void write_product_records(run_context& ctx, int n, double t);
// Closes the gridded netCDF products and writes the maregraph netCDF file
// (not for prism matrices, whose rows go to the Green's-function file).
void finish_products(run_context& ctx);
// Tracer table and the maregraph text file.
void close_gauges(run_context& ctx);
// A signal stopped the run after cycle n, which ended at simulated time t:
// the message, the signal kept in ctx.stop_signal, and n + 1 cycles for the
// tables written at the end.
void stop_after_cycle(run_context& ctx, int n, double t, int sig);

}  // namespace pelago
