// The scan for numerical blow-up: non-finite surfaces and fluxes anywhere, and
// wet surfaces beyond a bound that scales with what the run put into the sea;
// the node named is where the instability started, not the first offender in
// scan order; dry land high above the datum is no blow-up.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solver/diagnostics/blowup.h"

using namespace pelago;

namespace {

const double nan_v = std::numeric_limits<double>::quiet_NaN();
const double inf_v = std::numeric_limits<double>::infinity();

// Levels of nx x ny nodes: level 0 at x = 100 + 10c, y = 50 + 20r; level 1 at
// x = 0.5c, y = 0.25r. 10 m deep and wet everywhere, surfaces 0.5 and fluxes
// sound.
nest_state levels(int n_levels, int nx = 4, int ny = 3) {
    nest_state s;
    const std::size_t nm = static_cast<std::size_t>(nx) * ny;
    for (int L = 0; L < n_levels; ++L) {
        level_header& h = s.hdr[L];
        h.nx = nx, h.ny = ny, h.nm = static_cast<uint32_t>(nm);
        h.x_min = L == 0 ? 100 : 0, h.y_min = L == 0 ? 50 : 0;
        h.x_inc = L == 0 ? 10 : 0.5, h.y_inc = L == 0 ? 20 : 0.25;
        s.bat[L].assign(nm, 10.0);
        s.etaa[L].assign(nm, 0.5);
        s.htotal_a[L].assign(nm, 10.5);
        s.fluxm_a[L].assign(nm, -3.0);
        s.fluxn_a[L].assign(nm, 2.0);
    }
    return s;
}

// A watch with the given bound and no record of an earlier scan.
blowup_watch watch_with_bound(double bound) {
    blowup_watch w;
    w.bound = bound;
    return w;
}

}  // namespace

TEST(Blowup, BoundScalesWithTheRun) {
    struct bound_case {
        double amplitude, depth, bound;
    };
    const bound_case cases[] = {
        {1.0, 4000, 100},     // a 1 m hump over the deep ocean
        {0.0, 4000, 40},      // a sea at rest: 1 % of the deepest water
        {0.012, 0.1, 1.2},    // a laboratory tank
        {0.3, 0.1, 30},
        {25.0, 8000, 1000},   // never beyond what no tsunami reaches
        {0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amplitude);
        EXPECT_DOUBLE_EQ(blowup_bound(c.amplitude, c.depth), c.bound);
    }
}

// The amplitude is what the run starts from and is forced with: wet surfaces,
// the wave a hot start's flux carries, the boundary series; not the height of
// dry land, not values that are not finite (the scan reports those).
TEST(Blowup, StartTakesTheAmplitudesOfTheInitialAndForcedState) {
    nest_state s = levels(2);
    for (int L = 0; L < 2; ++L) {
        s.etaa[L].assign(12, 0.0);
        s.fluxm_a[L].assign(12, 0.0);
        s.fluxn_a[L].assign(12, 0.0);
        s.htotal_a[L].assign(12, 0.0);  // not yet set by a mass step
    }
    s.bat[0][3] = -40, s.etaa[0][3] = 40;  // dry hill
    s.etaa[0][5] = -0.7;                   // a trough
    s.etaa[1][2] = nan_v;
    s.bat[1][7] = 3000;
    blowup_watch w;
    start_blowup_watch(s, 1, w);
    EXPECT_DOUBLE_EQ(w.amplitude, 0.7);
    EXPECT_DOUBLE_EQ(w.depth, 3000);
    EXPECT_DOUBLE_EQ(w.bound, 70);
    ASSERT_EQ(w.last_abs_eta[0].size(), 12u);
    EXPECT_FLOAT_EQ(w.last_abs_eta[0][5], 0.7f);
    EXPECT_EQ(w.last_cycle, -1);

    // A hot start's flux of 19.8 m^2/s in 4 m of water carries 19.8 / sqrt(4 g) m.
    s.bat[1][4] = 4;
    s.fluxn_a[1][4] = -19.8;
    start_blowup_watch(s, 1, w);
    EXPECT_NEAR(w.amplitude, 19.8 / std::sqrt(4 * 9.806199203), 1e-12);
    // Level 1 is not part of a run of level 0 alone.
    start_blowup_watch(s, 0, w);
    EXPECT_DOUBLE_EQ(w.amplitude, 0.7);

    // A boundary series forcing 2.5 m.
    s.bc.rec = {{0.0, 0.1}, {-2.5, 1.0}, {nan_v, 0.0}};
    start_blowup_watch(s, 0, w);
    EXPECT_DOUBLE_EQ(w.amplitude, 2.5);
    EXPECT_DOUBLE_EQ(w.bound, 250);
}

