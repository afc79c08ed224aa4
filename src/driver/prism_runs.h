// Green's-function runs: a matrix of unit prisms, each run from a sea at rest
// with one prism as the initial surface; the gauge series of every run form
// one row of the Green's-function file.
#pragma once

#include "driver/run_context.h"

namespace pelago {

// Setup check, after the gauges have been placed on the save level. Refuses
// (-1, one line) a prism with a boundary-condition file, and for a matrix of
// prisms: centred prisms, grid-type products (a matrix writes gauges only),
// a matrix without gauges on the save level, and a matrix whose last prism
// lies wholly outside the grid. The last prism is built into etad of level 0,
// which is cleared again (the first mass step overwrites it anyway).
int check_prism_matrix(run_context& ctx);

// Puts the state back to the one the setup leaves, with prism k (k >= 1) in
// place of the first: every field of every level cleared, prism k built on
// level 0, the nested levels interpolated from it as at setup, the clocks of
// the run at zero and ctx.prism_index = k. Whatever ran before, prism k then
// runs bit for bit as in an uninterrupted matrix. 0, or -1 when the prism
// cannot be built (after its message).
int reset_for_prism(run_context& ctx, int k);

// The progress line of prism k (k + 1 out of rows*cols, its matrix row and
// column from 1, and its box), printed before it runs.
void announce_prism(const run_config& c, int k);

// After the time loop of prism k: stores its gauge series as row k and, when
// another prism follows, places it and resets the state. Returns true when
// the time loop must run again.
bool next_prism(run_context& ctx);

// Closes the Green's-function file (when open) with the rows written so far
// and gives it its name; a file whose writing failed is removed and named
// among the lost products.
void finish_green_file(run_context& ctx);

}  // namespace pelago
