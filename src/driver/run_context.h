// Everything the run driver owns for one process: the configuration, the
// solver state, the input headers, the output window and work arrays, and
// the handles of the open products.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/run_config.h"
#include "io/locations.h"
#include "io/surfer.h"
#include "output/gauges.h"
#include "output/lost_products.h"
#include "output/nc_mareg.h"
#include "output/nc_most.h"
#include "output/nc_stack.h"
#include "output/nc_sww.h"
#include "output/window.h"
#include "solver/parallel/bands.h"
#include "solver/stepping/level_step.h"
#include "solver/state.h"

namespace pelago {

struct run_context {
    run_config cfg;
    nest_state s;
    level_stepper stepper;     // how every level is stepped, chosen once at setup

    grid_header bathy_hdr{};   // level-0 bathymetry header, kept for the run
    int bathy_kind = -1;       // 0 text, 1 binary, 2 read through GDAL
    grid_header source_hdr{};
    int source_kind = -1;
    grid_header moment_m_hdr{}, moment_n_hdr{};
    int moment_m_kind = -1, moment_n_kind = -1;

    std::string grid_notes;    // run-report lines on how input rasters were read

    double dx = 0, dy = 0;     // level-0 node spacings
    double dtCFL = 0;
    int nlev = 0;              // nested levels actually read

    out_window win;
    // The energy or power grid of a cycle behind their maximum (the rows
    // this process holds committed).
    level_array<float> workMax;

    // Gauges and tracers on the save level.
    mareg_set gauges;
    std::FILE* mareg_file = nullptr;  // maregraph text table (or the placeholder of the netCDF file)
    int n_samples = 0;                // samples per run: n_cycles / mareg_interval + 1
    mareg_buffers mbuf;               // netCDF mode
    tracer_set tracers;
    std::FILE* tracer_file = nullptr;
    bool mareg_failed = false, tracer_failed = false;  // a write failed: the table was cut back
    bool mareg_created = false, tracer_created = false;  // this run created the file

    // Products created at setup under a temporary name, renamed to their
    // final names once the setup has succeeded (temporary, final).
    std::vector<std::pair<std::string, std::string>> staged;

    // Products not written or cut short, for the last line of the run.
    lost_products lost;
    int stop_signal = 0;  // the signal that stopped the loop, 0 when it ran to its end

    // Open products.
    sww_writer sww;
    most_writer most;
    nc_stack_writer stack;
    bool stack_open = false;
    std::vector<float> product_buf;   // shared by the SWW and MOST writers

    // Prism matrix: the Green's-function file.
    green_writer green;
    std::string green_temp;           // its temporary name until it is closed
    int prism_index = 0;
    double run_time_jump0 = 0;        // delayed start of the nested levels, as given

    bool bc_active = false;    // a boundary-condition series drives an edge

    // Process of a prism matrix shared under mpirun: only process 0 creates
    // output files; the others compute rows and send them to it.
    int rank = 0;
    int n_ranks = 1;
    // Called after every cycle while such a process runs a prism: the
    // transfers of finished rows progress during the next prism.
    std::function<void()> between_cycles;
    // Process `rank` of a single run whose level 0 is split among n_ranks
    // processes by rows (driver/decomposed_driver.h): set before the setup,
    // which then cuts level 0 into `part` and allocates this process's held
    // rows only.
    bool decomposed = false;
    level_partition part;
    // The bands of each nested level L (nested_part[L], L >= 1), cut on its
    // own rows at multiples of its ratio, and the deepest node of every row
    // of its bathymetry when this process read its held rows only.
    std::array<level_partition, MAX_LEVELS> nested_part;
    std::array<std::vector<double>, MAX_LEVELS> nested_row_depth;
    // Such a process reads the level-0 bathymetry and initial surface (Surfer
    // grids) into its held rows only; the largest depth of every row of the
    // bathymetry, for the Courant number, it takes as the rows pass.
    bool held_rows_only = false;
    std::vector<double> row_depth;
    // Called by the setup of such a process once its nested levels are
    // allocated, before they are interpolated from their parents (every
    // process of the job calls it, or learns there that another one
    // failed): makes the routes between the levels. 0, or -1 to stop the
    // setup.
    std::function<int()> before_children;
    // Called before nested level L is interpolated from its parent at the
    // set-up of such a process: the parent rows its held rows read.
    std::function<void(int)> before_interpolation;
    // Called likewise just before the netCDF products are created: brings
    // process 0 the elevations they store from the owners of the rows
    // (the SWW window packed: in s.work when sww_elevation_in_work, else in
    // sww_elevation; stack_elevation: the save level, in s.work). 0, or -1
    // to stop the setup.
    std::function<int()> before_products;
    std::vector<float> sww_elevation;
    bool sww_elevation_in_work = false;
    bool stack_elevation = false;
    // The beach masks of the stack from the owners of the rows (one byte
    // per node, stack_mask_long and stack_mask_short), for close_stack.
    std::vector<unsigned char> stack_mask_bits;

    std::clock_t clock_start = 0;
    double progress_step = 0;  // n_cycles / 100

    // Kinematic rupture (-Fr): the surface contribution of every subfault
    // of level 0, its rupture start and the length of its ramp (rise plus
    // fall time); empty without -Fr.
    std::vector<std::vector<double>> rupture_fields;
    std::vector<double> rupture_start, rupture_ramp;
};

}  // namespace pelago
