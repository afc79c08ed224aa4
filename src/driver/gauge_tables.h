// Maregraphs and tracers of the save level in the driver: their tables and
// location files checked and opened at setup, sampled and moved in every
// cycle, written and closed at the end.
#pragma once

#include "driver/run_context.h"

namespace pelago {

// Maregraph table, sample count and the early checks of both location files
// (in a pre-flight check the tables are only checked, never created).
int configure_gauges(run_context& ctx);
// Maregraph and tracer sets on the save level (maregraph output file created).
int setup_gauges(run_context& ctx);
// Maregraph sample (every mareg_interval cycles) and tracer move of cycle n.
void sample_gauges(run_context& ctx, int n, double t);
// The same from the values in f (of the save level; process 0 of a split run
// holds there the nodes the owners sent).
void sample_gauges_from(run_context& ctx, const gauge_fields& f, int n, double t);
// Tracer table and the maregraph text file.
void close_gauges(run_context& ctx);

}  // namespace pelago
