// Throughput of the mass and momentum fan-outs on a synthetic geographical
// level (deep ocean, shelf, a coast with dry and inactive land, Manning
// friction, non-linear terms), for several worker counts, against the memory
// bandwidth of this machine; and the cost of one fan-out on a small level
// such as a nested grid.
//
//   bench_kernels [--quick] [--sizes=2000,4000] [--steps=100]
//                 [--threads=1,2,4,8,all] [--small=200] [--small-reps=2000]
//                 [--copy-gbs=X]   (use X GB/s instead of measuring the copy bandwidth)
//
// A "node update" is one full step of one node: mass, x and y momentum, and
// the swap of time levels. The bytes a step must move per node, counting every
// array a pass reads or writes once at 8 bytes:
//   mass        reads bat, etaa, fluxm_a, fluxn_a; writes etad, htotal_d     48
//   x momentum  clears fluxm_d; reads fluxm_a, fluxn_a, etad, htotal_a,
//               htotal_d, bat; writes fluxm_d                                64
//   y momentum  the same with fluxn_d                                        64
//   swap        four copies, each one read and one write                     64
//                                                                   total  240
// The bound is that many bytes per node at the copy bandwidth measured here
// (bytes read plus bytes written by a large multi-threaded memcpy).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "solver/kernels/coefficients.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;
using namespace bench;

namespace {

constexpr double bytes_per_node = 240.0;

void step(nest_state& s) {
    mass_fanout(s, 0);
    momentum_fanout(s, 0);
    swap_fanout(s, 0);
}

uint64_t checksum(const nest_state& s) {
    uint64_t h = 1469598103934665603ull;
    for (const level_array<double>* a : {&s.etaa[0], &s.fluxm_a[0], &s.fluxn_a[0], &s.htotal_a[0]})
        for (double v : *a) {
            uint64_t b;
            std::memcpy(&b, &v, 8);
            h = (h ^ b) * 1099511628211ull;
        }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> sizes = {2000, 4000};
    std::vector<int> threads = {1, 2, 4, 8, all};
    int steps = 100, small = 200, small_reps = 2000;
    double given_bw = 0;  // GB/s, skips the copy measurement
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            sizes = {1000};
            steps = 20;
            small_reps = 300;
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes = parse_list(a.substr(8), all);
        } else if (a.rfind("--steps=", 0) == 0) {
            steps = std::atoi(a.c_str() + 8);
        } else if (a.rfind("--threads=", 0) == 0) {
            threads = parse_list(a.substr(10), all);
        } else if (a.rfind("--small=", 0) == 0) {
            small = std::atoi(a.c_str() + 8);
        } else if (a.rfind("--copy-gbs=", 0) == 0) {
            given_bw = std::atof(a.c_str() + 11) * 1e9;
        } else if (a.rfind("--small-reps=", 0) == 0) {
            small_reps = std::atoi(a.c_str() + 13);
        } else {
            std::fprintf(
                stderr,
                "usage: bench_kernels [--quick] [--sizes=2000,4000] [--steps=100] "
                "[--threads=1,2,4,8,all] [--small=200] [--small-reps=2000] [--copy-gbs=X]\n");
            return 1;
        }
    }
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    // --sizes= with nothing after it skips the large levels.
    if (steps < 1 || small < 3 || small_reps < 1 || threads.empty() ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 3; }) ||
        std::any_of(threads.begin(), threads.end(), [](int n) { return n < 1; })) {
        std::fprintf(stderr, "bench_kernels: sizes, steps and repetitions must be positive\n");
        return 1;
    }

    const double bw = given_bw > 0 ? given_bw : copy_bandwidth(all);
    std::printf(
        "machine: %d hardware threads; copy bandwidth (read + write, %d threads): %.1f GB/s%s\n",
        all, all, bw / 1e9, given_bw > 0 ? " (given)" : "");
    std::printf("bound: %.0f bytes per node update -> %.3g node updates/s\n\n", bytes_per_node,
                bw / bytes_per_node);

    for (int n : sizes) {
        std::printf(
            "geographic level %d x %d, %d steps (mass + momentum + swap), Manning on, "
            "non-linear\n",
            n, n, steps);
        std::printf("%8s %12s %9s %9s %8s %8s %8s %8s %10s\n", "workers", "nodes/s", "speed-up",
                    "% bound", "mass", "mom x+y", "swap", "s/step", "checksum");
        double base = 0;
        uint64_t ref = 0;
        for (int w : threads) {
            nest_state s;
            make_coast_level(s, n, w, 20.0, 0.025);
            start_workers(s);
            step(s);  // warm-up: pages, caches, the pool
            double t_mass = 0, t_mom = 0, t_swap = 0;
            const auto t0 = clock_type::now();
            for (int i = 0; i < steps; ++i) {
                auto t = clock_type::now();
                mass_fanout(s, 0);
                t_mass += seconds_since(t);
                t = clock_type::now();
                momentum_fanout(s, 0);
                t_mom += seconds_since(t);
                t = clock_type::now();
                swap_fanout(s, 0);
                t_swap += seconds_since(t);
            }
            const double total = seconds_since(t0);
            const double rate = static_cast<double>(n) * n * steps / total;
            if (base == 0) base = rate;
            const uint64_t sum = checksum(s);
            if (ref == 0) ref = sum;
            std::printf("%8d %12.4g %9.2f %8.1f%% %7.1f%% %7.1f%% %7.1f%% %8.4f %10s\n", w, rate,
                        rate / base, 100.0 * rate * bytes_per_node / bw, 100 * t_mass / total,
                        100 * t_mom / total, 100 * t_swap / total, total / steps,
                        sum == ref ? "same" : "DIFFERENT");
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    // One fan-out on a small level, as a nested grid runs many per cycle.
    std::printf("small geographic level %d x %d, %d repetitions, microseconds per call\n", small,
                small, small_reps);
    std::printf("%8s %10s %10s %10s %12s\n", "workers", "mass", "momentum", "swap", "full step");
    std::vector<int> small_threads = {1};
    for (int w : threads)
        if (w != 1) small_threads.push_back(w);
    for (int w : small_threads) {
        nest_state s;
        make_coast_level(s, small, w, 20.0, 0.025);
        start_workers(s);
        for (int i = 0; i < 50; ++i) step(s);
        double t[4] = {0, 0, 0, 0};
        for (int rep = 0; rep < small_reps; ++rep) {
            auto a = clock_type::now();
            mass_fanout(s, 0);
            t[0] += seconds_since(a);
            a = clock_type::now();
            momentum_fanout(s, 0);
            t[1] += seconds_since(a);
            a = clock_type::now();
            swap_fanout(s, 0);
            t[2] += seconds_since(a);
        }
        t[3] = t[0] + t[1] + t[2];
        std::printf("%8d %10.1f %10.1f %10.1f %12.1f\n", w, 1e6 * t[0] / small_reps,
                    1e6 * t[1] / small_reps, 1e6 * t[2] / small_reps, 1e6 * t[3] / small_reps);
    }
    return 0;
}
