// Driver steps of the outputs beyond the core set: the arrival, trough and
// inundation-duration grids (-a) and the quick-look picture (-I).
#pragma once

#include "driver/run_context.h"
#include "output/quicklook.h"

namespace pelago {

// At the end of the setup, once the save level holds its initial surface:
// refuses the new outputs for a prism matrix and a picture file that cannot be
// created, and starts the arrival tracker. 0, or -1 after one line.
int setup_extra_outputs(run_context& ctx);

// After the swap of level 0 in every cycle that started at time t: the
// arrival update of a save level 0 (its new surface belongs to t + dt), and
// the sub-step clock of a nested save level set back for the next cycle.
void track_extra_outputs(run_context& ctx, double t);

// In the last cycle, beside the final grids: the arrival grids (and their
// variables in the 3D stack) and the picture. 0, or -1 when one of them could
// not be written (after its message; the others are still written).
int write_extra_outputs(run_context& ctx);

// The picture alone (the last part of write_extra_outputs). 0, or -1 when
// it could not be written (named in the lost products).
// The maximum from `wmax` (a grid of the save level) instead of s.wmax and
// the depth from `depth_rows` instead of the save level's, when given.
int write_picture(run_context& ctx, const float* wmax = nullptr, quicklook_rows depth_rows = {});

}  // namespace pelago
