// Spherical metric rows and Coriolis rows of every level.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "solver/kernels/coefficients.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double R = 6371000.0;
constexpr double OMEGA = 7.2722e-5;
constexpr double G = 9.806199203;
constexpr double PI = 3.141592653589793;

// Puts level L in use with the given geometry and its rows allocated, the
// nine of a geographical run or only r4m, r4n. Rows are pre-set to `fill` so
// that a row left alone is visible.
void add_level(nest_state& s, int L, int ny, double x_inc, double y_inc, double y_min, double dt,
               bool geographic, double fill = 0.0) {
    s.level_id[L] = L;
    s.hdr[L].nx = 3;
    s.hdr[L].ny = ny;
    s.hdr[L].nm = 3u * ny;
    s.hdr[L].x_inc = x_inc;
    s.hdr[L].y_inc = y_inc;
    s.hdr[L].y_min = y_min;
    s.hdr[L].y_max = y_min + (ny - 1) * y_inc;
    s.dt[L] = dt;
    if (geographic)
        for (auto* rows : {&s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n})
            (*rows)[L].assign(ny, fill);
    s.r4m[L].assign(ny, fill);
    s.r4n[L].assign(ny, fill);
}

// Relative agreement to a few units in the last place.
void expect_close(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-15 * std::fabs(want)) << what;
}

}  // namespace

TEST(GeographicRows, SouthernHemisphereLevel) {
    nest_state s;
    init_nest_state(s);
    s.geographic = 1;
    const double dt = 2.0, x_inc = 0.25, y_inc = 0.5;
    add_level(s, 0, 41, x_inc, y_inc, -10.0, dt, true);  // rows from -10 to +10 degrees
    ASSERT_EQ(fill_coefficient_rows(s), 0);

    const double a_x = dt / (x_inc * R * PI / 180);
    const double a_y = dt / (y_inc * R * PI / 180);
    for (int r : {0, 7, 40}) {
        const double phi = (-10.0 + r * y_inc) * PI / 180;
        const double phi_h = (-10.0 + (r + 0.5) * y_inc) * PI / 180;
        const std::string at = "row " + std::to_string(r);
        expect_close(s.r0[0][r], a_y, "r0 " + at);
        expect_close(s.r1m[0][r], std::sin(phi), "r1m " + at);
        expect_close(s.r1n[0][r], std::cos(phi_h), "r1n " + at);
        expect_close(s.r2m[0][r], a_x / std::cos(phi), "r2m " + at);
        expect_close(s.r2n[0][r], a_y / std::cos(phi_h), "r2n " + at);
        expect_close(s.r3m[0][r], G * a_x / std::cos(phi), "r3m " + at);
        expect_close(s.r3n[0][r], G * a_y, "r3n " + at);
        expect_close(s.r4m[0][r], dt * OMEGA * std::sin(phi), "r4m " + at);
        expect_close(s.r4n[0][r], dt * OMEGA * std::sin(phi_h), "r4n " + at);
    }
    // The first row in words: half a row north of -10 degrees is -9.75.
    expect_close(s.r1n[0][0], std::cos(-9.75 * PI / 180), "r1n[0]");
    expect_close(s.r2m[0][0], a_x / std::cos(-10.0 * PI / 180), "r2m[0]");
    EXPECT_LT(s.r4m[0][0], 0) << "Southern Hemisphere";
    EXPECT_GT(s.r4m[0][40], 0) << "Northern Hemisphere";
    // 1 m of x flux difference over one step changes the surface by dt/(R cos phi dlambda).
    EXPECT_NEAR(s.r2m[0][0], 2.0 / (6371000 * std::cos(10 * PI / 180) * 0.25 * PI / 180), 1e-18);
}

TEST(GeographicRows, EquatorRow) {
    nest_state s;
    init_nest_state(s);
    s.geographic = 1;
    add_level(s, 0, 9, 0.1, 0.25, -1.0, 3.0, true);  // row 4 lies on the equator
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    const double a_x = 3.0 / (0.1 * R * PI / 180);
    EXPECT_EQ(s.r4m[0][4], 0.0);
    EXPECT_EQ(s.r1m[0][4], 0.0);
    EXPECT_EQ(s.r2m[0][4], a_x);
    EXPECT_EQ(s.r3m[0][4], G * a_x);
    // The y-flux latitude is half a row north: Coriolis is already felt there.
    expect_close(s.r4n[0][4], 3.0 * OMEGA * std::sin(0.125 * PI / 180), "r4n");
    // Mirror rows about the equator share the metric and flip the Coriolis sign.
    expect_close(s.r2m[0][2], s.r2m[0][6], "r2m symmetric");
    expect_close(s.r4m[0][2], -s.r4m[0][6], "r4m antisymmetric");
}

