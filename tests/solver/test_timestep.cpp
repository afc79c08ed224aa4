// Courant check of level 0 and the time step of nested levels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "solver/state.h"
#include "solver/timestep.h"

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
        ASSERT_EQ(nested_time_step(s, r.geographic, 1), 0);
        const double t_L = 0.5 * std::fmin(r.x_inc, r.y_inc) * (r.geographic ? 111000.0 : 1.0) /
                           std::sqrt(-r.z_min * 9.806199203);
        EXPECT_EQ(s.dt[1], r.parent_dt / r.m) << r.parent_dt << " " << r.x_inc;
        EXPECT_LE(s.dt[1], t_L) << "the child runs within half its own Courant limit";
        EXPECT_EQ(substeps(s, 1), r.m);
    }
    nest_state s = nested(2.0, 30, 30, -50);
    nested_time_step(s, 0, 1);
    EXPECT_NEAR(s.dt[1], 0.6667, 1e-4);
}

TEST(NestedTimeStep, ShallowChildGetsLargerStepThanDeepChild) {
    nest_state deep = nested(10.0, 100, 100, -4000);
    nest_state shallow = nested(10.0, 100, 100, -20);
    ASSERT_EQ(nested_time_step(deep, 0, 1), 0);
    ASSERT_EQ(nested_time_step(shallow, 0, 1), 0);
    EXPECT_EQ(substeps(deep, 1), 40);    // t_L = 50 / sqrt(4000 g) ~ 0.2525
    EXPECT_EQ(substeps(shallow, 1), 3);  // t_L ~ 3.570
}

TEST(NestedTimeStep, RejectsChildWithoutSea) {
    for (double z_min : {0.0, 3.0}) {
        nest_state s = nested(2.0, 100, 100, z_min);
        testing::internal::CaptureStderr();
        EXPECT_EQ(nested_time_step(s, 0, 1), -1);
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
    ASSERT_EQ(nested_time_step(s, 0, 1), 0);
    ASSERT_EQ(nested_time_step(s, 0, 2), 0);
    EXPECT_EQ(s.dt[1], 1.5);
    EXPECT_EQ(s.dt[2], 1.5);
    EXPECT_EQ(substeps(s, 1), 4);
    EXPECT_EQ(substeps(s, 2), 1);
}
