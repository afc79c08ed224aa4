// Courant check of level 0 and the time step of nested levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "solver/state.h"
#include "solver/stepping/timestep.h"

using namespace pelago;

namespace {

level_header spacing(double x_inc, double y_inc, double z_min) {
    level_header h;
    h.x_inc = x_inc;
    h.y_inc = y_inc;
    h.z_min = z_min;
    return h;
}

// A state with dt[0] = parent_dt and level 1 of the given spacing and depth.
nest_state nested(double parent_dt, double x_inc, double y_inc, double z_min) {
    nest_state s;
    init_nest_state(s);
    s.dt[0] = parent_dt;
    s.hdr[1] = spacing(x_inc, y_inc, z_min);
    return s;
}

}  // namespace

TEST(CourantLimit, UsesSmallerSpacingAndNinePointEight) {
    struct row {
        double x_inc, y_inc, z_min;
        int geographic;
        double expected;
    } rows[] = {
        {1000, 1000, -4000, 0, 1000 / std::sqrt(9.8 * 4000)},  // ~5.0508
        {1000, 500, -4000, 0, 500 / std::sqrt(9.8 * 4000)},    // y spacing is the smaller
        {0.01, 0.01, -1000, 1, 1110 / std::sqrt(9.8 * 1000)},  // 0.01 deg = 1110 m: ~11.213
        {0.02, 0.01, -1000, 1, 1110 / std::sqrt(9.8 * 1000)},
    };
    for (const row& r : rows) {
        double dtCFL = -1;
        ASSERT_EQ(courant_limit(spacing(r.x_inc, r.y_inc, r.z_min), r.geographic, dtCFL), 0);
        EXPECT_NEAR(dtCFL, r.expected, 1e-12 * r.expected) << r.x_inc << " " << r.y_inc;
    }
    double dtCFL = 0;
    courant_limit(spacing(1000, 1000, -4000), 0, dtCFL);
    EXPECT_NEAR(dtCFL, 5.0508, 1e-4);
    courant_limit(spacing(0.01, 0.01, -1000), 1, dtCFL);
    EXPECT_NEAR(dtCFL, 11.213, 1e-3);
}

TEST(CourantLimit, RejectsBathymetryWithoutSea) {
    for (double z_min : {0.0, 12.5}) {
        double dtCFL = -7;
        testing::internal::CaptureStderr();
        EXPECT_EQ(courant_limit(spacing(100, 100, z_min), 0, dtCFL), -1) << z_min;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_EQ(dtCFL, -7) << "no limit is returned";
    }
}

TEST(CheckCourant, StopsWarnsOrRunsSilently) {
    const double dtCFL = 1000 / std::sqrt(9.8 * 4000);
    struct row {
        double dt;
        int status;
        const char* err;
    } rows[] = {
        {6.0, -1,
         "PELAGO: Error: dt is greater than dtCFL (5.051). No way that this would work. "
         "Stopping here.\n"},
        {3.0, 0,
         "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause troubles. "
         "Consider using ~ 2.525\n"},
        {dtCFL, 0,  // equal to the limit is allowed, with the warning
         "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause troubles. "
         "Consider using ~ 2.525\n"},
        {2.8, 0,  // just above 1.1 dtCFL / 2 = 2.778
         "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause troubles. "
         "Consider using ~ 2.525\n"},
        {2.7, 0, ""},  // below 1.1 dtCFL / 2
        {2.5, 0, ""},
    };
    for (const row& r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_courant(r.dt, dtCFL), r.status) << r.dt;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.dt;
    }
}

TEST(NestedTimeStep, SmallestWholeNumberOfSubsteps) {
    struct row {
        double parent_dt, x_inc, y_inc, z_min;
        int geographic;
        int m;
    } rows[] = {
        {2.0, 100, 100, -50, 0, 1},   // t_L = 50 / sqrt(50 g) ~ 2.2581
        {2.0, 30, 30, -50, 0, 3},     // t_L ~ 0.6774
        {2.0, 100, 30, -50, 0, 3},    // the smaller spacing decides
        {2.0, 30, 100, -50, 0, 3},
        {4.5161, 100, 100, -50, 0, 2},  // 2 t_L = 4.51611: just within two sub-steps
        {4.5162, 100, 100, -50, 0, 3},  // just beyond
        // g = 9.806199203 here (9.8 would give t_L = 2.25877 and m = 1)
        {2.2584, 100, 100, -50, 0, 2},
        // geographical: 0.001 deg = 111 m, t_L = 55.5 / sqrt(50 g) ~ 2.5065
        {5.0, 0.001, 0.001, -50, 1, 2},
        {5.02, 0.001, 0.001, -50, 1, 3},
    };
    for (const row& r : rows) {
        nest_state s = nested(r.parent_dt, r.x_inc, r.y_inc, r.z_min);
        s.geographic = r.geographic;
        ASSERT_EQ(nested_time_step(s, 1), 0);
        const double t_L = 0.5 * std::fmin(r.x_inc, r.y_inc) * (r.geographic ? 111000.0 : 1.0) /
                           std::sqrt(-r.z_min * 9.806199203);
        EXPECT_EQ(s.dt[1], r.parent_dt / r.m) << r.parent_dt << " " << r.x_inc;
        EXPECT_LE(s.dt[1], t_L) << "the child runs within half its own Courant limit";
        EXPECT_EQ(substeps(s, 1), r.m);
    }
    nest_state s = nested(2.0, 30, 30, -50);
    nested_time_step(s, 1);
    EXPECT_NEAR(s.dt[1], 0.6667, 1e-4);
}

