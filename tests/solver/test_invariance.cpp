// Worker-count and path invariance of the solver: every case is stepped on
// the reference path with one worker, and on every path (reference, fused
// sweeps, fused sweeps skipping water at rest) with every worker count of the
// case; after every cycle every array of every level, the maxima and the
// beach masks must hold the same bytes as the one-worker reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/diagnostics/maxima.h"
#include "solver/kernels/coefficients.h"
#include "solver/kernels/simd.h"
#include "solver/parallel/rest.h"
#include "solver/state.h"
#include "solver/stepping/level_step.h"
#include "solver/stepping/nesting.h"

using namespace pelago;

namespace {

// ---- the open sea with a beach, an island and high land (one level, or
// two nested levels below it)

struct setup {
    bool geographic = false;
    int nested = 0;  // nested levels below level 0 (Cartesian only here)
    bool coriolis = false;
    double manning_n = 0;
    bool linear = false;
    bool velocities = false;
    // A larger level with a small hump near its south-west corner, stepped
    // with skipping of water at rest on the fused side.
    bool rest = false;
};

using testlevel::grid;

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
        ASSERT_EQ(testlevel::setup_level(s, L, h, bat), 0);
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

// ---- a geographical coast with beaches; level 1 holds the same fields and
// is stepped as a nested level (whose sweeps differ from level 0's), without
// a parent feeding it

void add_hump(nest_state& s, double a, double sigma, double c0, double r0) {
    const level_header& h = s.hdr[0];
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const int k = r * h.nx + c;
            if (s.bat[0][k] <= 0) continue;
            const double dc = c - c0, dr = r - r0;
            const double e = std::exp(-(dc * dc + dr * dr) / (2 * sigma * sigma));
            if (e < 1e-9) continue;
            s.etaa[0][k] += a * e;
            s.htotal_a[0][k] = s.bat[0][k] + s.etaa[0][k];
        }
}

void make_coast(nest_state& s) {
    init_nest_state(s);
    s.geographic = 1;
    s.coriolis = 1;
    s.manning[0] = s.manning[1] = 4.9 * 0.025 * 0.025;
    s.save_level = 0;
    s.do_long_beach = s.do_short_beach = 1;
    s.want_vel_x = s.want_vel_y = 1;
    level_header& h = s.hdr[0];
    h.nx = 90;
    h.ny = 70;
    h.nm = 90 * 70;
    h.x_inc = h.y_inc = 0.01;
    h.x_min = -20;
    h.y_min = 38;
    h.x_max = h.x_min + 89 * 0.01;
    h.y_max = h.y_min + 69 * 0.01;
    h.z_min = -200;
    s.dt[0] = 4.0;
    ASSERT_EQ(alloc_level(s, 0), 0);
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const int k = r * h.nx + c;
            // Deep water in the west shoaling to a coast at column 70, with a
            // bay; a little ridge of high land in the north-east.
            double bat = 200.0 - 3.0 * c - 40.0 * std::sin(r * 0.15);
            if (c > 82 && r > 55) bat = -60;
            s.bat[0][k] = bat;
            s.etaa[0][k] = bat < 0 ? -bat : 0.0;
            s.htotal_a[0][k] = bat > 0 ? bat : 0.0;
        }
    add_hump(s, 3.0, 6.0, 55, 35);
    // Level 1 holds the same fields and is swept as a nested level.
    s.level_id[1] = 1;
    s.hdr[1] = s.hdr[0];
    s.dt[1] = s.dt[0];
    for (auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d,
                    &s.htotal_a, &s.htotal_d})
        (*a)[1] = (*a)[0];
    for (auto* a : {&s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n, &s.r4m, &s.r4n})
        (*a)[1].assign(static_cast<std::size_t>(h.ny), 0.0);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
}

// ---- a closed basin of 50 m with two nested levels, an island in level 2
// that falls dry, two-way feedback and the maxima of level 2 tracked inside
// the nested stepping

