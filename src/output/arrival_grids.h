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

// Writes the three Surfer grids. 0, or -1 when a grid could not be written
// (its writer said why; the others are still written, and the lost ones are
// named in lost when given).
int write_arrival_grids(const std::string& stem, const nest_state& s, const out_window& win,
                        lost_products* lost = nullptr);

// Adds the variables "arrival_time", "trough_time" and "inundation_duration"
// (LAT, LON floats, NaN fill, the threshold as an attribute) to an open stack
// file and writes them. 0, or -1 after the netCDF error lines.
int write_arrival_to_stack(const nc_grid_ids& ids, const nest_state& s);

}  // namespace pelago
