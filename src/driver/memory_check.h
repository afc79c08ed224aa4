// The memory a run needs, told from the grid headers before any level array
// is allocated, and the refusal of a run that cannot fit.
#pragma once

#include <array>

#include "driver/run_context.h"

namespace pelago {

// The memory a run needs, split as the refusal reports it.
struct memory_need {
    unsigned long long levels = 0;   // every array of every level
    unsigned long long outputs = 0;  // work arrays, maxima, arrival tracking, record buffer
    unsigned long long total() const { return levels + outputs; }
};

// Bytes of the arrays of the run set up in ctx, with level 0 from
// ctx.bathy_hdr and levels 1..nlev from nested[1..nlev] (only nx, ny used).
memory_need run_memory_need(const run_context& ctx, const std::array<grid_header, MAX_LEVELS>& nested,
                            int nlev);

// 0 when the need fits in the memory this process may use (or that is not
// known); -1 after one message giving both figures.
int check_run_memory(const run_context& ctx, const std::array<grid_header, MAX_LEVELS>& nested,
                     int nlev);

}  // namespace pelago
