// The netCDF products in the driver (SWW, MOST triplet, 3D stack, the
// maregraph file): created at setup under temporary names, given their names
// once the setup has succeeded, one record per grid save, finished at the end.
#pragma once

#include "driver/run_context.h"

namespace pelago {

// SWW, MOST or 3D stack files, and the maregraph sample buffers. In a
// pre-flight check (-P) nothing is created: each product is only checked to
// be creatable, with the messages of a failed creation.
int setup_products(run_context& ctx);
// Once the whole setup has succeeded: the products created under temporary
// names take their final names. 0, or -1 after one line naming the product.
int commit_setup_products(run_context& ctx);
// After a refused setup: the products this run created are closed and
// removed (a file that existed before is left as it was).
void discard_setup_outputs(run_context& ctx);

// Resets the per-run counters of the outputs (sample slots of the gauges).
void begin_loop_outputs(run_context& ctx);
// One SWW record, and one MOST layer or one layer of the 3D stack.
void write_product_records(run_context& ctx, int n, double t);
// The three MOST files named in the lost products.
void note_most_lost(run_context& ctx);
// Closes the gridded netCDF products and writes the maregraph netCDF file
// (not for prism matrices, whose rows go to the Green's-function file).
void finish_products(run_context& ctx);
// A signal stopped the run after cycle n, which ended at simulated time t:
// the message, the signal kept in ctx.stop_signal, and n + 1 cycles for the
// tables written at the end.
void stop_after_cycle(run_context& ctx, int n, double t, int sig);

}  // namespace pelago
