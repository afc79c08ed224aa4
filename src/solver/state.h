// Nested grid state: every level's geometry, field arrays at two time levels,
// time steps, coefficient rows and parent-child ties, plus the run flags the
// solver steps read.
//
// Grid conventions, identical on every level:
//   node (c, r) is element k = r*nx + c; row 0 is the southern row, column 0
//   the western column; x = x_min + c*x_inc, y = y_min + r*y_inc.
//
//        (c,r+1)
//           |  fluxn[k]   (y flux on the face between k and k+nx)
//   (c,r) --+-- fluxm[k] --> (c+1,r)   (x flux on the face between k and k+1)
//
//   bat       still-water depth, positive down (land < 0, inactive <= -50)
//   eta       surface elevation, positive up; a dry node's eta is -bat
//   htotal    bat + eta on wet nodes, exactly 0 on dry ones
//   suffix _a current time level, _d the level being computed
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "solver/diagnostics/arrival.h"
#include "solver/level_array.h"

namespace pelago {

constexpr int MAX_LEVELS = 10;

// Depth threshold of the Cartesian momentum steps; -EPS4=<value> changes it.
extern double EPS4;

struct worker_pool;  // defined by the parallel fan-out
struct dispersion_work;  // defined by the dispersive correction

struct level_header {
    int32_t nx = 0;
    int32_t ny = 0;
    uint32_t nm = 0;
    double x_inc = 0, y_inc = 0;
    double x_min = 0, x_max = 0;
    double y_min = 0, y_max = 0;
    double z_min = 0, z_max = 0;  // of the bathymetry file, elevation positive up
    double reserved = 0;
};

template <class T>
using per_level = std::array<std::vector<T>, MAX_LEVELS>;

// The fields of every level, nm values each: committed only where written
// (solver/level_array.h), so that a process of a decomposed run costs the
// memory of the rows it holds.
template <class T>
using per_level_field = std::array<level_array<T>, MAX_LEVELS>;

// Boundary-condition series read from the -B file; forces one edge of level 0.
struct bc_series {
    std::vector<double> px, py;               // point coordinates along the side
    int nvars = 0;                            // fields per record, time included
    std::vector<double> times;                // record times
    std::vector<std::vector<double>> rec;     // per record, nvars-1 values
    std::vector<double> values;               // values interpolated at the current time
    std::vector<double> bc_edge_values;       // one value per node of the forced edge
};

// Nodes of rows r0 .. r1-1 and columns c0 .. c1-1 of a level; empty when
// either range is.
struct node_rect {
    int r0 = 0, r1 = 0;
    int c0 = 0, c1 = 0;
    bool empty() const { return r0 >= r1 || c0 >= c1; }
};

// Skipping of water at rest, per level. Every new value of a node is a fixed
// function of the values of the previous time level within a few cells, and
// of the step's boundary forcing. Where none of those changed in the last
// step, the step would reproduce the values the node already holds, so only
// the rectangle that can change is swept (solver/parallel/rest.h).
struct rest_tracking {
    bool on = false;      // the level is swept over `sweep` only
    int full_cycles = 0;  // cycles still to sweep the whole level
    node_rect sweep;      // rectangle of this cycle's step
    // Strips swept as well (the frame a parent feeds); they may overlap sweep,
    // where a node is then stepped twice to the same values.
    std::array<node_rect, 4> extra{};
    int n_extra = 0;
    node_rect changed;    // nodes whose state changed in the last step
    // Level 0: nodes swept since the last scan for blow-up (solver/diagnostics/blowup.h);
    // the others kept values that were found sound.
    node_rect since_check;
};

struct nest_state {
    int two_way = 0;
    int do_long_beach = 0;
    int do_short_beach = 0;
    int linear = 0;
    int track_max_level = 0;
    int track_max_speed = 0;
    int coriolis = 0;
    int want_vel_x = 0;
    int want_vel_y = 0;
    int want_momentum = 0;
    int geographic = 0;
    int n_workers = 1;
    // 1: the parent-child boundary transfer of earlier releases (-b), with the
    // edge positions half a cell off along each edge, the west and south
    // faces one child cell off across it, and the parent's fluxes as they are
    // (nest_edge_absorbs is then not used); 0: the faces where they lie.
    int old_nest_transfer = 0;
    // 1: the edge of a nested level lets what the level radiates outwards
    // pass (the flux from the parent corrected by the long-wave speed times
    // the excess of the level's surface over the parent's there); 0: the
    // parent's flux as it is, which reflects it.
    int nest_edge_absorbs = 1;
    // 1: the discharge limit is the plain 20 m/s on every face, without the
    // bound of one cell per step (a test hook: PELAGO_TEST_PLAIN_DISCHARGE_LIMIT).
    int plain_discharge_limit = 0;
    // 1: the momentum step of every level takes the weakly dispersive
    // correction (-d, solver/kernels/dispersion.h), its solve refined by
    // dispersion_passes corrections.
    int dispersion = 0;
    int dispersion_passes = 1;
    int save_level = 0;
    int bc_n_points = 0;
    int bc_n_times = 0;
    int bc_west = 0, bc_south = 0, bc_east = 0, bc_north = 0;

