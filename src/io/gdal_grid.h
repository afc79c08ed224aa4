// Input grids in any single-band raster format that GDAL opens (GeoTIFF,
// netCDF and GMT grids, Surfer 7, ...), next to the Surfer 6 layouts, which
// keep their own readers.
//
// The format is told from the content: a file whose first token carries a
// Surfer 6 tag ("DSAA", "DSBB") is a Surfer 6 grid and is read (or refused)
// by those readers alone; anything else goes to GDAL. Plain-text XYZ tables
// are refused, and so is a raster of several bands.
//
// Registration. pelago's grids are node-registered: column c lies at
// x_min + c*dx. GDAL describes a raster by its cell edges, the geotransform
// origin lying half a cell outside the outermost nodes; GDAL's pixel centres
// are the nodes:
//   x_min = gt0 + gt1/2, x_max = gt0 + (nx - 1/2)*gt1, and likewise in y.
// Every drivers' own rule already lands on that: a GMT gridline-registered
// grid (node_offset = 0) has its nodes as pixel centres, a pixel-registered
// one (node_offset = 1, or AREA_OR_POINT=Area without a node hint) has its
// cell centres there, and those are then read as nodes (the run report
// names such a grid). The half-cell shift costs GDAL an ulp now and then,
// so each corner is snapped to the shortest decimal within 1e-9 of a cell
// (a corner typed as 0.1 comes back as the double 0.1).
//
// Rows are returned south to north whether the raster is north-up or
// south-up; a rotated or skewed geotransform, or columns running west, are
// refused. A band's scale and offset are applied (value = raw*scale +
// offset); a NoData node becomes NaN, so that the callers treat it as a
// blanked node. z_min and z_max are the range of the values (after scale and
// offset, over the nodes with data), as a Surfer 6 writer would have stored
// them.
#pragma once

#include <cstddef>
#include <string>

#include "io/surfer.h"

namespace pelago {

// Probe results of read_input_grid_header: the Surfer 6 ones (0 ASCII,
// 1 binary) and a raster read through GDAL.
inline constexpr int grid_kind_gdal = 2;

// What a raster says about its registration and its coordinate system.
struct raster_facts {
    bool pixel_registered = false;  // cell centres read as nodes
    int crs = 0;                    // crs_none, crs_geographic, crs_projected_m, crs_projected_other
    std::string crs_name;           // the CRS's own name, empty without one
    std::string driver;             // GDAL's short driver name, empty for Surfer 6
};
inline constexpr int crs_none = 0;
inline constexpr int crs_geographic = 1;
inline constexpr int crs_projected_m = 2;     // projected, linear unit the metre
inline constexpr int crs_projected_other = 3;  // projected in other units, or not classified

// True when this pelago was built with GDAL.
bool have_gdal();

// Surfer 6 first (read_grid_header, its results and messages unchanged);
// a file without a Surfer 6 tag is opened through GDAL. Returns 0, 1,
// grid_kind_gdal, or -1. For a file that is not Surfer 6, -1 comes after one
// "PELAGO: ..." line saying why it cannot be read (no GDAL in this build,
// not a raster GDAL opens, an XYZ table, several bands, no or a rotated
// geotransform, unusable size or extent). facts, when given, is filled.
int read_input_grid_header(const char* path, grid_header& h, raster_facts* facts = nullptr);

// The GDAL half of that probe alone, for any name GDAL opens (a /vsimem/
// buffer too): grid_kind_gdal, or -1 after one message.
int read_gdal_header(const char* path, grid_header& h, raster_facts* facts = nullptr);

// Reads a raster through GDAL into values[r*nx + c] (row 0 the southern row),
// each value multiplied by scale; a NoData node is NaN. h is filled again.
// Returns 0, or -1 after one message (cannot open, does not fit capacity,
// read error).
int read_gdal_grid(const char* path, grid_header& h, double* values, std::size_t capacity,
                   int scale);

// Reads a probed grid with the reader of its kind.
int read_input_grid(const char* path, int kind, grid_header& h, double* values,
                    std::size_t capacity, int scale);

// The corner snap described above: the decimal with the fewest significant
// digits within tol of v (v itself when none is shorter).
double snap_coordinate(double v, double tol);

}  // namespace pelago
