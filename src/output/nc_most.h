// MOST triplet files: wave amplitude (cm) and the two velocity components
// (cm/s) of the output window, one time layer per grid-save instant, in three
// netCDF-4 files <base>_ha.nc, <base>_ua.nc and <base>_va.nc.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "output/nc_stack.h"
#include "output/window.h"
#include "solver/state.h"

namespace pelago {

// Writer state of the three files, owned by the driver.
struct most_writer {
    std::array<nc_grid_ids, 3> file;  // HA, UA, VA
    out_window win;                   // the window the files were created for
    int save_level = 0;
    std::size_t layer = 0;            // start triple is (layer, 0, 0)
    bool sync = true;                 // each layer synced to the files
};

// MOST form of create_nc_file: one file for "HA", "UA" or "VA", nx by ny nodes
// with first node (x0, y0). Handle, or -1 after printing
// "PELAGO: Unable to create file %s - exiting\n".
int create_most_file(const nest_state& s, const std::string& base, const char* var_name,
                     const std::string& cmd_line, nc_grid_ids& ids, int nx, int ny, double x0,
                     double y0, int save_level);

// Creates all three files over window `win` of the save level and keeps the
// window for the layers. 0, or -1 when any file could not be created (each
// failure printed; the others are still attempted) or the window does not lie
// inside the save level.
int create_most_files(const nest_state& s, std::vector<float>& work, const std::string& base,
                      const std::string& cmd_line, most_writer& w, const out_window& win,
                      int save_level);

// One layer at time t in all three files; `buf` (window size) is the packing
// buffer shared with the SWW writer. 0, or -1 when something failed (printed).
int write_most_layer(most_writer& w, const nest_state& s, std::vector<float>& buf, double t);

// The same layer in pieces, for values that come in by rows: the time in
// the three files, then each field from the packed window (kind 0 HA, 1 UA,
// 2 VA), then the end (sync, next layer). Each 0, or -1 after the netCDF
// error line.
int put_most_time(most_writer& w, double t);
int put_most_field(most_writer& w, int kind, const float* values);
int end_most_layer(most_writer& w);

// The values of field `kind` of rows first_row .. end_row-1 of the window
// `win` of level save_level, packed row by row into out (the window's width
// per row, the first of those rows at out[0]).
void fill_most_rows(const nest_state& s, int kind, const out_window& win, int save_level,
                    int first_row, int end_row, float* out);

// Closes the three files. 0, or -1 when a close failed (printed).
int close_most(most_writer& w);

}  // namespace pelago
