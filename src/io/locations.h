// Point files of a run: virtual tide gauges (maregraphs, -T) and Lagrangian
// tracers (-L).
//
// Maregraph file, one gauge per line:   x  y  [name]
// Tracer file, one tracer per line:     x  y      or   x,y
// Fields are separated by white space; a line whose first character is '#'
// is a comment. Lines are numbered from 1 counting every line of the file,
// comments included, and read whole whatever their length, so the numbers in
// messages are real line numbers of the file.
//
// Points are located on one nesting level (the save level); a point on the
// border of the level counts as inside.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/state.h"

namespace pelago {

constexpr int MAX_MAREGS = 1024;

// The gauges found inside the level, in file order.
struct mareg_set {
    int32_t count = 0;
    std::vector<int32_t> cell;       // node index row*nx + column on `level`
    std::vector<std::string> name;   // "NoName" where the line had none
    int level = 0;                   // nesting level on which `cell` is valid
};

// The tracers found inside the level, in file order. Tracer k's track holds
// one position per cycle: x[k][0], y[k][0] is the position read from the
// file, x[k][n], y[k][n] the position after cycle n.
struct tracer_set {
    int32_t count = 0;
    std::vector<std::vector<double>> x, y;
};

// Number of lines whose first character is not '#' (blank lines count), or
// -1 after "PELAGO: Unable to open file %s - exiting" when the file cannot be
// opened.
int count_data_lines(const std::string& path);

// Early check of the maregraph file: its count of data lines. -1 when it
// cannot be opened (the run ends); 0 after "PELAGO: Warning file %s has no
// valid data." (maregraphs are switched off).
int check_maregraph_file(const std::string& path);

// Early check of the tracer file: its count of data lines; when it is <= 0
// prints "PELAGO: Warning file %s has no valid data. Ignoring this option"
// (after the open failure message when the file cannot be opened) and
// returns 0: tracers are switched off, the run continues.
int check_tracer_file(const std::string& path);

// Reads the maregraph file against the level described by hdr (nx, ny,
// x_inc, y_inc, x_min, x_max, y_min, y_max) and fills `set` with the nearest
// node of every gauge inside it; `level` is stored in set.level.
// Bad lines are reported and skipped; points outside are skipped silently;
// beyond 1024 gauges inside the level the rest are dropped with one warning.
// Returns the number kept; when it is 0 the warning "PELAGO - WARNING: No
// maregraphs inside the (inner?) grid" has been printed. -1 (after the open
// failure message) when the file cannot be opened.
int read_maregraphs(const level_header& hdr, int level, const std::string& path, mareg_set& set);

// Opens the tracer output file for writing (text, appending: an existing
// file is not emptied here, the caller truncates it when the run starts);
// nullptr after "PELAGO: Unable to open output tracers file %s - ignoring
// this option" (tracers are switched off).
std::FILE* open_tracer_output(const std::string& path);

// Reads the tracer file against the level and fills `set`: one track of
// max(n_cycles, 1) positions per tracer inside the level, its start position
// in slot 0 and zeros elsewhere. Returns the number kept; when it is 0 the
// warning "PELAGO - WARNING: No tracers inside the (inner?) grid" has been
// printed. -1 when the file cannot be opened, TRACERS_NO_MEMORY when the
// tracks cannot be allocated (after the message).
constexpr int TRACERS_NO_MEMORY = -2;
int read_tracers(const level_header& hdr, const std::string& path, int n_cycles, tracer_set& set);

}  // namespace pelago