TEST(GeographicRows, EveryLevelInUseWithItsOwnStepAndRowsWithoutCoriolis) {
    nest_state s;
    init_nest_state(s);
    s.geographic = 1;
    s.coriolis = 0;  // the Coriolis rows are filled all the same
    add_level(s, 0, 5, 0.3, 0.3, 30.0, 6.0, true);
    add_level(s, 1, 7, 0.1, 0.1, 30.4, 2.0, true);
    add_level(s, 2, 4, 0.05, 0.05, 30.5, 1.0, true, 99.0);
    s.level_id[2] = -1;  // allocated but not in use: the loop stops before it
    add_level(s, 3, 4, 0.01, 0.01, 30.5, 0.5, true, 99.0);
    s.level_id[3] = 3;  // beyond the first unused level: never reached
    ASSERT_EQ(fill_coefficient_rows(s), 0);

    expect_close(s.r0[1][0], 2.0 / (0.1 * R * PI / 180), "level 1 uses its own dt and y_inc");
    expect_close(s.r4m[1][3], 2.0 * OMEGA * std::sin((30.4 + 3 * 0.1) * PI / 180), "level 1 r4m");
    expect_close(s.r4m[0][1], 6.0 * OMEGA * std::sin(30.3 * PI / 180), "level 0 r4m");
    for (int L : {2, 3})
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(s.r0[L][r], 99.0) << L;
            EXPECT_EQ(s.r4m[L][r], 99.0) << L;
        }
}

TEST(CartesianCoriolisRows, ReferenceLatitudeAndDistance) {
    nest_state s;
    init_nest_state(s);
    s.coriolis = 1;
    s.coriolis_lat = -0.6;
    const double dt = 1.5;
    add_level(s, 0, 12, 1000, 1000, 250000.0, dt, false);
    add_level(s, 1, 6, 200, 200, 252000.0, 0.5, false);
    ASSERT_EQ(fill_coefficient_rows(s), 0);

    expect_close(s.r4m[0][0], dt * OMEGA * std::sin(-0.6), "r4m[0]");
    expect_close(s.r4m[0][10], dt * OMEGA * std::sin(-0.6 + 10000 * PI / 2e9), "r4m[10]");
    expect_close(s.r4n[0][0], dt * OMEGA * std::sin(500 * PI / 2e9 - 0.6), "r4n[0]");
    expect_close(s.r4n[0][11], dt * OMEGA * std::sin((500 + 11000) * PI / 2e9 - 0.6), "r4n[11]");
    // The nested level starts again from the reference latitude at its own southern row.
    expect_close(s.r4m[1][0], 0.5 * OMEGA * std::sin(-0.6), "level 1 r4m[0]");
    expect_close(s.r4n[1][5], 0.5 * OMEGA * std::sin((100 + 1000) * PI / 2e9 - 0.6),
                 "level 1 r4n[5]");
    // The 10 km between rows 0 and 10 move the angle by 1.6e-5 rad, not 1.6e-3.
    EXPECT_NEAR(s.r4m[0][10] - s.r4m[0][0], dt * OMEGA * std::cos(-0.6) * 1e4 * PI / 2e9,
                1e-13);
}

TEST(CartesianCoriolisRows, NothingWithoutCoriolis) {
    nest_state s;
    init_nest_state(s);
    s.coriolis = 0;
    s.coriolis_lat = 0.7;
    add_level(s, 0, 5, 100, 100, 0, 1.0, false, 0.0);
    add_level(s, 1, 5, 50, 50, 0, 1.0, false, 3.25);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(s.r4m[0][r], 0.0);
        EXPECT_EQ(s.r4n[0][r], 0.0);
        EXPECT_EQ(s.r4m[1][r], 3.25) << "rows are left untouched";
        EXPECT_EQ(s.r4n[1][r], 3.25);
    }
}

TEST(CoefficientRows, FromAllocatedLevel) {
    nest_state s;
    init_nest_state(s);
    s.geographic = 1;
    level_header& h = s.hdr[0];
    h.nx = 4;
    h.ny = 6;
    h.nm = 24;
    h.x_inc = h.y_inc = 0.5;
    h.x_min = 10;
    h.x_max = 11.5;
    h.y_min = 40;
    h.y_max = 42.5;
    h.z_min = -100;
    s.dt[0] = 4.0;
    ASSERT_EQ(alloc_level(s, 0), 0);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    expect_close(s.r3m[0][5], G * 4.0 / (0.5 * R * PI / 180) / std::cos(42.5 * PI / 180), "r3m");
}

TEST(CoefficientRows, MissingRowsAreReported) {
    nest_state s;
    init_nest_state(s);
    s.geographic = 1;
    add_level(s, 0, 5, 0.1, 0.1, 0, 1.0, false);  // a Cartesian allocation: no r0 .. r3n
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_coefficient_rows(s), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

    nest_state c;
    init_nest_state(c);
    c.coriolis = 1;
    c.coriolis_lat = 0.1;
    add_level(c, 0, 5, 100, 100, 0, 1.0, false);
    c.r4n[0].resize(4);  // shorter than ny
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_coefficient_rows(c), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
}