    std::array<int, MAX_LEVELS> level_id{};
    std::array<int, MAX_LEVELS> ll_row{}, ll_col{}, ul_row{}, ul_col{};
    std::array<int, MAX_LEVELS> ur_row{}, ur_col{}, lr_row{}, lr_col{};
    std::array<int, MAX_LEVELS> ratio{};

    per_level_field<int16_t> long_beach, short_beach;

    // Output arrays of the save level (32-bit, one value per node); owned here
    // so the nested stepping can update the maxima of a nested save level.
    // The running maxima commit, on a process of a decomposed run, the rows
    // it holds only.
    std::vector<float> work;
    level_array<float> wmax, vmax;

    double run_time_jump = 0;
    double coriolis_lat = -100.0;
    double manning_depth = 8000.0;
    std::array<double, MAX_LEVELS> manning{};
    std::array<double, MAX_LEVELS> ll_x{}, ll_y{}, ul_x{}, ul_y{};
    std::array<double, MAX_LEVELS> ur_x{}, ur_y{}, lr_x{}, lr_y{};
    // Time step of every level: dt[0] is the run's step, set once by the
    // setup; a nested level's comes from its parent's by nested_time_step
    // (solver/stepping/timestep.h). The Cartesian kernels read it here, the
    // geographical ones through the coefficient rows built from it.
    std::array<double, MAX_LEVELS> dt{};
    // Two-dimensional Courant number of each level with its time step, over
    // its rows with their true spacings, and the row where it is largest.
    std::array<double, MAX_LEVELS> courant_2d{};
    std::array<int, MAX_LEVELS> courant_row{};
    // Sub-steps the nested rule gave a level whose count had to be raised
    // (0: the rule's count was kept), and its Courant number with them.
    std::array<int, MAX_LEVELS> rule_substeps{};
    std::array<double, MAX_LEVELS> rule_courant_2d{};

    per_level_field<double> bat;
    per_level_field<double> fluxm_a, fluxm_d, fluxn_a, fluxn_d;
    per_level_field<double> htotal_a, htotal_d;
    per_level_field<double> vex, vey;
    per_level_field<double> etaa, etad;
    per_level<double> child_y, child_y_val, child_x, child_x_val;
    per_level<double> parent_y, parent_y_val, parent_x, parent_x_val;
    per_level<double> r0, r1m, r1n, r2m, r2n, r3m, r3n, r4m, r4n;

    double sim_time = 0;
    bc_series bc;
    std::array<level_header, MAX_LEVELS> hdr{};

    // Worker threads of the fan-outs, started once per run (see parallel.h).
    std::shared_ptr<worker_pool> pool;

    // Work arrays of the dispersive correction, when it is on.
    std::shared_ptr<dispersion_work> disp;

    // Arrival, trough and inundation-duration tracking of the save level (-a).
    arrival_state arrival;

    // The outflow shares each band of a sweep that steps mass and momentum
    // together carries from row to row (solver/parallel/fused.cpp), grown
    // once to the widest sweep.
    std::vector<double> mass_stream_scratch;

    // Rectangle of each level that the fused steps sweep (see rest_tracking).
    std::array<rest_tracking, MAX_LEVELS> rest{};

