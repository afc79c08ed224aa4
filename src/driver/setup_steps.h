// Setup steps that hand over to the sources, the gauges, the boundary
// condition and the netCDF products.
#pragma once

#include <array>

#include "driver/context.h"

namespace pelago {

// Maregraph table, sample count and the early checks of both location files.
int configure_gauges(run_context& ctx);
// Fault deformation of level 0 into etaa[0].
int place_okada_source(run_context& ctx);
// The initial surface of the save level written as a Surfer grid (-Fo), from
// the nested interpolation on; nothing without -Fo or in a pre-flight check.
int write_source_grid(run_context& ctx);
// Unit prism with the given box (w/e/s/n, or x/y/nx/ny in centre form) into etaa[0].
int place_prism_source(run_context& ctx, const std::array<double, 4>& box);
// Maregraph and tracer sets on the save level (maregraph output file created).
int setup_gauges(run_context& ctx);
// Boundary-condition series, walls and edge buffers.
int setup_boundary_condition(run_context& ctx);
// SWW, MOST or 3D stack files, and the maregraph sample buffers.
int setup_products(run_context& ctx);
// Once the whole setup has succeeded: the products created under temporary
// names take their final names. 0, or -1 after one line naming the product.
int commit_setup_products(run_context& ctx);
// After a refused setup: the products this run created are closed and
// removed (a file that existed before is left as it was).
void discard_setup_outputs(run_context& ctx);

}  // namespace pelago