TEST(NestedTimeStep, ShallowChildGetsLargerStepThanDeepChild) {
    nest_state deep = nested(10.0, 100, 100, -4000);
    nest_state shallow = nested(10.0, 100, 100, -20);
    ASSERT_EQ(nested_time_step(deep, 1), 0);
    ASSERT_EQ(nested_time_step(shallow, 1), 0);
    EXPECT_EQ(substeps(deep, 1), 40);    // t_L = 50 / sqrt(4000 g) ~ 0.2525
    EXPECT_EQ(substeps(shallow, 1), 3);  // t_L ~ 3.570
}

TEST(NestedTimeStep, RejectsChildWithoutSea) {
    for (double z_min : {0.0, 3.0}) {
        nest_state s = nested(2.0, 100, 100, z_min);
        testing::internal::CaptureStderr();
        EXPECT_EQ(nested_time_step(s, 1), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(s.dt[1], 0) << "no time step is set";
    }
}

TEST(NestedTimeStep, ChainDividesEachParentStep) {
    nest_state s;
    init_nest_state(s);
    s.dt[0] = 6.0;
    s.hdr[1] = spacing(300, 300, -1000);  // t_L = 150 / sqrt(1000 g) ~ 1.5147: m = 4
    s.hdr[2] = spacing(100, 100, -10);    // t_L = 50 / sqrt(10 g) ~ 5.049: m = 1
    ASSERT_EQ(nested_time_step(s, 1), 0);
    ASSERT_EQ(nested_time_step(s, 2), 0);
    EXPECT_EQ(s.dt[1], 1.5);
    EXPECT_EQ(s.dt[2], 1.5);
    EXPECT_EQ(substeps(s, 1), 4);
    EXPECT_EQ(substeps(s, 2), 1);
}

namespace {

// A level of nx x ny nodes whose rows lie at y_min + r y_inc, every node of
// row r at depth depth_of_row(r).
template <class F>
void fill_level(nest_state& s, int L, int nx, int ny, double x_inc, double y_inc, double y_min,
                F depth_of_row) {
    level_header& h = s.hdr[L];
    h.nx = nx, h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_inc = x_inc, h.y_inc = y_inc;
    h.x_min = 0, h.y_min = y_min;
    h.x_max = (nx - 1) * x_inc, h.y_max = y_min + (ny - 1) * y_inc;
    s.bat[L].assign(h.nm, 0.0);
    double deepest = 0;
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            s.bat[L][r * nx + c] = c == 0 ? -5.0 : depth_of_row(r);  // a dry first column
            deepest = std::max(deepest, depth_of_row(r));
        }
    h.z_min = -deepest;
}

constexpr double kG = 9.806199203;
constexpr double kR = 6371000.0;
constexpr double kRad = 3.141592653589793 / 180.0;

}  // namespace

