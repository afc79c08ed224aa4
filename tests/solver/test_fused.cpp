// The fused momentum sweeps against the separate fan-outs: every array of
// every level byte for byte, on wet/dry coasts with inactive land, friction,
// Coriolis, advection, nested levels, Cartesian and geographical grids, and
// worker counts that put band edges anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "solver/boundary.h"
#include "solver/coefficients.h"
#include "solver/fused.h"
#include "solver/level_step.h"
#include "solver/maxima.h"
#include "solver/mass.h"
#include "solver/nesting.h"
#include "solver/parallel.h"
#include "solver/rest.h"
#include "solver/state.h"
#include "solver/timestep.h"

using namespace pelago;

namespace {

struct setup {
    bool geographic = false;
    int nested = 0;  // nested levels below level 0 (Cartesian only here)
    int workers = 1;
    bool coriolis = false;
    double manning_n = 0;
    bool linear = false;
    bool velocities = false;
    // A larger level with a small hump near its south-west corner, stepped
    // with skipping of water at rest on the fused side.
    bool rest = false;
};

level_header grid(double x_min, double y_min, double inc, int nx, int ny) {
    level_header h;
    h.nx = nx;
    h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_inc = h.y_inc = inc;
    h.x_min = x_min;
    h.y_min = y_min;
    h.x_max = x_min + (nx - 1) * inc;
    h.y_max = y_min + (ny - 1) * inc;
    return h;
}

// Depth at fractions (u, v) of the level 0 extent: a sloping sea that runs up
// a beach in the east, a high-land block (inactive) in the north-east and an
// island whose top falls dry.
double depth_at(double u, double v) {
    double d = 60.0 - 75.0 * u;  // coast near u = 0.8
    const double r2 = (u - 0.35) * (u - 0.35) + (v - 0.55) * (v - 0.55);
    d -= 65.0 * std::exp(-r2 / 0.004);
    if (u > 0.85 && v > 0.7) d = -80.0;
    return d;
}

void build(const setup& su, nest_state& s) {
    init_nest_state(s);
    s.n_workers = su.workers;
    s.geographic = su.geographic ? 1 : 0;
    s.coriolis = su.coriolis ? 1 : 0;
    s.coriolis_lat = su.coriolis ? 35.0 : -100.0;
    s.linear = su.linear ? 1 : 0;
    s.two_way = su.nested > 0;
    s.save_level = su.nested;
    s.want_vel_x = s.want_vel_y = su.velocities ? 1 : 0;
    s.dt[0] = su.geographic ? 6.0 : 4.0;
    level_header h = su.geographic ? grid(-10.0, 30.0, 0.0125, 73, 61)
                                   : grid(0, 0, 270.0, 61, 67);
    if (su.rest)
        h = su.geographic ? grid(-10.0, 30.0, 0.0125, 151, 127) : grid(0, 0, 270.0, 163, 121);
    const level_header h0 = h;
    for (int L = 0; L <= su.nested; ++L) {
        if (L > 0) {
            const level_header& p = s.hdr[L - 1];
            const int ratio = 3, ll = 18, cells = 16;
            const double inc = p.x_inc / ratio;
            h = grid(p.x_min + ll * p.x_inc + p.x_inc / 2 + inc / 2,
                     p.y_min + ll * p.y_inc + p.y_inc / 2 + inc / 2, inc, cells * ratio,
                     cells * ratio);
        }
        std::vector<double> bat(h.nm);
        for (int r = 0; r < h.ny; ++r)
            for (int c = 0; c < h.nx; ++c)
                bat[static_cast<std::size_t>(r) * h.nx + c] =
                    depth_at((h.x_min + c * h.x_inc - h0.x_min) / (h0.x_max - h0.x_min),
                             (h.y_min + r * h.y_inc - h0.y_min) / (h0.y_max - h0.y_min));
        const auto [lo, hi] = std::minmax_element(bat.begin(), bat.end());
        h.z_min = -*hi;
        h.z_max = -*lo;
        s.hdr[L] = h;
        if (L > 0) s.bat[L] = bat;
        if (L > 0) ASSERT_EQ(nested_time_step(s, L), 0);
        ASSERT_EQ(alloc_level(s, L), 0);
        if (L == 0) s.bat[0] = bat;
        if (L > 0) {
            ASSERT_EQ(prepare_nest_level(s, L), 0);
        }
        s.manning[L] = 4.9 * su.manning_n * su.manning_n;
    }
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    // A hump of water west of the island, moving east.
    const level_header& p = s.hdr[0];
    for (int r = 0; r < p.ny; ++r)
        for (int c = 0; c < p.nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * p.nx + c;
            const double u = static_cast<double>(c) / (p.nx - 1) - (su.rest ? 0.12 : 0.2);
            const double v = static_cast<double>(r) / (p.ny - 1) - (su.rest ? 0.15 : 0.5);
            double e = 2.0 * std::exp(-(u * u + v * v) / (su.rest ? 0.002 : 0.01));
            if (su.rest && e < 1e-3) e = 0;  // a compact source: the rest of the sea is still
            const double b = s.bat[0][k];
            if (b <= -50) {
                s.etaa[0][k] = -b;
            } else if (b + e > 0) {
                s.etaa[0][k] = e;
                s.htotal_a[0][k] = b + e;
                s.fluxm_a[0][k] = 0.3 * e * std::sqrt(9.8 * std::max(b, 1.0));
            } else {
                s.etaa[0][k] = -b;
            }
        }
    if (su.nested > 0 || su.rest) {
        const std::size_t nm = s.hdr[s.save_level].nm;
        s.work.assign(nm, 0.0f);
        s.wmax.assign(nm, 0.0f);
        s.vmax.assign(nm, 0.0f);
        s.track_max_level = s.track_max_speed = 1;
        if (su.nested > 0) interpolate_children(s, su.nested);
    }
}

// One cycle of level 0 as the time loop runs it, with the open boundary and,
// on level 0 as the save level, the maxima.
struct open_edge {
    int n;
};

void open_edge_hook(nest_state& s, void* ctx) {
    if (static_cast<open_edge*>(ctx)->n > 0)
        open_boundary(s.hdr[0], s.bat[0].data(), s.fluxm_d[0].data(), s.fluxn_d[0].data(),
                      s.etad[0].data(), s);
}

void cycle(nest_state& s, int nested, bool fused, int n) {
    level_stepper st;
    st.path = fused ? solver_path::fused : solver_path::reference;
    open_edge e{n};
    level_hooks h;
    h.ctx = &e;
    h.after_mass = open_edge_hook;
    ASSERT_EQ(step_level(s, st, 0, nested, h), 0);
    if (nested == 0 && !s.wmax.empty()) {
        max_level_tracker(s, 0);
        max_speed_tracker(s, 0);
    }
    s.sim_time += s.dt[0];
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Runs both paths side by side for `cycles` cycles and compares every array
// after every cycle; returns the largest |flux| reached, to show the case moved.
// With su.rest, swept_fraction receives the mean share of level 0 the fused
// side swept after its first two cycles.
double compare(const setup& su, int cycles, double* swept_fraction = nullptr) {
    nest_state a, b;
    build(su, a);
    build(su, b);
    if (su.rest) start_rest_tracking(b, true);
    double peak = 0, swept = 0;
    for (int n = 0; n < cycles; ++n) {
        cycle(a, su.nested, false, n);
        cycle(b, su.nested, true, n);
        if (n >= 2) {
            const node_rect& w = b.rest[0].sweep;
            swept += w.empty() ? 0.0
                               : static_cast<double>(w.r1 - w.r0) * (w.c1 - w.c0) / b.hdr[0].nm;
        }
        for (int L = 0; L <= su.nested; ++L) {
            using field = per_level<double> nest_state::*;
            for (field f : {&nest_state::etaa, &nest_state::etad, &nest_state::fluxm_a,
                            &nest_state::fluxm_d, &nest_state::fluxn_a, &nest_state::fluxn_d,
                            &nest_state::htotal_a, &nest_state::htotal_d, &nest_state::vex,
                            &nest_state::vey}) {
                if (!same_bytes((a.*f)[L], (b.*f)[L])) {
                    ADD_FAILURE() << "cycle " << n << " level " << L << " differs";
                    return peak;
                }
            }
        }
        if (!same_bytes(a.wmax, b.wmax) || !same_bytes(a.vmax, b.vmax)) {
            ADD_FAILURE() << "cycle " << n << " maxima differ";
            return peak;
        }
        for (double m : a.fluxn_a[0]) peak = std::max(peak, std::fabs(m));
    }
    if (swept_fraction) *swept_fraction = cycles > 2 ? swept / (cycles - 2) : 1.0;
    return peak;
}

}  // namespace

TEST(FusedSolver, ByteIdenticalToTheSeparateFanOuts) {
    struct named {
        const char* name;
        setup su;
    };
    const named cases[] = {
        {"cartesian", {}},
        {"cartesian friction coriolis velocities",
         {.coriolis = true, .manning_n = 0.025, .velocities = true}},
        {"cartesian linear", {.linear = true}},
        {"geographic friction coriolis velocities",
         {.geographic = true, .coriolis = true, .manning_n = 0.03, .velocities = true}},
        {"nested two levels, two-way", {.nested = 2, .manning_n = 0.02, .velocities = true}},
    };
    for (const named& c : cases) {
        for (int workers : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            setup su = c.su;
            su.workers = workers;
            const double peak = compare(su, 40);
            // The hump spread north and south: y fluxes are far from zero.
            EXPECT_GT(peak, 0.05);
        }
    }
}

// Skipping water at rest: a small hump near one corner of a larger sea, open
// edges, the maxima of level 0; the fused side sweeps only what can change,
// and every array and maximum stays byte-identical to the full reference.
TEST(FusedSolver, SkippingWaterAtRestChangesNoByte) {
    struct named {
        const char* name;
        setup su;
        double max_swept;  // mean share of the level swept, at most
    };
    const named cases[] = {
        {"cartesian friction coriolis velocities",
         {.coriolis = true, .manning_n = 0.025, .velocities = true, .rest = true}, 0.5},
        {"cartesian linear", {.linear = true, .rest = true}, 0.5},
        {"geographic friction coriolis velocities",
         {.geographic = true, .coriolis = true, .manning_n = 0.03, .velocities = true,
          .rest = true},
         0.5},
        // The child's footprint is swept every cycle.
        {"nested two levels, two-way", {.nested = 2, .manning_n = 0.02, .rest = true}, 0.8},
    };
    for (const named& c : cases) {
        for (int workers : {1, 5}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            setup su = c.su;
            su.workers = workers;
            double swept = 1;
            const double peak = compare(su, 150, &swept);
            EXPECT_GT(peak, 0.01);  // the hump moved
            EXPECT_LT(swept, c.max_swept);
            EXPECT_GT(swept, 0.0);
        }
    }
}

// A level whose bands hold fewer rows than the copies keep back at band
// edges (more bands than rows / 4, and bands with no rows at all).
TEST(FusedSolver, BandsShorterThanTheCopyReach) {
    for (int workers : {16, 40, 64}) {
        SCOPED_TRACE(workers);
        setup su{.manning_n = 0.02};
        su.workers = workers;
        EXPECT_GT(compare(su, 12), 0.01);
    }
}

TEST(FusedSolver, EnvironmentSelectsThePath) {
    const char* old = std::getenv("PELAGO_SOLVER");
    const std::string saved = old ? old : "";
    struct row {
        const char* value;
        bool fused;
    };
    for (const row& r : {row{"fused", true}, row{"reference", false}, row{"", true},
                         row{"bogus", false}}) {
        setenv("PELAGO_SOLVER", r.value, 1);
        EXPECT_EQ(requested_solver_path() == solver_path::fused, r.fused) << r.value;
    }
    unsetenv("PELAGO_SOLVER");
    EXPECT_TRUE(requested_solver_path() == solver_path::fused);
    if (old) setenv("PELAGO_SOLVER", saved.c_str(), 1);
}

TEST(FusedSolver, EnvironmentSwitchesSkippingOfWaterAtRest) {
    const char* old = std::getenv("PELAGO_SKIP_REST");
    const std::string saved = old ? old : "";
    struct row {
        const char* value;
        bool skip;
    };
    for (const row& r : {row{"0", false}, row{"1", true}, row{"", true}, row{"off", true}}) {
        setenv("PELAGO_SKIP_REST", r.value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rest_skipping_requested(), r.skip) << r.value;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), std::string(r.value) != "off") << err;
    }
    unsetenv("PELAGO_SKIP_REST");
    EXPECT_TRUE(rest_skipping_requested());
    if (old) setenv("PELAGO_SKIP_REST", saved.c_str(), 1);
}
