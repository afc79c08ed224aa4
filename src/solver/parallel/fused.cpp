#include "solver/parallel/fused.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "solver/kernels/boundary.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/parallel/parallel.h"
#include "solver/kernels/simd.h"
#include "solver/parallel/rest.h"

namespace pelago {

namespace {

// A momentum kernel over rows first_row .. end_row-1 and columns
// first_col .. end_col-1 of a level.
using momentum_cols_kernel = void (*)(nest_state&, const momentum_sweep&, int, int, int, int, int);

// Rows of the current time level that the momentum step of row r reads: the
// fluxes of rows r-2 .. r+1 (the cross-flux averages two faces back) and
// htotal_a of rows r-1 .. r+2 (the depth beyond the next face of the y step).
// A row may therefore be copied once the step of every row up to two past it
// is done, and the first and last two rows of a band only after the join.
constexpr int copy_reach = 2;

struct fused_job {
    nest_state* s = nullptr;
    int level = 0;
    int nx = 0;
    momentum_sweep sweep;  // rows 0 .. sweep.rows_x-1 of the x step, .. rows_y-1 of the y step
    momentum_cols_kernel step_x = nullptr;
    momentum_cols_kernel step_y = nullptr;
    bool copy = false;  // also copy the new time level over the current one
    // Instead, compare each block of rows with the current level as soon as
    // it is stepped and note where they differ (skipping of water at rest
    // before an exchange of the time levels, which copies nothing).
    bool compare = false;
    node_rect area;     // nodes stepped (bands are cut from its rows)
    // Copy only what differs and note where (skipping of water at rest);
    // otherwise whole rows are copied.
    bool track = false;
    // Per band, each on its own cache line: the bands write them at once.
    struct alignas(64) band_changes {
        node_rect r;
    };
    std::array<band_changes, MAX_WORKERS> changed{};
};

inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The four arrays of the two time levels, at the start of one row.
struct row_pairs {
    const double* d[4];
    double* a[4];
    bool same(int c) const {
        return same_bits(d[0][c], a[0][c]) && same_bits(d[1][c], a[1][c]) &&
               same_bits(d[2][c], a[2][c]) && same_bits(d[3][c], a[3][c]);
    }
    // Any difference in columns c .. c+7, without early exits.
    bool block_same(int c) const {
        std::uint64_t x = 0;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                x |= std::bit_cast<std::uint64_t>(d[j][c + i]) ^
                     std::bit_cast<std::uint64_t>(a[j][c + i]);
        return x == 0;
    }
};

// Unites the nodes of rows first .. end-1, columns c0 .. c1-1 where the time
// levels differ into `changed`, and with `copy` copies them to the current
// level. The values are compared as bytes, so that a zero that changed sign
// counts.
void copy_changed_rows(nest_state& s, int L, std::size_t nx, int first, int end, int c0, int c1,
                       node_rect& changed, bool copy) {
    for (int r = first; r < end; ++r) {
        const std::size_t k = static_cast<std::size_t>(r) * nx;
        const row_pairs p{{s.etad[L].data() + k, s.fluxm_d[L].data() + k, s.fluxn_d[L].data() + k,
                           s.htotal_d[L].data() + k},
                          {s.etaa[L].data() + k, s.fluxm_a[L].data() + k, s.fluxn_a[L].data() + k,
                           s.htotal_a[L].data() + k}};
        int lo = c0;
        while (lo + 8 <= c1 && p.block_same(lo)) lo += 8;
        while (lo < c1 && p.same(lo)) ++lo;
        if (lo == c1) continue;  // the row is at rest
        int hi = c1;             // one past the last column that differs
        while (hi - 8 > lo && p.block_same(hi - 8)) hi -= 8;
        while (p.same(hi - 1)) --hi;
        if (copy) {
            const std::size_t n = static_cast<std::size_t>(hi - lo) * sizeof(double);
            for (int j = 0; j < 4; ++j) std::memcpy(p.a[j] + lo, p.d[j] + lo, n);
        }
        node_rect row;
        row.r0 = r, row.r1 = r + 1, row.c0 = lo, row.c1 = hi;
        changed = unite(changed, row);
    }
}

// Copies rows first .. end-1 of the new time level over the current one, the
// way the job asks.
void copy_job_rows(fused_job& j, int band, int first, int end) {
    if (first >= end) return;
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    if (j.track)
        copy_changed_rows(*j.s, j.level, nx, first, end, j.area.c0, j.area.c1, j.changed[band].r,
                          j.copy);
    else
        copy_time_level_rows(*j.s, j.level, first, end);
}

// Sets rows first .. end-1, columns c0 .. c1-1 of a to 0.
void clear_rows(double* a, std::size_t nx, int first, int end, int c0, int c1) {
    if (c0 == 0 && static_cast<std::size_t>(c1) == nx) {
        std::fill(a + first * nx, a + end * nx, 0.0);
        return;
    }
    for (int r = first; r < end; ++r) std::fill(a + r * nx + c0, a + r * nx + c1, 0.0);
}

// The momentum step of rows r .. e-1 of the area, and with `compare` the
// note of where they changed. The steps write their target only where a face
// carries a flux; every other face of the new level is 0, cleared here rather
// than in a pass of its own (the rows beyond a sweep included).
void momentum_block(fused_job& j, int band, int r, int e) {
    nest_state& s = *j.s;
    const int L = j.level;
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    const int c0 = j.area.c0, c1 = j.area.c1;
    clear_rows(s.fluxm_d[L].data(), nx, r, e, c0, c1);
    clear_rows(s.fluxn_d[L].data(), nx, r, e, c0, c1);
    const int rows_x = j.sweep.rows_x, rows_y = j.sweep.rows_y;
    if (r < rows_x) j.step_x(s, j.sweep, L, r, std::min(e, rows_x), c0, c1);
    if (r < rows_y) j.step_y(s, j.sweep, L, r, std::min(e, rows_y), c0, c1);
    // The rows of the block are final: the step writes nothing else there.
    if (j.compare) copy_job_rows(j, band, r, e);
}

void fused_band(void* ctx, int band, int first_row, int end_row) {
    fused_job& j = *static_cast<fused_job*>(ctx);
    first_row += j.area.r0;  // bands are cut from the rows of the area
    end_row += j.area.r0;

    // Blocks of about 32 KB per array: the six input arrays of a block and
    // the rows around it stay in cache from the x step to the y step.
    const int block = std::max(1, 4096 / j.nx);
    const int copy_end = end_row - copy_reach;  // later rows wait for the join
    int copied = first_row + copy_reach;        // so do the first ones
    for (int r = first_row; r < end_row; r += block) {
        const int e = std::min(end_row, r + block);
        momentum_block(j, band, r, e);
        if (j.copy) {
            const int upto = std::min(e - copy_reach, copy_end);
            if (upto > copied) {
                copy_job_rows(j, band, copied, upto);
                copied = upto;
            }
        }
    }
    if (j.copy && copy_end > copied) copy_job_rows(j, band, copied, copy_end);
}

// After the join: the rows next to each band edge that the sweep left.
void edge_copy_band(void* ctx, int band, int first_row, int end_row) {
    fused_job& j = *static_cast<fused_job*>(ctx);
    first_row += j.area.r0;
    end_row += j.area.r0;
    const int head_end = std::min(first_row + copy_reach, end_row);
    copy_job_rows(j, band, first_row, head_end);
    copy_job_rows(j, band, std::max(end_row - copy_reach, head_end), end_row);
}

// What follows the momentum sweep in its fan-out.
enum class level_end { none, copy, exchange };

void run_fused(nest_state& s, int level, level_end end) {
    const bool copy = end == level_end::copy;
    if (!fanout_level_ready(s, level, "momentum")) return;
    fused_job job;
    job.s = &s;
    job.level = level;
    job.nx = s.hdr[level].nx;
    job.sweep = momentum_sweep_of(s, level);  // as momentum_fanout sweeps the level
    const bool geographic = s.geographic != 0;
    // The vector kernels (simd.h): the bytes of momentum_*_cols.
    job.step_x = geographic ? momentum_x_geographic_fast : momentum_x_cartesian_fast;
    job.step_y = geographic ? momentum_y_geographic_fast : momentum_y_cartesian_fast;
    job.copy = copy;
    rest_tracking& rest = s.rest[level];
    node_rect parts[5];
    const int n_parts = step_parts(s, level, parts);
    if (end != level_end::none && n_parts > 1) {
        // Strips that overlap are copied (or compared) only once every strip
        // is stepped.
        run_fused(s, level, level_end::none);
        if (copy)
            swap_swept(s, level);
        else
            exchange_swept(s, level);
        return;
    }
    job.compare = end == level_end::exchange && rest.on;
    job.track = (copy || job.compare) && rest.on;
    for (int i = 0; i < n_parts; ++i) {
        job.area = parts[i];
        const int rows = job.area.r1 - job.area.r0;
        run_bands(s, rows, fused_band, &job);
        if (copy) run_bands(s, rows, edge_copy_band, &job);
    }
    if (job.track) {
        node_rect changed;
        for (const auto& b : job.changed) changed = unite(changed, b.r);
        rest.changed = changed;
    }
    if (end == level_end::exchange) exchange_time_levels(s, level);
}

// Compares and copies (or only compares) the rows of a band (swap_swept,
// exchange_swept).
void changed_copy_band(void* ctx, int band, int first_row, int end_row) {
    fused_job& j = *static_cast<fused_job*>(ctx);
    copy_job_rows(j, band, j.area.r0 + first_row, j.area.r0 + end_row);
}

struct mass_job {
    nest_state* s = nullptr;
    int level = 0;
    bool geographic = false;  // s.geographic
    node_rect area;
    mass_kernels kernels;  // the vector parts of the step (simd.h)
};

void mass_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const mass_job& j = *static_cast<const mass_job*>(ctx);
    const int r0 = j.area.r0;
    mass_cols_with(*j.s, j.geographic, j.level, r0 + first_row, r0 + end_row, j.area.c0,
                   j.area.c1, j.kernels);
}

// Rows of the new level that the momentum step of row r reads: the total
// depth of rows r-1 .. r+2 (the y step's depth beyond the next face) and
// the surface of rows r .. r+1.
constexpr int mass_lead = 2;  // rows above
constexpr int mass_lag = 1;   // rows below

// The mass step, the open boundary and the momentum step of a level in one
// sweep, each band stepping the mass of a row two rows before the momentum
// step of the row below that reads it.
struct mass_momentum_job {
    fused_job mom;             // the momentum sweep and the comparison of rows
    bool geographic = false;   // s.geographic
    bool open_edge = false;    // the open boundary radiates after the mass step
    mass_kernels kernels;
    std::size_t scratch_per_band = 0;
};

// Rows of band first .. end-1 that the neighbouring bands' momentum steps
// read: its first mass_lead rows and its last mass_lag ones (all of a short
// band). They are stepped in a fan-out of their own before the sweep.
row_band head_rows(int first, int end) { return {first, std::min(first + mass_lead, end)}; }
row_band tail_rows(int first, int end) {
    return {std::max(end - mass_lag, std::min(first + mass_lead, end)), end};
}

// The open boundary on the edge nodes of rows first .. end-1 of the area.
void open_edge_rows(mass_momentum_job& j, int first, int end) {
    if (!j.open_edge || first >= end) return;
    nest_state& s = *j.mom.s;
    const int L = j.mom.level;
    node_rect rows = j.mom.area;
    rows.r0 = first, rows.r1 = end;
    open_boundary_rect(s.hdr[L], s.bat[L].data(), s.fluxm_a[L].data(), s.fluxn_a[L].data(),
                       s.etad[L].data(), s, rows);
}

// The mass step and the open boundary of rows first .. end-1 of the area.
void mass_and_edge_rows(mass_momentum_job& j, int first, int end) {
    if (first >= end) return;
    const node_rect& a = j.mom.area;
    mass_cols_with(*j.mom.s, j.geographic, j.mom.level, first, end, a.c0, a.c1, j.kernels);
    open_edge_rows(j, first, end);
}

void mass_band_ends(void* ctx, int /*band*/, int first_row, int end_row) {
    mass_momentum_job& j = *static_cast<mass_momentum_job*>(ctx);
    first_row += j.mom.area.r0;
    end_row += j.mom.area.r0;
    const row_band head = head_rows(first_row, end_row), tail = tail_rows(first_row, end_row);
    mass_and_edge_rows(j, head.first_row, head.end_row);
    mass_and_edge_rows(j, tail.first_row, tail.end_row);
}

void mass_momentum_band(void* ctx, int band, int first_row, int end_row) {
    mass_momentum_job& j = *static_cast<mass_momentum_job*>(ctx);
    fused_job& m = j.mom;
    nest_state& s = *m.s;
    const int L = m.level;
    const int c0 = m.area.c0, c1 = m.area.c1;
    first_row += m.area.r0;
    end_row += m.area.r0;
    if (first_row >= end_row) return;

    // The rows between the band's ends, stepped as the momentum sweep
    // reaches them.
    const int inner_first = head_rows(first_row, end_row).end_row;
    const int inner_end = tail_rows(first_row, end_row).first_row;
    mass_rows_stream mass;
    double* scratch =
        s.mass_stream_scratch.data() + static_cast<std::size_t>(band) * j.scratch_per_band;
    start_mass_rows_stream(mass, s, j.geographic, L, inner_first, inner_end, c0, c1, j.kernels,
                           scratch);

    const int block = std::max(1, 4096 / m.nx);  // as fused_band
    for (int r = first_row; r < end_row; r += block) {
        const int e = std::min(end_row, r + block);
        // The new surface and depth this block's momentum step reads.
        const int before = mass.next_row;
        mass_rows_stream_to(mass, e + mass_lead);
        open_edge_rows(j, before, mass.next_row);
        momentum_block(m, band, r, e);
    }
}

}  // namespace