TEST(Blowup, FindsOffendingNodes) {
    struct node {
        int level, k;
        double eta, h, fm, fn;
    };
    struct blowup_case {
        const char* name;
        std::vector<node> set;  // nodes changed from the sound state
        int level, col, row;    // expected node named; level -1: none
    };
    const blowup_case cases[] = {
        {"sound state", {}, -1, 0, 0},
        {"wet surface at the bound", {{0, 5, 200.0, 10, 0, 0}, {1, 7, -200.0, 10, 0, 0}}, -1, 0, 0},
        {"dry land far above the datum", {{0, 5, 3000.0, 0, 0, 0}, {0, 6, -DBL_MAX, 0, 0, 0}}, -1, 0, 0},
        {"wet surface beyond the bound", {{0, 6, 200.5, 10, 0, 0}}, 0, 2, 1},
        {"wet trough beyond the bound", {{0, 6, -250.0, 10, 0, 0}}, 0, 2, 1},
        {"surface NaN on a dry node", {{0, 11, nan_v, 0, 0, 0}}, 0, 3, 2},
        {"infinite surface on a dry node", {{0, 1, inf_v, 0, 0, 0}}, 0, 1, 0},
        {"x flux NaN", {{0, 4, 0.5, 10, nan_v, 0}}, 0, 0, 1},
        {"y flux infinite", {{0, 3, 0.5, 10, 0, -inf_v}}, 0, 3, 0},
        {"total depth NaN with a sound surface", {{0, 3, 0.5, nan_v, 0, 0}}, -1, 0, 0},
        {"nested level", {{1, 5, 0.5, 10, 0, nan_v}}, 1, 1, 1},
        // Values that are not finite come first, on the lowest level that
        // holds them.
        {"not finite before beyond the bound", {{0, 2, 900, 10, 0, 0}, {1, 9, nan_v, 10, 0, 0}}, 1, 1, 2},
        {"level 0 before level 1", {{1, 0, nan_v, 10, 0, 0}, {0, 10, nan_v, 10, 0, 0}}, 0, 2, 2},
        // Without a record of the last scan, the largest surface now.
        {"largest surface", {{0, 1, 300, 10, 0, 0}, {1, 9, -700, 10, 0, 0}, {0, 11, 500, 10, 0, 0}}, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nest_state s = levels(2);
        for (const node& n : c.set) {
            s.etaa[n.level][n.k] = n.eta;
            s.htotal_a[n.level][n.k] = n.h;
            s.fluxm_a[n.level][n.k] = n.fm;
            s.fluxn_a[n.level][n.k] = n.fn;
        }
        blowup_watch w = watch_with_bound(200);
        blowup_site p;
        const bool found = find_blowup(s, 1, w, p);
        ASSERT_EQ(found, c.level >= 0);
        if (!found) continue;
        EXPECT_EQ(p.level, c.level);
        EXPECT_EQ(p.col, c.col);
        EXPECT_EQ(p.row, c.row);
        const level_header& h = s.hdr[c.level];
        EXPECT_DOUBLE_EQ(p.x, h.x_min + c.col * h.x_inc);
        EXPECT_DOUBLE_EQ(p.y, h.y_min + c.row * h.y_inc);
        const std::size_t k = static_cast<std::size_t>(c.row) * 4 + c.col;
        EXPECT_EQ(std::isnan(p.eta), std::isnan(s.etaa[c.level][k]));
        if (!std::isnan(p.eta)) {
            EXPECT_EQ(p.eta, s.etaa[c.level][k]);
        }
    }
}

// A checkerboard that grows out of the north-east corner of a 40 x 30 level
// (its centre at column 33, row 24) and has spread over half the level by the
// time of the scan, saturated at about 300 m where it began: the node named is
// at its origin, not the first offender in scan order (row 2), not where the
// last interval's growth was largest (its front, 12 cells out), not at the
// hump.
TEST(Blowup, NamesWhereAGrowingCheckerboardStarted) {
    const int nx = 40, ny = 30, oc = 33, orow = 24;
    nest_state s = levels(1, nx, ny);
    auto at = [&](int c, int r) { return static_cast<std::size_t>(r) * nx + c; };
    auto dist = [&](int c, int r) { return std::hypot(c - oc, r - orow); };
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double hump = 1.0 * std::exp(-0.02 * ((c - 8) * (c - 8) + (r - 8) * (r - 8)));
            s.etaa[0][at(c, r)] = hump;
        }
    blowup_watch w;
    start_blowup_watch(s, 0, w);
    ASSERT_DOUBLE_EQ(w.bound, 100);
    // The sound scan of cycle 100: the mode is 3 m at its origin, 2 % of that
    // 10 cells away.
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double sign = (r + c) % 2 ? 1 : -1;
            s.etaa[0][at(c, r)] += sign * 3.0 * std::exp(-0.4 * dist(c, r));
        }
    ASSERT_EQ(check_blowup(s, 0, w, 100, 500), 0);
    EXPECT_EQ(w.last_cycle, 100);
    EXPECT_FLOAT_EQ(w.last_abs_eta[0][at(oc, orow)], static_cast<float>(std::fabs(s.etaa[0][at(oc, orow)])));
    // Cycle 200: saturated near 300 m within 12 cells, a little higher at the
    // front than where it began; falling to nothing 28 cells out.
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double sign = (r + c) % 2 ? 1 : -1;
            const double d = dist(c, r);
            const double amp = d < 12 ? 280 + 2 * d : std::max(0.0, 304 - 19 * (d - 12));
            s.etaa[0][at(c, r)] = sign * amp;
            s.fluxm_a[0][at(c, r)] = -sign * 40 * amp;
        }
    blowup_site p;
    ASSERT_TRUE(find_blowup(s, 0, w, p));
    EXPECT_EQ(p.level, 0);
    EXPECT_EQ(p.col, oc);
    EXPECT_EQ(p.row, orow);
    EXPECT_TRUE(p.finite);
    EXPECT_EQ(p.eta, 280);
    EXPECT_NEAR(p.last_eta, 3.0, 1e-6);

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_blowup(s, 0, w, 200, 1005), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "PELAGO: Numerical instability after cycle 200 (t = 1005 s): level 0, node x = 430 "
              "y = 530 (column 33, row 24) has surface 280 m and fluxes -11200 2 m^2/s (grown from "
              "3 m at the sound scan of cycle 100; a wet surface beyond 100 m is unstable). "
              "Stopping the run; consider a smaller time step (-t).\n");
}

