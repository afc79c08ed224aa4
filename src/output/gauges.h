// Virtual tide gauges (maregraphs) and Lagrangian tracers on the save level:
// sampling once per due cycle, advection once per cycle, and their two text
// tables.
//
// Maregraph table (written while the run goes on):
//   six header lines at cycle 0      #\t<names %8s>      #\t<x>  #\t<y>
//                                    #\t<depths \t%.1f>   # X\t<x>  # Y\t<y>
//   then ">XY" and one line per sample: time (%.3f), then per gauge
//   "\t%.5f" (surface) or "\t%.5f\t%.2f\t%.2f\t%.1f" (surface, u, v, direction).
// Coordinates are those of the gauge's node, "\t%.5f" on geographic grids,
// "\t%.2f" otherwise.
//
// Tracer table (written once at the end): one line per cycle m, relative
// time m*dt (%.2f), then "\t%.5f\t%.5f" (x, y) per tracer.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "io/locations.h"
#include "solver/state.h"

namespace pelago {

// The arrays of the save level that gauges and tracers read, all with one
// value per node (k = r*nx + c), at the new time level of the cycle.
struct gauge_fields {
    level_header hdr;                 // nx, ny, x_inc, y_inc, x_min, x_max, y_min, y_max
    std::span<const double> eta;      // etaa after the step: surface, m
    std::span<const double> htotal;   // htotal_a after the step: total depth D, m
    std::span<const double> vex;      // velocity u, m/s
    std::span<const double> vey;      // velocity v, m/s
    std::span<const double> bat;      // depth, positive down
};

// Name of the maregraph table when none is given: the location file's name
// without its extension, looked for in the final path component only (as for
// the grid stems), then "_auto.nc" (netCDF form) or "_auto.dat". The table
// lies beside the location file: "../pts" gives "../pts_auto.dat".
std::string gauge_table_name(const std::string& maregs, bool netcdf);

// The cell a tracer at (x, y) moves in: its south-west node (col, row), and
// whether the tracer moves at all (inside the level of at least two rows and
// columns); a move reads the four nodes of the cell.
struct tracer_cell_at {
    int col = 0, row = 0;
    bool moves = false;
};
tracer_cell_at tracer_cell(const level_header& h, double x, double y);

// The sampled arrays of level L of the state.
gauge_fields save_level_fields(const nest_state& s, int L);

// netCDF-mode sample buffers: one time per sample, one row of count values
// per sample (row k = gauges 0 .. count-1 at sample k), and room for the
// transposed copy the Green's-function file uses.
struct mareg_buffers {
    std::vector<double> maregs_timeout;
    std::vector<float> maregs_array;
    std::vector<float> maregs_array_t;
    int sample_slot = 0;  // next entry of maregs_timeout
    int value_pos = 0;    // next entry of maregs_array
};

// Zero-filled buffers for n_gauges gauges and n_samples samples (the labels
// "(maregs_array)", "(maregs_array_t)", "(maregs_timeout)" on failure).
// 0, or -1 after "Fatal Error: ... could not allocate memory".
int alloc_mareg_buffers(mareg_buffers& b, int n_gauges, int n_samples);

// Restarts the sample counters (each run of a prism matrix refills the buffers).
void restart_mareg_buffers(mareg_buffers& b);

// One maregraph sample of cycle n at time t + dt/2 (t: start of the cycle).
// netCDF mode when nc is not null: the time and the surface of every gauge
// go to the next slots of the buffers (velocities are not kept). Otherwise
// text mode on `text`: the header when n == 0, then one line.
// Returns 0; -1 after one "PELAGO: ..." line when a gauge's node lies outside
// an array it needs or the buffers are full (nothing is written then).
int sample_maregraphs(std::FILE* text, mareg_buffers* nc, const mareg_set& gauges,
                      const gauge_fields& f, int geographic, int vel_at_maregs, double t,
                      double dt, int n);

// Moves every tracer from its position n-1 to n with the velocities of the
// level (bilinear between the four nodes of its cell; a pair of nodes of
// which one has a total depth <= 0.01 m contributes no velocity) over the
// level-0 time step dt. On a geographic grid the displacement in metres is
// turned into degrees of longitude and latitude (Earth radius 6371000 m).
// A tracer whose step would leave the level stops where its path meets the
// border (it stays inside, on the edge, while the current points outwards);
// a tracer outside the level stays where it is.
// Returns 0; -1 after one "PELAGO: ..." line when n is not a slot of the
// tracks or the velocity arrays do not cover the level.
int advect_tracers(tracer_set& tracers, const gauge_fields& f, int geographic, double dt, int n);

// Writes the tracer table: n_cycles lines (at most the length of the tracks).
void write_tracer_table(std::FILE* out, const tracer_set& tracers, int n_cycles, double dt);

}  // namespace pelago
