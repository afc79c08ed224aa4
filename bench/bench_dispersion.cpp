// Cost of a dispersive step (-d) against a plain one.
//
//   bench_dispersion [--n=1500] [--steps=20] [--repeats=5] [--threads=1,all]
//                    [--passes=1]
//
// The case: a geographical level of n x n nodes at 0.01 degrees from 30 N
// (30 to 45 N for n = 1500), 4000 m of ocean over the western 70 % rising
// linearly to 100 m at 90 % of the width, then land up to 200 m in the east
// (a coast with drying ground and inactive land), the surface
// 0.5 cos(2 pi i / 375) cos(2 pi j / 375) m on the wet nodes (i the column,
// j the row), Manning n = 0.025, non-linear terms, full sweeps (no skipping
// of water at rest, as PELAGO_SKIP_REST=0). The time step keeps the Courant
// number at 0.5 on the northern row.
//
// Both arms are the level step of the time loop (step_level) on the fused
// path without skipping of water at rest, without the edge hooks: plain, the
// mass sweep then momentum and time-level copy in one sweep; with -d, the
// mass sweep, the momentum sweep, the dispersive correction, the copy. Each arm runs
// `steps` cycles from the same initial state, `repeats` times, alternating
// with the other arm; the best and the median time per step are printed, and
// their ratio. Run it pinned (taskset) on a quiet machine; other load shows
// as spread between the best and the median.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "solver/kernels/coefficients.h"
#include "solver/kernels/dispersion.h"
#include "solver/stepping/level_step.h"
#include "solver/parallel/parallel.h"
#include "solver/parallel/rest.h"
#include "solver/state.h"

namespace {

using namespace pelago;

void make_case(nest_state& s, int n, int workers, int passes) {
    init_nest_state(s);
    s.geographic = 1;
    s.n_workers = workers;
    s.manning[0] = 4.9 * 0.025 * 0.025;
    s.dispersion_passes = passes;
    level_header& h = s.hdr[0];
    h.nx = h.ny = n;
    h.nm = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    h.x_inc = h.y_inc = 0.01;
    h.x_min = 140.0;
    h.y_min = 30.0;
    h.x_max = h.x_min + (n - 1) * h.x_inc;
    h.y_max = h.y_min + (n - 1) * h.y_inc;
    h.z_min = -4000;
    const double pi = 3.141592653589793;
    const double dx_north = h.x_inc * pi / 180 * 6371000.0 * std::cos(h.y_max * pi / 180);
    s.dt[0] = 0.5 * dx_north / std::sqrt(9.8 * 4000) / std::sqrt(2.0);
    if (alloc_level(s, 0) != 0) std::exit(1);
    if (fill_coefficient_rows(s) != 0) std::exit(1);
    if (dispersion_prepare(s, 0) != 0) std::exit(1);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const double x = static_cast<double>(i) / (n - 1);
            double bat = 4000;
            if (x > 0.7) bat = 4000 - (x - 0.7) / 0.2 * 3900;
            if (x > 0.9) bat = 100 - (x - 0.9) / 0.1 * 300;
            const std::size_t k = static_cast<std::size_t>(j) * n + i;
            const double eta = 0.5 * std::cos(2 * pi * i / 375.0) * std::cos(2 * pi * j / 375.0);
            s.bat[0][k] = bat;
            const bool wet = bat + eta > 0;
            s.etaa[0][k] = s.etad[0][k] = wet ? eta : -bat;
            s.htotal_a[0][k] = s.htotal_d[0][k] = wet ? bat + eta : 0;
        }
    start_workers(s);
}

double run(nest_state& s, int steps) {
    level_stepper st;  // the fused path
    st.skip_rest = false;
    start_level_stepping(s, st);
    const level_hooks none;
    // One step untimed: the first dispersive step also makes the bed's part of
    // the weights and the workers' buffers, once for the whole run, and the
    // first step of either kind touches every page of the level.
    (void)step_level(s, st, 0, 0, none);
    const auto t0 = bench::clock_type::now();
    for (int i = 0; i < steps; ++i) (void)step_level(s, st, 0, 0, none);
    return bench::seconds_since(t0) / steps;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 1500, steps = 20, repeats = 5, passes = 1;
    std::string threads = "1,all";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&](const char* key) {
            const std::string k = key;
            return a.rfind(k, 0) == 0 ? a.substr(k.size()) : std::string();
        };
        if (!val("--n=").empty()) n = std::atoi(val("--n=").c_str());
        else if (!val("--steps=").empty()) steps = std::atoi(val("--steps=").c_str());
        else if (!val("--repeats=").empty()) repeats = std::atoi(val("--repeats=").c_str());
        else if (!val("--threads=").empty()) threads = val("--threads=");
        else if (!val("--passes=").empty()) passes = std::atoi(val("--passes=").c_str());
        else {
            std::fprintf(stderr, "bench_dispersion: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("dispersive against plain step, %d x %d geographical nodes, %d steps x %d "
                "repeats, %d correction pass(es), the correction on %s\n",
                n, n, steps, repeats, passes, dispersion_instruction_set());
    std::printf("%8s %12s %12s %12s %12s %8s %8s\n", "workers", "plain best", "plain med",
                "disp best", "disp med", "best x", "med x");
    for (int w : bench::parse_list(threads, all)) {
        std::vector<double> tp, td;
        for (int rep = 0; rep < repeats; ++rep) {
            nest_state a, b;
            make_case(a, n, w, passes);
            tp.push_back(run(a, steps));
            a = nest_state{};
            make_case(b, n, w, passes);
            b.dispersion = 1;
            td.push_back(run(b, steps));
        }
        std::sort(tp.begin(), tp.end());
        std::sort(td.begin(), td.end());
        const double pm = tp[tp.size() / 2], dm = td[td.size() / 2];
        std::printf("%8d %10.2f ms %10.2f ms %10.2f ms %10.2f ms %8.2f %8.2f\n", w, 1e3 * tp[0],
                    1e3 * pm, 1e3 * td[0], 1e3 * dm, td[0] / tp[0], dm / pm);
        std::fflush(stdout);
    }
    return 0;
}
