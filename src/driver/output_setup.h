// The set-up of the outputs that create no product: the directories, the
// output window, the text tables.
//
// Outputs of a run that fails during its setup must leave the files that
// already existed as they were, and a run must not compute for hours into a
// directory it cannot write.
//  - check_output_directories runs before any file is created: the Surfer
//    grids (the series and the grids of the last cycle, beach masks) are only
//    written once the run is under way, so their directory must be known to
//    exist and be writable before it starts. (The netCDF products and the
//    tables are created during the setup, which stops when they cannot be.)
//  - The maregraph and tracer tables are opened at setup without truncating
//    them (an existing table keeps its contents if the setup fails later);
//    start_text_tables empties them once the setup has succeeded.
#pragma once

#include "driver/run_context.h"

namespace pelago {

// 0, or -1 after one "PELAGO: ..." line naming the first output whose
// directory does not exist or cannot be written.
int check_output_directories(const run_config& cfg, const nest_state& s);

// Empties the maregraph and tracer tables opened during the setup (they were
// opened for appending, so that a failed setup left them untouched).
void start_text_tables(run_context& ctx);

// Output window on the save level, ctx.win (nothing when no grid-type output
// is asked for). A region that misses the level is an error (counted, -1);
// one that overlaps it in part is clipped to the level with a warning.
int set_output_window(run_context& ctx);

// Surfer 6 grids count at most 32767 nodes a side: with a grid-type output
// asked for, a save window wider or taller than that (a level read from a
// larger raster) is refused, naming the level. 0, or -1 after the message.
int check_surfer_product_size(const run_context& ctx);

}  // namespace pelago
