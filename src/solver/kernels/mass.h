// Mass conservation: the new surface etad and total depth htotal_d of rows
// first_row .. end_row-1 of one level, from etaa, fluxm_a, fluxn_a and bat,
// with wetting and drying and the beach masks of the save level. The fan-out
// has checked the level's arrays (level_arrays_ready) once for the step.
#pragma once

#include "solver/state.h"

namespace pelago {

void mass_cartesian(nest_state& s, int level, int first_row, int end_row);
void mass_geographic(nest_state& s, int level, int first_row, int end_row);

// The same over columns first_col .. end_col-1 of those rows only.
void mass_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                         int first_col, int end_col);
void mass_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                          int first_col, int end_col);

}  // namespace pelago