// The two-dimensional Courant number row by row with the true spacings: the
// deepest node of each row with that row's east-west spacing R cos(phi) dlon.
TEST(Courant2D, RowByRowWithTrueSpacings) {
    struct row {
        const char* name;
        int geographic;
        double x_inc, y_inc, y_min, dt;
        double depth[3];  // per row
        int worst_row;
        double expected;
    } rows[] = {
        {"cartesian", 0, 1000, 500, 0, 2.0, {4000, 4000, 4000}, 0,
         std::sqrt(kG * 4000) * 2.0 * std::sqrt(1 / 1e6 + 1 / 2.5e5)},
        {"cartesian, deepest row decides", 0, 1000, 1000, 0, 2.0, {100, 400, 200}, 1,
         std::sqrt(kG * 400) * 2.0 * std::sqrt(2.0) / 1000},
        // 59, 60, 61 degrees north: the same depth, the northern row has the
        // smallest east-west spacing.
        {"geographic, high latitude", 1, 0.02, 1.0, 59.0, 5.0, {4000, 4000, 4000}, 2,
         std::sqrt(kG * 4000) * 5.0 *
             std::sqrt(1 / std::pow(kR * std::cos(61 * kRad) * 0.02 * kRad, 2) +
                       1 / std::pow(kR * 1.0 * kRad, 2))},
        // A shallower northern row loses against a deeper southern one.
        {"geographic, depth against latitude", 1, 0.02, 1.0, 59.0, 5.0, {4000, 4000, 100}, 1,
         std::sqrt(kG * 4000) * 5.0 *
             std::sqrt(1 / std::pow(kR * std::cos(60 * kRad) * 0.02 * kRad, 2) +
                       1 / std::pow(kR * 1.0 * kRad, 2))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nest_state s;
        init_nest_state(s);
        fill_level(s, 0, 4, 3, r.x_inc, r.y_inc, r.y_min, [&](int i) { return r.depth[i]; });
        const courant_2d_result c = courant_2d(s.hdr[0], s.bat[0], r.geographic, r.dt);
        EXPECT_EQ(c.row, r.worst_row);
        EXPECT_NEAR(c.number, r.expected, 1e-12 * r.expected);
    }
    // A high-latitude level: 0.02 deg over 59-61 N, 4000 m, dt = 5 s.
    // The 111 km-per-degree check gives 0.45; the true number is above 1.
    nest_state s;
    init_nest_state(s);
    fill_level(s, 0, 101, 101, 0.02, 0.02, 59.0, [](int) { return 4000.0; });
    EXPECT_NEAR(courant_2d(s.hdr[0], s.bat[0], 1, 5.0).number, 1.021, 1e-3);
    // A level without water has none.
    fill_level(s, 0, 4, 3, 100, 100, 0, [](int) { return -1.0; });
    EXPECT_EQ(courant_2d(s.hdr[0], s.bat[0], 0, 1.0).row, -1);
}

TEST(Courant2D, LevelZeroWarnsAboveOneAndGoesOn) {
    for (double dt : {5.0, 4.8}) {
        nest_state s;
        init_nest_state(s);
        fill_level(s, 0, 101, 101, 0.02, 0.02, 59.0, [](int) { return 4000.0; });
        s.dt[0] = dt;
        testing::internal::CaptureStderr();
        s.geographic = 1;
        check_courant_2d(s);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.courant_row[0], 100) << "the northern row, at 61 N";
        if (dt == 5.0) {
            EXPECT_NE(err.find("PELAGO: Warning, the two-dimensional Courant number of level 0 "
                               "reaches 1.021 at row 100 (latitude 61.0000)"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("keeps it at 1 is 4.8985 s"), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        } else {
            EXPECT_EQ(err, "") << "0.98 is stable";
        }
    }
}

// At high latitude the nested rule's count leaves the child unstable; it is
// raised to the smallest count that gives the child a two-dimensional
// Courant number of at most 0.5 sqrt(2). Parent step 8 s, child 0.01 deg over
// 69-71 N, 1000 m: the rule gives 2 sub-steps (Courant number 1.15), 3 would
// give 0.77, 4 gives 0.58.
TEST(NestedTimeStep, RaisedAtHighLatitudeKeptElsewhere) {
    struct row {
        const char* name;
        double y_min;
        const char* env;
        int m, rule_m;
    } rows[] = {
        {"69-71 N", 69.0, nullptr, 4, 2},
        {"69-71 N, the rule's count forced by the test hook", 69.0, "1", 2, 0},
        {"at the equator the rule's count stays", -1.0, nullptr, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.env) setenv("PELAGO_TEST_NESTED_RULE_ONLY", r.env, 1);
        nest_state s;
        init_nest_state(s);
        s.dt[0] = 8.0;
        fill_level(s, 1, 50, 201, 0.01, 0.01, r.y_min, [](int) { return 1000.0; });
        s.geographic = 1;
        ASSERT_EQ(nested_time_step(s, 1), 0);
        unsetenv("PELAGO_TEST_NESTED_RULE_ONLY");
        EXPECT_EQ(substeps(s, 1), r.m);
        EXPECT_EQ(s.dt[1], 8.0 / r.m);
        EXPECT_EQ(s.rule_substeps[1], r.rule_m);
        const double c = courant_2d(s.hdr[1], s.bat[1], 1, s.dt[1]).number;
        EXPECT_NEAR(s.courant_2d[1], c, 1e-15);
        if (!r.env) {
            EXPECT_LE(c, 1.0);
            if (r.rule_m) {
                EXPECT_LE(c, COURANT_2D_NESTED);
                EXPECT_GT(courant_2d(s.hdr[1], s.bat[1], 1, 8.0 / (r.m - 1)).number,
                          COURANT_2D_NESTED)
                    << "the smallest such count";
                EXPECT_GT(s.rule_courant_2d[1], 1.0);
            }
        }
    }
}
