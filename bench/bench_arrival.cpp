// Cost of the arrival tracker (-a) against the step it follows, on a
// synthetic geographical level (deep ocean, slope, shelf, a coast with land,
// three humps of water), for several worker counts. Each step runs mass,
// momentum and swap fan-outs, then the tracker; both are timed separately in
// the same loop, so a busy machine slows both alike. The maximum-level
// tracker (-M) is timed the same way for comparison.
//
//   bench_arrival [--size=2000] [--steps=100] [--threads=1,4,all]
//                 [--grids=bathy.grd,source.grd --dt=1]   (a real level instead,
//                 geographic; e.g. the grids of the bundled example)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "io/surfer.h"
#include "solver/diagnostics/arrival.h"
#include "solver/diagnostics/maxima.h"
#include "solver/kernels/coefficients.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"
#include "solver/stepping/nesting.h"

using namespace pelago;
using namespace bench;

namespace {

// The level of a bathymetry grid (elevation, read as depth) and a source
// grid (the initial surface), in geographic coordinates.
bool load_level(nest_state& s, const std::string& bathy, const std::string& source, double dt, int n_workers) {
    init_nest_state(s);
    s.geographic = 1;
    s.n_workers = n_workers;
    grid_header g{};
    if (read_grid_header(bathy.c_str(), g) != 1) return false;
    level_header& h = s.hdr[0];
    h.nx = g.nx, h.ny = g.ny;
    h.nm = static_cast<uint32_t>(g.nx) * static_cast<uint32_t>(g.ny);
    h.x_min = g.x_min, h.x_max = g.x_max, h.y_min = g.y_min, h.y_max = g.y_max;
    h.x_inc = (g.x_max - g.x_min) / (g.nx - 1);
    h.y_inc = (g.y_max - g.y_min) / (g.ny - 1);
    h.z_min = g.z_min, h.z_max = g.z_max;
    s.dt[0] = dt;
    if (alloc_level(s, 0) != 0 || fill_coefficient_rows(s) != 0) return false;
    if (read_grid_binary(bathy.c_str(), g, s.bat[0].data(), s.bat[0].size(), -1) != 0) return false;
    grid_header e{};
    if (read_grid_header(source.c_str(), e) != 1 || read_grid_binary(source.c_str(), e, s.etaa[0].data(), s.etaa[0].size(), 1) != 0)
        return false;
    for (std::size_t k = 0; k < h.nm; ++k) {
        const double d = s.bat[0][k] + s.etaa[0][k];
        if (s.bat[0][k] <= 0 && d <= 0) s.etaa[0][k] = -s.bat[0][k];
        s.htotal_a[0][k] = d > 0 ? d : 0;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int n = 2000, steps = 100;
    std::string bathy, source;
    double dt = 1;
    std::vector<int> threads = {1, 4, all};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--size=", 0) == 0) n = std::atoi(a.c_str() + 7);
        else if (a.rfind("--steps=", 0) == 0) steps = std::atoi(a.c_str() + 8);
        else if (a.rfind("--threads=", 0) == 0) threads = parse_list(a.substr(10), all);
        else if (a.rfind("--grids=", 0) == 0 && a.find(',') != std::string::npos) {
            bathy = a.substr(8, a.find(',') - 8);
            source = a.substr(a.find(',') + 1);
        } else if (a.rfind("--dt=", 0) == 0) dt = std::atof(a.c_str() + 5);
        else {
            std::fprintf(stderr, "usage: bench_arrival [--size=2000] [--steps=100] [--threads=1,4,all] "
                                 "[--grids=bathy.grd,source.grd --dt=1]\n");
            return 1;
        }
    }
    if (n < 3 || steps < 1 || threads.empty()) {
        std::fprintf(stderr, "bench_arrival: size, steps and threads must be positive\n");
        return 1;
    }
    if (!bathy.empty()) {
        nest_state probe;
        if (!load_level(probe, bathy, source, dt, 1)) {
            std::fprintf(stderr, "bench_arrival: cannot read %s and %s as Surfer 6 binary grids\n",
                         bathy.c_str(), source.c_str());
            return 1;
        }
        std::printf("level of %s (%d x %d), dt %g s, %d steps; seconds per step and tracker cost per step\n",
                    bathy.c_str(), probe.hdr[0].nx, probe.hdr[0].ny, dt, steps);
    } else {
        std::printf("geographic level %d x %d, %d steps; seconds per step and tracker cost per step\n", n, n,
                    steps);
    }
    std::printf("%8s %10s %10s %9s %9s %10s %9s\n", "workers", "step", "arrival", "% step", "ns/node",
                "max level", "% step");
    for (int w : threads) {
        nest_state s;
        if (bathy.empty()) make_coast_level(s, n, w, 10.0, 0.0);
        else load_level(s, bathy, source, dt, w);
        const std::size_t nm = s.hdr[0].nm;
        s.wmax.assign(nm, 0.0f);
        s.work.assign(nm, 0.0f);
        if (start_arrival_tracking(s, 0, 0.01) != 0) return 1;
        start_workers(s);
        double t_step = 0, t_arr = 0, t_max = 0, t = 0;
        for (int i = 0; i <= steps; ++i) {
            auto t0 = clock_type::now();
            mass_fanout(s, 0);
            momentum_fanout(s, 0);
            swap_fanout(s, 0);
            const double a = seconds_since(t0);
            t += s.dt[0];
            t0 = clock_type::now();
            track_arrival(s, 0, t);
            const double b = seconds_since(t0);
            t0 = clock_type::now();
            max_level_tracker(s, 0);
            const double c = seconds_since(t0);
            if (i > 0) t_step += a, t_arr += b, t_max += c;  // step 0 warms up
        }
        std::printf("%8d %10.5f %10.6f %8.1f%% %9.2f %10.6f %8.1f%%\n", w, t_step / steps, t_arr / steps,
                    100 * t_arr / t_step, 1e9 * t_arr / steps / static_cast<double>(nm), t_max / steps,
                    100 * t_max / t_step);
    }
    return 0;
}
