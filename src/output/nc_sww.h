// ANUGA SWW file: the output window of the save level as a triangular mesh
// (two triangles per grid cell) with fixed coordinates and elevation, and one
// record of stage, x-momentum and y-momentum per grid-save instant.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "output/nc_stack.h"
#include "output/window.h"
#include "solver/state.h"

namespace pelago {

// Writer state, owned by the driver. Variable slots: 0 x, 1 y, 2 z,
// 3 elevation, 4 elevation_range, 5 volumes, 6 time, 7 stage, 8 stage_range,
// 9 xmomentum, 10 xmomentum_range, 11 ymomentum, 12 ymomentum_range.
struct sww_writer {
    int ncid = -1;
    std::array<int, 13> var{nc_no_var, nc_no_var, nc_no_var, nc_no_var, nc_no_var,
                            nc_no_var, nc_no_var, nc_no_var, nc_no_var, nc_no_var,
                            nc_no_var, nc_no_var, nc_no_var};
    out_window win;          // the window the mesh was built for
    int save_level = 0;
    std::size_t record = 0;  // start pair is (record, 0), count pair (1, points)
    bool first_record = true;
    double t_first = 0;
    // Each record is synced to the file, so that a run that dies leaves it
    // readable up to its last record.
    bool sync = true;
    // minimum, maximum of every value written
    std::array<float, 2> range_stage{std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::lowest()};
    std::array<float, 2> range_xmom{std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::lowest()};
    std::array<float, 2> range_ymom{std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::lowest()};
};

// Creates the file for the window columns col0..col1-1, rows row0..row1-1 of
// the save level (first node at (x0, y0)) and writes the mesh. Handle, or -1
// after printing "PELAGO: Unable to create file -- %s -- exiting\n" (or a
// message about a window that does not lie inside the level).
int create_sww(const nest_state& s, const std::string& file, const std::string& cmd_line,
               sww_writer& w, int col0, int row0, int col1, int row1, double x0, double y0,
               int save_level, const float* elevation = nullptr);

// The elevation -bat of the mesh's points of rows first_row .. end_row-1 of
// the window, packed row by row into out (the first of those rows at out[0]);
// create_sww takes the whole window so made as `elevation` when the values
// came in by rows.
void fill_sww_elevation_rows(const nest_state& s, const out_window& win, int save_level,
                             int first_row, int end_row, float* out);

// Packs one field of the window into buf (kind 1 stage, 2 x-momentum,
// 3 y-momentum), widens `range` with every packed value and writes it to
// `varid` at start/count. With dry_stage, nodes with D < 0.001 report their
// ground level as stage. 0, or -1 after printing.
int write_sww_field(const nest_state& s, int ncid, int varid, const out_window& win,
                    std::vector<float>& buf, const std::size_t start[2],
                    const std::size_t count[2], std::array<float, 2>& range, int kind,
                    int dry_stage, int save_level);

// One record at time t (stored relative to the first record's time).
int write_sww_record(sww_writer& w, const nest_state& s, std::vector<float>& buf, int dry_stage,
                     double t);

// The same record in pieces, for values that come in by rows: the time,
// then each field (kind 1 stage, 2 x-momentum, 3 y-momentum) from the packed
// window, widening its range, then the end (sync, next record). Each 0, or
// -1 after the netCDF error line.
int begin_sww_record(sww_writer& w, double t);
int put_sww_field(sww_writer& w, int kind, const float* values);
int end_sww_record(sww_writer& w);

// The values of field `kind` of rows first_row .. end_row-1 of the window
// `win` of level save_level (the stage as write_sww_field makes it with
// dry_stage), packed row by row into out, the first of those rows at out[0].
void fill_sww_rows(const nest_state& s, int kind, int dry_stage, const out_window& win,
                   int save_level, int first_row, int end_row, float* out);

// Writes the three value ranges and closes the file.
int close_sww(sww_writer& w);

}  // namespace pelago