// Still growing, not yet saturated: the origin, where the mode is largest
// now, is named although other offenders stood higher at the last scan, with
// waves of the run's amplitude (0.5 m) or a little more. The instability of a
// nested level wins over what its feedback made of the parent.
TEST(Blowup, NamesTheFastestGrowthOverEveryLevel) {
    const int nx = 12, ny = 10;
    nest_state s = levels(2, nx, ny);
    auto at = [&](int c, int r) { return static_cast<std::size_t>(r) * nx + c; };
    blowup_watch w;
    start_blowup_watch(s, 1, w);
    ASSERT_DOUBLE_EQ(w.bound, 50);  // 0.5 m everywhere
    s.etaa[1][at(9, 8)] = 0.02, s.etaa[1][at(2, 1)] = 1.2;
    s.etaa[0][at(5, 5)] = 2.0;
    ASSERT_EQ(check_blowup(s, 1, w, 300, 0), 0);
    s.etaa[1][at(9, 8)] = -900;  // grown 45000 times
    s.etaa[1][at(2, 1)] = 60;    // grown 50 times
    s.etaa[0][at(5, 5)] = 120;   // feedback of the child, grown 60 times
    blowup_site p;
    ASSERT_TRUE(find_blowup(s, 1, w, p));
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.col, 9);
    EXPECT_EQ(p.row, 8);
}

