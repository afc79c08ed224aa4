// Fault deformation: reference values, symmetries of pure dip-slip and pure
// strike-slip faults, far-field decay, the sign of a thrust's uplift,
// geographic against Cartesian grids, and the refusal of degenerate faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "source/okada.h"

using namespace pelago;

namespace {

constexpr double kPi = 3.141592653589793;

// Dip 45, thrust, 1 m slip, 100 x 50 km, upper edge at 5 km, trace from the
// origin towards north.
fault_params thrust_45() {
    fault_params f;
    f.dip = 45;
    f.strike = 0;
    f.rake = 90;
    f.slip = 1;
    f.length = 100000;
    f.width = 50000;
    f.topDepth = 5000;
    return f;
}

// Displacement at one point of a Cartesian grid.
double uz_at(double x, double y, const fault_params& f) {
    std::vector<double> out(1, -999.0);
    EXPECT_EQ(okada_surface(1, 1, x, y, 1000.0, 1000.0, 0, f, out), 0);
    return out[0];
}

std::string capture_stderr_of(const std::function<int()>& fn, int& rc) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    rc = fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Okada, CartesianReferenceValuesOnRowMajorGrid) {
    // Columns -20, 0, 20, 40, 60 km; rows -30 and 50 km (row 0 is the south row).
    std::vector<double> out(10, 0.0);
    ASSERT_EQ(okada_surface(5, 2, -20000, -30000, 20000, 80000, 0, thrust_45(), out), 0);
    auto at = [&](int c, int r) { return out[static_cast<std::size_t>(r * 5 + c)]; };
    struct ref {
        int c, r;
        double uz;
    };
    const ref refs[] = {
        {2, 1, 0.362355},     // (20 km, 50 km), above the middle of the fault
        {0, 1, -0.0548374},   // (-20 km, 50 km), other side of the trace
        {4, 1, 0.00197768},   // (60 km, 50 km)
        {1, 0, -0.00917235},  // (0, -30 km), beyond the start of the fault
    };
    for (const ref& e : refs)
        EXPECT_NEAR(at(e.c, e.r), e.uz, 6e-6 * std::fabs(e.uz)) << "node " << e.c << "," << e.r;
}

TEST(Okada, PublishedCheckListOfTheFiniteRectangularSource) {
    // The check list published with the closed-form solution (Okada 1985,
    // Poisson solid): observation point x = 2, y = 3 of a fault with its
    // lower edge at depth d = 4 along 0 <= x <= L = 3, dip 70, width W = 2,
    // unit slip; vertical displacement -2.747e-3 for strike slip (left
    // lateral, rake 0) and -3.564e-2 for dip slip (thrust, rake 90).
    // Here the upper edge's depth and the start of its trace define the fault.
    const double d = 4, W = 2, dip = 70 * kPi / 180;
    fault_params f;
    f.dip = 70;
    f.strike = 90;  // along +x
    f.slip = 1;
    f.length = 3;
    f.width = W;
    f.topDepth = d - W * std::sin(dip);
    f.x_epic = 0;
    f.y_epic = W * std::cos(dip);  // the upper edge lies up-dip, north of the lower one
    f.rake = 0;
    EXPECT_NEAR(uz_at(2, 3, f), -2.747e-3, 0.0005e-3);
    f.rake = 90;
    EXPECT_NEAR(uz_at(2, 3, f), -3.564e-2, 0.0005e-2);
}

TEST(Okada, ProjectionReferenceValues) {
    EXPECT_NEAR(meridian_arc(45), 4977354.782411, 1e-5);
    EXPECT_NEAR(meridian_arc(90), 9997157.237379, 1e-5);
    EXPECT_DOUBLE_EQ(meridian_arc(0), 0.0);
    EXPECT_NEAR(meridian_arc(-45), -meridian_arc(45), 1e-8);

    const tm_point p = tm_project(1, 45, 0, 0);
    EXPECT_NEAR(p.xs, 78980.2473, 1e-4);
    EXPECT_NEAR(p.ys, 4977842.1684, 1e-4);

    // The origin shift is a plain subtraction of y0.
    const tm_point q = tm_project(1, 45, 0, 1000.0);
    EXPECT_DOUBLE_EQ(q.xs, p.xs);
    EXPECT_NEAR(q.ys, p.ys - 1000.0, 1e-8);

    // Longitudes are brought within half a turn of the central meridian.
    const tm_point east10 = tm_project(10, 30, 0, 0), east370 = tm_project(370, 30, 0, 0);
    EXPECT_EQ(east10.xs, east370.xs);
    EXPECT_EQ(east10.ys, east370.ys);
    const tm_point west170 = tm_project(-170, 30, 0, 0), east190 = tm_project(190, 30, 0, 0);
    EXPECT_EQ(west170.xs, east190.xs);
    EXPECT_EQ(west170.ys, east190.ys);
    EXPECT_LT(west170.xs, 0);
}

