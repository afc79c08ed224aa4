// Pieces the benchmarks share: wall-clock timing, worker-count lists, the
// measured copy bandwidth, and the synthetic coastal level they step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/kernels/coefficients.h"
#include "solver/state.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// "1,2,4,all" -> {1, 2, 4, all}.
inline std::vector<int> parse_list(const std::string& text, int all) {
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
inline double copy_bandwidth(int n_threads) {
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

// A geographical level of n x n nodes from 140 E, 30 N spanning `degrees`
// each way: 4000 m of ocean over the western 55 %, a slope to a 100 m shelf, a
// winding coast near 88 % of the width, land up to 120 m (inactive above
// 50 m), three broad humps of water; Manning friction n = manning_n. The time
// step keeps the Courant number near 0.5 at the deepest point and northern rows.
inline void make_coast_level(pelago::nest_state& s, int n, int n_workers, double degrees,
                             double manning_n) {
    using namespace pelago;
    init_nest_state(s);
    s.geographic = 1;
    s.n_workers = n_workers;
    s.manning[0] = 4.9 * manning_n * manning_n;
    level_header& h = s.hdr[0];
    h = testlevel::grid(140.0, 30.0, degrees / n, n, n);
    h.z_min = -4000;
    s.dt[0] =
        0.5 * h.x_inc * 111000.0 * std::cos(50.0 * 3.141592653589793 / 180) / std::sqrt(9.8 * 4000);
    if (alloc_level(s, 0) != 0) std::exit(1);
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
            s.etaa[0][k] = bat <= 0 ? -bat : eta;
            s.htotal_a[0][k] = bat <= 0 ? 0 : bat + eta;
        }
    }
}

}  // namespace bench
