// Command line of pelago: the option scan that fills run_config and the few
// solver settings kept in nest_state, the usage text, and the rules between
// options that can be decided before any file is opened.
//
// Every bad option prints one line on standard error and adds one to
// run_config::error_count; the scan never stops early, so that one run reports
// every mistake of its command line.
#pragma once

#include "driver/run_config.h"
#include "solver/parallel/processors.h"  // processor_count(), shared with init_nest_state
#include "solver/state.h"

namespace pelago {

// Limits of the texts kept from the command line. A longer text is an error
// (never truncated).
inline constexpr int MAX_FILE_NAME = 255;        // every file name but the tracer output
inline constexpr int MAX_TRACER_OUT_NAME = 511;  // -L...,<out_fname>
inline constexpr int MAX_OPTION_TEXT = 127;      // text of -H -J -L -O -S -T -X
inline constexpr int MAX_GRID_STEM = 255;        // -G / -Z stem, ".nc" included
// (the command line as a whole: driver/history.h)

// Scans argv[1..argc-1] into cfg, the nest_state settings (two_way,
// do_long_beach, do_short_beach, linear, coriolis, coriolis_lat, n_workers,
// manning_depth, manning[], run_time_jump) and EPS4; the time step goes to
// cfg.dt only (the setup hands it to the solver). `s` must already hold the
// defaults of init_nest_state.
// Returns 0 to go on, 1 when the program had no arguments and the usage text
// was printed (exit status 0), -1 when errors were counted (exit status -1).
int parse_command_line(int argc, char** argv, run_config& cfg, nest_state& s);

// Prints the usage text on standard error; `revision` goes into the banner.
void print_usage(const char* revision);

// Reads "w/e/s/n" from text + 2 (the first two characters are the option
// letters, or the two characters before the prism fields). Each coordinate is
// decimal, d:m or d:m:s, optionally ending in a hemisphere letter (S, W, s, w
// negate). Returns 0 when exactly four numeric fields with w < e and s < n were
// read, 1 otherwise, plus 1 when the text ends in 'r'. Only the first four
// fields are stored; nothing is printed.
int parse_region(const char* text, double& w, double& e, double& s, double& n);

// Checks run after the scan: Manning coefficients become 4.9*n^2, max_grid and
// any_grid are derived, conflicting outputs are reported. Returns the number
// of errors added to cfg.error_count (warnings add none).
int post_scan_checks(run_config& cfg, nest_state& s);

}  // namespace pelago