TEST(Okada, PolesGetTheFixedQuarterMeridian) {
    const double quarter = 0.997844349342659 * 6378137.0 * 1.5707963267948966;
    for (double lat : {90.0, -90.0, 90.0 - 5e-9, -90.0 + 5e-9}) {
        const tm_point p = tm_project(25.0, lat, -3.0, 12345.0);
        EXPECT_EQ(p.xs, 0.0) << lat;
        EXPECT_EQ(p.ys, quarter) << lat;
    }
    // Just outside the tolerance the series is used again (and stays finite).
    const tm_point near = tm_project(25.0, 90.0 - 1e-6, -3.0, 0.0);
    EXPECT_TRUE(std::isfinite(near.xs) && std::isfinite(near.ys));
    EXPECT_NE(near.xs, 0.0);
}

TEST(Okada, GeographicReferenceValue) {
    fault_params f;
    f.dip = 30;
    f.strike = 60;
    f.rake = 90;
    f.slip = 5;
    f.length = 150000;
    f.width = 60000;
    f.topDepth = 10000;
    f.x_epic = -10;
    f.y_epic = 36;
    // The node projects around an origin half a cell north-east of the epicentre.
    const tm_point p = tm_project(-9.5, 36.3, -9.995, meridian_arc(36.005));
    EXPECT_NEAR(p.xs, 44559.09, 0.01);
    EXPECT_NEAR(p.ys, 32754.47, 0.01);

    std::vector<double> out(1, 0.0);
    ASSERT_EQ(okada_surface(1, 1, -9.5, 36.3, 0.01, 0.01, 1, f, out), 0);
    EXPECT_NEAR(out[0], 1.07175, 6e-6);
}

TEST(Okada, DipSlipIsSymmetricAndStrikeSlipAntisymmetricAlongStrike) {
    // Reflection through the plane that bisects the fault across its strike
    // maps the fault onto itself and reverses strike-parallel slip.
    fault_params f = thrust_45();
    f.strike = 30;
    f.x_epic = 1000;
    f.y_epic = -2000;
    const double th = f.strike * kPi / 180;
    const double sx = std::sin(th), sy = std::cos(th);  // unit vector along strike
    const double mx = f.x_epic + 0.5 * f.length * sx, my = f.y_epic + 0.5 * f.length * sy;

    const double pts[][2] = {{20000, 50000}, {-15000, 5000}, {70000, 120000},
                             {3000, -40000}, {45000, 10000}, {-60000, 90000}};
    fault_params strike_slip = f;
    strike_slip.rake = 0;
    double max_dip = 0, max_strike = 0;
    for (const auto& pt : pts) {
        const double px = pt[0], py = pt[1];
        const double along = (px - mx) * sx + (py - my) * sy;
        const double qx = px - 2 * along * sx, qy = py - 2 * along * sy;

        const double d1 = uz_at(px, py, f), d2 = uz_at(qx, qy, f);
        EXPECT_NEAR(d1, d2, 1e-10) << px << "," << py;
        const double s1 = uz_at(px, py, strike_slip), s2 = uz_at(qx, qy, strike_slip);
        EXPECT_NEAR(s1, -s2, 1e-10) << px << "," << py;
        max_dip = std::max(max_dip, std::fabs(d1));
        max_strike = std::max(max_strike, std::fabs(s1));
    }
    // Both fields are far from zero at these points, so the checks above bite.
    EXPECT_GT(max_dip, 0.05);
    EXPECT_GT(max_strike, 0.01);
}

