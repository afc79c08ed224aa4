#include "driver/decomposed_driver.h"

#include "driver/run.h"

namespace pelago {

bool decomposable_run(const run_config& cfg, const nest_state& /*s*/, int parsed) {
    if (parsed != 0 || cfg.preflight || cfg.prism_mode != 0) return false;
    // Any levels, source, forced edge, hot start or dispersive correction,
    // and every product.
    return true;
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
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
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
#include "output/arrival_grids.h"
#include "output/grid_outputs.h"
#include "output/nc_util.h"
#include "output/lost_products.h"
#include "solver/diagnostics/blowup.h"
#include "solver/kernels/boundary.h"
#include "solver/kernels/dispersion.h"
#include "solver/parallel/parallel.h"
#include "solver/parallel/rest.h"
#include "solver/stepping/level_step.h"

namespace pelago {

namespace {

constexpr int TAG_HALO = 40;    // .. 43: the four arrays of level 0's halo rows
constexpr int TAG_FIELDS = 50;  // rows of a field to process 0
constexpr int TAG_DISPERSION = 60;       // .. 69: the column pipeline of the dispersive correction
constexpr int TAG_DISPERSION_ROWS = 70;  // .. 79: the arrays of its halo rows
constexpr int TAG_NEST_HALO = 110;    // .. 113: the halo rows of a nested level
constexpr int TAG_FRAME = 120;        // .. 123: parent rows of a child's transfers and feedback
constexpr int TAG_FED_BACK = 130;     // parent rows the feedback set
constexpr int TAG_INTERP = 140;       // .. 145: parent rows of a child's interpolation
constexpr int TAG_PARENT_BAT = 150;   // the parent's depth over a child's rows, once

// The products of a split run as the command line asks for them, decided
// alike on every process before the setup turns the products off on all but
// process 0, and the buffers in which a process other than 0 fills its rows
// of them. Each product is written by process 0 from rows that the owners
// fill and gather_rows brings band by band into one grid of 32-bit values
// (s.work, or the netCDF buffer beside it); the picture reads the maximum
// from s.work and its depth band by band as it draws.
struct split_products {
    grid_settings asked;
    bool sww = false, most = false, stack = false;
    int dry_stage = 0;
    bool picture = false;
    bool arrival = false;
    // Not process 0: its owned rows of a grid of the save level (full-size,
    // committed on those rows), and of the output window packed.
    level_array<float> band;
    std::vector<float> packed;
};

split_products products_of(const run_config& cfg) {
    split_products p;
    p.asked = cfg;
    p.sww = cfg.sww != 0;
    p.most = cfg.most != 0;
    p.stack = !cfg.most && cfg.write_nc3d;
    p.dry_stage = cfg.sww_dry_stage;
    p.picture = !cfg.quicklook_file.empty();
    p.arrival = cfg.arrival != 0;
    return p;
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

// Rows of a full-size array of level 0 (node (c, r) at r*nx + c) from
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

// Rows `rows` of level L's depth over the window's columns, packed, from
// their owners into process 0's `into`, band by band; `mine` holds a
// sending process's rows.
void gather_window_depth(mpi_job& job, const nest_state& s, int L, const level_partition& part,
                         const out_window& win, row_range rows, double* into,
                         std::vector<double>& mine) {
    const std::size_t w = static_cast<std::size_t>(win.width());
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const level_array<double>& bat = s.bat[L];
    const auto fill = [&](const row_range& r, double* out) {
        for (int row = r.first; row < r.end; ++row)
            for (int c = win.win_col0; c < win.win_col1; ++c)
                *out++ = bat[static_cast<std::size_t>(row) * nx + static_cast<std::size_t>(c)];
    };
    for (const row_transfer& p : pieces_of(part, rows)) {
        if (p.rows.empty() || (job.rank != 0 && job.rank != p.peer)) continue;
        const std::size_t n = static_cast<std::size_t>(p.rows.size()) * w;
        double* at = job.rank == 0 ? into + static_cast<std::size_t>(p.rows.first - rows.first) * w : nullptr;
        int rc = MPI_SUCCESS;
        if (p.peer == 0) {
            fill(p.rows, at);
        } else if (job.rank == 0) {
            rc = MPI_Recv(at, static_cast<int>(n * sizeof(double)), MPI_BYTE, p.peer, TAG_FIELDS,
                          MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else {
            mine.resize(n);
            fill(p.rows, mine.data());
            rc = MPI_Send(mine.data(), static_cast<int>(n * sizeof(double)), MPI_BYTE, 0, TAG_FIELDS,
                          MPI_COMM_WORLD);
        }
        if (rc != MPI_SUCCESS) {
            std::fprintf(stderr, "PELAGO: MPI error in gathering rows on process %d\n", job.rank);
            end_job(job);
        }
    }
}

// The picture: the maximum over the window's rows gathered into process 0's
// work grid (or in place when it has none: one grid of 32-bit values
// either way), and the depth band by band as the renderer walks the rows,
// every process taking part in the gather of each band the renderer asks
// for in its sweeps.
void write_split_picture(mpi_job& job, run_context& ctx, int L, const level_partition& part) {
    nest_state& s = ctx.s;
    const out_window& win = ctx.win;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx), nm = s.hdr[L].nm;
    const row_range rows{win.win_row0, win.win_row1};
    const bool in_work = s.work.size() >= nm;
    const float* wmax = nullptr;
    if (s.wmax.size() >= nm) {
        const row_range mine = intersect(part.owned(job.rank), rows);
        const float* from = !mine.empty() ? s.wmax.data() + static_cast<std::size_t>(mine.first) * nx
                                          : nullptr;
        float* base = in_work ? s.work.data() : s.wmax.data();
        float* into = job.rank == 0 ? base + static_cast<std::size_t>(rows.first) * nx : nullptr;
        if (gather_rows(part, rows, static_cast<int>(nx), from, into) != 0) end_job(job);
        wmax = base;
    }
    std::vector<std::pair<int, int>> sweeps = quicklook_depth_bands(win.width(), win.height());
    const std::size_t per_sweep = sweeps.size();
    for (int k = 1; k < quicklook_depth_sweeps; ++k)
        for (std::size_t i = 0; i < per_sweep; ++i) sweeps.push_back(sweeps[i]);
    std::vector<double> mine, scratch;
    std::size_t served = 0;
    const auto band = [&](std::size_t i, double* out) {
        const row_range r{win.win_row0 + sweeps[i].first, win.win_row0 + sweeps[i].second};
        gather_window_depth(job, s, L, part, win, r, out, mine);
    };
    if (job.rank == 0) {
        write_picture(ctx, wmax, [&](int first, int end, double* out) {
            // The renderer asks for the bands in the order every process
            // walks them.
            if (served >= sweeps.size() || sweeps[served].first != first ||
                sweeps[served].second != end) {
                std::fprintf(stderr, "PELAGO: the picture asked for rows out of order\n");
                end_job(job);
            }
            band(served++, out);
        });
    }
    // What the renderer did not ask for (it refused to draw), and every band
    // on the other processes.
    for (; served < sweeps.size(); ++served) {
        if (job.rank == 0)
            scratch.resize(static_cast<std::size_t>(sweeps[served].second - sweeps[served].first) *
                           static_cast<std::size_t>(win.width()));
        band(served, job.rank == 0 ? scratch.data() : nullptr);
    }
}

// Rows `rows` of a grid of level L (node (c, r) at r*nx + c, L's partition
// `part`): every owner fills its rows with fill(first, end, base), process 0
// into `grid` (a whole level: its work grid), the others into `band` (their
// rows committed), and process 0 gathers them band by band.
template <class Fill>
void gather_level_rows(mpi_job& job, const nest_state& s, int L, const level_partition& part,
                       row_range rows, float* grid, level_array<float>& band, Fill&& fill) {
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const row_range mine = intersect(part.owned(job.rank), rows);
    float* base = job.rank == 0 ? grid : band.data();
    // A process without rows of the range sends nothing, process 0 alone
    // receives: no pointer into an array a process does not have.
    const float* from = base && !mine.empty() ? base + static_cast<std::size_t>(mine.first) * nx : nullptr;
    if (from) fill(mine.first, mine.end, base);
    float* into = job.rank == 0 && grid ? grid + static_cast<std::size_t>(rows.first) * nx : nullptr;
    if (gather_rows(part, rows, static_cast<int>(nx), from, into) != 0) end_job(job);
}

// The rows of the output window `win` of level L packed (its width per row):
// every owner fills its rows with fill(first, end, out), out holding the
// first of them, process 0 straight into `into` (the whole window), the
// others into `packed`; process 0 gathers them band by band.
template <class Fill>
void gather_window_rows(mpi_job& job, const level_partition& part, const out_window& win,
                        float* into, std::vector<float>& packed, Fill&& fill) {
    const std::size_t w = static_cast<std::size_t>(win.width());
    const row_range rows{win.win_row0, win.win_row1};
    const row_range mine = intersect(part.owned(job.rank), rows);
    float* out = nullptr;
    if (!mine.empty())
        out = job.rank == 0 ? (into ? into + static_cast<std::size_t>(mine.first - rows.first) * w : nullptr)
                            : packed.data();
    if (out) fill(mine.first, mine.end, out);
    if (gather_rows(part, rows, static_cast<int>(w), out, job.rank == 0 ? into : nullptr) != 0)
        end_job(job);
}

// The buffers of a process other than 0 for its rows of the products: a
// grid of the save level committed on its owned rows, and its owned rows
// of the window packed. false when the memory cannot be had.
bool allocate_product_rows(split_products& pr, const run_context& ctx, int L,
                           const level_partition& part, int rank, bool grid,
                           bool window) {
    if (rank == 0) return true;
    const level_header& h = ctx.s.hdr[L];
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    const row_range own = part.owned(rank);
    if (grid && pr.band.size() == 0 && !own.empty() &&
        !pr.band.allocate(h.nm, static_cast<std::size_t>(own.first) * nx,
                          static_cast<std::size_t>(own.end) * nx))
        return false;
    const row_range mine = intersect(own, {ctx.win.win_row0, ctx.win.win_row1});
    if (window && pr.packed.empty() && !mine.empty()) {
        try {
            pr.packed.assign(static_cast<std::size_t>(mine.size()) *
                                 static_cast<std::size_t>(ctx.win.width()),
                             0.0f);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

// The elevations the netCDF products store at their creation, from the
// owners' rows into process 0: the SWW window packed into s.work (or
// ctx.sww_elevation while s.work keeps the stack's), the
// stack's whole level into s.work.
void gather_product_elevations(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part) {
    nest_state& s = ctx.s;
    const out_window& win = ctx.win;
    if (pr.sww) {
        float* into = nullptr;
        if (job.rank == 0) {
            // Into the work grid, which holds the window, unless it keeps
            // the stack's elevations: no second grid beside it.
            const std::size_t win_nm = static_cast<std::size_t>(win.width()) *
                                       static_cast<std::size_t>(win.height());
            ctx.sww_elevation_in_work = !pr.stack && s.work.size() >= win_nm;
            if (!ctx.sww_elevation_in_work) ctx.sww_elevation.assign(win_nm, 0.0f);
            into = ctx.sww_elevation_in_work ? s.work.data() : ctx.sww_elevation.data();
        }
        gather_window_rows(job, part, win, into, pr.packed, [&](int r0, int r1, float* out) {
            fill_sww_elevation_rows(s, win, L, r0, r1, out);
        });
    }
    if (pr.stack) {
        gather_level_rows(job, s, L, part, {0, s.hdr[L].ny}, s.work.data(), pr.band,
                          [&](int r0, int r1, float* base) { fill_elevation_rows(s, L, r0, r1, base); });
        if (job.rank == 0) ctx.stack_elevation = true;
    }
}

// One series instant of level 0: the owners' rows of each grid into
// process 0's s.work in the order of a single process, each written by
// process 0 once its rows are in; the values of the water level stay there
// for the stack's layer.
void write_series(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part, double t) {
    nest_state& s = ctx.s;
    const out_window& win = ctx.win;
    float* work = job.rank == 0 ? s.work.data() : nullptr;
    const row_range rows = pr.stack ? row_range{0, s.hdr[L].ny} : row_range{win.win_row0, win.win_row1};
    if (pr.asked.write_grd || pr.stack) {
        gather_level_rows(job, s, L, part, rows, work, pr.band, [&](int r0, int r1, float* base) {
            fill_series_rows(pr.asked, s, r0, r1, base);
        });
        if (job.rank == 0) write_series_grid(ctx.cfg, s, win, t, &ctx.lost);
    }
    for (const series_grid g : series_grids(pr.asked, s)) {
        gather_level_rows(job, s, L, part, {win.win_row0, win.win_row1}, work, pr.band,
                          [&](int r0, int r1, float* base) { fill_series_grid_rows(s, g, r0, r1, base); });
        if (job.rank == 0) write_series_grid_of(ctx.cfg, s, win, g, t, &ctx.lost);
    }
}

// The netCDF records of a save of level 0 after the series (a single
// process's order: SWW, then MOST or the stack), each field from the owners'
// rows. The window's fields go through s.work, or through the netCDF buffer
// while s.work keeps the stack's water level.
void write_records(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part, double t) {
    nest_state& s = ctx.s;
    const bool zero = job.rank == 0;
    float* window_buf = !zero ? nullptr : pr.stack ? ctx.product_buf.data() : s.work.data();
    if (pr.sww) {
        sww_writer& w = ctx.sww;
        int bad = zero ? begin_sww_record(w, t) : 0;
        for (int kind = 1; kind <= 3; ++kind) {
            gather_window_rows(job, part, ctx.win, window_buf, pr.packed,
                               [&](int r0, int r1, float* out) {
                                   fill_sww_rows(s, kind, pr.dry_stage, ctx.win, L, r0, r1, out);
                               });
            if (zero) bad |= put_sww_field(w, kind, window_buf);
        }
        if (zero && (bad | end_sww_record(w)) != 0) note_lost(&ctx.lost, ctx.cfg.sww_file);
    }
    if (pr.most) {
        most_writer& w = ctx.most;
        int bad = zero ? put_most_time(w, t) : 0;
        for (int kind = 0; kind < 3; ++kind) {
            gather_window_rows(job, part, ctx.win, window_buf, pr.packed,
                               [&](int r0, int r1, float* out) {
                                   fill_most_rows(s, kind, ctx.win, L, r0, r1, out);
                               });
            if (zero) bad |= put_most_field(w, kind, window_buf);
        }
        if (zero && (bad | end_most_layer(w)) != 0) note_most_lost(ctx);
    } else if (pr.stack) {
        nc_stack_writer& w = ctx.stack;
        w.momentum = s.want_momentum != 0;
        int bad = 0;
        if (zero) bad = put_stack_time(w, t) | put_stack_field(w, 3, s.work.data());
        for (const int slot : stack_layer_slots(s)) {
            gather_level_rows(job, s, L, part, {0, s.hdr[L].ny}, zero ? s.work.data() : nullptr,
                              pr.band, [&](int r0, int r1, float* base) {
                                  fill_stack_rows(s, slot, r0, r1, base);
                              });
            if (zero) bad |= put_stack_field(w, slot, s.work.data());
        }
        if (zero && (bad | end_stack_layer(w)) != 0) note_lost(&ctx.lost, ctx.cfg.nc3d_file);
    }
}

// The arrival grids and their fields in the stack, each from the owners'
// rows through process 0's s.work; the stack's ranges of them are the
// smallest and largest of every band's.
void write_arrival(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part) {
    nest_state& s = ctx.s;
    const bool zero = job.rank == 0;
    int ok = zero ? check_arrival_grids(s, ctx.win) == 0 : 0;
    if (MPI_Bcast(&ok, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Bcast on process %d\n", job.rank);
        end_job(job);
    }
    float* work = zero ? s.work.data() : nullptr;
    const int ny = s.hdr[L].ny;
    if (ok) {
        for (int which = 0; which < 3; ++which) {
            gather_level_rows(job, s, L, part, {ctx.win.win_row0, ctx.win.win_row1}, work, pr.band,
                              [&](int r0, int r1, float* base) { fill_arrival_rows(s, which, r0, r1, base); });
            if (zero) write_arrival_grid_of(ctx.cfg.grid_stem, s, ctx.win, which, work, &ctx.lost);
        }
    }
    if (!pr.stack) return;
    const std::size_t nm = s.hdr[L].nm;
    if (!ok) {
        if (zero) {
            nc_short_array("arrival times", 0, nm);
            note_lost(&ctx.lost, ctx.cfg.nc3d_file);
        }
        return;
    }
    // Every band's smallest and largest value (as {lo, -hi}: one minimum).
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const row_range own = part.owned(job.rank);
    double local[6], all[6];
    for (int which = 0; which < 3; ++which) {
        std::array<double, 2> r{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
        float* base = zero ? work : pr.band.data();
        if (!own.empty() && base) {
            fill_arrival_rows(s, which, own.first, own.end, base);
            r = arrival_value_range(base + static_cast<std::size_t>(own.first) * nx,
                                    static_cast<std::size_t>(own.size()) * nx);
        }
        local[2 * which] = r[0], local[2 * which + 1] = -r[1];
    }
    if (MPI_Reduce(local, all, 6, MPI_DOUBLE, MPI_MIN, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Reduce on process %d\n", job.rank);
        end_job(job);
    }
    std::array<std::array<double, 2>, 3> ranges;
    for (int which = 0; which < 3; ++which) ranges[static_cast<std::size_t>(which)] = {all[2 * which], -all[2 * which + 1]};
    std::array<int, 3> var{-1, -1, -1};
    int bad = zero ? define_arrival_in_stack(ctx.stack.ids, s, ranges, var) : 0;
    // The stack's dimensions unknown: nothing defined, nothing to write.
    int skip = bad == -2;
    if (MPI_Bcast(&skip, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: MPI error in MPI_Bcast on process %d\n", job.rank);
        end_job(job);
    }
    if (!skip)
        for (int which = 0; which < 3; ++which) {
            gather_level_rows(job, s, L, part, {0, ny}, work, pr.band,
                              [&](int r0, int r1, float* base) { fill_arrival_rows(s, which, r0, r1, base); });
            if (zero) bad |= put_arrival_in_stack(ctx.stack.ids, var, which, work);
        }
    if (zero && bad) note_lost(&ctx.lost, ctx.cfg.nc3d_file);
}

// The initial surface (-Fo) of level L once every process has set its part
// up, from the owners' rows through process 0's s.work.
void write_initial_surface(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part) {
    nest_state& s = ctx.s;
    if (!allocate_product_rows(pr, ctx, L, part, job.rank, true, false)) {
        std::fprintf(stderr, "PELAGO: no memory for the rows of the products\n");
        end_job(job);
    }
    std::vector<float> room;  // without a work grid (none of the products that use it)
    float* grid = nullptr;
    if (job.rank == 0) {
        if (s.work.size() < s.hdr[L].nm) room.assign(s.hdr[L].nm, 0.0f);
        grid = room.empty() ? s.work.data() : room.data();
    }
    gather_level_rows(job, s, L, part, {0, s.hdr[L].ny}, grid, pr.band,
                      [&](int r0, int r1, float* base) { fill_source_rows(s, L, r0, r1, base); });
    if (job.rank == 0 && write_source_grid(ctx, grid) != 0) note_lost(&ctx.lost, ctx.cfg.source_grid_out);
}

// The grids of the last cycle: each from the owners' rows of the window
// into process 0's s.work, then the arrival grids and the picture from the
// fields process 0 gathers.
void write_final(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part) {
    nest_state& s = ctx.s;
    const row_range rows{ctx.win.win_row0, ctx.win.win_row1};
    for (const final_grid g : final_grids(pr.asked, s)) {
        if (g == final_grid::maximum) {
            // The running maximum is its own grid: the owners send its rows.
            const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
            const row_range mine = intersect(part.owned(job.rank), rows);
            const float* from = s.wmax.data() && !mine.empty()
                                    ? s.wmax.data() + static_cast<std::size_t>(mine.first) * nx
                                    : nullptr;
            float* into = job.rank == 0 ? s.work.data() + static_cast<std::size_t>(rows.first) * nx : nullptr;
            if (gather_rows(part, rows, static_cast<int>(nx), from, into) != 0) end_job(job);
            if (job.rank == 0) write_final_grid_of(ctx.cfg, s, ctx.win, g, s.work, &ctx.lost);
            continue;
        }
        gather_level_rows(job, s, L, part, rows, job.rank == 0 ? s.work.data() : nullptr,
                          pr.band, [&](int r0, int r1, float* base) {
                              fill_final_grid_rows(s, g, r0, r1, base);
                          });
        if (job.rank == 0) write_final_grid_of(ctx.cfg, s, ctx.win, g, s.work, &ctx.lost);
    }
    if (pr.arrival) write_arrival(job, ctx, pr, L, part);
    if (pr.picture) {
        write_split_picture(job, ctx, L, part);
    }
}

// The beach masks of the stack, from the owners' rows through s.work into
// one byte per node on process 0, which close_stack then writes.
void gather_stack_masks(mpi_job& job, run_context& ctx, split_products& pr, int L,
                const level_partition& part) {
    nest_state& s = ctx.s;
    if (!pr.stack || (!s.do_long_beach && !s.do_short_beach)) return;
    const std::size_t nm = s.hdr[L].nm;
    if (job.rank == 0) ctx.stack_mask_bits.assign(nm, 0);
    const std::pair<final_grid, unsigned char> masks[] = {
        {final_grid::long_beach, stack_mask_long}, {final_grid::short_beach, stack_mask_short}};
    const std::vector<final_grid> grids = final_grids(pr.asked, s);
    for (const auto& [g, bit] : masks) {
        if (std::find(grids.begin(), grids.end(), g) == grids.end()) continue;
        gather_level_rows(job, s, L, part, {0, s.hdr[L].ny}, job.rank == 0 ? s.work.data() : nullptr,
                          pr.band, [&](int r0, int r1, float* base) {
                              fill_final_grid_rows(s, g, r0, r1, base);
                          });
        if (job.rank == 0)
            for (std::size_t i = 0; i < nm; ++i)
                if (s.work[i] != 0.0f) ctx.stack_mask_bits[i] |= bit;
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

// The messages of the dispersive correction of a level split by rows
// (dispersion_link): its halo rows, with the plans of the few reaches it
// asks for made once, and the column pipeline between neighbouring bands.
struct dispersion_messages {
    mpi_job* job = nullptr;
    level_partition part;
    struct reach_plan {
        int below = 0, above = 0;
        row_plan plan;
    };
    std::vector<reach_plan> plans;
    std::vector<MPI_Request> requests;  // of a halo exchange
    std::vector<MPI_Request> sends;     // of the pipeline, until settled
    double pipeline_wait = 0;           // seconds waiting for a neighbour's chunk
    double halo_wait = 0;               // seconds waiting for halo rows
};

// Chunks of the column pipeline of a level nx wide cut into `bands` bands,
// each process with `workers` worker bands: with P bands and C chunks the
// pipeline idles (P - 1) / (C + P - 1) of a solve in each direction, but a
// worker's strip of a chunk, nx / (C workers) columns, runs the slower the
// narrower it is (each row of the strip is a short run of memory in every
// array): the column solves of 1500 columns on 4 processes of 3 workers
// computed for 2.8 ms a step in one chunk, 5 ms in 8 and 11 ms in 32
// (docs/dispersion.md). So strips of 64 columns or more, at least P chunks
// and at most 8 P.
// PELAGO_DISPERSION_CHUNKS sets C (for the benchmark).
int dispersion_chunks(int bands, int nx, int workers) {
    if (const char* v = std::getenv("PELAGO_DISPERSION_CHUNKS"); v && std::atoi(v) > 0)
        return std::atoi(v);
    const int p = std::max(bands, 1);
    return std::clamp(nx / (64 * std::max(workers, 1)), p, 8 * p);
}

[[noreturn]] void dispersion_failed(dispersion_messages& m, const char* call) {
    std::fprintf(stderr, "PELAGO: MPI error in %s of the dispersive correction on process %d\n", call,
                 m.job->rank);
    end_job(*m.job);
}

// The halo rows of a band, `below` rows under it and `above` over it.
row_plan reach_plan_of(const level_partition& part, int me, int below, int above) {
    const int n = part.bands();
    std::vector<row_range> produced(static_cast<std::size_t>(n));
    std::vector<std::vector<row_range>> needed(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) {
        const row_range o = part.owned(q);
        produced[static_cast<std::size_t>(q)] = o;
        if (o.empty()) continue;
        needed[static_cast<std::size_t>(q)] = {{std::max(o.first - below, 0), o.first},
                                               {o.end, std::min(o.end + above, part.ny)}};
    }
    return route_rows(produced, needed, me);
}

void dispersion_halo(void* ctx, int below, int above, const dispersion_rows* arrays, int count) {
    dispersion_messages& m = *static_cast<dispersion_messages*>(ctx);
    const row_plan* plan = nullptr;
    for (const auto& p : m.plans)
        if (p.below == below && p.above == above) plan = &p.plan;
    if (!plan) {
        m.plans.push_back({below, above, reach_plan_of(m.part, m.job->rank, below, above)});
        plan = &m.plans.back().plan;
    }
    m.requests.clear();
    auto post = [&](const row_transfer& t, int a, bool receive) {
        const dispersion_rows& rows = arrays[a];
        char* at = static_cast<char*>(rows.base) + static_cast<std::size_t>(t.rows.first) * rows.row_bytes;
        const int bytes = static_cast<int>(static_cast<std::size_t>(t.rows.size()) * rows.row_bytes);
        MPI_Request r;
        const int rc = receive ? MPI_Irecv(at, bytes, MPI_BYTE, t.peer, TAG_DISPERSION_ROWS + a,
                                           MPI_COMM_WORLD, &r)
                               : MPI_Isend(at, bytes, MPI_BYTE, t.peer, TAG_DISPERSION_ROWS + a,
                                           MPI_COMM_WORLD, &r);
        if (rc != MPI_SUCCESS) dispersion_failed(m, receive ? "MPI_Irecv" : "MPI_Isend");
        m.requests.push_back(r);
    };
    for (int a = 0; a < count; ++a)
        for (const row_transfer& t : plan->recv) post(t, a, true);
    for (int a = 0; a < count; ++a)
        for (const row_transfer& t : plan->send) post(t, a, false);
    const double t0 = MPI_Wtime();
    if (!m.requests.empty() &&
        MPI_Waitall(static_cast<int>(m.requests.size()), m.requests.data(), MPI_STATUSES_IGNORE) !=
            MPI_SUCCESS)
        dispersion_failed(m, "MPI_Waitall");
    m.halo_wait += MPI_Wtime() - t0;
}

void dispersion_send(void* ctx, int peer, int tag, const void* data, std::size_t bytes) {
    dispersion_messages& m = *static_cast<dispersion_messages*>(ctx);
    MPI_Request r;
    if (MPI_Isend(data, static_cast<int>(bytes), MPI_BYTE, peer, TAG_DISPERSION + tag, MPI_COMM_WORLD,
                  &r) != MPI_SUCCESS)
        dispersion_failed(m, "MPI_Isend");
    m.sends.push_back(r);
}

void dispersion_recv(void* ctx, int peer, int tag, void* data, std::size_t bytes) {
    dispersion_messages& m = *static_cast<dispersion_messages*>(ctx);
    const double t0 = MPI_Wtime();
    if (MPI_Recv(data, static_cast<int>(bytes), MPI_BYTE, peer, TAG_DISPERSION + tag, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE) != MPI_SUCCESS)
        dispersion_failed(m, "MPI_Recv");
    m.pipeline_wait += MPI_Wtime() - t0;
}

void dispersion_settle(void* ctx) {
    dispersion_messages& m = *static_cast<dispersion_messages*>(ctx);
    if (!m.sends.empty() &&
        MPI_Waitall(static_cast<int>(m.sends.size()), m.sends.data(), MPI_STATUSES_IGNORE) !=
            MPI_SUCCESS)
        dispersion_failed(m, "MPI_Waitall");
    m.sends.clear();
}

// The link of process me's band of a level cut as `part` (level L of s):
// its neighbours, the chunks of the pipeline, and the depths of the level's
// first and last rows from their owners.
void link_dispersion(nest_state& s, int L, const level_partition& part, mpi_job& job,
                     dispersion_messages& m, dispersion_link& link) {
    const int me = job.rank, nx = s.hdr[L].nx, ny = s.hdr[L].ny;
    m.job = &job;
    m.part = part;
    const row_range own = part.owned(me);
    link.first = own.first, link.end = own.end;
    link.south = !own.empty() && me > 0 && !part.owned(me - 1).empty() ? me - 1 : -1;
    link.north = !own.empty() && me + 1 < part.bands() && !part.owned(me + 1).empty() ? me + 1 : -1;
    // Process 0's count for all: the chunks of both sides of an edge must
    // match.
    link.chunks = dispersion_chunks(part.bands(), nx, fanout_bands(s.n_workers));
    if (MPI_Bcast(&link.chunks, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS)
        dispersion_failed(m, "MPI_Bcast");
    link.ctx = &m;
    link.halo = dispersion_halo;
    link.send = dispersion_send;
    link.recv = dispersion_recv;
    link.settle = dispersion_settle;
    link.edge_bat.assign(2 * static_cast<std::size_t>(nx), 0.0);
    const double* bat = s.bat[L].data();
    const int rows[2] = {0, ny - 1};
    for (int i = 0; i < 2; ++i) {
        const int owner = owner_of_row(part, rows[i]);
        double* into = link.edge_bat.data() + static_cast<std::size_t>(i) * nx;
        if (me == owner) std::copy_n(bat + static_cast<std::size_t>(rows[i]) * nx, nx, into);
        if (MPI_Bcast(into, nx, MPI_DOUBLE, owner, MPI_COMM_WORLD) != MPI_SUCCESS)
            dispersion_failed(m, "MPI_Bcast");
    }
    m.sends.reserve(static_cast<std::size_t>(4 * link.chunks));
    m.requests.reserve(64);
    s.disp->lev[L].link = &link;
}

// The cycles of the run on this process's band; 0, or -1 after process 0's
// one line when the state blew up (cfg.n_cycles is then the number of sound
// cycles), as run_time_loop.
int split_time_loop(mpi_job& job, run_context& ctx, split_products& pr, exchange_clock& clock,
                    std::array<dispersion_messages, MAX_LEVELS>& disp_messages) {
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
    const level_partition& save_part = partition_of(ctx, S);
    level_rows mine{};
    for (int L = 0; L <= nlev && L < MAX_LEVELS; ++L) mine[L] = partition_of(ctx, L).owned(me);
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
    // This process's rows of the products of level 0 (process 0 fills s.work).
    // The running maximum is sent from its own rows; every other grid is
    // filled first.
    const std::vector<final_grid> finals = final_grids(pr.asked, s);
    const bool filled_grids = pr.asked.write_grd || pr.stack || pr.arrival ||
                              !series_grids(pr.asked, s).empty() ||
                              std::any_of(finals.begin(), finals.end(),
                                          [](final_grid g) { return g != final_grid::maximum; });
    if (!allocate_product_rows(pr, ctx, S, save_part, me, filled_grids, pr.sww || pr.most)) {
        std::fprintf(stderr, "PELAGO: no memory for the rows of the products\n");
        end_job(job);
    }
    // The window's records go through s.work unless the stack keeps its
    // water level there.
    if (me == 0 && !pr.stack) std::vector<float>().swap(ctx.product_buf);

    // The dispersive correction of every level solves its band's rows, its
    // columns as a pipeline with the bands beside.
    std::array<dispersion_link, MAX_LEVELS> disp_links;
    struct detach {
        nest_state& s;
        ~detach() {
            if (s.disp)
                for (int L = 0; L < MAX_LEVELS; ++L) s.disp->lev[L].link = nullptr;
        }
    } detach_link{s};
    if (s.dispersion && s.disp)
        for (int L = 0; L <= nlev && L < MAX_LEVELS; ++L)
            link_dispersion(s, L, partition_of(ctx, L), job, disp_messages[static_cast<std::size_t>(L)],
                            disp_links[static_cast<std::size_t>(L)]);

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
        if (n == last) write_final(job, ctx, pr, S, save_part);
        if (save_due) {
            write_series(job, ctx, pr, S, save_part, t);
            if (pr.sww || pr.most || pr.stack) write_records(job, ctx, pr, S, save_part, t);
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
    // So are the netCDF products and the picture, from the owners' rows.
    split_products pr = products_of(ctx.cfg);
    // The level-0 grids are read into the held rows only, unless a source
    // reads the bathymetry of other rows.
    const bool nested = !ctx.cfg.nested_bathy_files[1].empty();
    ctx.held_rows_only = !ctx.cfg.okada && ctx.cfg.prism_mode == 0;
    // The points of the set-up at which every process takes rows from the
    // others: there a process that failed before says so, so that none
    // waits for it. The nested levels are split too, each by its own rows:
    // once they are allocated, the routes between every child and its
    // parent are made from the geometry, the parent's depth over the
    // child's rows comes from its owners, and before each child is
    // interpolated, the parent rows its rows read. The SWW and the stack
    // store elevations that process 0 takes from the owners likewise.
    int gates = 0, passed = 0;
    bool failed_elsewhere = false;
    auto gate = [&]() {
        ++passed;
        if (max_over_job(0, job) == 0) return true;
        failed_elsewhere = true;
        return false;
    };
    split_nest nested_links;
    nested_links.job = &job;
    exchange_clock setup_clock;
    nested_links.clock = &setup_clock;
    nested_links.links.ctx = &nested_links;
    nested_links.links.before_substeps = nest_before_substeps;
    nested_links.links.after_substep = nest_after_substep;
    nested_links.links.after_feedback = nest_after_feedback;
    nested_links.links.before_interpolation = nest_before_interpolation;
    if (nested) {
        ++gates;
        ctx.before_children = [&]() {
            if (!gate()) return -1;
            nest_state& s = ctx.s;
            for (int L = 1; L <= ctx.nlev && L < MAX_LEVELS; ++L) {
                level_routes& r = nested_links.routes[static_cast<std::size_t>(L)];
                r = routes_of(ctx, L, job.rank);
                exchange_or_end(job, r.frame, {s.bat[L - 1].data()}, r.parent, TAG_PARENT_BAT, nullptr);
            }
            return 0;
        };
        ctx.before_interpolation = [&](int L) { nest_before_interpolation(ctx.s, L, &nested_links); };
    }
    if (pr.sww || pr.stack) {
        ++gates;
        ctx.before_products = [&]() {
            if (!gate()) return -1;
            const int S = ctx.s.save_level;
            if (!allocate_product_rows(pr, ctx, S, partition_of(ctx, S), job.rank, pr.stack, pr.sww)) {
                std::fprintf(stderr, "PELAGO: no memory for the rows of the products\n");
                end_job(job);
            }
            gather_product_elevations(job, ctx, pr, S, partition_of(ctx, S));
            return 0;
        };
    }
    // The other processes keep the products on the command line (the set-up
    // derives the output window and the grids from them) but create none.
    if (job.rank != 0) {
        run_config& c = ctx.cfg;
        c.mareg_elsewhere = c.mareg_on;
        c.mareg_on = 0, c.tracers_on = 0;
    }
    int state = ready && job.same_command ? 0 : EXIT_FAILED;
    if (state == 0 && run_setup(ctx) != 0) {
        discard_setup_outputs(ctx);
        state = EXIT_FAILED;
    }
    // Failed before a point where the others wait for it.
    if (state != 0 && !failed_elsewhere && passed < gates) (void)max_over_job(1, job);
    ctx.before_children = nullptr;
    ctx.before_interpolation = nullptr;
    ctx.before_products = nullptr;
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
    // The grid products as the set-up left them (the same on every process).
    pr.asked = ctx.cfg;
    const int S = ctx.s.save_level;
    if (!ctx.cfg.source_grid_out.empty()) write_initial_surface(job, ctx, pr, S, partition_of(ctx, S));
    // Only the fused sweeps are cut to a process's rows.
    ctx.stepper = fused_level_stepper();
    ctx.stepper.links = ctx.nlev > 0 ? &nested_links.links : nullptr;

    exchange_clock clock, between_levels;
    nested_links.clock = &between_levels;
    std::array<dispersion_messages, MAX_LEVELS> disp;
    const int rc = split_time_loop(job, ctx, pr, clock, disp);
    // Every process has left the loop at the same cycle.
    job.show_on_failure = false;
    gather_stack_masks(job, ctx, pr, S, partition_of(ctx, S));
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
    if (job.rank == 0 && ctx.cfg.verbose && clock.exchanges > 0) {
        const double cycles = static_cast<double>(clock.exchanges);
        std::fprintf(stderr, "Halo exchanges: %ld, %.3f ms of waiting per cycle (the longest of %d processes)\n",
                     clock.exchanges, 1e3 * longest[0] / cycles, job.size);
        if (ctx.nlev > 0)
            std::fprintf(stderr,
                         "Nested levels split in row bands: %ld exchanges of their halo rows and "
                         "with their parents, %.3f ms of waiting per cycle\n",
                         between_levels.exchanges, 1e3 * longest[1] / cycles);
    }
    if (ctx.s.dispersion) {
        // The dispersive correction's waits: for its halo rows and for the
        // neighbours' chunks of the column pipeline, of every level.
        double mine[2] = {0, 0}, most[2] = {0, 0};
        for (const dispersion_messages& d : disp) mine[0] += d.halo_wait, mine[1] += d.pipeline_wait;
        MPI_Reduce(mine, most, 2, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
        if (job.rank == 0 && ctx.cfg.verbose && ctx.cfg.n_cycles > 0)
            std::fprintf(stderr,
                         "Dispersion: %.3f ms of waiting per cycle for halo rows, %.3f ms in the "
                         "column pipeline (the longest of %d processes)\n",
                         1e3 * most[0] / ctx.cfg.n_cycles, 1e3 * most[1] / ctx.cfg.n_cycles, job.size);
    }
    if (MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD) != MPI_SUCCESS) end_job(job);
    return status;
}

}  // namespace pelago

#endif  // PELAGO_HAVE_MPI
