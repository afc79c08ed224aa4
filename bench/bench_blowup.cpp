// Cost of the blow-up scan of the time loop against the cycles it watches:
// one scan (every surface and flux of the level) every BLOWUP_CHECK_INTERVAL
// cycles, on a Cartesian level of n x n nodes, 1000 m deep with a hump.
//
//   bench_blowup [--size=2000] [--threads=N]
//
// Prints the time of one cycle (mass, both momentum steps, swap), of one
// scan, and the share of the run the scans take.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "solver/blowup.h"
#include "solver/parallel.h"
#include "solver/state.h"

using namespace pelago;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void make_level(nest_state& s, int n, int workers) {
    init_nest_state(s);
    s.n_workers = workers;
    level_header& h = s.hdr[0];
    h.nx = h.ny = n;
    h.nm = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    h.x_inc = h.y_inc = 500.0;
    h.x_max = h.y_max = (n - 1) * 500.0;
    h.z_min = -1000;
    s.dt[0] = 0.4 * 500.0 / std::sqrt(9.8 * 1000);
    if (alloc_level(s, 0, 0) != 0) std::exit(1);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = (c - n / 2) / 20.0, y = (r - n / 2) / 20.0;
            const std::size_t k = static_cast<std::size_t>(r) * n + c;
            s.bat[0][k] = 1000;
            s.etaa[0][k] = std::exp(-(x * x + y * y));
            s.htotal_a[0][k] = 1000 + s.etaa[0][k];
        }
}

}  // namespace

int main(int argc, char** argv) {
    int n = 2000;
    int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--size=", 0) == 0) {
            n = std::atoi(a.c_str() + 7);
        } else if (a.rfind("--threads=", 0) == 0) {
            workers = std::atoi(a.c_str() + 10);
        } else {
            std::fprintf(stderr, "usage: bench_blowup [--size=2000] [--threads=N]\n");
            return 1;
        }
    }
    nest_state s;
    make_level(s, n, workers);
    start_workers(s);

    const int cycles = 20;
    auto t0 = clock_type::now();
    for (int i = 0; i < cycles; ++i) {
        mass_fanout(s, 0, 0);
        momentum_fanout(s, 0, 0);
        swap_fanout(s, 0);
    }
    const double per_cycle = seconds_since(t0) / cycles;

    const int scans = 20;
    blowup_site w;
    int found = 0;
    t0 = clock_type::now();
    for (int i = 0; i < scans; ++i) found += find_blowup(s, 0, w) ? 1 : 0;
    const double per_scan = seconds_since(t0) / scans;

    std::printf("level %d x %d, %d workers: cycle %.3f ms, scan %.3f ms (%s), scans every %d "
                "cycles take %.3f %% of the run\n",
                n, n, workers, per_cycle * 1e3, per_scan * 1e3, found ? "blow-up found" : "sound",
                BLOWUP_CHECK_INTERVAL,
                100.0 * per_scan / (BLOWUP_CHECK_INTERVAL * per_cycle + per_scan));
    return found ? 1 : 0;
}
