// Maregraph netCDF file (one series per gauge) and the Green's-function file
// of a prism matrix (one row per prism holding every gauge's series).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "output/nc_stack.h"
#include "solver/state.h"

namespace pelago {

// Writes the maregraph file in one go: `values` holds K rows of G gauge
// values (row k = sample k), `times` the K sample times, `cells` and `names`
// the G gauges (node index r*nx + c on the save level). 0, or -1 after
// printing "PELAGO: Unable to create file -- %s -- exiting\n" (or a message
// about buffers too short for G and K), or -1 when a netCDF call failed
// (each reported with its call site; the file is closed all the same).
int write_mareg_nc(const nest_state& s, const std::string& file, std::span<const float> values,
                   std::span<const double> times, std::span<const int> cells,
                   std::span<const std::string> names, const std::string& cmd_line, int G, int K,
                   int save_level);

// Reorders the samples for the Green's-function file: at[g*K + k] = a[k*G + g],
// so that each gauge's series is contiguous. 0, or -1 after printing when a
// buffer holds fewer than G*K values.
int transpose_maregs(std::span<const float> a, std::span<float> at, int G, int K);

// Writer state of the Green's-function file, owned by the prism driver.
struct green_writer {
    int ncid = -1;
    int greens = nc_no_var;     // variable "Greens" (binIndex, TM)
    std::size_t row = 0;        // row of the last prism written
    std::size_t row_len = 0;    // K*G
};

// Creates the Green's-function file and writes `row` (the transposed samples
// of the first prism) as row 0 of "Greens"; the file stays open. Handle (also
// left in w.ncid), or -1 after printing the creation message; w.ncid then
// stays -1 and every later call on it reports a netCDF error.
int create_green_nc(const nest_state& s, const std::string& file, std::span<const float> row,
                    std::span<const double> times, std::span<const int> cells,
                    std::span<const std::string> names, const std::string& cmd_line,
                    green_writer& w, int G, int K, int save_level);

// Appends the transposed samples of the next prism as the following row.
int write_green_row(green_writer& w, std::span<const float> row);

// The eight numbers of "BB_inc_RC": bounding box of the prism matrix, prism
// sizes and matrix shape; w, s are the west and south limits of the first prism.
std::array<double, 8> bb_inc_rc(double w, double s, double dx, double dy, int rows, int cols);

// Writes "BB_inc_RC" on "Greens" and closes the file.
int close_green_nc(green_writer& w, const std::array<double, 8>& bb);

}  // namespace pelago
