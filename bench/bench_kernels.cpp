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

#include "solver/coefficients.h"
#include "solver/parallel.h"
#include "solver/state.h"

using namespace pelago;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double bytes_per_node = 240.0;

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
        if (item == "all")
            out.push_back(all);
        else if (!item.empty())
            out.push_back(std::atoi(item.c_str()));
        i = j + 1;
    }
    return out;
}

// Copy bandwidth with n threads, each copying its own slice of a large
// buffer; best of several passes; bytes read plus bytes written per second.
double copy_bandwidth(int n_threads) {
    const std::size_t bytes = std::size_t(1) << 30;  // 1 GiB each way
    std::vector<char> src(bytes), dst(bytes);
    auto run = [&](bool fill) {
        std::vector<std::thread> t;
        const std::size_t slice = bytes / n_threads;
        for (int i = 0; i < n_threads; ++i)
            t.emplace_back([&, i] {
                char* d = dst.data() + i * slice;
                const char* s = src.data() + i * slice;
                if (fill) {
                    std::memset(const_cast<char*>(s), i + 1, slice);
                    std::memset(d, 0, slice);
                } else {
                    std::memcpy(d, s, slice);
                }
            });
        for (auto& th : t) th.join();
    };
    run(true);  // first touch, in the threads that will copy
    double best = 1e30;
    for (int rep = 0; rep < 6; ++rep) {
        const auto t0 = clock_type::now();
        run(false);
        best = std::min(best, seconds_since(t0));
    }
    return 2.0 * static_cast<double>(bytes - bytes % n_threads) / best;
}

// A geographical level of n x n nodes, 0.005 degrees apart from 30 N:
// 4000 m deep ocean over the western 55 %, a slope to a 100 m shelf, a coast
// winding around 88 % of the width, land rising to 120 m (inactive above
// 50 m), and a few broad humps of water in the ocean and on the shelf.
void make_level(nest_state& s, int n, int n_workers) {
    init_nest_state(s);
    s.geographic = 1;
    s.n_workers = n_workers;
    s.manning[0] = 4.9 * 0.025 * 0.025;
    level_header& h = s.hdr[0];
    h.nx = h.ny = n;
    h.nm = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    h.x_inc = h.y_inc = 0.005 * 4000.0 / n;
    h.x_min = 140.0;
    h.y_min = 30.0;
    h.x_max = h.x_min + (n - 1) * h.x_inc;
    h.y_max = h.y_min + (n - 1) * h.y_inc;
    h.z_min = -4000;
    // Courant number about 0.5 at the deepest point and the northern rows.
    s.dt[0] =
        0.5 * h.x_inc * 111000.0 * std::cos(50.0 * 3.141592653589793 / 180) / std::sqrt(9.8 * 4000);
    if (alloc_level(s, 1, 0) != 0) std::exit(1);
    if (fill_coefficient_rows(s) != 0) std::exit(1);
    const double cx[] = {0.25, 0.4, 0.7}, cy[] = {0.3, 0.65, 0.5}, amp[] = {2.0, -1.5, 1.0};
    for (int r = 0; r < n; ++r) {
        const double y = static_cast<double>(r) / n;
        const double coast = 0.88 + 0.04 * std::sin(y * 37.0) + 0.02 * std::sin(y * 113.0);
        for (int c = 0; c < n; ++c) {
            const double x = static_cast<double>(c) / n;
            double bat;
            if (x < 0.55)
                bat = 4000;
            else if (x < 0.65)
                bat = 4000 - (x - 0.55) / 0.10 * 3900;
            else
                bat = 100 * (coast - x) / (coast - 0.65);  // through 0 at the coast
            bat = std::max(bat, -120.0);
            double eta = 0;
            for (int i = 0; i < 3; ++i) {
                const double dx = (x - cx[i]) / 0.05, dy = (y - cy[i]) / 0.05;
                eta += amp[i] * std::exp(-0.5 * (dx * dx + dy * dy));
            }
            const std::size_t k = static_cast<std::size_t>(r) * n + c;
            s.bat[0][k] = bat;
            if (bat <= 0) {
                s.etaa[0][k] = -bat;
                s.htotal_a[0][k] = 0;
            } else {
                s.etaa[0][k] = eta;
                s.htotal_a[0][k] = bat + eta;
            }
        }
    }
}

void step(nest_state& s) {
    mass_fanout(s, 1, 0);
    momentum_fanout(s, 1, 0);
    swap_fanout(s, 0);
}

uint64_t checksum(const nest_state& s) {
    uint64_t h = 1469598103934665603ull;
    for (const std::vector<double>* a : {&s.etaa[0], &s.fluxm_a[0], &s.fluxn_a[0], &s.htotal_a[0]})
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
            make_level(s, n, w);
            start_workers(s);
            step(s);  // warm-up: pages, caches, the pool
            double t_mass = 0, t_mom = 0, t_swap = 0;
            const auto t0 = clock_type::now();
            for (int i = 0; i < steps; ++i) {
                auto t = clock_type::now();
                mass_fanout(s, 1, 0);
                t_mass += seconds_since(t);
                t = clock_type::now();
                momentum_fanout(s, 1, 0);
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
        make_level(s, small, w);
        start_workers(s);
        for (int i = 0; i < 50; ++i) step(s);
        double t[4] = {0, 0, 0, 0};
        for (int rep = 0; rep < small_reps; ++rep) {
            auto a = clock_type::now();
            mass_fanout(s, 1, 0);
            t[0] += seconds_since(a);
            a = clock_type::now();
            momentum_fanout(s, 1, 0);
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