// A value that is not a number spreads from where it arose to every side: the
// node named is the middle of the non-finite nodes, not the first of them.
TEST(Blowup, NamesTheMiddleOfNonFiniteValues) {
    const int nx = 30, ny = 20;
    nest_state s = levels(1, nx, ny);
    for (int r = 9; r <= 15; ++r)
        for (int c = 18; c <= 22; ++c)
            if (std::abs(r - 12) + std::abs(c - 20) <= 3) s.fluxm_a[0][static_cast<std::size_t>(r) * nx + c] = nan_v;
    s.etaa[0][12 * nx + 20] = inf_v;
    blowup_watch w = watch_with_bound(1000);
    blowup_site p;
    ASSERT_TRUE(find_blowup(s, 0, w, p));
    EXPECT_EQ(p.col, 20);
    EXPECT_EQ(p.row, 12);
    EXPECT_FALSE(p.finite);

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_blowup(s, 0, w, 7, 8.0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("PELAGO: Numerical instability after cycle 7 (t = 8 s): level 0, node x = 300 "
                        "y = 290 (column 20, row 12) has surface inf m and fluxes nan 2 m^2/s (not a "
                        "finite number, amid the nodes that are not). Stopping the run",
                        0),
              0u)
        << err;
}

TEST(Blowup, OnlyTheRequestedAndAllocatedLevels) {
    nest_state s = levels(2);
    s.fluxn_a[1][5] = nan_v;
    blowup_watch w = watch_with_bound(100);
    blowup_site p;
    EXPECT_FALSE(find_blowup(s, 0, w, p));  // level 1 is not part of the run
    EXPECT_EQ(check_blowup(s, 0, w, 7, 8.0), 0);

    // A level without arrays (never allocated) is skipped.
    nest_state partial = levels(2);
    partial.etaa[1].clear();
    partial.fluxm_a[1][0] = inf_v;
    EXPECT_FALSE(find_blowup(partial, 1, w, p));
}

// A sound scan records what it read; a scan that finds an offender keeps the
// record of the last sound scan for the offender, on the rows it did not pass.
TEST(Blowup, RecordIsTheLastSoundScan) {
    nest_state s = levels(1);
    blowup_watch w;
    start_blowup_watch(s, 0, w);  // bound 50
    s.etaa[0][9] = 7;
    ASSERT_EQ(check_blowup(s, 0, w, 100, 0), 0);
    EXPECT_FLOAT_EQ(w.last_abs_eta[0][9], 7.0f);
    s.etaa[0][1] = -8, s.etaa[0][9] = 80;
    blowup_site p;
    ASSERT_TRUE(find_blowup(s, 0, w, p));
    EXPECT_FLOAT_EQ(w.last_abs_eta[0][1], 8.0f);  // row 0 was sound
    EXPECT_FLOAT_EQ(w.last_abs_eta[0][9], 7.0f);
    EXPECT_DOUBLE_EQ(p.last_eta, 7.0);
    // The scan after it finds the same node against the same record.
    ASSERT_TRUE(find_blowup(s, 0, w, p));
    EXPECT_EQ(p.col, 1);
    EXPECT_EQ(p.row, 2);
}

// With skipping of water at rest, level 0 is scanned over the nodes swept
// since the last sound scan: an offender there is found at its own column,
// row and values; the rest was found sound before and is not read again.
TEST(Blowup, LevelZeroScansWhatWasSweptSinceTheLastSoundScan) {
    nest_state s = levels(2);
    s.rest[0].on = true;
    s.rest[0].since_check.r0 = 1, s.rest[0].since_check.r1 = 3;
    s.rest[0].since_check.c0 = 2, s.rest[0].since_check.c1 = 4;
    s.fluxm_a[0][7] = 7.5;  // column 3, row 1
    s.etaa[0][7] = inf_v;
    blowup_watch w = watch_with_bound(100);
    blowup_site p;
    ASSERT_TRUE(find_blowup(s, 1, w, p));
    EXPECT_EQ(p.level, 0);
    EXPECT_EQ(p.col, 3);
    EXPECT_EQ(p.row, 1);
    EXPECT_EQ(p.fluxm, 7.5);
    EXPECT_DOUBLE_EQ(p.x, 130.0);
    EXPECT_DOUBLE_EQ(p.y, 70.0);

    s.etaa[0][7] = 0.5;
    s.etaa[0][4] = nan_v;  // column 0: outside
    EXPECT_FALSE(find_blowup(s, 0, w, p));
    s.rest[0].on = false;  // every node again
    EXPECT_TRUE(find_blowup(s, 0, w, p));
    EXPECT_EQ(p.col, 0);
}