bool mass_momentum_exchange_fused(nest_state& s, int level, bool open_edge) {
    if (s.decomposed || !level_arrays_ready(s, level)) return false;
    node_rect parts[5];
    if (step_parts(s, level, parts) != 1) return false;
    mass_momentum_job job;
    fused_job& m = job.mom;
    m.s = &s;
    m.level = level;
    m.nx = s.hdr[level].nx;
    m.sweep = momentum_sweep_of(s, level);
    job.geographic = s.geographic != 0;
    m.step_x = job.geographic ? momentum_x_geographic_fast : momentum_x_cartesian_fast;
    m.step_y = job.geographic ? momentum_y_geographic_fast : momentum_y_cartesian_fast;
    rest_tracking& rest = s.rest[level];
    m.compare = rest.on;
    m.track = rest.on;
    m.area = parts[0];
    job.open_edge = open_edge;
    job.kernels = vector_mass_kernels();
    job.scratch_per_band = mass_stream_scratch_size(m.area.c0, m.area.c1);
    const std::size_t scratch =
        job.scratch_per_band * static_cast<std::size_t>(fanout_bands(s.n_workers));
    if (s.mass_stream_scratch.size() < scratch) s.mass_stream_scratch.resize(scratch);

    // The edge nodes outside the area take the open boundary here; those
    // inside it take it again in the sweep, after their mass step.
    if (open_edge)
        open_boundary(s.hdr[level], s.bat[level].data(), s.fluxm_a[level].data(),
                      s.fluxn_a[level].data(), s.etad[level].data(), s);
    const int rows = m.area.r1 - m.area.r0;
    run_bands(s, rows, mass_band_ends, &job);
    run_bands(s, rows, mass_momentum_band, &job);
    if (m.track) {
        node_rect changed;
        for (const auto& b : m.changed) changed = unite(changed, b.r);
        rest.changed = changed;
    }
    exchange_time_levels(s, level);
    return true;
}

