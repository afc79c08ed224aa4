// Momentum conservation: the new fluxes fluxm_d (x) and fluxn_d (y) of rows
// first_row .. end_row-1 of one level, from the current fluxes, the new
// surface and depths, with friction, Coriolis, advection and the discharge
// limit. The fan-out clears the target array and sets the sweep scalars
// (x_first_col, y_col_margin, adv_margin) before calling these.
#pragma once

#include "solver/state.h"

namespace pelago {

void momentum_x_cartesian(nest_state& s, int level, int first_row, int end_row);
void momentum_y_cartesian(nest_state& s, int level, int first_row, int end_row);
void momentum_x_geographic(nest_state& s, int level, int first_row, int end_row);
void momentum_y_geographic(nest_state& s, int level, int first_row, int end_row);

// The same over the faces of columns first_col .. end_col-1 of those rows only
// (within the sweep of the step).
void momentum_x_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                               int first_col, int end_col);
void momentum_y_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                               int first_col, int end_col);
void momentum_x_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                                int first_col, int end_col);
void momentum_y_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                                int first_col, int end_col);

}  // namespace pelago
