// Runs that go unstable at high latitude, where the east-west spacing of a
// geographical grid shrinks with cos(latitude) and the true Courant number
// passes 1 although the time step passes the check made in degrees: the
// surface saturates at a few hundred metres, so only a bound scaled to the
// run (100 times the 1 m hump) stops them. Each must end with the instability
// message naming where it started and a non-zero status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;

namespace {

// A geographical grid of nx x ny nodes, spacing inc, from (x0, y0), holding
// f(lon, lat).
template <class F>
void write_geo_grid(const std::string& path, int nx, int ny, double x0, double y0, double inc, F f) {
    std::vector<double> v(static_cast<std::size_t>(nx) * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) v[static_cast<std::size_t>(r) * nx + c] = f(x0 + c * inc, y0 + r * inc);
    write_ascii_grid(path, nx, ny, x0, x0 + (nx - 1) * inc, y0, y0 + (ny - 1) * inc, v);
}

// A 1 m Gaussian hump of radius 0.1 degree of latitude at (lon, lat).
double hump(double x, double y, double lon, double lat) {
    const double dx = (x - lon) * std::cos(lat * M_PI / 180), dy = y - lat;
    return std::exp(-(dx * dx + dy * dy) / 0.01);
}

struct instability {
    int cycle = -1, level = -1, col = -1, row = -1;
    double surface = 0;
};

// The numbers of the instability message, cycle -1 when there is none.
instability parse_message(const std::string& err) {
    instability m;
    const std::string head = "PELAGO: Numerical instability after cycle ";
    const std::size_t at = err.find(head);
    if (at == std::string::npos) return m;
    const char* p = err.c_str() + at;
    m.cycle = std::atoi(p + head.size());
    const char* lev = std::strstr(p, "): level ");
    const char* col = std::strstr(p, "(column ");
    const char* row = std::strstr(p, ", row ");
    const char* surf = std::strstr(p, "has surface ");
    if (!lev || !col || !row || !surf) return m;
    m.level = std::atoi(lev + 9);
    m.col = std::atoi(col + 8);
    m.row = std::atoi(row + 6);
    m.surface = std::atof(surf + 12);
    return m;
}

}  // namespace

// Level 0: 0.02 degree over 59-61 N, flat 4000 m, -t5. The check in degrees
// gives a Courant number of 0.45, the true two-dimensional one is about 1.0
// at 61 N. The hump's wave turns unstable in the northern rows from about
// 500 s (cycle 100) and the checkerboard saturates near 500 m and spreads
// over the grid. Found by the scan of cycle 200, or, in a run that ends
// before it, by the scan after the last cycle; the node named lies in the
// northern rows where it began, not in the first row of scan order.
TEST(BlowupRun, HighLatitudeLevelZero) {
    temp_dir d;
    write_geo_grid(d.file("b.grd"), 101, 101, 0, 59, 0.02, [](double, double) { return -4000.0; });
    write_geo_grid(d.file("s.grd"), 101, 101, 0, 59, 0.02,
                   [](double x, double y) { return hump(x, y, 1.0, 60.0); });
    write_file(d.file("g.txt"), "1.0 60.5\n1.0 60.9\n1.0 59.5\n");
    struct run_case {
        const char* cycles;
        int found_after;
    };
    for (const run_case& c : {run_case{"-N240", 200}, run_case{"-N150", 149}}) {
        SCOPED_TRACE(c.cycles);
        const run_result r =
            run_pelago({"b.grd", "s.grd", "-f", "-t5", c.cycles, "-T1,g.txt,m.dat", "-M"}, d.path);
        EXPECT_EQ(r.status, 255) << r.err;
        const instability m = parse_message(r.err);
        ASSERT_EQ(m.cycle, c.found_after) << r.err;
        EXPECT_EQ(m.level, 0);
        EXPECT_GE(m.row, 80) << r.err;  // north of 60.6 N
        // Below the 1000 m that no tsunami reaches, beyond 100 m.
        EXPECT_GT(std::fabs(m.surface), 100) << r.err;
        EXPECT_LT(std::fabs(m.surface), 1000) << r.err;
        EXPECT_NE(r.err.find("a wet surface beyond 100 m is unstable). Stopping the run; consider a "
                             "smaller time step (-t).\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("CPU secs/ticks"), std::string::npos);
        EXPECT_FALSE(file_exists(d.file("_max.grd")));  // the maximum of a blown-up run
    }
}

// A nested level: parent 0.03 degree over 68.5-71.5 N, child 0.01 degree
// over 69-71 N, 1000 m, -t8. The nested rule gives the child 2 sub-steps of
// 4 s, whose true Courant number in x is about 1.1 at 71 N (the parent's,
// 0.77, is stable). The child's gauges swing by about 350 m while no surface
// reaches 1000 m; the scan of cycle 100 stops the run and names level 1.
// PELAGO_TEST_NESTED_RULE_ONLY keeps the sub-step count of the plain rule.
TEST(BlowupRun, HighLatitudeNestedLevel) {
    temp_dir d;
    write_geo_grid(d.file("p.grd"), 61, 101, 0, 68.5, 0.03, [](double, double) { return -1000.0; });
    write_geo_grid(d.file("s.grd"), 61, 101, 0, 68.5, 0.03,
                   [](double x, double y) { return hump(x, y, 0.9, 70.0); });
    // Its cell edges on the parent's: 120 x 201 nodes from (0.32, 69.0).
    write_geo_grid(d.file("c.grd"), 120, 201, 0.32, 69.0, 0.01, [](double, double) { return -1000.0; });
    write_file(d.file("g.txt"), "0.91 70.95\n0.91 70.0\n");
    const run_result r = run_pelago({"p.grd", "s.grd", "-1c.grd", "-f", "-t8", "-N120",
                                     "-T1,g.txt,m.dat", "-Gc+1,10000", "-M", "-V"},
                                    d.path, {"PELAGO_TEST_NESTED_RULE_ONLY=1"});
    EXPECT_EQ(r.status, 255) << r.err;
    ASSERT_NE(r.err.find("\tTime step ratio to parent grid = 2\n"), std::string::npos) << r.err;
    const instability m = parse_message(r.err);
    ASSERT_EQ(m.cycle, 100) << r.err;
    EXPECT_EQ(m.level, 1);
    EXPECT_GT(std::fabs(m.surface), 100) << r.err;
    EXPECT_LT(std::fabs(m.surface), 1000) << r.err;
    EXPECT_EQ(r.err.find("CPU secs/ticks"), std::string::npos);
    // The grid of cycle 0 was sound and written; nothing after it.
    EXPECT_TRUE(file_exists(d.file("c00000.grd")));
    EXPECT_FALSE(file_exists(d.file("c_max.grd")));
}
