#include "driver/decomposed_driver.h"

#include "driver/run.h"

namespace pelago {

bool decomposable_run(const run_config& cfg, const nest_state& s, int parsed) {
    if (parsed != 0 || cfg.preflight || cfg.prism_mode != 0) return false;
    // Any levels, source, forced edge or hot start; not the dispersive
    // correction, whose solves along columns cross the bands.
    if (s.dispersion) return false;
    // Every product but the initial surface written at setup (-Fo).
    return cfg.source_grid_out.empty();
}

}  // namespace pelago

#ifndef PELAGO_HAVE_MPI

namespace pelago {

int run_decomposed(mpi_job& /*job*/, run_context& /*ctx*/, bool /*ready*/) {
    return EXIT_FAILED;  // a job without MPI has one process and never splits a run
}

}  // namespace pelago

#else  // PELAGO_HAVE_MPI

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <span>

#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include "driver/decomposed_run.h"
#include "driver/arrival_and_picture.h"
#include "driver/gauge_tables.h"
#include "driver/products.h"
#include "driver/setup.h"
#include "driver/stop_signal.h"
#include "driver/wave_sources.h"
#include "driver/time_loop.h"
#include "output/grid_outputs.h"
#include "output/lost_products.h"
#include "solver/diagnostics/blowup.h"
#include "solver/kernels/boundary.h"
#include "solver/parallel/rest.h"
#include "solver/stepping/level_step.h"