    // A process of a run whose levels are split among processes
    // (solver/parallel/bands.h) steps only the rows it holds of each level:
    // when `decomposed` is set, every rectangle a fused step sweeps is cut to
    // rows held_first[L] .. held_end[L]-1 (none when that is empty).
    bool decomposed = false;
    std::array<int, MAX_LEVELS> held_first{}, held_end{};
};

// Sets the solver defaults; called once, before the command line is read.
void init_nest_state(nest_state& s);

// The values of a field of level L a process writes: all nm of them, or on
// a process of a decomposed run those of its held rows held_first[L] ..
// held_end[L]-1 (node (c, r) at r*nx + c).
struct field_rows {
    std::size_t first = 0, end = 0;
};
field_rows committed_rows(const nest_state& s, int L);

// Allocates and zero-fills every array of level L (its header and, for nested
// levels, its bat and its time step must already be in place; the
// coefficient rows by s.geographic). On a process of a decomposed run
// (s.decomposed, the held rows set) the fields commit only committed_rows:
// the rest reads as zeros and costs no memory until written. 0 on success,
// -1 after printing.
int alloc_level(nest_state& s, int L);

// True when level L is in use and every array a step of it reads or writes
// holds what its header says: the fields nm values, the spherical rows the
// kernels read (s.geographic) and the Coriolis rows (s.coriolis) ny. The kernels rely on it: the fan-outs
// ask once per step, not per band.
bool level_arrays_ready(const nest_state& s, int L);

// Releases every array of levels 0..last_level and the boundary buffers.
void free_levels(nest_state& s, int last_level);

// Copies rows first_row .. end_row-1 of the new time level over the current
// one: etad->etaa, fluxm_d->fluxm_a, fluxn_d->fluxn_a, htotal_d->htotal_a (the
// _d arrays keep their values). Every copy of the time levels goes through it.
void copy_time_level_rows(nest_state& s, int L, int first_row, int end_row);

// The same over the whole level (on a process of a decomposed run, over the
// rows it holds).
void swap_time_levels(nest_state& s, int L);

// Gives the arrays of the new time level of level L to the current one and
// the current one's to the new one (etad<->etaa, fluxm_d<->fluxm_a,
// fluxn_d<->fluxn_a, htotal_d<->htotal_a), in place of the copy. Afterwards
// the current level holds what the copy would have given it; the new level
// holds the step's starting values until the next step writes it, so that
// everything that reads the finished step reads the _a arrays. It stands for
// the copy only where the next step writes every node the copy would have
// made equal (see exchange_swept in solver/parallel/fused.h).
void exchange_time_levels(nest_state& s, int L);

void report_alloc_failure(const char* label, std::size_t n);

// False when an allocation of `bytes` would not fit in the memory the system
// can still provide (physical and swap, within the room of the process's
// cgroup, or a figure stated as in solver/memory.h); small allocations
// always pass.
bool memory_allows(std::size_t bytes);

// Zero-filled allocation that reports failure the way every array of a run
// does: "Fatal Error: (label) could not allocate memory, n = ..." and -1.
// The array is committed by the zero fill, so one that the system cannot hold
// is refused before it is allocated.
template <class T>
int alloc_array(std::vector<T>& v, std::size_t n, const char* label) {
    if (n > SIZE_MAX / sizeof(T) || !memory_allows(n * sizeof(T))) {
        report_alloc_failure(label, n);
        return -1;
    }
    try {
        v.assign(n, T{});
    } catch (const std::bad_alloc&) {
        report_alloc_failure(label, n);
        return -1;
    } catch (const std::length_error&) {
        report_alloc_failure(label, n);
        return -1;
    }
    return 0;
}

// The same for a level field, whose values first .. end-1 are committed by
// the zero fill (all of them in a run made by one process) and the rest read
// as zeros without costing memory until written.
template <class T>
int alloc_array(level_array<T>& v, std::size_t n, const char* label, std::size_t first = 0,
                std::size_t end = SIZE_MAX) {
    end = std::min(end, n);
    const std::size_t committed = first < end ? end - first : 0;
    if (n > SIZE_MAX / sizeof(T) || !memory_allows(committed * sizeof(T)) ||
        !v.allocate(n, first, end)) {
        report_alloc_failure(label, n);
        return -1;
    }
    return 0;
}

}  // namespace pelago
