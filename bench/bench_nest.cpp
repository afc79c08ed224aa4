// Accuracy of the parent-child boundary exchange: a nested run against a
// single grid at the child's spacing over the whole basin.
//
//   bench_nest [--cases=A,B,C] [--workers=N] [--end=4200] [--details]
//
// A flat basin 50 m deep, closed by walls (no open boundary), 201 x 161
// nodes 900 m apart (dt 12 s); a child 87 x 87 nodes 300 m apart over
// x 87000 .. 112800 m, y 59100 .. 84900 m (2 sub-steps of 6 s); the single
// fine grid 601 x 481 nodes 300 m apart (dt 6 s), whose nodes include every
// child node. The initial surface is a hump 0.5 exp(-(r/R)^2), sampled at
// the nodes of the parent and of the fine grid (the child is interpolated
// from the parent as a run does; the hump lies far outside it):
//   A  R 4 km at (60000, 72000)  the wave crosses the child from the west
//   B  R 4 km at (70000, 45000)  an oblique crossing through the south-west
//   C  R 2.5 km at (66000, 60000) a shorter wave
// The walls are far enough that no reflection reaches the child before the
// end (4200 s).
//
// Every parent step (12 s) the child's interior nodes, three cells and more
// in from its edge, are compared with the fine grid at the same points;
// errors are in mm, RMS over the nodes and the instants of a window, and the
// largest over them. "during": the instants from the first to the last at
// which the child's largest |eta| is at least 20 % of its peak; "after":
// from the end of that window to the end. "parent alone" compares the parent
// nodes inside the same interior with the fine grid (the parent of a one-way
// run is the parent alone). Each transfer runs one-way and two-way (-U).
// Results do not depend on the worker count.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/solver_fixture.h"
#include "solver/diagnostics/maxima.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"
#include "solver/stepping/level_step.h"
#include "solver/stepping/nesting.h"
#include "solver/stepping/timestep.h"

using namespace pelago;