namespace pelago {

namespace {

constexpr int TAG_HALO = 40;    // .. 43: the four arrays of level 0's halo rows
constexpr int TAG_FIELDS = 50;  // rows of a field to process 0
constexpr int TAG_NEST_HALO = 60;    // .. 63: the halo rows of a nested level
constexpr int TAG_FRAME = 70;        // .. 73: parent rows of a child's transfers and feedback
constexpr int TAG_FED_BACK = 80;     // parent rows the feedback set
constexpr int TAG_INTERP = 90;       // .. 95: parent rows of a child's interpolation
constexpr int TAG_PARENT_BAT = 100;  // the parent's depth over a child's rows, once

// What process 0 writes from fields of level 0 it gathers whole (its
// writers then run unchanged on them), decided from the command line alike
// on every process before the setup turns the products off on the others.
struct gathered_products {
    bool at_saves = false;  // the netCDF stack, SWW, MOST
    bool at_end = false;    // beach masks, arrival grids, the picture
    bool picture = false;
};

gathered_products gathered_of(const run_config& cfg, const nest_state& s) {
    gathered_products g;
    g.at_saves = cfg.vel_r || cfg.write_nc3d || cfg.sww || cfg.most;
    g.picture = !cfg.quicklook_file.empty();
    g.at_end = s.do_long_beach || s.do_short_beach || cfg.arrival || g.picture;
    return g;
}

// A message that cannot be passed leaves the job without a way to agree on
// anything: the call has printed its line, and the job ends.
[[noreturn]] void end_job(mpi_job& job) {
    std::fflush(stderr);
    (void)job;
    MPI_Abort(MPI_COMM_WORLD, EXIT_FAILED);
    std::_Exit(EXIT_FAILED);
}

int max_over_job(int v, mpi_job& job) {
    int all = v;
    if (MPI_Allreduce(&v, &all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Allreduce on process %d\n", job.rank);
        end_job(job);
    }
    return all;
}

// The halo rows of the current time level of level L from their owners;
// received rows go into both time levels (the open boundary reads the new
// level's fluxes of the step before) and count as changed for the skipping
// of water at rest.
void swap_halo(mpi_job& job, nest_state& s, int L, const row_plan& plan,
               const std::vector<double*>& current, int tag, exchange_clock& clock) {
    const level_header& h = s.hdr[L];
    if (exchange_rows(plan, current, slab{0, h.ny, h.nx}, tag, &clock) != 0) end_job(job);
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    for (const row_transfer& t : plan.recv) {
        const std::size_t a = static_cast<std::size_t>(t.rows.first) * nx;
        const std::size_t len = static_cast<std::size_t>(t.rows.size()) * nx;
        std::copy_n(s.etaa[L].data() + a, len, s.etad[L].data() + a);
        std::copy_n(s.fluxm_a[L].data() + a, len, s.fluxm_d[L].data() + a);
        std::copy_n(s.fluxn_a[L].data() + a, len, s.fluxn_d[L].data() + a);
        std::copy_n(s.htotal_a[L].data() + a, len, s.htotal_d[L].data() + a);
        note_received_rows(s, L, t.rows.first, t.rows.end);
    }
}

// The partition of level L.
const level_partition& partition_of(const run_context& ctx, int L) {
    return L == 0 ? ctx.part : ctx.nested_part[static_cast<std::size_t>(L)];
}

// The rows that travel between nested level L, its parent and the
// processes, computed once from the geometry and both partitions.
struct level_routes {
    row_plan halo;    // L's halo rows after each of its sub-steps
    row_plan frame;   // parent rows the boundary transfer and the feedback of a process's child rows read
    row_plan back;    // parent rows the feedback set, from the block's owner to the holders and readers
    row_plan interp;  // parent rows the interpolation of a process's child rows reads
    std::vector<double*> current;  // etaa, fluxm_a, fluxn_a, htotal_a of L
    std::vector<double*> frame_arrays;   // etaa, etad, fluxm_a, fluxn_a of the parent
    std::vector<double*> back_arrays;    // etad of the parent
    std::vector<double*> interp_arrays;  // the six parent fields the interpolation reads
    slab parent;
};

// Ranges as disjoint ranges in row order (one message per rows, however
// many transfers read them).
std::vector<row_range> merged(std::vector<row_range> v) {
    std::erase_if(v, [](const row_range& r) { return r.empty(); });
    std::sort(v.begin(), v.end(), [](const row_range& a, const row_range& b) { return a.first < b.first; });
    std::vector<row_range> out;
    for (const row_range& r : v) {
        if (!out.empty() && r.first <= out.back().end)
            out.back().end = std::max(out.back().end, r.end);
        else
            out.push_back(r);
    }
    return out;
}

// Every process's rows of a level and what each needs, turned into this
// process's plan.
row_plan route_of(const level_partition& producer, const std::vector<std::vector<row_range>>& needed,
                  int me) {
    std::vector<row_range> produced(static_cast<std::size_t>(producer.bands()));
    for (int q = 0; q < producer.bands(); ++q) produced[static_cast<std::size_t>(q)] = producer.owned(q);
    return route_rows(produced, needed, me);
}

level_routes routes_of(run_context& ctx, int L, int me) {
    nest_state& s = ctx.s;
    const level_partition& pp = partition_of(ctx, L - 1);
    const level_partition& cp = partition_of(ctx, L);
    const nest_frame f = nest_frame_of(s, L);
    const int n = cp.bands();
    std::vector<std::vector<row_range>> frame(static_cast<std::size_t>(n)), interp(frame), back(frame);
    std::vector<row_range> fed(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) {
        const row_range held = cp.held(q), own = cp.owned(q);
        std::vector<row_range>& need = frame[static_cast<std::size_t>(q)];
        if (!held.empty()) {
            need.push_back(frame_rows_x(f, held));
            for (const row_range& r : frame_rows_y(f, held)) need.push_back(r);
            interp[static_cast<std::size_t>(q)].push_back(interp_parent_rows(f, held));
        }
        // The block owner feeds back the parent rows of its blocks, from
        // the parent's surface of those rows as its mass step made it.
        fed[static_cast<std::size_t>(q)] = feedback_parent_rows(f, own);
        need.push_back(fed[static_cast<std::size_t>(q)]);
        need = merged(std::move(need));
    }
    // The rows fed back go to every process that holds them on the parent
    // (its momentum step reads them) or reads them in its frame transfers
    // of the later sub-steps (the letting-out correction may weigh a parent
    // node the feedback sets, if only by a rounding's worth).
    for (int q = 0; q < n; ++q) {
        std::vector<row_range>& to = back[static_cast<std::size_t>(q)];
        to = frame[static_cast<std::size_t>(q)];
        if (q < pp.bands()) to.push_back(pp.held(q));
        to = merged(std::move(to));
    }
    level_routes r;
    r.halo = halo_plan_of(cp, me);
    r.frame = route_of(pp, frame, me);
    r.interp = route_of(pp, interp, me);
    r.back = route_rows(fed, back, me);
    const int P = L - 1;
    r.current = {s.etaa[L].data(), s.fluxm_a[L].data(), s.fluxn_a[L].data(), s.htotal_a[L].data()};
    r.frame_arrays = {s.etaa[P].data(), s.etad[P].data(), s.fluxm_a[P].data(), s.fluxn_a[P].data()};
    r.back_arrays = {s.etad[P].data()};
    r.interp_arrays = {s.etaa[P].data(),    s.etad[P].data(),     s.fluxm_a[P].data(),
                       s.fluxn_a[P].data(), s.htotal_a[P].data(), s.htotal_d[P].data()};
    // Every transfer reads and writes the parent within a few columns of
    // the child's corner columns (the stencils of the interpolation reach
    // one column before and two after a parent cell, the letting-out
    // correction one beyond the frame): only those columns travel.
    const int c0 = std::max(0, std::min(s.ll_col[L], s.ul_col[L]) - 3);
    const int c1 = std::min(s.hdr[P].nx, std::max(s.lr_col[L], s.ur_col[L]) + 4);
    r.parent = slab{0, s.hdr[P].ny, s.hdr[P].nx, c0, std::max(c1 - c0, 1)};
    return r;
}

// The transfers of the nested levels of a split run, called by the nested
// stepping (nest_links).
struct split_nest {
    mpi_job* job = nullptr;
    std::array<level_routes, MAX_LEVELS> routes;
    exchange_clock* clock = nullptr;
    nest_links links;
};

void exchange_or_end(mpi_job& job, const row_plan& plan, const std::vector<double*>& arrays,
                     const slab& at, int tag, exchange_clock* clock) {
    if (exchange_rows(plan, arrays, at, tag, clock) != 0) end_job(job);
}

void nest_before_substeps(nest_state&, int L, void* p) {
    split_nest& c = *static_cast<split_nest*>(p);
    const level_routes& r = c.routes[static_cast<std::size_t>(L)];
    exchange_or_end(*c.job, r.frame, r.frame_arrays, r.parent, TAG_FRAME, c.clock);
}

void nest_after_substep(nest_state& s, int L, void* p) {
    split_nest& c = *static_cast<split_nest*>(p);
    const level_routes& r = c.routes[static_cast<std::size_t>(L)];
    swap_halo(*c.job, s, L, r.halo, r.current, TAG_NEST_HALO, *c.clock);
}

void nest_after_feedback(nest_state&, int L, void* p) {
    split_nest& c = *static_cast<split_nest*>(p);
    const level_routes& r = c.routes[static_cast<std::size_t>(L)];
    exchange_or_end(*c.job, r.back, r.back_arrays, r.parent, TAG_FED_BACK, c.clock);
}

void nest_before_interpolation(nest_state&, int L, void* p) {
    split_nest& c = *static_cast<split_nest*>(p);
    const level_routes& r = c.routes[static_cast<std::size_t>(L)];
    exchange_or_end(*c.job, r.interp, r.interp_arrays, r.parent, TAG_INTERP, c.clock);
}

// Rows of a full-size array of a level (node (c, r) at r*nx + c) from
// their owners into process 0's copy, in place, band by band.
template <class T>
void gather_field(mpi_job& job, const level_partition& part, std::size_t nx, T* base) {
    if (!base) return;
    const std::vector<row_transfer> pieces = pieces_of(part, {0, part.ny});
    for (const row_transfer& p : pieces) {
        if (p.peer == 0 || p.rows.empty()) continue;
        T* at = base + static_cast<std::size_t>(p.rows.first) * nx;
        const int bytes = static_cast<int>(static_cast<std::size_t>(p.rows.size()) * nx * sizeof(T));
        int rc = MPI_SUCCESS;
        if (job.rank == 0)
            rc = MPI_Recv(at, bytes, MPI_BYTE, p.peer, TAG_FIELDS, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        else if (job.rank == p.peer)
            rc = MPI_Send(at, bytes, MPI_BYTE, 0, TAG_FIELDS, MPI_COMM_WORLD);
        if (rc != MPI_SUCCESS) {
            std::fprintf(stderr, "PELAGO: MPI error in gathering rows on process %d\n", job.rank);
            end_job(job);
        }
    }
}

// The fields of the save level the series grids and the netCDF records
// read, whole on process 0.
void gather_state(mpi_job& job, run_context& ctx) {
    nest_state& s = ctx.s;
    const int S = s.save_level;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[S].nx), nm = s.hdr[S].nm;
    for (level_array<double>* f : {&s.etaa[S], &s.htotal_a[S], &s.fluxm_a[S], &s.fluxn_a[S],
                                   &s.vex[S], &s.vey[S]})
        gather_field(job, partition_of(ctx, S), nx, f->size() >= nm ? f->data() : nullptr);
}

// The grids of the end of the run that process 0 writes from gathered
// arrays of the save level: beach masks, arrival times, the maximum behind
// the picture.
void gather_end_fields(mpi_job& job, run_context& ctx, const gathered_products& gathered) {
    nest_state& s = ctx.s;
    const int S = s.save_level;
    const level_partition& part = partition_of(ctx, S);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[S].nx), nm = s.hdr[S].nm;
    auto ints = [&](level_array<int16_t>& a) { return a.size() >= nm ? a.data() : nullptr; };
    if (s.do_long_beach) gather_field(job, part, nx, ints(s.long_beach[S]));
    if (s.do_short_beach) gather_field(job, part, nx, ints(s.short_beach[S]));
    arrival_state& a = s.arrival;
    if (a.on && a.flags.size() >= nm) {
        gather_field(job, part, nx, a.arrival.data());
        gather_field(job, part, nx, a.trough.data());
        gather_field(job, part, nx, a.wet_steps.data());
        gather_field(job, part, nx, a.flags.data());
    }
    if (gathered.picture && s.wmax.size() >= nm) {
        gather_field(job, part, nx, s.wmax.data());
        gather_field(job, part, nx, s.bat[S].data());
    }
}

// One series instant: every owner fills its rows of the window (process 0
// into s.work, the others into `band`, which holds their rows only), process
// 0 gathers them in row order and writes the grid.
void write_series(mpi_job& job, run_context& ctx, level_array<float>& band, double t) {
    nest_state& s = ctx.s;
    const out_window& win = ctx.win;
    const level_partition& part = partition_of(ctx, s.save_level);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[s.save_level].nx);
    const row_range rows{win.win_row0, win.win_row1};
    const row_range mine = intersect(part.owned(job.rank), rows);
    float* work = job.rank == 0 ? s.work.data() : band.data();
    // A process without rows of the window sends nothing, process 0 alone
    // receives: no pointer into an array a process does not have.
    const float* from =
        work && !mine.empty() ? work + static_cast<std::size_t>(mine.first) * nx : nullptr;
    float* into = job.rank == 0 && work ? work + static_cast<std::size_t>(rows.first) * nx : nullptr;
    auto gather = [&]() {
        if (gather_rows(part, rows, static_cast<int>(nx), from, into) != 0) end_job(job);
    };
    // The grids in the order of a single process, each through s.work.
    if (ctx.cfg.write_grd) {
        if (!mine.empty()) fill_series_rows(ctx.cfg, s, mine.first, mine.end, work);
        gather();
        if (job.rank == 0) write_series_grid(ctx.cfg, s, win, t, &ctx.lost);
    }
    for (const series_grid g : series_grids(ctx.cfg, s)) {
        if (!mine.empty()) fill_series_grid_rows(s, g, mine.first, mine.end, work);
        gather();
        if (job.rank == 0) write_series_grid_of(ctx.cfg, s, win, g, t, &ctx.lost);
    }
}

// The grids of the last cycle: the owners' rows of the window of the
// running maxima to process 0, and the arrays of the masks, the arrival
// times and the picture, then process 0 writes them.
void write_final(mpi_job& job, run_context& ctx, const gathered_products& gathered) {
    nest_state& s = ctx.s;
    if (!ctx.cfg.max_grid && !ctx.cfg.speed_max && !s.track_max_speed && !gathered.at_end) return;
    const level_partition& part = partition_of(ctx, s.save_level);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[s.save_level].nx);
    const row_range rows{ctx.win.win_row0, ctx.win.win_row1};
    const row_range mine = intersect(part.owned(job.rank), rows);
    auto gather = [&](auto& grid) {
        float* g = grid.data();
        const float* from =
            g && !mine.empty() ? g + static_cast<std::size_t>(mine.first) * nx : nullptr;
        float* into = job.rank == 0 && g ? g + static_cast<std::size_t>(rows.first) * nx : nullptr;
        if (gather_rows(part, rows, static_cast<int>(nx), from, into) != 0) end_job(job);
    };
    if (ctx.cfg.max_grid) gather(s.wmax);
    // The largest speed of a nested save level is kept by its steps.
    if (ctx.cfg.speed_max || s.track_max_speed) gather(s.vmax);
    if (gathered.at_end) gather_end_fields(job, ctx, gathered);
    if (job.rank == 0) {
        write_final_grids(ctx.cfg, s, ctx.win, &ctx.lost);
        write_extra_outputs(ctx);
    }
}

