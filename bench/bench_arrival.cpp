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

#include "io/surfer.h"
#include "solver/arrival.h"
#include "solver/coefficients.h"
#include "solver/nesting.h"
#include "solver/parallel.h"
#include "solver/state.h"

using namespace pelago;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::vector<int> parse_list(const std::string& text, int all) {
    std::vector<int> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        const std::string item = text.substr(i, j - i);
        if (item == "all") out.push_back(all);
        else if (!item.empty()) out.push_back(std::atoi(item.c_str()));
        i = j + 1;
    }
    return out;
}

// n x n nodes 0.005 * 2000 / n degrees apart from 30 N: 4000 m of ocean over
// the western 55 %, a slope to a 100 m shelf, a winding coast near 88 % of the
// width and land rising to 120 m behind it; three broad humps of water.
void make_level(nest_state& s, int n, int n_workers) {
    init_nest_state(s);
    s.geographic = 1;
    s.n_workers = n_workers;
    level_header& h = s.hdr[0];
    h.nx = h.ny = n;
    h.nm = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    h.x_inc = h.y_inc = 0.005 * 2000.0 / n;
    h.x_min = 140.0, h.y_min = 30.0;
    h.x_max = h.x_min + (n - 1) * h.x_inc;
    h.y_max = h.y_min + (n - 1) * h.y_inc;
    h.z_min = -4000;
    s.dt[0] = 0.5 * h.x_inc * 111000.0 * std::cos(50.0 * 3.141592653589793 / 180) / std::sqrt(9.8 * 4000);
    if (alloc_level(s, 1, 0) != 0 || fill_coefficient_rows(s) != 0) std::exit(1);
    const double cx[] = {0.25, 0.4, 0.7}, cy[] = {0.3, 0.65, 0.5}, amp[] = {2.0, -1.5, 1.0};
    for (int r = 0; r < n; ++r) {
        const double y = static_cast<double>(r) / n;
        const double coast = 0.88 + 0.04 * std::sin(y * 37.0);
        for (int c = 0; c < n; ++c) {
            const double x = static_cast<double>(c) / n;
            double bat = x < 0.55 ? 4000 : x < 0.65 ? 4000 - (x - 0.55) / 0.10 * 3900
                                                    : 100 * (coast - x) / (coast - 0.65);
            bat = std::max(bat, -120.0);
            double eta = 0;
            for (int i = 0; i < 3; ++i) {
                const double dx = (x - cx[i]) / 0.05, dy = (y - cy[i]) / 0.05;
                eta += amp[i] * std::exp(-0.5 * (dx * dx + dy * dy));
            }
            const std::size_t k = static_cast<std::size_t>(r) * n + c;
            s.bat[0][k] = bat;
            s.etaa[0][k] = bat <= 0 ? -bat : eta;
            s.htotal_a[0][k] = bat <= 0 ? 0 : bat + eta;
        }
    }
}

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
    if (alloc_level(s, 1, 0) != 0 || fill_coefficient_rows(s) != 0) return false;
    if (read_grid_binary(bathy.c_str(), g, s.bat[0], -1) != 0) return false;
    grid_header e{};
    if (read_grid_header(source.c_str(), e) != 1 || read_grid_binary(source.c_str(), e, s.etaa[0], 1) != 0)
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
        if (bathy.empty()) make_level(s, n, w);
        else load_level(s, bathy, source, dt, w);
        const std::size_t nm = s.hdr[0].nm;
        s.wmax.assign(nm, 0.0f);
        s.work.assign(nm, 0.0f);
        if (start_arrival_tracking(s, 0, 0.01) != 0) return 1;
        start_workers(s);
        double t_step = 0, t_arr = 0, t_max = 0, t = 0;
        for (int i = 0; i <= steps; ++i) {
            auto t0 = clock_type::now();
            mass_fanout(s, 1, 0);
            momentum_fanout(s, 1, 0);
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