TEST(Okada, StrikeSlipHasNoUpliftOnTheBisector) {
    // On the bisecting plane, antisymmetry forces zero uplift.
    fault_params f = thrust_45();
    f.rake = 0;
    for (double x : {-30000.0, 0.0, 10000.0, 25000.0, 80000.0})
        EXPECT_NEAR(uz_at(x, 50000, f), 0.0, 1e-12) << x;
    EXPECT_GT(std::fabs(uz_at(10000, 90000, f)), 1e-3);
}

TEST(Okada, FarFieldDecaysLikeInverseSquare) {
    // Seen from afar the fault acts as a point dislocation whose surface
    // displacement falls off as 1/r^2: doubling the distance quarters it.
    const fault_params f = thrust_45();
    const double cx = 17678, cy = 50000;  // above the middle of the fault plane
    const double near = std::fabs(uz_at(20000, 50000, f));
    for (int dir = 0; dir < 3; ++dir) {
        const double ex[] = {1, 0, -1}, ey[] = {0, 1, 0};
        double prev = 0;
        for (double r : {2000e3, 4000e3, 8000e3}) {
            const double u = std::fabs(uz_at(cx + r * ex[dir], cy + r * ey[dir], f));
            EXPECT_LT(u, 1e-3 * near) << r;
            if (prev > 0) {
                EXPECT_NEAR(u / prev, 0.25, 0.015) << "direction " << dir << " r " << r;
            }
            prev = u;
        }
    }
}

TEST(Okada, NodeAbreastAFaultEndOnTheExtendedPlaneIsFiniteAndContinuous) {
    // Dip 45, upper edge 5 km deep below x = 0: the plane, extended upwards,
    // meets the sea floor along x = -5 km; (-5 km, 0) lies abreast the start
    // of the fault, where single terms of the closed form are singular.
    const fault_params f = thrust_45();
    const double centre = uz_at(-5000, 0, f);
    ASSERT_TRUE(std::isfinite(centre));
    double mean = 0;
    const double d = 2.0;  // metres
    const double around[][2] = {{d, 0}, {-d, 0}, {0, d}, {0, -d}};
    for (const auto& o : around) {
        const double u = uz_at(-5000 + o[0], o[1], f);
        EXPECT_NEAR(u, centre, 1e-4);  // the local slope is about 2e-5 per metre
        mean += u / 4;
    }
    EXPECT_NEAR(centre, mean, 1e-8);
    EXPECT_GT(std::fabs(centre), 1e-3);  // not a trivially flat spot
}

// A fault that breaks the sea floor (upper edge at depth 0), its trace on a
// grid column: the nodes of that column beyond the fault's ends, where the
// field is finite and smooth, get values that continue their neighbours'.
// (Nodes on the trace itself, where the surface is discontinuous, are refused:
// see DegenerateFaultsAreRefusedWithoutNonFiniteValues.)
TEST(Okada, OutcroppingFaultIsFiniteAlongItsExtendedTrace) {
    fault_params f = thrust_45();
    f.topDepth = 0;
    // Column x = 0 holds the trace's extension south of it (y -150 .. -10 km)
    // and north of it (110 .. 250 km); the trace runs from y 0 to 100 km.
    for (double y0 : {-150000.0, 110000.0}) {
        const int nx = 5, ny = 15;
        const double inc = 10000;
        std::vector<double> out(nx * ny, -999.0);
        int rc = 0;
        const std::string err = capture_stderr_of(
            [&] { return okada_surface(nx, ny, -20000, y0, inc, inc, 0, f, out); }, rc);
        ASSERT_EQ(rc, 0) << err;
        // The field is continuous across the extended trace: the trace node
        // agrees with points a metre to either side (the slope there is
        // below 1e-6 per metre).
        for (int r = 0; r < ny; ++r) {
            const double y = y0 + r * inc;
            const double c = out[r * nx + 2];
            ASSERT_TRUE(std::isfinite(c)) << "y = " << y;
            EXPECT_NEAR(c, uz_at(1.0, y, f), 1e-5) << "y = " << y;
            EXPECT_NEAR(c, uz_at(-1.0, y, f), 1e-5) << "y = " << y;
        }
    }
}