void make_island(nest_state& s) {
    init_nest_state(s);
    s.two_way = 1;
    s.dt[0] = 4.0;  // 2 sub-steps on level 1, 3 on level 2
    s.save_level = 2;
    s.want_vel_x = s.want_vel_y = 1;
    level_header h = testlevel::grid(0, 0, 270, 60, 60);
    for (int L = 0; L <= 2; ++L) {
        if (L > 0) h = testlevel::child_of(s.hdr[L - 1], 20, 19, 3);
        std::vector<double> bat(h.nm);
        for (int r = 0; r < h.ny; ++r)
            for (int c = 0; c < h.nx; ++c) {
                const double x = h.x_min + c * h.x_inc, y = h.y_min + r * h.y_inc;
                const double r2 = (x - 8280) * (x - 8280) + (y - 8280) * (y - 8280);
                bat[r * h.nx + c] = 50.0 - 60.0 * std::exp(-r2 / (2 * 500.0 * 500.0));
            }
        ASSERT_EQ(testlevel::setup_level(s, L, h, bat), 0);
    }
    const level_header& p = s.hdr[0];
    for (int r = 0; r < p.ny; ++r)
        for (int c = 0; c < p.nx; ++c) {
            const double dx = p.x_min + c * p.x_inc - 6000, dy = p.y_min + r * p.y_inc - 7500;
            s.etaa[0][r * p.nx + c] = 0.5 * std::exp(-(dx * dx + dy * dy) / (2 * 800.0 * 800.0));
        }
    const std::size_t nm = s.hdr[2].nm;
    s.work.assign(nm, 0.0f);
    s.wmax.assign(nm, 0.0f);
    s.vmax.assign(nm, 0.0f);
    s.track_max_level = s.track_max_speed = 1;
    interpolate_children(s, 2);
}

// ---- one cycle

enum class stepping {
    open_sea,       // level 0 with the open boundary from cycle 1 on, and its nested levels
    closed_basin,   // level 0 without an edge treatment, and its nested levels
    two_separate,   // levels 0 and 1 each stepped on their own
};

void nothing(nest_state&, void*) {}

void cycle(nest_state& s, const level_stepper& st, stepping how, int nested, int n) {
    level_hooks h;
    h.open_edge = how == stepping::open_sea && n > 0;
    if (how == stepping::two_separate) {
        ASSERT_EQ(step_level(s, st, 0, 0, h), 0);
        level_hooks nested_like;
        nested_like.after_momentum = nothing;
        ASSERT_EQ(step_level(s, st, 1, 0, nested_like), 0);
    } else {
        ASSERT_EQ(step_level(s, st, 0, nested, h), 0);
    }
    // Level 0 as the save level: its maxima, as the outputs track them.
    if (nested == 0 && !s.wmax.empty()) {
        max_level_tracker(s, 0, true);
        max_speed_tracker(s, 0, true);
    }
    s.sim_time += s.dt[0];
}

template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// The first array of b that differs from a's, or an empty string. A finished
// step is its current level: the fused path exchanges the two time levels
// instead of copying, and the new level's arrays then hold the step's
// starting values, which nothing reads before the next step writes them.
std::string first_difference(const nest_state& a, const nest_state& b, int levels) {
    using field = per_level_field<double> nest_state::*;
    const std::pair<const char*, field> fields[] = {
        {"etaa", &nest_state::etaa},       {"fluxm_a", &nest_state::fluxm_a},
        {"fluxn_a", &nest_state::fluxn_a}, {"htotal_a", &nest_state::htotal_a},
        {"vex", &nest_state::vex},         {"vey", &nest_state::vey}};
    for (int L = 0; L < levels; ++L) {
        for (const auto& [name, f] : fields)
            if (!same_bytes((a.*f)[L], (b.*f)[L]))
                return std::string(name) + " of level " + std::to_string(L);
        if (!same_bytes(a.long_beach[L], b.long_beach[L])) return "long_beach " + std::to_string(L);
        if (!same_bytes(a.short_beach[L], b.short_beach[L]))
            return "short_beach " + std::to_string(L);
    }
    if (!same_bytes(a.wmax, b.wmax)) return "wmax";
    if (!same_bytes(a.vmax, b.vmax)) return "vmax";
    if (!same_bytes(a.work, b.work)) return "work";
    return "";
}

template <class A>
double max_abs(const A& a) {
    double m = 0;
    for (double x : a) m = std::max(m, std::fabs(x));
    return m;
}

struct path_case {
    const char* name;
    level_stepper st;
};
const path_case kPaths[] = {
    {"reference", {solver_path::reference, false}},
    {"fused", {solver_path::fused, false}},
    {"fused, skipping water at rest", {solver_path::fused, true}},
};

struct invariance_case {
    const char* name;
    std::function<void(nest_state&)> build;
    stepping how;
    int nested;  // levels below level 0 stepped by the nested stepping
    int cycles;
    std::vector<int> workers;
    // Fused path skipping water at rest: the mean share of level 0 it swept
    // after its first two cycles stays below this (1: no bound).
    double max_swept;
    // What shows that the case moved, on the reference.
    std::function<void(const nest_state&)> moved;
};

