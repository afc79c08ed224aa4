// Every setting parsed from the command line. One instance per process, owned
// by the run driver; the other subsystems only read it. The settings of the
// Surfer grid products are the grid writers' own record, grid_settings, of
// which run_config is made up.
#pragma once

#include <array>
#include <string>

#include "output/grid_outputs.h"

namespace pelago {

// Revision identifier printed by the usage banner and the run report.
inline constexpr const char* PELAGO_REVISION = "pelago 0.1.0";

struct run_config : grid_settings {
    // The grid products (-G -Z -D -E -H -S -M, the beach masks): grid_settings.
    std::string bathy_file;                      // level-0 bathymetry grid
    std::string source_file;                     // initial sea-surface grid
    std::array<std::string, 10> nested_bathy_files;  // [1..9] from -1 .. -9
    double dt = 0;                               // -t, level-0 time step (s)
    int n_cycles = 1010;                         // -N
    int geographic = 0;                          // -f, or detected
    int cartesian = 0;                           // -fc: no detection of geographic grids
    int interp_nested = 1;                       // -i clears
    double z_offset = 0;                         // -Q
    double time_jump = 0;                        // -J
    int hot_start = 0;                           // -H<M>,<N>
    std::string momentM, momentN;
    double start_time = 0;                       // -H...,t
    std::string BCfile;                          // -B
    int okada = 0;                               // -F
    double dip = 0, strike = 0, rake = 0, slip = 0;
    double length = 0, width = 0, topDepth = 0;  // metres
    double x_epic = 0, y_epic = 0;
    std::string fault_file;                      // -F@<file>: finite-fault file
    std::string source_grid_out;                 // -Fo<grid>: initial surface written
    int horizontal_term = 0;                     // -Fh
    int kajiura = 0;                             // -Fw
    int kinematic = 0;                           // -Fr
    int prism_mode = 0;                          // 0 none, 1 box, 2 centre
    std::array<double, 4> prism_box{};           // w/e/s/n or x/y/nx/ny
    double prism_dx = 0, prism_dy = 0;
    int prism_rows = 1, prism_cols = 1;
    int grid_interval = 0;
    int save_level = 0;
    int save_level_set = 0;
    std::string nc3d_file;
    int sww = 0;                                 // -A
    std::string sww_file;
    int sww_dry_stage = 0;
    int most = 0;                                // -n
    std::string most_base;
    int vel_r = 0;
    int vel_at_maregs = 0;
    int region_set = 0;                          // -R
    std::array<double, 4> region{};              // w, e, s, n
    int mareg_on = 0;                            // -T
    // A process of a split run whose gauges (-T) another process keeps: its
    // save level is chosen as if it had them.
    int mareg_elsewhere = 0;
    int mareg_interval = 0;
    std::string maregs, outmaregs;
    int mareg_netcdf = 0;
    int tracers_on = 0;                          // -L<in>,<out>
    std::string in_fname, out_fname;
    int verbose = 0;                             // -V
    std::string cmd_line;                        // every argument followed by one blank
    int error_count = 0;

    // Derived by the checks after the option scan.
    int any_grid = 0;                            // some grid-type output is wanted

    // Outputs beyond the core set.
    int arrival = 0;                             // -a: arrival, trough and inundation grids
    double arrival_threshold = 0.01;             // -a<threshold>, metres
    int preflight = 0;                           // -P: set up, report and stop
    std::string quicklook_file;                  // -I<file.png>: picture of the maximum
};

}  // namespace pelago
