// The grids of the arrival tracker (solver/diagnostics/arrival.h), written once at the
// end of the run beside the maximum grid:
//   <base>_arrival.grd     first time the surface departs from its initial
//                          level by more than the threshold (s, NaN: never)
//   <base>_trough.grd      first time it falls below that level by more than
//                          the threshold (s, NaN: never)
//   <base>_inundation.grd  seconds during which a land node held more than the
//                          threshold of water (NaN at sea)
// where <base> is the grid stem without its extension, as for "_max.grd".
// Surfer 6 binary grids over the output window; with the 3D stack the same
// three fields are added to the stack file as 2D variables over the whole
// save level.
#pragma once

#include "output/lost_products.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "output/nc_stack.h"
#include "output/window.h"
#include "solver/state.h"

namespace pelago {

// "<base>_arrival.grd", "<base>_trough.grd", "<base>_inundation.grd".
std::string arrival_grid_name(const std::string& stem);
std::string trough_grid_name(const std::string& stem);
std::string inundation_grid_name(const std::string& stem);

// The three fields over the whole save level as 32-bit floats (node r*nx + c).
// Empty vectors when the tracker holds no arrays for the save level.
struct arrival_fields {
    std::vector<float> arrival, trough, inundation;
};
arrival_fields arrival_fields_of(const nest_state& s);

// Whether the tracker holds arrays for the save level.
bool arrival_tracked(const nest_state& s);

// Field `which` (0 arrival, 1 trough, 2 inundation) of rows first_row ..
// end_row-1 of the save level into work (node (c, r) at r*nx + c), for values
// filled by rows; nothing when the tracker holds no arrays for the level.
void fill_arrival_rows(const nest_state& s, int which, int first_row, int end_row, float* work);

// Smallest and largest of the values that are not NaN (+inf, -inf when none
// is), and the range a stack stores for such a pair ({0, 0} when empty).
std::array<double, 2> arrival_value_range(const float* values, std::size_t n);
std::array<double, 2> stored_arrival_range(std::array<double, 2> r);

// Before the grids are written: the tracker holds the save level's arrays
// and the window lies inside the level. 0, or -1 after one line.
int check_arrival_grids(const nest_state& s, const out_window& win);

// Writes grid `which` from values filled as above over the window. 0, or -1
// when it could not be written (named in lost when given).
int write_arrival_grid_of(const std::string& stem, const nest_state& s, const out_window& win,
                          int which, const float* values, lost_products* lost = nullptr);

// Writes the three Surfer grids. 0, or -1 when a grid could not be written
// (its writer said why; the others are still written, and the lost ones are
// named in lost when given).
int write_arrival_grids(const std::string& stem, const nest_state& s, const out_window& win,
                        lost_products* lost = nullptr);

// Adds the variables "arrival_time", "trough_time" and "inundation_duration"
// (LAT, LON floats, NaN fill, the threshold as an attribute) to an open stack
// file and writes them. 0, or -1 after the netCDF error lines.
int write_arrival_to_stack(const nc_grid_ids& ids, const nest_state& s);

// The same in pieces, for values that come in by rows: the three variables
// defined with the ranges of their values (as arrival_value_range gives them
// for the whole level), their identifiers in var; then each written from the
// values of the whole level. 0, or -1 after the netCDF error lines (-2 when
// the stack's dimensions could not be read: nothing was defined).
int define_arrival_in_stack(const nc_grid_ids& ids, const nest_state& s,
                            const std::array<std::array<double, 2>, 3>& ranges,
                            std::array<int, 3>& var);
int put_arrival_in_stack(const nc_grid_ids& ids, const std::array<int, 3>& var, int which,
                         const float* values);

}  // namespace pelago