TEST(Okada, ThrustRaisesItsHangingWallAndNormalFaultLowersIt) {
    // 300 x 300 km around the fault, 2 km spacing.
    const int n = 151;
    const double x0 = -125000, y0 = -100000, h = 2000;
    fault_params thrust = thrust_45(), normal = thrust_45();
    normal.rake = -90;
    std::vector<double> up(n * n), down(n * n);
    ASSERT_EQ(okada_surface(n, n, x0, y0, h, h, 0, thrust, up), 0);
    ASSERT_EQ(okada_surface(n, n, x0, y0, h, h, 0, normal, down), 0);

    double sum_up = 0, sum_down = 0, max_v = -1e9, min_v = 1e9;
    int argmax = 0, argmin = 0;
    for (int k = 0; k < n * n; ++k) {
        sum_up += up[k];
        sum_down += down[k];
        if (up[k] > max_v) max_v = up[k], argmax = k;
        if (up[k] < min_v) min_v = up[k], argmin = k;
    }
    // The largest uplift lies over the hanging wall (east of the trace, the
    // fault dips east), the largest subsidence over the footwall (west).
    EXPECT_GT(max_v, 0.3);
    EXPECT_GT(x0 + (argmax % n) * h, 0.0);
    EXPECT_LT(min_v, -0.03);
    EXPECT_LT(x0 + (argmin % n) * h, 0.0);
    // A thrust raises more sea floor than it lowers; a normal fault mirrors it.
    EXPECT_GT(sum_up, 0.0);
    EXPECT_NEAR(sum_down, -sum_up, 1e-9 * std::fabs(sum_up) * n);
}

TEST(Okada, GeographicGridNearTheEquatorMatchesCartesian) {
    // A small mixed-slip fault at the equator: the projection is then a plain
    // scaling of longitude and latitude, with the projection origin half a
    // cell north-east of the given epicentre.
    fault_params geo;
    geo.dip = 30;
    geo.strike = 45;
    geo.rake = 60;
    geo.slip = 2;
    geo.length = 20000;
    geo.width = 10000;
    geo.topDepth = 3000;
    geo.x_epic = 0.0;
    geo.y_epic = 0.0;
    const int n = 61;
    const double inc = 0.01, lo = -0.3;
    std::vector<double> g(n * n), c(n * n);
    ASSERT_EQ(okada_surface(n, n, lo, lo, inc, inc, 1, geo, g), 0);

    // Metres per degree at the equator: the normal radius a/sqrt(N0) along
    // the parallel, the derivative of the meridian arc along the meridian.
    const double a = 6378137.0, d2r = kPi / 180;
    const double kx = a / std::sqrt(0.9932943786705051) * d2r;
    const double ky = a * (0.997844349342659 +
                           2 * (-0.003327591783964501 + 0.0013524674300107193 -
                                0.0003169868217308246)) *
                      d2r;
    fault_params cart = geo;  // epicentre at the projection origin
    ASSERT_EQ(okada_surface(n, n, (lo - inc / 2) * kx, (lo - inc / 2) * ky, inc * kx, inc * ky, 0,
                            cart, c),
              0);
    double peak = 0, worst = 0;
    for (int k = 0; k < n * n; ++k) {
        peak = std::max(peak, std::fabs(c[k]));
        worst = std::max(worst, std::fabs(g[k] - c[k]));
    }
    EXPECT_GT(peak, 0.2);
    EXPECT_LT(worst, 2e-3 * peak);
}