// A scan cut into bands of rows, as the processes of a decomposed run make
// it, names the node the scan of the whole state names: bands that split the
// non-finite patch or the growing offenders, ties between bands, offenders
// on a nested level only, and bands that hold nothing.
TEST(Blowup, BandsOfRowsNameTheNodeOfTheWholeScan) {
    struct band_case {
        const char* what;
        void (*spoil)(nest_state& s, blowup_watch& w);
        int level, row, col;  // the node named
    };
    const band_case cases[] = {
        {"non-finite patch across three bands",
         [](nest_state& s, blowup_watch&) {
             for (int r = 5; r <= 13; ++r)
                 for (int c = 2; c <= 6; ++c) s.etaa[0][r * 9 + c] = nan_v;
             s.fluxm_a[0][17 * 9 + 8] = inf_v;  // a stray one pulls the middle north
         },
         0, 9, 4},
        {"non-finite on level 1 only, level 0 growing",
         [](nest_state& s, blowup_watch&) {
             s.etaa[0][4 * 9 + 4] = 900.0;
             for (int r = 8; r <= 11; ++r) s.fluxn_a[1][r * 9 + 3] = nan_v;
         },
         1, 9, 3},  // rows 9 and 10 lie as near the middle: the first
        {"equal growth in two bands: the first in scan order",
         [](nest_state& s, blowup_watch&) {
             s.etaa[0][3 * 9 + 7] = 300.0;
             s.etaa[0][16 * 9 + 1] = 300.0;
             s.etaa[1][2 * 9 + 2] = 300.0;
         },
         0, 3, 7},
        {"growth from the last sound scan beats a larger surface",
         [](nest_state& s, blowup_watch& w) {
             s.etaa[0][2 * 9 + 2] = 500.0;
             s.etaa[1][15 * 9 + 5] = 200.0;
             w.last_abs_eta[1].assign(s.hdr[1].nm, 0.0f);
             w.last_abs_eta[1][15 * 9 + 5] = 50.0f;
         },
         1, 15, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nest_state s = levels(2, 9, 19);
        blowup_watch w = watch_with_bound(100.0);
        c.spoil(s, w);
        blowup_watch whole_watch = w;
        blowup_site whole;
        ASSERT_TRUE(find_blowup(s, 1, whole_watch, whole));
        EXPECT_EQ(whole.level, c.level);
        EXPECT_EQ(whole.row, c.row);
        EXPECT_EQ(whole.col, c.col);
        for (const std::vector<int>& cuts :
             {std::vector<int>{0, 4, 9, 14, 19}, std::vector<int>{0, 7, 7, 19}, std::vector<int>{0, 19}}) {
            const int n = static_cast<int>(cuts.size()) - 1;
            // Each band: its rows on both levels (the same cut here).
            std::vector<level_rows> band(static_cast<std::size_t>(n));
            bool any = false;
            blowup_watch bw = w;
            for (int p = 0; p < n; ++p) {
                for (int L = 0; L < MAX_LEVELS; ++L) band[p][L] = {cuts[p], cuts[p + 1]};
                any = rows_offend(s, 1, bw, band[p]) || any;
            }
            ASSERT_TRUE(any);
            // The sums of all bands, then the candidates of all bands.
            blowup_nonfinite all;
            for (int p = 0; p < n; ++p) {
                const blowup_nonfinite st = nonfinite_stats(s, 1, band[p]);
                for (int L = 0; L < MAX_LEVELS; ++L)
                    all.count[L] += st.count[L], all.sum_c[L] += st.sum_c[L], all.sum_r[L] += st.sum_r[L];
            }
            int L_nf = -1;
            for (int L = 0; L <= 1 && L_nf < 0; ++L)
                if (all.count[L] > 0) L_nf = L;
            blowup_candidate pick;
            for (int p = 0; p < n; ++p) {
                const blowup_candidate cand =
                    L_nf >= 0 ? nearest_nonfinite(s, L_nf, band[p], all.sum_c[L_nf] / all.count[L_nf],
                                                  all.sum_r[L_nf] / all.count[L_nf])
                              : largest_growth(s, 1, w, band[p]);
                if (first_wins(cand, pick, L_nf >= 0)) pick = cand;
            }
            ASSERT_TRUE(pick.found);
            blowup_site site;
            name_blowup_node(s, w, pick.level, pick.col, pick.row, site);
            EXPECT_EQ(site.level, whole.level) << n << " bands";
            EXPECT_EQ(site.col, whole.col) << n << " bands";
            EXPECT_EQ(site.row, whole.row) << n << " bands";
        }
    }
}
