// The scan for numerical blow-up: non-finite surfaces and fluxes anywhere, and
// wet surfaces beyond the bound, found at the first offending node of the
// lowest level; dry land high above the datum is no blow-up.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solver/blowup.h"

using namespace pelago;

namespace {

// Two levels of 4 x 3 nodes: level 0 at x = 100 + 10c, y = 50 + 20r; level 1
// at x = 0.5c, y = 0.25r. Wet everywhere (total depth 10), surfaces and
// fluxes sound.
nest_state two_levels() {
    nest_state s;
    for (int L = 0; L < 2; ++L) {
        level_header& h = s.hdr[L];
        h.nx = 4, h.ny = 3, h.nm = 12;
        h.x_min = L == 0 ? 100 : 0, h.y_min = L == 0 ? 50 : 0;
        h.x_inc = L == 0 ? 10 : 0.5, h.y_inc = L == 0 ? 20 : 0.25;
        s.etaa[L].assign(12, 0.5);
        s.htotal_a[L].assign(12, 10.0);
        s.fluxm_a[L].assign(12, -3.0);
        s.fluxn_a[L].assign(12, 2.0);
    }
    return s;
}

}  // namespace

TEST(Blowup, FindsTheFirstOffendingNode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct node {
        int level, k;
        double eta, h, fm, fn;
    };
    struct blowup_case {
        const char* name;
        std::vector<node> set;  // nodes changed from the sound state
        int level, col, row;    // expected first offender; level -1: none
    };
    const blowup_case cases[] = {
        {"sound state", {}, -1, 0, 0},
        {"wet surface at the bound", {{0, 5, 1000.0, 10, 0, 0}, {1, 7, -1000.0, 10, 0, 0}}, -1, 0, 0},
        {"dry land far above the datum", {{0, 5, 3000.0, 0, 0, 0}, {0, 6, -DBL_MAX, 0, 0, 0}}, -1, 0, 0},
        {"wet surface beyond the bound", {{0, 6, 1000.5, 10, 0, 0}}, 0, 2, 1},
        {"wet trough beyond the bound", {{0, 6, -1200.0, 10, 0, 0}}, 0, 2, 1},
        {"surface NaN on a dry node", {{0, 11, nan, 0, 0, 0}}, 0, 3, 2},
        {"infinite surface on a dry node", {{0, 1, inf, 0, 0, 0}}, 0, 1, 0},
        {"x flux NaN", {{0, 4, 0.5, 10, nan, 0}}, 0, 0, 1},
        {"y flux infinite", {{0, 3, 0.5, 10, 0, -inf}}, 0, 3, 0},
        {"total depth NaN with a sound surface", {{0, 3, 0.5, nan, 0, 0}}, -1, 0, 0},
        {"row order decides", {{0, 9, nan, 10, 0, 0}, {0, 7, 0.5, 10, inf, 0}}, 0, 3, 1},
        {"level 0 before level 1", {{1, 0, nan, 10, 0, 0}, {0, 10, nan, 10, 0, 0}}, 0, 2, 2},
        {"nested level", {{1, 5, 0.5, 10, 0, nan}}, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nest_state s = two_levels();
        for (const node& n : c.set) {
            s.etaa[n.level][n.k] = n.eta;
            s.htotal_a[n.level][n.k] = n.h;
            s.fluxm_a[n.level][n.k] = n.fm;
            s.fluxn_a[n.level][n.k] = n.fn;
        }
        blowup_site w;
        const bool found = find_blowup(s, 1, w);
        ASSERT_EQ(found, c.level >= 0);
        if (!found) continue;
        EXPECT_EQ(w.level, c.level);
        EXPECT_EQ(w.col, c.col);
        EXPECT_EQ(w.row, c.row);
        const level_header& h = s.hdr[c.level];
        EXPECT_DOUBLE_EQ(w.x, h.x_min + c.col * h.x_inc);
        EXPECT_DOUBLE_EQ(w.y, h.y_min + c.row * h.y_inc);
    }
}

TEST(Blowup, OnlyTheRequestedLevelsAndOneMessageLine) {
    nest_state s = two_levels();
    s.fluxn_a[1][5] = std::numeric_limits<double>::quiet_NaN();
    blowup_site w;
    EXPECT_FALSE(find_blowup(s, 0, w));  // level 1 is not part of the run

    testing::internal::CaptureStderr();
    EXPECT_EQ(check_blowup(s, 0, 7, 8.0), 0);
    EXPECT_EQ(check_blowup(s, 1, 99, 1250.5), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("PELAGO: Numerical instability after cycle 99 (t = 1250.5 s): level 1, "
                        "node x = 0.5 y = 0.25 (column 1, row 1) has surface 0.5 m and fluxes -3 ",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

    // A level without arrays (never allocated) is skipped.
    nest_state partial = two_levels();
    partial.etaa[1].clear();
    partial.fluxm_a[1][0] = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(find_blowup(partial, 1, w));
}

// With skipping of water at rest, level 0 is scanned over the nodes swept
// since the last sound scan: an offender there is found at its own column,
// row and values; the rest was found sound before and is not read again.
TEST(Blowup, LevelZeroScansWhatWasSweptSinceTheLastSoundScan) {
    nest_state s = two_levels();
    s.rest[0].on = true;
    s.rest[0].since_check.r0 = 1, s.rest[0].since_check.r1 = 3;
    s.rest[0].since_check.c0 = 2, s.rest[0].since_check.c1 = 4;
    s.fluxm_a[0][7] = 7.5;  // column 3, row 1
    s.etaa[0][7] = std::numeric_limits<double>::infinity();
    blowup_site w;
    ASSERT_TRUE(find_blowup(s, 1, w));
    EXPECT_EQ(w.level, 0);
    EXPECT_EQ(w.col, 3);
    EXPECT_EQ(w.row, 1);
    EXPECT_EQ(w.fluxm, 7.5);
    EXPECT_DOUBLE_EQ(w.x, 130.0);
    EXPECT_DOUBLE_EQ(w.y, 70.0);

    s.etaa[0][7] = 0.5;
    s.etaa[0][4] = std::numeric_limits<double>::quiet_NaN();  // column 0: outside
    EXPECT_FALSE(find_blowup(s, 0, w));
    s.rest[0].on = false;  // every node again
    EXPECT_TRUE(find_blowup(s, 0, w));
    EXPECT_EQ(w.col, 0);
}