std::function<void(nest_state&)> sea(setup su) {
    return [su](nest_state& s) { build(su, s); };
}

// The hump spread north and south: y fluxes are far from zero.
void y_fluxes_above(const nest_state& s, double least) {
    EXPECT_GT(max_abs(s.fluxn_a[0]), least);
}

std::vector<invariance_case> invariance_cases() {
    const auto spread = [](const nest_state& s) { y_fluxes_above(s, 0.05); };
    const auto moved = [](const nest_state& s) { y_fluxes_above(s, 0.01); };
    return {
        {"cartesian", sea({}), stepping::open_sea, 0, 40, {3, 8}, 1.0, spread},
        {"cartesian friction coriolis velocities",
         sea({.coriolis = true, .manning_n = 0.025, .velocities = true}), stepping::open_sea, 0,
         40, {3, 8}, 1.0, spread},
        {"cartesian linear", sea({.linear = true}), stepping::open_sea, 0, 40, {3, 8}, 1.0, spread},
        {"geographic friction coriolis velocities",
         sea({.geographic = true, .coriolis = true, .manning_n = 0.03, .velocities = true}),
         stepping::open_sea, 0, 40, {3, 8}, 1.0, spread},
        {"nested two levels, two-way", sea({.nested = 2, .manning_n = 0.02, .velocities = true}),
         stepping::open_sea, 2, 40, {3, 8}, 1.0, spread},
        // Bands that hold fewer rows than the fused copies keep back at band
        // edges, and bands with no rows at all.
        {"cartesian friction, more bands than rows / 4", sea({.manning_n = 0.02}),
         stepping::open_sea, 0, 12, {16, 40, 64}, 1.0, moved},
        // A small hump near one corner of a larger sea: the skipping side
        // sweeps only what can change.
        {"large sea, friction coriolis velocities",
         sea({.coriolis = true, .manning_n = 0.025, .velocities = true, .rest = true}),
         stepping::open_sea, 0, 150, {5}, 0.5, moved},
        {"large sea, linear", sea({.linear = true, .rest = true}), stepping::open_sea, 0, 150,
         {5}, 0.5, moved},
        {"large geographic sea, friction coriolis velocities",
         sea({.geographic = true, .coriolis = true, .manning_n = 0.03, .velocities = true,
              .rest = true}),
         stepping::open_sea, 0, 150, {5}, 0.5, moved},
        // The child's footprint is swept every cycle.
        {"large sea, nested two levels, two-way",
         sea({.nested = 2, .manning_n = 0.02, .rest = true}), stepping::open_sea, 2, 150, {5},
         0.8, moved},
        {"geographic coast with beaches, two levels stepped apart", make_coast,
         stepping::two_separate, 0, 150, {3, 8}, 1.0,
         [](const nest_state& s) {
             // Water went dry and land got wet; the sea stayed sound.
             int dried = 0, flooded = 0;
             for (std::size_t k = 0; k < s.hdr[0].nm; ++k) {
                 dried += s.long_beach[0][k];
                 flooded += s.short_beach[0][k];
             }
             EXPECT_GT(dried, 0);
             EXPECT_GT(flooded, 0);
             EXPECT_GT(max_abs(s.vex[0]), 0.01);
             for (int L : {0, 1})
                 for (const level_array<double>* a : {&s.etaa[L], &s.fluxm_a[L], &s.fluxn_a[L]})
                     for (double v : *a) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 1e4) << v;
         }},
        {"closed basin, island in level 2, maxima of level 2", make_island,
         stepping::closed_basin, 2, 40, {4}, 1.0,
         [](const nest_state& s) {
             // The wave did reach the finest level and moved it.
             EXPECT_GT(*std::max_element(s.wmax.begin(), s.wmax.end()), 0.05f);
             EXPECT_GT(*std::max_element(s.vmax.begin(), s.vmax.end()), 0.0f);
         }},
    };
}

}  // namespace

