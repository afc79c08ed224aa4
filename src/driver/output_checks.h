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

#include "driver/context.h"

namespace pelago {

// 0, or -1 after one "PELAGO: ..." line naming the first output whose
// directory does not exist or cannot be written.
int check_output_directories(const run_config& cfg, const nest_state& s);

// Empties the maregraph and tracer tables opened during the setup (they were
// opened for appending, so that a failed setup left them untouched).
void start_text_tables(run_context& ctx);

}  // namespace pelago
