// Setup steps for input grids read through GDAL: how a raster's coordinate
// system sets the geographical mode, and what the run report says about a
// pixel-registered raster.
#pragma once

#include "driver/context.h"
#include "io/gdal_grid.h"

namespace pelago {

// Geographical or Cartesian mode from the bathymetry's coordinate system.
// -f, when given, decides; a projected system then gets a warning. Without
// it, a geographic system turns geographical mode on and a projected one
// keeps Cartesian mode (with a warning when its unit is not the metre).
// Returns true when the coordinate system settled the mode, false when the
// grid has none (the caller then looks at the coordinate ranges).
bool decide_mode_from_crs(run_context& ctx, const char* path, const raster_facts& facts);

// Keeps a run-report line for a raster whose cell centres are read as nodes.
void note_grid_registration(run_context& ctx, const char* path, const grid_header& h,
                            const raster_facts& facts);

// Surfer 6 grids count at most 32767 nodes a side: with a grid-type output
// asked for, a save window wider or taller than that (a level read from a
// larger raster) is refused, naming the level. 0, or -1 after the message.
int check_surfer_product_size(const run_context& ctx);

}  // namespace pelago