TEST(SolverInvariance, EveryWorkerCountAndPathGivesTheSameBytes) {
    for (const invariance_case& c : invariance_cases()) {
        SCOPED_TRACE(c.name);
        // The one-worker reference, then every path with one worker and with
        // every worker count of the case, stepped side by side.
        struct run {
            std::string name;
            level_stepper st;
            int workers;
            nest_state s;
            double swept = 0;
        };
        std::vector<run> runs;
        std::vector<int> workers = c.workers;
        workers.insert(workers.begin(), 1);
        runs.push_back({"reference, 1 worker", kPaths[0].st, 1, {}});
        for (const path_case& p : kPaths)
            for (int w : workers) {
                if (p.st.path == solver_path::reference && w == 1) continue;
                runs.push_back(
                    {std::string(p.name) + ", " + std::to_string(w) + " workers", p.st, w, {}});
            }
        for (run& r : runs) {
            ASSERT_NO_FATAL_FAILURE(c.build(r.s));
            r.s.n_workers = r.workers;
            start_level_stepping(r.s, r.st);
        }
        const int levels = c.how == stepping::two_separate ? 2 : c.nested + 1;
        bool failed = false;
        for (int n = 0; n < c.cycles && !failed; ++n) {
            for (run& r : runs) {
                ASSERT_NO_FATAL_FAILURE(cycle(r.s, r.st, c.how, c.nested, n));
                if (n >= 2 && r.s.rest[0].on) {
                    const node_rect& sw = r.s.rest[0].sweep;
                    r.swept += sw.empty() ? 0.0
                                          : static_cast<double>(sw.r1 - sw.r0) * (sw.c1 - sw.c0) /
                                                r.s.hdr[0].nm;
                }
            }
            for (std::size_t i = 1; i < runs.size(); ++i) {
                const std::string d = first_difference(runs[0].s, runs[i].s, levels);
                if (!d.empty()) {
                    ADD_FAILURE() << runs[i].name << ": " << d << " differs after cycle " << n;
                    failed = true;
                }
            }
        }
        c.moved(runs[0].s);
        for (const run& r : runs) {
            if (!r.st.skip_rest || c.max_swept >= 1.0 || c.cycles <= 2) continue;
            const double mean = r.swept / (c.cycles - 2);
            EXPECT_LT(mean, c.max_swept) << r.name;
            EXPECT_GT(mean, 0.0) << r.name;
        }
    }
}

// The vector kernels of the fused path forced to every instruction set the
// processor has (the scalar fallback included), against the one-worker
// reference: the coast whose beaches dry and flood (beach masks, velocities,
// friction, Coriolis), a linear sea, a geographic sea with friction, and
// nested levels skipping water at rest.
TEST(SolverInvariance, EveryInstructionSetGivesTheReferenceBytes) {
    ASSERT_TRUE(choose_simd_target(nullptr));  // every instruction set listed
    const std::vector<std::string> targets = simd_targets();
    if (targets.empty()) GTEST_SKIP() << "built without the vector library";
    const std::vector<std::string> wanted = {
        "geographic coast with beaches, two levels stepped apart", "cartesian linear",
        "geographic friction coriolis velocities", "large sea, nested two levels, two-way"};
    int compared = 0;
    for (const invariance_case& c : invariance_cases()) {
        if (std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
        ++compared;
        for (const std::string& t : targets) {
            SCOPED_TRACE(std::string(c.name) + ", " + t);
            nest_state ref, fast;
            ASSERT_NO_FATAL_FAILURE(c.build(ref));
            ASSERT_NO_FATAL_FAILURE(c.build(fast));
            fast.n_workers = 3;
            const level_stepper ref_st{solver_path::reference, false};
            const level_stepper fast_st{solver_path::fused, c.max_swept < 1.0};
            start_level_stepping(ref, ref_st);
            start_level_stepping(fast, fast_st);
            const int levels = c.how == stepping::two_separate ? 2 : c.nested + 1;
            const int cycles = std::min(c.cycles, 60);
            for (int n = 0; n < cycles; ++n) {
                ASSERT_TRUE(choose_simd_target(nullptr));
                ASSERT_NO_FATAL_FAILURE(cycle(ref, ref_st, c.how, c.nested, n));
                ASSERT_TRUE(choose_simd_target(t.c_str()));
                ASSERT_EQ(simd_target().rfind(t, 0), 0u) << simd_target();
                ASSERT_NO_FATAL_FAILURE(cycle(fast, fast_st, c.how, c.nested, n));
                const std::string d = first_difference(ref, fast, levels);
                ASSERT_TRUE(d.empty()) << d << " differs after cycle " << n;
            }
            c.moved(ref);
        }
    }
    EXPECT_EQ(compared, static_cast<int>(wanted.size()));
    choose_simd_target(nullptr);
    EXPECT_FALSE(choose_simd_target("no-such-target"));
}
