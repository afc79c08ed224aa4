// Run setup: checks the inputs against each other, reads every grid, builds
// the nesting hierarchy, places the initial surface, fixes the output window
// and starts the clock.
#pragma once

#include "driver/context.h"

namespace pelago {

// Runs the setup steps after the command line has been parsed and checked.
// Returns 0 when the time loop may start; -1 when the run must end with
// status -1 (the reason has been printed).
int run_setup(run_context& ctx, int argc, char** argv);

// The level whose grids, maregraphs and products the run writes, once nlev
// nested levels are read: an explicit +lev of -G/-Z (the finest level when it
// names one that does not exist), otherwise the finest level when maregraphs
// or a grid series are written, otherwise level 0.
int chosen_save_level(const run_config& cfg, int nlev);

// Reads a probed grid (kind 1 Surfer 6 binary, 0 Surfer 6 ASCII,
// grid_kind_gdal a raster read through GDAL) into dst, which must hold
// the header's nx*ny values. 0 on success, -1 after the reader's message.
int read_probed_grid(const char* path, int kind, grid_header& h, std::vector<double>& dst,
                     int scale);

}  // namespace pelago