TEST(Okada, DegenerateFaultsAreRefusedWithoutNonFiniteValues) {
    struct bad_case {
        const char* what;
        fault_params f;
        const char* needle;
    };
    std::vector<bad_case> cases;
    for (double dip : {0.0, 90.0, 180.0, -90.0}) {
        fault_params f = thrust_45();
        f.dip = dip;
        cases.push_back({"dip", f, "horizontal or vertical"});
    }
    {
        fault_params f = thrust_45();
        f.slip = std::nan("");
        cases.push_back({"nan slip", f, "finite"});
    }
    {
        // An upper edge on the sea floor: the surface rupture is a true
        // discontinuity, and the node on the trace is refused.
        fault_params f = thrust_45();
        f.topDepth = 0;
        cases.push_back({"surface rupture", f, "not finite"});
    }
    for (const bad_case& bc : cases) {
        // 3 x 3 grid with 25 km spacing around the trace: node (0, 50 km) lies on it.
        std::vector<double> out(9, 7.0);
        int rc = 0;
        const std::string err = capture_stderr_of(
            [&] { return okada_surface(3, 3, -25000, 25000, 25000, 25000, 0, bc.f, out); }, rc);
        EXPECT_EQ(rc, -1) << bc.what;
        EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << bc.what << ": " << err;
        EXPECT_NE(err.find(bc.needle), std::string::npos) << bc.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << bc.what;
        for (double v : out) EXPECT_TRUE(std::isfinite(v)) << bc.what;
        if (bc.needle != std::string("not finite")) {
            for (double v : out) EXPECT_EQ(v, 7.0) << bc.what;
        }
    }

    // A destination too small for the grid.
    std::vector<double> small(3, 0.0);
    int rc = 0;
    const std::string err = capture_stderr_of(
        [&] { return okada_surface(2, 2, 0, 0, 1000, 1000, 0, thrust_45(), small); }, rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u);
}

TEST(OkadaHorizontal, ReproducesThePublishedCheckList) {
    // Okada (1985), Table 2, case 2: x = 2, y = 3, d = 4, dip 70, L = 3, W = 2,
    // lambda = mu, unit slip; four significant digits.
    struct check {
        double U1, U2, ux, uy, uz;
    };
    const check table[] = {{1, 0, -8.689e-3, -4.298e-3, -2.747e-3},
                           {0, 1, -4.682e-3, -3.527e-2, -3.564e-2}};
    for (const check& c : table) {
        const okada_disp u = okada85_surface(2, 3, 4, 70 * kPi / 180, 3, 2, c.U1, c.U2);
        EXPECT_NEAR(u.ux, c.ux, 5e-4 * std::fabs(c.ux)) << c.U1;
        EXPECT_NEAR(u.uy, c.uy, 5e-4 * std::fabs(c.uy)) << c.U1;
        EXPECT_NEAR(u.uz, c.uz, 5e-4 * std::fabs(c.uz)) << c.U1;
    }
}

TEST(OkadaHorizontal, SameFaultAsTheVerticalSolutionAndItsSymmetries) {
    // The vertical component in Okada's frame, with the lower edge placed
    // from the upper edge's start and the rake split into U1 = U cos(rake),
    // U2 = U sin(rake), is the fault code's surface: the frames agree.
    struct geom {
        double dip, strike, rake;
    };
    for (const geom g : {geom{45, 0, 90}, geom{30, 60, 120}, geom{70, 200, 0}, geom{20, 315, -45}}) {
        fault_params f = thrust_45();
        f.dip = g.dip, f.strike = g.strike, f.rake = g.rake;
        const double d = f.dip * kPi / 180, t = f.strike * kPi / 180, l = f.rake * kPi / 180;
        for (double x : {-40000.0, 15000.0, 70000.0}) {
            for (double y : {-30000.0, 25000.0, 120000.0}) {
                const double along = x * std::sin(t) + y * std::cos(t);
                const double left = f.width * std::cos(d) - (x * std::cos(t) - y * std::sin(t));
                const okada_disp u =
                    okada85_surface(along, left, f.topDepth + f.width * std::sin(d), d, f.length,
                                    f.width, f.slip * std::cos(l), f.slip * std::sin(l));
                EXPECT_NEAR(u.uz, uz_at(x, y, f), 1e-9) << g.dip << " " << g.strike << " " << x;
            }
        }
    }
    // A pure thrust striking north: the horizontal motion is east-west only
    // at the fault's mid-length, and mirrored along the strike about it.
    const fault_params f = thrust_45();
    std::vector<double> ue(6), un(6);
    ASSERT_EQ(okada_horizontal_field(3, 2, -20000, 30000, 40000, 40000, 0, f, true, ue, un), 0);
    // rows y = 30 and 70 km, mirror images about y = 50 km.
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(ue[c], ue[3 + c], 1e-12) << c;
        EXPECT_NEAR(un[c], -un[3 + c], 1e-12) << c;
    }
    // Above the hanging wall (x = 20 km) a thrust pushes the sea floor up
    // and away from the fault's deep side, towards the trace (west).
    EXPECT_LT(ue[1], -0.05);
}