// The gauge samples and tracer moves of cycle n: process 0, which alone
// keeps the gauges and tracers, names the nodes they read, their owners
// send them, and process 0 samples and moves from them as a single process
// does from the whole level.
void sample_split(mpi_job& job, run_context& ctx, node_proxy& proxy,
                  std::vector<std::int64_t>& nodes, int n, double t) {
    const run_config& cfg = ctx.cfg;
    int count = 0;
    if (job.rank == 0) {
        nodes.clear();
        if (cfg.mareg_on && n % cfg.mareg_interval == 0) nodes = gauge_nodes(ctx.gauges);
        if (cfg.tracers_on && n > 0) {
            const std::vector<std::int64_t> cells =
                tracer_nodes(ctx.tracers, n, ctx.s.hdr[ctx.s.save_level]);
            nodes.insert(nodes.end(), cells.begin(), cells.end());
        }
        count = static_cast<int>(nodes.size());
    }
    if (MPI_Bcast(&count, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Bcast on process %d\n", job.rank);
        end_job(job);
    }
    if (count > 0) {
        nodes.resize(static_cast<std::size_t>(count));
        if (MPI_Bcast(nodes.data(), count, MPI_INT64_T, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
            std::fprintf(stderr, "PELAGO: MPI error in MPI_Bcast on process %d\n", job.rank);
            end_job(job);
        }
        const int S = ctx.s.save_level;
        if (share_nodes(nodes, partition_of(ctx, S), save_level_fields(ctx.s, S), 0, proxy) != 0)
            end_job(job);
    }
    // Tracers that no longer move are still recorded in place.
    if (job.rank == 0) sample_gauges_from(ctx, proxy.fields(), n, t);
}

// The cycles of the run on this process's band; 0, or -1 after process 0's
// one line when the state blew up (cfg.n_cycles is then the number of sound
// cycles), as run_time_loop.
int split_time_loop(mpi_job& job, run_context& ctx, const gathered_products& gathered,
                    exchange_clock& clock) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const int me = job.rank;
    const row_plan plan = halo_plan_of(ctx.part, me);
    // The current time level of level 0, whose halo rows travel every cycle
    // (the arrays keep their place: the split path copies the time levels).
    const std::vector<double*> current = {s.etaa[0].data(), s.fluxm_a[0].data(),
                                          s.fluxn_a[0].data(), s.htotal_a[0].data()};
    // Every level is scanned, tracked and written on the rows each process owns.
    const int nlev = ctx.nlev;
    const int S = s.save_level;
    level_rows mine{};
    for (int L = 0; L <= nlev && L < MAX_LEVELS; ++L) mine[L] = partition_of(ctx, L).owned(me);
    const row_range own = mine[S];
    int last = cfg.n_cycles - 1;
    double t = s.sim_time;
    int pct = 0;
    start_level_stepping(s, ctx.stepper);

    // The watch's amplitude and depth are those of the whole level.
    blowup_watch watch;
    start_blowup_watch(s, nlev, watch);
    double local[2] = {watch.amplitude, watch.depth}, all[2] = {0, 0};
    if (MPI_Allreduce(local, all, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Allreduce on process %d\n", me);
        end_job(job);
    }
    watch.amplitude = all[0], watch.depth = all[1];
    watch.bound = blowup_bound(watch.amplitude, watch.depth);
    // A kinematic rupture brings its amplitude in during the run (every
    // process holds its whole surfaces).
    if (!ctx.rupture_fields.empty() && rupture_amplitude(ctx) > watch.amplitude) {
        watch.amplitude = rupture_amplitude(ctx);
        watch.bound = blowup_bound(watch.amplitude, watch.depth);
    }

    // Process 0's copy of the nodes of the save level the gauges and
    // tracers read.
    node_proxy proxy;
    std::vector<std::int64_t> nodes;
    if (me == 0 && (cfg.mareg_on || cfg.tracers_on) && !proxy.allocate(s.hdr[S])) {
        std::fprintf(stderr, "PELAGO: no address space for the gauges' nodes\n");
        end_job(job);
    }
    begin_loop_outputs(ctx);
    // The series values of this process's own rows of the save level
    // (process 0 fills s.work).
    level_array<float> band;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[S].nx);
    if (me != 0 && (cfg.write_grd || !series_grids(cfg, s).empty()) && !own.empty() &&
        !band.allocate(s.hdr[S].nm, static_cast<std::size_t>(own.first) * nx,
                       static_cast<std::size_t>(own.end) * nx)) {
        std::fprintf(stderr, "PELAGO: no memory for the rows of the series grids\n");
        end_job(job);
    }

    level0_edge edge{&ctx, 0, t};
    level_hooks hooks;
    hooks.ctx = &edge;

    for (int n = 0; n < cfg.n_cycles; ++n) {
        if (me == 0 && n > pct * ctx.progress_step) {
            ++pct;
            std::fprintf(stderr, "\t%d %%\r", pct);
        }
        // The sea floor of a kinematic rupture moves the surface of every
        // row alike on every process.
        if (!ctx.rupture_fields.empty() && add_rupture_increment(ctx, t, t + cfg.dt))
            sweep_whole_next_cycle(s);
        set_level0_hooks(ctx, edge, hooks, n, t);
        if (step_level(s, ctx.stepper, 0, nlev, hooks) != 0) {
            std::fprintf(stderr, "PELAGO: the nested levels could not be stepped on process %d\n", me);
            end_job(job);
        }
        swap_halo(job, s, 0, plan, current, TAG_HALO, clock);

        // A signal reaches the processes at different cycles: the first
        // cycle any of them saw it is the last one of all.
        const int stop = max_over_job(stop_requested(), job);
        if (stop) last = n;

        const bool save_due = cfg.grid_interval != 0 && t > cfg.time_jump &&
                              (n % cfg.grid_interval == 0 || n == last);
        if (n % BLOWUP_CHECK_INTERVAL == 0 || save_due || n == last) {
            const bool offends = rows_offend(s, nlev, watch, mine);
            blowup_site where;
            const int found = agree_blowup(s, nlev, watch, mine, offends, where);
            if (found < 0) end_job(job);
            if (found > 0) {
                if (me == 0) report_blowup(where, watch, n, t + cfg.dt);
                cfg.n_cycles = n;
                return -1;
            }
            watch.last_cycle = n;
            mark_sound(s);
        }

        sample_split(job, ctx, proxy, nodes, n, t);

        // The running maxima and arrival times of the rows this process steps.
        update_maxima(cfg, s, ctx.workMax, n);
        track_extra_outputs(ctx, t);
        if (n == last) write_final(job, ctx, gathered);
        if (save_due && gathered.at_saves) {
            gather_state(job, ctx);
            if (me == 0) {
                write_series_instant(cfg, s, ctx.win, n, t, &ctx.lost);
                write_product_records(ctx, n, t);
            }
        } else if (save_due) {
            write_series(job, ctx, band, t);
        }

        t += cfg.dt;
        s.sim_time = t;
        if (stop) {
            if (me == 0) {
                stop_after_cycle(ctx, n, t, stop);
            } else {
                cfg.n_cycles = n + 1;
                ctx.stop_signal = stop;
            }
            break;
        }
    }
    return 0;
}

}  // namespace

