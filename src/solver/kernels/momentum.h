// Momentum conservation: the new fluxes fluxm_d (x) and fluxn_d (y) of rows
// first_row .. end_row-1 of one level, from the current fluxes, the new
// surface and depths, with friction, Coriolis, advection and the discharge
// limit. The fan-out clears the target array and hands the kernels the
// level's sweep (momentum_sweep_of) before calling them; it has checked the
// level's arrays (level_arrays_ready) once for the whole step.
#pragma once

#include "solver/state.h"

namespace pelago {

// Which faces a momentum step of a level writes, and where it advects.
//   x faces: columns x_first_col .. nx-2 of rows 0 .. rows_x-1
//   y faces: columns 0 .. nx-1-y_col_margin of rows 0 .. rows_y-1
// Advection acts on the faces at least adv_margin nodes from every edge, and
// nowhere when `advection` is off (the linear form of the equations).
struct momentum_sweep {
    int x_first_col = 0;
    int y_col_margin = 0;
    int adv_margin = 0;
    bool advection = true;
    int rows_x = 0;
    int rows_y = 0;
};

// The sweep of level L: level 0 skips the y faces of its last column, keeps
// advection 10 nodes off its edges and steps no x faces on its last row; a
// nested level starts its x faces at column 1 (column 0 is the halo the
// parent feeds) and advects up to its edges. s.linear turns advection off.
momentum_sweep momentum_sweep_of(const nest_state& s, int L);

void momentum_x_cartesian(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                          int end_row);
void momentum_y_cartesian(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                          int end_row);
void momentum_x_geographic(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                           int end_row);
void momentum_y_geographic(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                           int end_row);

// The same over the faces of columns first_col .. end_col-1 of those rows only
// (within the sweep of the step).
void momentum_x_cartesian_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                               int end_row, int first_col, int end_col);
void momentum_y_cartesian_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                               int end_row, int first_col, int end_col);
void momentum_x_geographic_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                                int end_row, int first_col, int end_col);
void momentum_y_geographic_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                                int end_row, int first_col, int end_col);

}  // namespace pelago
