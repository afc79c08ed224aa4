// Cost of the blow-up scan of the time loop against the cycles it watches, on
// the synthetic coastal level of bench_common.h (n x n nodes, ocean, shelf,
// coast and land): one cycle of the fused solver the time loop runs (mass,
// both momentum steps, swap) and of the reference solver, against one sound
// scan of every surface and flux with its record of |surface| (and without
// the record, for comparison).
//
//   bench_blowup [--size=2000] [--threads=N]
//
// Prints ns per node of a cycle and of a scan, and the share of a run that
// the scans take at BLOWUP_CHECK_INTERVAL cycles and at every cycle. Times are
// the fastest of several repetitions (a shared machine adds only delays).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_common.h"
#include "solver/diagnostics/blowup.h"
#include "solver/parallel/fused.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;
using bench::clock_type;
using bench::seconds_since;

namespace {

template <class F>
double fastest(int reps, int per_rep, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = clock_type::now();
        for (int j = 0; j < per_rep; ++j) f();
        best = std::min(best, seconds_since(t0) / per_rep);
    }
    return best;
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
    bench::make_coast_level(s, n, workers, 20.0, 0.025);
    start_workers(s);
    const double nodes = static_cast<double>(n) * n;

    // A few cycles first, so that the state holds moving water and wet and
    // dry nodes as a run does.
    for (int i = 0; i < 5; ++i) mass_swept(s, 0), momentum_swap_fused(s, 0);
    const double fused = fastest(5, 4, [&] {
        mass_swept(s, 0);
        momentum_swap_fused(s, 0);
    });
    const double reference = fastest(5, 4, [&] {
        mass_fanout(s, 0);
        momentum_fanout(s, 0);
        swap_fanout(s, 0);
    });

    blowup_watch w;
    start_blowup_watch(s, 0, w);
    blowup_site p;
    int found = 0;
    const double scan = fastest(7, 3, [&] { found += find_blowup(s, 0, w, p) ? 1 : 0; });
    // The same scan without its record of |surface| (what the record costs).
    blowup_watch bare = w;
    bare.last_abs_eta[0].clear();
    const double scan_bare = fastest(7, 3, [&] { found += find_blowup(s, 0, bare, p) ? 1 : 0; });

    std::printf("level %d x %d, %d workers; bound %.3g m (amplitude %.3g m, depth %.0f m); scans %s\n",
                n, n, workers, w.bound, w.amplitude, w.depth, found ? "found a blow-up" : "sound");
    std::printf("  cycle, fused solver     %8.3f ms  %6.2f ns/node\n", fused * 1e3, fused / nodes * 1e9);
    std::printf("  cycle, reference solver %8.3f ms  %6.2f ns/node\n", reference * 1e3,
                reference / nodes * 1e9);
    std::printf("  scan (one thread)       %8.3f ms  %6.2f ns/node\n", scan * 1e3, scan / nodes * 1e9);
    std::printf("  scan without the record %8.3f ms  %6.2f ns/node\n", scan_bare * 1e3,
                scan_bare / nodes * 1e9);
    for (double cycle : {fused, reference})
        std::printf("  share of the run, %s: scan every %d cycles %.3f %%, every cycle %.1f %%\n",
                    cycle == fused ? "fused    " : "reference", BLOWUP_CHECK_INTERVAL,
                    100.0 * scan / (BLOWUP_CHECK_INTERVAL * cycle + scan),
                    100.0 * scan / (cycle + scan));
    return found ? 1 : 0;
}