void mass_swept(nest_state& s, int level) {
    mass_job job;
    job.s = &s;
    job.level = level;
    job.geographic = s.geographic != 0;
    job.kernels = vector_mass_kernels();
    if (!fanout_level_ready(s, level, "mass")) return;
    node_rect parts[5];
    const int n_parts = step_parts(s, level, parts);
    for (int i = 0; i < n_parts; ++i) {
        job.area = parts[i];
        run_bands(s, job.area.r1 - job.area.r0, mass_band, &job);
    }
}

void momentum_fused(nest_state& s, int level) { run_fused(s, level, level_end::none); }

void momentum_swap_fused(nest_state& s, int level) { run_fused(s, level, level_end::copy); }

void momentum_exchange_fused(nest_state& s, int level) {
    run_fused(s, level, level_end::exchange);
}

// Compares the swept rows of the new time level with the current one, band
// by band, and notes the rows that changed for the rest skipping; with
// `copy` the changed rows are also copied over the current level.
static void note_changed_rows(nest_state& s, int level, bool copy) {
    fused_job job;
    job.s = &s;
    job.level = level;
    job.nx = s.hdr[level].nx;
    job.track = true;
    job.copy = copy;
    node_rect parts[5];
    const int n_parts = step_parts(s, level, parts);
    for (int i = 0; i < n_parts; ++i) {
        job.area = parts[i];
        run_bands(s, job.area.r1 - job.area.r0, changed_copy_band, &job);
    }
    rest_tracking& rest = s.rest[level];
    rest.changed = node_rect{};
    for (const auto& b : job.changed) rest.changed = unite(rest.changed, b.r);
}

void swap_swept(nest_state& s, int level) {
    if (!fanout_level_ready(s, level, "swap")) return;
    if (!s.rest[level].on) {
        swap_fanout(s, level);
        return;
    }
    note_changed_rows(s, level, true);
}

void exchange_swept(nest_state& s, int level) {
    if (!fanout_level_ready(s, level, "swap")) return;
    if (s.rest[level].on) note_changed_rows(s, level, false);  // compare only
    exchange_time_levels(s, level);
}

}  // namespace pelago