int run_decomposed(mpi_job& job, run_context& ctx, bool ready) {
    ctx.rank = job.rank, ctx.n_ranks = job.size;
    ctx.decomposed = true;
    // The gauge and tracer tables are process 0's: it samples and moves
    // them from the nodes their owners send.
    // So are the netCDF products and the picture.
    const gathered_products gathered = gathered_of(ctx.cfg, ctx.s);
    // The level-0 grids are read into the held rows only, unless a source
    // or a product made at setup or from the gathered fields reads the
    // bathymetry of other rows.
    ctx.held_rows_only = !gathered.at_saves && !ctx.cfg.okada && ctx.cfg.prism_mode == 0;
    // The nested levels are split too, each by its own rows: once they are
    // allocated, the routes between every child and its parent are made
    // from the geometry, the parent's depth over the child's rows comes
    // from its owners, and before each child is interpolated, the parent
    // rows its rows read. A process that failed before says so there, so
    // that none waits for it.
    split_nest nested;
    nested.job = &job;
    exchange_clock setup_clock;
    nested.clock = &setup_clock;
    nested.links.ctx = &nested;
    nested.links.before_substeps = nest_before_substeps;
    nested.links.after_substep = nest_after_substep;
    nested.links.after_feedback = nest_after_feedback;
    nested.links.before_interpolation = nest_before_interpolation;
    bool gated = false, failed_elsewhere = false;
    if (!ctx.cfg.nested_bathy_files[1].empty()) {
        ctx.before_children = [&]() {
            gated = true;
            if (max_over_job(0, job) != 0) {
                failed_elsewhere = true;
                return -1;
            }
            nest_state& s = ctx.s;
            for (int L = 1; L <= ctx.nlev && L < MAX_LEVELS; ++L) {
                level_routes& r = nested.routes[static_cast<std::size_t>(L)];
                r = routes_of(ctx, L, job.rank);
                exchange_or_end(job, r.frame, {s.bat[L - 1].data()}, r.parent, TAG_PARENT_BAT, nullptr);
            }
            return 0;
        };
        ctx.before_interpolation = [&](int L) {
            nest_before_interpolation(ctx.s, L, &nested);
        };
    }
    if (job.rank != 0) {
        run_config& c = ctx.cfg;
        // The save level stays the one those products choose on process 0.
        c.mareg_elsewhere = c.mareg_on, c.nc3d_elsewhere = c.write_nc3d;
        c.mareg_on = 0, c.tracers_on = 0;
        c.write_nc3d = 0, c.sww = 0, c.most = 0;
    }
    int state = ready && job.same_command ? 0 : EXIT_FAILED;
    if (state == 0 && run_setup(ctx) != 0) {
        discard_setup_outputs(ctx);
        state = EXIT_FAILED;
    }
    if (ctx.before_children && !gated) (void)max_over_job(1, job);  // failed before the children
    ctx.before_children = nullptr;
    ctx.before_interpolation = nullptr;
    // Stopped by another process's failure: that one is named, this one not.
    if (failed_elsewhere) state = 0;
    // Process 0 has printed its own reason; the others' are named by it (the
    // last line they wrote: the option scan's, the command line's or the
    // set-up's refusal).
    if (agree_status(state, job.rank == 0 ? std::string() : kept_text(job, 0)) != 0 ||
        failed_elsewhere) {
        job.show_on_failure = false;
        if (state == 0) {
            if (job.rank == 0) discard_setup_outputs(ctx);
            free_levels(ctx.s, ctx.nlev);
        }
        return EXIT_FAILED;
    }
    // Only the fused sweeps are cut to a process's rows.
    ctx.stepper = fused_level_stepper();
    ctx.stepper.links = ctx.nlev > 0 ? &nested.links : nullptr;

    exchange_clock clock, between_levels;
    nested.clock = &between_levels;
    const int rc = split_time_loop(job, ctx, gathered, clock);
    // Every process has left the loop at the same cycle.
    job.show_on_failure = false;
    if (rc != 0) {
        end_of_run(ctx, false);
        if (job.rank == 0) report_lost(ctx.lost);
        return EXIT_FAILED;
    }
    end_of_run(ctx);
    int status = 0;
    if (job.rank == 0) {
        const int lost = report_lost(ctx.lost);
        status = ctx.stop_signal != 0 ? stop_status(ctx.stop_signal)
                 : lost > 0          ? EXIT_LOST_PRODUCTS
                                     : 0;
    }
    // The time spent waiting on the neighbours' rows and on the rows of the
    // other levels, for a reader of -V (level 0 exchanges its halo once a
    // cycle).
    double waited[2] = {clock.waiting, between_levels.waiting}, longest[2] = {0, 0};
    MPI_Reduce(waited, longest, 2, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    const int nlev = ctx.nlev;
    if (job.rank == 0 && ctx.cfg.verbose && clock.exchanges > 0) {
        const double cycles = static_cast<double>(clock.exchanges);
        std::fprintf(stderr, "Halo exchanges: %ld, %.3f ms of waiting per cycle (the longest of %d processes)\n",
                     clock.exchanges, 1e3 * longest[0] / cycles, job.size);
        if (nlev > 0)
            std::fprintf(stderr,
                         "Nested levels split in row bands: %ld exchanges of their halo rows and "
                         "with their parents, %.3f ms of waiting per cycle\n",
                         between_levels.exchanges, 1e3 * longest[1] / cycles);
    }
    if (MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) end_job(job);
    return status;
}

}  // namespace pelago

#endif  // PELAGO_HAVE_MPI