namespace {

struct hump_case {
    const char* name;
    double radius, x, y;
};

const hump_case all_cases[] = {
    {"A", 4000, 60000, 72000},
    {"B", 4000, 70000, 45000},
    {"C", 2500, 66000, 60000},
};

// One way of passing the parent's fluxes to the child.
struct transfer {
    const char* name;
    int old_transfer;
    int absorbs;
};

const transfer transfers[] = {
    {"earlier releases (-b)", 1, 0},
    {"corrected positions, the parent's flux as it is", 0, 0},
    {"corrected positions, edge letting out what the child radiates (default)", 0, 1},
};

constexpr double depth = 50;
constexpr double amp = 0.5;
constexpr double end_time_default = 4200;
constexpr int margin = 3;  // interior: nodes this many cells in from the child's edge

// A flat basin of the benchmark's depth on a regular grid.
level_header grid(double x_min, double y_min, double inc, int nx, int ny) {
    level_header h = testlevel::grid(x_min, y_min, inc, nx, ny);
    h.z_min = h.z_max = -depth;
    return h;
}

const level_header parent_grid = grid(0, 0, 900, 201, 161);
const level_header child_grid = grid(87000, 59100, 300, 87, 87);
const level_header fine_grid = grid(0, 0, 300, 601, 481);

// Level 0 of a run: the basin with the hump, the fluxes at rest.
bool setup(nest_state& s, const level_header& top, double dt, int workers, const hump_case& hc) {
    init_nest_state(s);
    s.n_workers = workers;
    s.dt[0] = dt;
    s.hdr[0] = top;
    if (alloc_level(s, 0) != 0) return false;
    s.bat[0].assign(top.nm, depth);
    for (int r = 0; r < top.ny; ++r)
        for (int c = 0; c < top.nx; ++c) {
            const double dx = top.x_min + c * top.x_inc - hc.x, dy = top.y_min + r * top.y_inc - hc.y;
            s.etaa[0][r * top.nx + c] = amp * std::exp(-(dx * dx + dy * dy) / (hc.radius * hc.radius));
        }
    return true;
}

// One cycle of level 0 in a closed basin, on the reference path.
void cycle(nest_state& s, bool nested) {
    const level_stepper reference{solver_path::reference, false};
    if (step_level(s, reference, 0, nested ? 1 : 0, level_hooks{}) != 0) std::exit(1);
    s.sim_time += s.dt[0];
}

// Fine-grid surface at the child's nodes, one frame per parent step, and the
// "during" window: the steps from the first to the last at which its largest
// |eta| over the child's interior is at least 20 % of its peak.
struct frames {
    std::vector<std::vector<double>> f;
    int t_begin = 0, t_end = 0;
    double peak_mm = 0;
};

bool interior(int c, int r);

int fine_col(int c) { return static_cast<int>(std::lround((child_grid.x_min + c * child_grid.x_inc) / fine_grid.x_inc)); }
int fine_row(int r) { return static_cast<int>(std::lround((child_grid.y_min + r * child_grid.y_inc) / fine_grid.y_inc)); }

frames run_fine(const hump_case& hc, int workers, int n_steps) {
    nest_state s;
    if (!setup(s, fine_grid, 6.0, workers, hc)) std::exit(1);
    frames out;
    std::vector<double> peak_t;
    for (int n = 0; n < n_steps; ++n) {
        cycle(s, false);
        cycle(s, false);
        std::vector<double> f(child_grid.nm, 0.0);
        double m = 0;
        for (int r = 0; r < child_grid.ny; ++r)
            for (int c = 0; c < child_grid.nx; ++c) {
                const double v = s.etaa[0][fine_row(r) * fine_grid.nx + fine_col(c)];
                f[r * child_grid.nx + c] = v;
                if (interior(c, r)) m = std::max(m, std::fabs(v));
            }
        out.f.push_back(std::move(f));
        peak_t.push_back(m);
    }
    const double peak = *std::max_element(peak_t.begin(), peak_t.end());
    out.peak_mm = 1000 * peak;
    out.t_begin = out.t_end = -1;
    for (int n = 0; n < n_steps; ++n)
        if (peak_t[n] >= 0.2 * peak) {
            if (out.t_begin < 0) out.t_begin = n;
            out.t_end = n;
        }
    return out;
}

struct window_error {
    double rms_mm = 0, max_mm = 0;
};

struct run_error {
    window_error during, after, parent_during;
    double peak_mm = 0;
    int t_begin = 0, t_end = 0;  // the "during" window, in parent steps
};

struct accum {
    double sum2 = 0, worst = 0;
    long n = 0;
    void add(double d) {
        sum2 += d * d;
        worst = std::max(worst, std::fabs(d));
        ++n;
    }
    window_error get() const {
        return {n ? 1000 * std::sqrt(sum2 / n) : 0.0, 1000 * worst};
    }
};

bool interior(int c, int r) {
    return c >= margin && c <= child_grid.nx - 1 - margin && r >= margin && r <= child_grid.ny - 1 - margin;
}

run_error run_nested(const hump_case& hc, const transfer& tr, int two_way, int workers,
                     const frames& fine) {
    nest_state s;
    if (!setup(s, parent_grid, 12.0, workers, hc)) std::exit(1);
    // The transfer is chosen before the child is allocated, as the command line does.
    s.old_nest_transfer = tr.old_transfer;
    s.nest_edge_absorbs = tr.absorbs;
    s.two_way = two_way;
    if (testlevel::setup_level(s, 1, child_grid, std::vector<double>(child_grid.nm, depth)) != 0)
        std::exit(1);
    s.dt[1] = 6.0;  // 2 sub-steps
    interpolate_children(s, 1);

    const int n_steps = static_cast<int>(fine.f.size());
    const int nx = child_grid.nx;
    std::vector<std::vector<double>> child(n_steps), parent(n_steps);
    std::vector<double> peak_t(n_steps, 0.0);
    for (int n = 0; n < n_steps; ++n) {
        cycle(s, true);
        child[n].assign(s.etaa[1].begin(), s.etaa[1].end());
        parent[n].assign(s.etaa[0].begin(), s.etaa[0].end());
        double m = 0;
        for (int r = 0; r < child_grid.ny; ++r)
            for (int c = 0; c < nx; ++c)
                if (interior(c, r)) m = std::max(m, std::fabs(child[n][r * nx + c]));
        peak_t[n] = m;
    }
    run_error e;
    e.peak_mm = 1000 * *std::max_element(peak_t.begin(), peak_t.end());
    const int t0 = fine.t_begin, t1 = fine.t_end;
    e.t_begin = t0, e.t_end = t1;
    accum during, after, pd;
    for (int n = 0; n < n_steps; ++n) {
        const bool in_during = n >= t0 && n <= t1;
        if (!in_during && n < t0) continue;
        for (int r = 0; r < child_grid.ny; ++r)
            for (int c = 0; c < nx; ++c) {
                if (!interior(c, r)) continue;
                const double d = child[n][r * nx + c] - fine.f[n][r * nx + c];
                (in_during ? during : after).add(d);
            }
        if (!in_during) continue;
        // Parent nodes inside the same interior; they lie on fine nodes.
        for (int r = 0; r < child_grid.ny; ++r)
            for (int c = 0; c < nx; ++c) {
                if (!interior(c, r)) continue;
                const double x = child_grid.x_min + c * child_grid.x_inc;
                const double y = child_grid.y_min + r * child_grid.y_inc;
                const double u = x / parent_grid.x_inc, v = y / parent_grid.y_inc;
                if (std::fabs(u - std::round(u)) > 1e-9 || std::fabs(v - std::round(v)) > 1e-9) continue;
                const int pc = static_cast<int>(std::lround(u)), pr = static_cast<int>(std::lround(v));
                pd.add(parent[n][pr * parent_grid.nx + pc] - fine.f[n][r * nx + c]);
            }
    }
    e.during = during.get();
    e.after = after.get();
    e.parent_during = pd.get();
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    std::string case_list = "A,B,C";
    int workers = 4;
    double end_time = end_time_default;
    bool details = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--cases=", 0) == 0)
            case_list = a.substr(8);
        else if (a.rfind("--workers=", 0) == 0)
            workers = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--end=", 0) == 0)
            end_time = std::atof(a.c_str() + 6);
        else if (a == "--details")
            details = true;
        else {
            std::fprintf(stderr, "usage: bench_nest [--cases=A,B,C] [--workers=N] [--end=4200] [--details]\n");
            return 2;
        }
    }
    const int n_steps = static_cast<int>(std::lround(end_time / 12.0));
    const auto t0 = bench::clock_type::now();
    std::printf("Nested child against a single 300 m grid; child interior minus fine grid, RMS / max in mm\n");
    std::printf("(flat 50 m basin, parent 900 m dt 12 s, child 300 m 2 x 6 s, fine 300 m dt 6 s, to %.0f s)\n\n",
                end_time);
    struct row {
        std::string name;
        run_error one, two;
    };
    for (const transfer& tr : transfers) {
        std::printf("Transfer: %s\n", tr.name);
        std::printf("| case | peak | parent alone, during | one-way, during | one-way, after | two-way, during | two-way, after |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        for (const hump_case& hc : all_cases) {
            if (case_list.find(hc.name) == std::string::npos) continue;
            static std::vector<std::pair<std::string, frames>> fine_cache;
            const frames* fine = nullptr;
            for (auto& fc : fine_cache)
                if (fc.first == hc.name) fine = &fc.second;
            if (!fine) {
                fine_cache.emplace_back(hc.name, run_fine(hc, workers, n_steps));
                fine = &fine_cache.back().second;
            }
            const run_error one = run_nested(hc, tr, 0, workers, *fine);
            const run_error two = run_nested(hc, tr, 1, workers, *fine);
            std::printf("| %s | %.0f | %.2f / %.1f | %.2f / %.1f | %.2f / %.1f | %.2f / %.1f | %.2f / %.1f |\n",
                        hc.name, one.peak_mm, one.parent_during.rms_mm, one.parent_during.max_mm,
                        one.during.rms_mm, one.during.max_mm, one.after.rms_mm, one.after.max_mm,
                        two.during.rms_mm, two.during.max_mm, two.after.rms_mm, two.after.max_mm);
            if (details)
                std::printf("|   | fine grid peak %.0f mm; during %d .. %d s; child peak one-way %.0f, two-way %.0f | | | | | |\n",
                            fine->peak_mm, 12 * (fine->t_begin + 1), 12 * (fine->t_end + 1),
                            one.peak_mm, two.peak_mm);
        }
        std::printf("\n");
    }
    std::printf("wall clock %.1f s\n", bench::seconds_since(t0));
    return 0;
}
