#include "solver/fused.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/momentum.h"
#include "solver/parallel.h"

namespace pelago {

namespace {

using step_proc = void (*)(nest_state&, int, int, int);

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
    int rows_x = 0;  // sweep rows of the x step: 0 .. rows_x-1
    int rows_y = 0;  // and of the y step
    step_proc step_x = nullptr;
    step_proc step_y = nullptr;
    bool copy = false;  // also copy the new time level over the current one
};

// Copies rows first .. end-1 of the new time level over the current one.
void copy_rows(nest_state& s, int L, std::size_t nx, int first, int end) {
    if (first >= end) return;
    const std::size_t a = static_cast<std::size_t>(first) * nx;
    const std::size_t n = static_cast<std::size_t>(end - first) * nx * sizeof(double);
    std::memcpy(s.etaa[L].data() + a, s.etad[L].data() + a, n);
    std::memcpy(s.fluxm_a[L].data() + a, s.fluxm_d[L].data() + a, n);
    std::memcpy(s.fluxn_a[L].data() + a, s.fluxn_d[L].data() + a, n);
    std::memcpy(s.htotal_a[L].data() + a, s.htotal_d[L].data() + a, n);
}

void fused_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const fused_job& j = *static_cast<const fused_job*>(ctx);
    nest_state& s = *j.s;
    const int L = j.level;
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    double* M = s.fluxm_d[L].data();
    double* N = s.fluxn_d[L].data();

    // Blocks of about 32 KB per array: the six input arrays of a block and
    // the rows around it stay in cache from the x step to the y step.
    const int block = std::max(1, 4096 / j.nx);
    const int copy_end = end_row - copy_reach;  // later rows wait for the join
    int copied = first_row + copy_reach;        // so do the first ones
    for (int r = first_row; r < end_row; r += block) {
        const int e = std::min(end_row, r + block);
        // The steps write their target only where a face carries a flux; every
        // other face of the new level is 0, cleared here rather than in a pass
        // of its own (the rows beyond a sweep included).
        std::fill(M + r * nx, M + e * nx, 0.0);
        std::fill(N + r * nx, N + e * nx, 0.0);
        if (r < j.rows_x) j.step_x(s, L, r, std::min(e, j.rows_x));
        if (r < j.rows_y) j.step_y(s, L, r, std::min(e, j.rows_y));
        if (j.copy) {
            const int upto = std::min(e - copy_reach, copy_end);
            if (upto > copied) {
                copy_rows(s, L, nx, copied, upto);
                copied = upto;
            }
        }
    }
    if (j.copy && copy_end > copied) copy_rows(s, L, nx, copied, copy_end);
}

// After the join: the rows next to each band edge that the sweep left.
void edge_copy_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const fused_job& j = *static_cast<const fused_job*>(ctx);
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    const int head_end = std::min(first_row + copy_reach, end_row);
    copy_rows(*j.s, j.level, nx, first_row, head_end);
    copy_rows(*j.s, j.level, nx, std::max(end_row - copy_reach, head_end), end_row);
}

bool level_ready(const nest_state& s, int level) {
    bool ok = level >= 0 && level < MAX_LEVELS && s.level_id[level] >= 0 &&
              s.hdr[level].nx >= 1 && s.hdr[level].ny >= 1;
    if (ok) {
        const std::size_t nm = static_cast<std::size_t>(s.hdr[level].nx) *
                               static_cast<std::size_t>(s.hdr[level].ny);
        ok = s.hdr[level].nm == nm;
        for (const auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a,
                              &s.fluxn_d, &s.htotal_a, &s.htotal_d})
            ok = ok && (*a)[level].size() >= nm;
    }
    if (!ok)
        std::fprintf(stderr,
                     "PELAGO: momentum fan-out of level %d, which is not allocated; skipped.\n",
                     level);
    return ok;
}

void run_fused(nest_state& s, int geographic, int level, bool copy) {
    if (!level_ready(s, level)) return;
    // The sweep of the level, as momentum_fanout sets it.
    s.x_first_col = level > 0 ? 1 : 0;
    s.y_col_margin = level == 0 ? 1 : 0;
    s.adv_margin = level == 0 ? 10 : 0;
    if (s.linear) s.adv_margin = 1000000;  // no advection anywhere

    fused_job job;
    job.s = &s;
    job.level = level;
    job.nx = s.hdr[level].nx;
    const int ny = s.hdr[level].ny;
    job.rows_x = level == 0 ? ny - 1 : ny;
    job.rows_y = ny - 1;
    job.step_x = geographic ? momentum_x_geographic : momentum_x_cartesian;
    job.step_y = geographic ? momentum_y_geographic : momentum_y_cartesian;
    job.copy = copy;
    run_bands(s, ny, fused_band, &job);
    if (copy) run_bands(s, ny, edge_copy_band, &job);
}

}  // namespace

bool fused_solver_requested() {
    const char* v = std::getenv("PELAGO_SOLVER");
    if (!v || !*v || std::strcmp(v, "fused") == 0) return true;
    if (std::strcmp(v, "reference") == 0) return false;
    std::fprintf(stderr,
                 "PELAGO: PELAGO_SOLVER=%s is neither \"reference\" nor \"fused\"; using the "
                 "reference solver.\n",
                 v);
    return false;
}

void momentum_fused(nest_state& s, int geographic, int level) {
    run_fused(s, geographic, level, false);
}

void momentum_swap_fused(nest_state& s, int geographic, int level) {
    run_fused(s, geographic, level, true);
}

}  // namespace pelago
