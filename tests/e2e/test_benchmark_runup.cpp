// Solitary wave running up a plane beach (Synolakis' canonical problem, the
// analytical simple-beach benchmark), coarse enough to run in a few seconds:
// the maximum runup must stay within 5 % of the runup law
// R/d = 2.831 sqrt(cot beta) (H/d)^(5/4).
//
// The set-up is the one of the validation suite (validation/channel.py), on a
// shorter domain: depth d, a 1:19.85 beach rising towards the west, the
// initial wave H sech^2(gamma (x - X1)/d) moving shoreward with
// u = -sqrt(g/d) eta (a hot start), one water row between two strips of
// inactive high land ten rows wide (level 0 computes advection only ten cells
// inside its edges), the open east edge far from the beach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

constexpr double g = 9.806199203;  // the solver's gravity
constexpr double cot_beta = 19.85;

struct beach_case {
    double d = 50;       // m: the solver's absolute depth thresholds are tiny against it
    double H = 0.019;    // wave height over d
    int res = 40;        // nodes per depth
    int c_west = -3 * 40, c_east = 60 * 40;  // columns of the edges, x = c * d / res
    int wall_rows = 10;  // inactive land rows on each side of the water row
    double t_end = 60;   // tau = sqrt(d/g); the runup peaks near t = 56 tau

    int nx() const { return c_east - c_west + 1; }
    int ny() const { return 2 * wall_rows + 1; }
    double dx() const { return d / res; }
    double x(int c) const { return (c_west + c) * dx(); }
    double ground(double xm) const { return std::max(-xm / cot_beta, -d); }
};

}  // namespace

TEST(BenchmarkRunup, SolitaryWaveOnSimpleBeachReachesTheRunupLaw) {
    const beach_case b;
    const int nx = b.nx(), ny = b.ny(), row = b.wall_rows;
    const double gamma = std::sqrt(0.75 * b.H);
    const double X1 = cot_beta + std::acosh(std::sqrt(20.0)) / gamma;
    auto eta0 = [&](double xm) {
        double s = 1.0 / std::cosh(gamma * (xm / b.d - X1));
        return b.H * b.d * s * s;
    };

    std::vector<double> z(static_cast<size_t>(nx) * ny, 100.0), eta(z.size(), 0.0),
        mx(z.size(), 0.0), my(z.size(), 0.0);
    for (int c = 0; c < nx; ++c) {
        const size_t k = static_cast<size_t>(row) * nx + c;
        const double xm = b.x(c), zg = b.ground(xm);
        z[k] = zg;
        eta[k] = zg > 0 ? zg : eta0(xm);
        // x flux on the face east of the node: u (h + eta), u = -sqrt(g/d) eta.
        const double xf = xm + 0.5 * b.dx(), hf = -b.ground(xf), ef = eta0(xf);
        if (c < nx - 1 && hf > 0) mx[k] = -std::sqrt(g / b.d) * ef * (hf + ef);
    }
    temp_dir dir;
    // y from 1000 m: the grid must not pass for a geographic one.
    const double x0 = b.x(0), x1 = b.x(nx - 1), y0 = 1000, y1 = 1000 + (ny - 1) * b.dx();
    write_ascii_grid(dir.file("bathy.grd"), nx, ny, x0, x1, y0, y1, z);
    write_ascii_grid(dir.file("eta0.grd"), nx, ny, x0, x1, y0, y1, eta);
    write_ascii_grid(dir.file("mx.grd"), nx, ny, x0, x1, y0, y1, mx);
    write_ascii_grid(dir.file("my.grd"), nx, ny, x0, x1, y0, y1, my);

    // Courant number sqrt(9.8 d) dt / dx = 0.5.
    const double tau = std::sqrt(b.d / g);
    const int per_tau = static_cast<int>(std::ceil(2.0 * b.res * std::sqrt(9.8 / g)));
    const double dt = tau / per_tau;
    const int cycles = static_cast<int>(std::lround(b.t_end * per_tau));
    char dt_arg[64];
    std::snprintf(dt_arg, sizeof dt_arg, "-t%.12g", dt);
    auto r = run_pelago({"bathy.grd", "eta0.grd", "-Hmx.grd,my.grd", dt_arg,
                         "-N" + std::to_string(cycles), "-M",
                         "-Gout," + std::to_string(cycles + 1), "-x1"},
                        dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Geographical"), std::string::npos) << r.err;

    pelago::grid_header h{};
    ASSERT_EQ(pelago::read_grid_header(dir.file("out_max.grd").c_str(), h), 1);
    ASSERT_EQ(h.nx, nx);
    ASSERT_EQ(h.ny, ny);
    std::vector<double> wmax(static_cast<size_t>(nx) * ny);
    ASSERT_EQ(pelago::read_grid_binary(dir.file("out_max.grd").c_str(), h, wmax, 1), 0);

    // Runup: the elevation of the highest beach node that the water covered
    // (the maximum grid holds the largest water thickness on land).
    double runup = 0;
    for (int c = 0; c < nx; ++c) {
        const double zg = b.ground(b.x(c));
        if (zg > 0 && wmax[static_cast<size_t>(row) * nx + c] > 1e-4 * b.d)
            runup = std::max(runup, zg);
    }
    const double law = 2.831 * std::sqrt(cot_beta) * std::pow(b.H, 1.25);  // 0.0890
    EXPECT_NEAR(runup / b.d, law, 0.05 * law) << "runup R/d = " << runup / b.d;
    // The runup ends on the beach, well inside the domain.
    EXPECT_EQ(wmax[static_cast<size_t>(row) * nx + 1], 0.0);
}
