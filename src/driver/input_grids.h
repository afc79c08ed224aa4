// The input grids of the setup: reading a probed grid, how a raster's
// coordinate system (read through GDAL) sets the geographical mode, and what
// the run report says about a pixel-registered raster.
#pragma once

#include <vector>

#include "driver/run_context.h"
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

// Reads a probed grid (kind 1 Surfer 6 binary, 0 Surfer 6 ASCII,
// grid_kind_gdal a raster read through GDAL) into dst, which must hold
// the header's nx*ny values. 0 on success, -1 after the reader's message.
int read_probed_grid(const char* path, int kind, grid_header& h, level_array<double>& dst,
                     int scale);

// What a process that keeps only some rows of a grid learns of all its rows
// as they pass: the nodes without data, and the largest value of every row
// (-HUGE_VAL for a row of blank nodes only).
struct grid_row_facts {
    blank_nodes blanks;
    std::vector<double> largest;
};

// Rows first .. end-1 of a Surfer 6 grid (kind 0 or 1) into dst, which holds
// the header's nx*ny values (node (c, r) at r*nx + c): the other rows are
// read, checked and looked at for `facts` only, and dst is written nowhere
// else. 0, or -1 after the reader's message.
int read_held_rows(const char* path, int kind, grid_header& h, level_array<double>& dst, int first,
                   int end, int scale, grid_row_facts& facts);

// The work of every row of a Surfer 6 bathymetry (kind 0 or 1; row_work of
// solver/parallel/bands.h, depths positive down) from one pass over the
// file, keeping no values: what the processes of a split run balance their
// bands by. Empty, after the reader's message, when the file cannot be read.
std::vector<std::int64_t> bathymetry_row_work(const char* path, int kind, grid_header& h);

}  // namespace pelago
