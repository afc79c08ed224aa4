// 3D netCDF grid stack: the grid-save instants of a run as the time layers of
// one netCDF-4 file, with the velocity or momentum fields, the save level's
// bathymetry and, at the end, the two beach masks.
//
// The same creator, create_nc_file, also builds each of the three MOST files
// (nc_most.h) when its `most` argument is 1.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "solver/state.h"

namespace pelago {

// Variable identifier of a slot that holds no variable. Distinct from
// NC_GLOBAL (-1), so a call made on an empty slot is refused by the library
// instead of landing on the global attributes.
constexpr int nc_no_var = -2;

// Identifier record of a gridded netCDF product, filled by create_nc_file.
// Stack slots: 0 x/LON, 1 y/LAT, 2 time, 3 z, 4 bathymetry, 5 Mx/Vx (Mlon/Vlon),
// 6 My/Vy (Mlat/Vlat), 7 LongBeach, 8 ShortBeach.
// MOST slots: 0 x/LON, 1 y/LAT, 2 SLON, 3 SLAT, 4 time, 5 HA/UA/VA.
struct nc_grid_ids {
    int ncid = -1;
    std::array<int, 9> var{nc_no_var, nc_no_var, nc_no_var, nc_no_var, nc_no_var,
                           nc_no_var, nc_no_var, nc_no_var, nc_no_var};
    std::size_t nx = 0, ny = 0;  // layer shape: count triple is (1, ny, nx)
};

// Writer state of the stack, owned by the driver.
struct nc_stack_writer {
    nc_grid_ids ids;
    std::size_t layer = 0;                      // start triple is (layer, 0, 0)
    std::array<double, 2> range_z{1.0e30, -1.0e30};  // minimum, maximum
    std::array<double, 2> range_5{1.0e30, -1.0e30};
    std::array<double, 2> range_6{1.0e30, -1.0e30};
    bool sync = true;  // each layer synced to the file
    bool momentum = false;  // slots 5 and 6 hold the momenta (else the velocities)
};

// Creates a gridded netCDF-4 file (replacing any existing one).
// most = 0: the grid stack named `name`, main variable `var_name` ("z"), nx by ny
//   nodes (the whole save level), coordinates from (x0, y0); the bathymetry is
//   written at once, converted through `work` when it holds nx*ny values.
// most = 1: the MOST file name + "_" + lower-case var_name + ".nc" for the
//   variable "HA", "UA" or "VA" over an nx by ny window whose first node is
//   (x0, y0); `work` is not used.
// Returns the file handle (also left in ids.ncid), or -1 after printing
// "PELAGO: Unable to create file %s - exiting\n".
// The stack's bathymetry comes from `elevation` when given (nx*ny values as
// fill_elevation_rows makes them, for values that came in by rows).
int create_nc_file(const nest_state& s, std::vector<float>& work, const std::string& name,
                   const char* var_name, const std::string& cmd_line, nc_grid_ids& ids, int nx,
                   int ny, double x0, double y0, int most, int save_level,
                   const float* elevation = nullptr);

// The elevation -bat as stored in the stack, of rows first_row .. end_row-1
// of a level into work (node (c, r) at r*nx + c).
void fill_elevation_rows(const nest_state& s, int level, int first_row, int end_row, float* work);

// One layer at time t: `work` (the series values left by the grid outputs)
// into z, then the velocity or momentum fields of the save level into slots 5
// and 6 (converted through `work`, which holds the last field afterwards).
// 0, or -1 when a call failed or an array was too short (after printing).
int write_stack_layer(nc_stack_writer& w, const nest_state& s, std::vector<float>& work,
                      double t);

// The same layer in pieces, for values that come in by rows: the time, then
// z (slot 3) and each field of stack_layer_slots (5, 6: the momenta with
// s.want_momentum, else the velocities asked for) from a grid of the whole
// save level, then the end (sync, next layer). w.momentum must say which
// pair the slots hold. Each 0, or -1 after the netCDF error line.
std::vector<int> stack_layer_slots(const nest_state& s);
void fill_stack_rows(const nest_state& s, int slot, int first_row, int end_row, float* work);
int put_stack_time(nc_stack_writer& w, double t);
int put_stack_field(nc_stack_writer& w, int slot, const float* values);
int end_stack_layer(nc_stack_writer& w);

// The bits of the beach masks in close_stack's mask_bits.
constexpr unsigned char stack_mask_long = 1, stack_mask_short = 2;

// Replaces the range attributes, writes the beach masks and closes the file.
// The masks come from the state, or from mask_bits when given (nx*ny bytes,
// the bits above). -1 without closing when the mask buffer cannot be
// allocated (the run must stop); otherwise 0, or -1 when a netCDF call failed
// (reported, file closed).
int close_stack(nc_stack_writer& w, const nest_state& s, const unsigned char* mask_bits = nullptr);

}  // namespace pelago
