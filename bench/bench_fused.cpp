// Straightforward against fused level steps, side by side: node updates per
// second on a synthetic geographical level (deep ocean, shelf, a coast with
// dry and inactive land, Manning friction, non-linear terms), bytes each path
// moves per node, and the fraction of the copy bandwidth that reaches.
//
//   bench_fused [--quick] [--sizes=2000,4000] [--steps=40]
//               [--threads=1,2,4,8,all] [--copy-gbs=X]
//
// A node update is one full step of one node: mass, x and y momentum and the
// time-level copies. Bytes per node, every array a pass streams counted once
// at 8 bytes:
//   straightforward  mass 48 (reads bat, etaa, fluxm_a, fluxn_a; writes etad,
//                    htotal_d); x and y momentum 64 each (read bat, etad,
//                    htotal_d, htotal_a, fluxm_a, fluxn_a; clear and write the
//                    target); four copies 64 (read and write)         = 240
//   fused            mass 48; x and y momentum in one sweep, 48 read + 16
//                    written (the clears hit cache); the copies read rows the
//                    sweep just read or wrote and write 32             = 144
// The bound of a path is its bytes per node at the copy bandwidth measured
// here (bytes read plus bytes written by a large multi-threaded memcpy).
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
#include "solver/fused.h"
#include "solver/parallel.h"
#include "solver/state.h"

using namespace pelago;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double reference_bytes = 240.0;
constexpr double fused_bytes = 144.0;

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

// Copy bandwidth with n threads, each copying its own slice of a 1 GiB
// buffer; best of several passes; bytes read plus bytes written per second.
double copy_bandwidth(int n_threads) {
    const std::size_t bytes = std::size_t(1) << 30;
    std::vector<char> src(bytes), dst(bytes);
    auto run = [&](bool fill) {
        std::vector<std::thread> t;
        const std::size_t slice = bytes / n_threads;
        for (int i = 0; i < n_threads; ++i)
            t.emplace_back([&, i] {
                char* d = dst.data() + i * slice;
                char* s = src.data() + i * slice;
                if (fill) {
                    std::memset(s, i + 1, slice);
                    std::memset(d, 0, slice);
                } else {
                    std::memcpy(d, s, slice);
                }
            });
        for (auto& th : t) th.join();
    };
    run(true);  // first touch, in the threads that copy
    double best = 1e30;
    for (int rep = 0; rep < 6; ++rep) {
        const auto t0 = clock_type::now();
        run(false);
        best = std::min(best, seconds_since(t0));
    }
    return 2.0 * static_cast<double>(bytes - bytes % n_threads) / best;
}

// A geographical level of n x n nodes from 30 N: 4000 m ocean over the
// western 55 %, a slope to a 100 m shelf, a winding coast near 88 % of the
// width, land up to 120 m (inactive above 50 m), three broad humps of water.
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
                bat = 100 * (coast - x) / (coast - 0.65);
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
            } else {
                s.etaa[0][k] = eta;
                s.htotal_a[0][k] = bat + eta;
            }
        }
    }
}

void step(nest_state& s, bool fused) {
    mass_fanout(s, 1, 0);
    if (fused) {
        momentum_swap_fused(s, 1, 0);
    } else {
        momentum_fanout(s, 1, 0);
        swap_fanout(s, 0);
    }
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

// Node updates per second of `steps` steps, after one warm-up step.
double measure(int n, int workers, int steps, bool fused, uint64_t& sum) {
    nest_state s;
    make_level(s, n, workers);
    start_workers(s);
    step(s, fused);
    const auto t0 = clock_type::now();
    for (int i = 0; i < steps; ++i) step(s, fused);
    const double total = seconds_since(t0);
    sum = checksum(s);
    return static_cast<double>(n) * n * steps / total;
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> sizes = {2000, 4000};
    std::vector<int> threads = {1, 2, 4, 8, all};
    int steps = 40;
    double given_bw = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            sizes = {1000};
            steps = 10;
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes = parse_list(a.substr(8), all);
        } else if (a.rfind("--steps=", 0) == 0) {
            steps = std::atoi(a.c_str() + 8);
        } else if (a.rfind("--threads=", 0) == 0) {
            threads = parse_list(a.substr(10), all);
        } else if (a.rfind("--copy-gbs=", 0) == 0) {
            given_bw = std::atof(a.c_str() + 11) * 1e9;
        } else {
            std::fprintf(stderr,
                         "usage: bench_fused [--quick] [--sizes=2000,4000] [--steps=40] "
                         "[--threads=1,2,4,8,all] [--copy-gbs=X]\n");
            return 1;
        }
    }
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    if (steps < 1 || threads.empty() ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 3; }) ||
        std::any_of(threads.begin(), threads.end(), [](int n) { return n < 1; })) {
        std::fprintf(stderr, "bench_fused: sizes, steps and worker counts must be positive\n");
        return 1;
    }

    const double bw = given_bw > 0 ? given_bw : copy_bandwidth(all);
    std::printf(
        "machine: %d hardware threads; copy bandwidth (read + write, %d threads): %.1f GB/s%s\n",
        all, all, bw / 1e9, given_bw > 0 ? " (given)" : "");
    std::printf("bytes per node update: straightforward %.0f, fused %.0f; bounds %.3g and %.3g "
                "node updates/s\n\n",
                reference_bytes, fused_bytes, bw / reference_bytes, bw / fused_bytes);

    bool all_same = true;
    for (int n : sizes) {
        std::printf("geographic level %d x %d, %d steps, Manning on, non-linear\n", n, n, steps);
        std::printf("%8s %14s %8s %14s %8s %8s %10s\n", "workers", "straight n/s", "% bound",
                    "fused n/s", "% bound", "fused/st", "results");
        for (int w : threads) {
            uint64_t sum_ref = 0, sum_fused = 0;
            const double ref = measure(n, w, steps, false, sum_ref);
            const double fus = measure(n, w, steps, true, sum_fused);
            all_same = all_same && sum_ref == sum_fused;
            std::printf("%8d %14.4g %7.1f%% %14.4g %7.1f%% %8.2f %10s\n", w, ref,
                        100.0 * ref * reference_bytes / bw, fus, 100.0 * fus * fused_bytes / bw,
                        fus / ref, sum_ref == sum_fused ? "same" : "DIFFERENT");
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return all_same ? 0 : 2;
}
