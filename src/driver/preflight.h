// Pre-flight check (-P): the whole setup with every check and message of a
// real run, then a report on standard error, and the end of the program with
// status 0 before the time loop. Nothing is written to disk.
//
// The setup steps that would create files (the maregraph table, the tracer
// table, the netCDF products) run in their pre-flight mode: they make the
// same checks and print the same messages, testing that each file could be
// created without creating or truncating it.
#pragma once

#include <string>
#include <vector>

#include "driver/run_context.h"

namespace pelago {

// One product of the run and what it will write. Surfer grids and the text
// tables are estimated closely; compressed files (netCDF, PNG) get an upper
// bound (`upper_bound`), their size before compression plus their metadata.
struct product_estimate {
    std::string label;  // what and under which name
    long long files = 0;
    long long bytes = 0;
    bool upper_bound = false;
};

// Every product the run configured in ctx will write (after a complete
// setup, before the time loop).
std::vector<product_estimate> estimate_products(const run_context& ctx);

// Bytes held by the arrays of level L, and by the output arrays (work arrays,
// arrival tracker, gauge buffers and tracks).
long long level_bytes(const nest_state& s, int L);
long long output_bytes(const run_context& ctx);

// Prints the report, running a short timed sample of cycles for the run-time
// estimate (which advances the state: the run is over afterwards). Returns 0.
int run_preflight(run_context& ctx);

}  // namespace pelago
