// Stability of runs through the executable: the Courant number with the true
// spacings of a high-latitude level, the nested sub-steps raised where the
// latitude needs it, and a laboratory tank that runs at its own scale and
// agrees with the same tank Froude-scaled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;

namespace {

// A flat geographical sea of the given depth over lon 0 .. lon1, lat0 .. lat1,
// with a 1 m hump at its centre.
void write_geo_sea(const temp_dir& d, const std::string& bat, const std::string& src, double lon1,
                   double lat0, double lat1, double inc, double depth) {
    const int nx = static_cast<int>(std::lround(lon1 / inc)) + 1;
    const int ny = static_cast<int>(std::lround((lat1 - lat0) / inc)) + 1;
    std::vector<double> z(nx * ny, -depth), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * inc - lon1 / 2, y = r * inc - (lat1 - lat0) / 2;
            e[r * nx + c] = std::exp(-(x * x / 0.01 + y * y / 0.0025));
        }
    write_ascii_grid(d.file(bat), nx, ny, 0, lon1, lat0, lat1, z);
    if (!src.empty()) write_ascii_grid(d.file(src), nx, ny, 0, lon1, lat0, lat1, e);
}

}  // namespace

// A 0.02 deg level over 59-61 N, 4000 m, dt 5 s: the 111 km-per-degree check
// says 0.45, the east-west spacing at 61 N makes it 1.02. One warning with
// the row, its latitude and the largest stable step; the run goes on. The
// run report and the pre-flight check print the number beside the old one.
TEST(StabilityRun, HighLatitudeLevelZeroIsWarnedAbout) {
    temp_dir d;
    write_geo_sea(d, "b.grd", "s.grd", 0.4, 59, 61, 0.02, 4000);
    struct row {
        const char* dt;
        bool warned;
    } rows[] = {{"-t5", true}, {"-t4.8", false}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.dt);
        auto r = run_pelago({"b.grd", "s.grd", "-f", w.dt, "-N2", "-Gw,10", "-V"}, d.path);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string warning =
            "PELAGO: Warning, the two-dimensional Courant number of level 0 reaches 1.021 at row "
            "100 (latitude 61.0000)";
        EXPECT_EQ(r.err.find(warning) != std::string::npos, w.warned) << r.err;
        if (w.warned) {
            EXPECT_NE(r.err.find("The largest time step that keeps it at 1 is 4.8985 s.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("Courant number (sqrt(g*h)*dt / max(dx,dy)) = 0.445923\n"),
                      std::string::npos)
                << "the old check and its number stay";
            EXPECT_NE(r.err.find("largest over the rows) = 1.02072 at row 100\n"), std::string::npos)
                << r.err;
        }
    }
    auto p = run_pelago({"b.grd", "s.grd", "-f", "-t5", "-N2", "-Gw,10", "-P"}, d.path);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("(two-dimensional, true spacings: 1.021 at row 100)"), std::string::npos)
        << p.err;
}

// Parent 0.03 deg, child 0.01 deg over 69-71 N, 1000 m, dt 8 s. The nested
// rule gives the child 2 sub-steps (two-dimensional Courant number 1.15);
// the run raises them to 4 and says so. Near the equator the same nest keeps
// the rule's 2. The test hook keeps the rule's count (for the tests of the
// blow-up scan).
TEST(StabilityRun, NestedSubStepsRaisedAtHighLatitude) {
    struct row {
        const char* name;
        double lat0;
        bool hook;
        int substeps;
        bool raised;
    } rows[] = {
        {"69-71 N", 68.0, false, 4, true},
        {"69-71 N with the rule's count", 68.0, true, 2, false},
        {"near the equator", -2.0, false, 2, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        temp_dir d;
        write_geo_sea(d, "p.grd", "s.grd", 1.2, w.lat0, w.lat0 + 3.99, 0.03, 1000);
        // Child cell edges on parent cell edges: parent nodes at 0.03 k,
        // cell edges at 0.015 + 0.03 k; child nodes 0.005 inside them.
        const double cy0 = w.lat0 + 1.01, cy1 = w.lat0 + 3.01;
        const int cnx = 60, cny = 201;
        write_ascii_grid(d.file("c.grd"), cnx, cny, 0.32, 0.91, cy0, cy1,
                         std::vector<double>(cnx * cny, -1000.0));
        std::vector<std::string> env;
        if (w.hook) env.push_back("PELAGO_TEST_NESTED_RULE_ONLY=1");
        auto r = run_pelago({"p.grd", "s.grd", "-1c.grd", "-f", "-t8", "-N2", "-Gw,10", "-V"}, d.path, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("\tTime step ratio to parent grid = " + std::to_string(w.substeps) + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("\tRaised from 2 sub-steps: with those the two-dimensional Courant "
                             "number of the level was 1.15") != std::string::npos,
                  w.raised)
            << r.err;
    }
}

namespace {

// The tank of the laboratory-beach case: 201 x 51 nodes 1.4 cm apart, 10 cm
// deep, a plane 1:10 beach from 1 m to 6 cm above still water, one 12 mm
// crest forced on the west edge, gauges at 0.5 m and 1.5 m. `scale`
// Froude-scales it (lengths x scale, times x sqrt(scale)).
void write_tank(const temp_dir& d, double scale) {
    const int nx = 201, ny = 51;
    const double dx = 0.014 * scale, x0 = 1000.0 * scale;
    std::vector<double> z(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * dx;
            z[r * nx + c] =
                std::min(-0.10 * scale + 0.1 * std::max(x - 1.0 * scale, 0.0), 0.06 * scale);
        }
    const double x1 = x0 + (nx - 1) * dx, y1 = x0 + (ny - 1) * dx;
    write_ascii_grid(d.file("beach.grd"), nx, ny, x0, x1, x0, y1, z);
    write_ascii_grid(d.file("flat.grd"), nx, ny, x0, x1, x0, y1, std::vector<double>(nx * ny, 0.0));
    std::ostringstream bc;
    bc.precision(10);
    bc << "# synthetic crest\n# B:W\n" << x0 << " " << x0 + (y1 - x0) / 2 << "\n";
    for (int i = 0; i <= 600; ++i) {
        const double t = 0.05 * i;
        const double e = 0.012 * std::exp(-std::pow((t - 3.0) / 0.8, 2));
        bc << t * std::sqrt(scale) << " " << e * scale << "\n";
    }
    write_file(d.file("wave.bc"), bc.str());
    std::ostringstream g;
    g.precision(10);
    g << x0 + 0.5 * scale << " " << x0 + (y1 - x0) / 2 << " g1\n"
      << x0 + 1.5 * scale << " " << x0 + (y1 - x0) / 2 << " g2\n";
    write_file(d.file("g.txt"), g.str());
}

// Highest value of each gauge column of a maregraph table.
std::vector<double> gauge_peaks(const std::string& table) {
    std::vector<double> peak(2, -1e30);
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '>') continue;
        std::istringstream f(line);
        double t, a, b;
        if (f >> t >> a >> b) peak[0] = std::max(peak[0], a), peak[1] = std::max(peak[1], b);
    }
    return peak;
}

}  // namespace

// At laboratory scale the thin films of the swash zone used to move water
// faster than one cell per step and the run blew up after 8 s. It now runs
// to the end, and each gauge's peak agrees within 2 % with the tank
// Froude-scaled by 100 (whose cells are wide for its step) scaled back.
TEST(StabilityRun, LaboratoryTankRunsAtItsOwnScale) {
    temp_dir lab, big;
    write_tank(lab, 1.0);
    write_tank(big, 100.0);
    auto a = run_pelago({"beach.grd", "flat.grd", "-Bwave.bc", "-t0.005", "-N2400", "-X0.01",
                         "-T2,g.txt,g.dat", "-x4"},
                        lab.path);
    ASSERT_EQ(a.status, 0) << a.err;
    auto b = run_pelago({"beach.grd", "flat.grd", "-Bwave.bc", "-t0.05", "-N2400",
                         "-X0.0215443469", "-T2,g.txt,g.dat", "-x4"},
                        big.path);
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<double> pa = gauge_peaks(read_file(lab.file("g.dat")));
    const std::vector<double> pb = gauge_peaks(read_file(big.file("g.dat")));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("gauge " + std::to_string(i + 1));
        EXPECT_GT(pa[i], 0.010) << "the 12 mm crest reached the gauge";
        EXPECT_NEAR(pa[i], pb[i] / 100, 0.02 * pb[i] / 100);
    }
}

namespace {

// Every file of directory a that is also in b, compared byte for byte; the
// names of those that differ.
std::vector<std::string> differing_files(const temp_dir& a, const temp_dir& b,
                                         const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        EXPECT_TRUE(file_exists(a.file(n))) << n;
        if (read_file(a.file(n)) != read_file(b.file(n))) out.push_back(n);
    }
    return out;
}

}  // namespace

// The bound of one cell per step leaves field grids alone: the bundled
// example (a 2 x 2 deg geographic box with a coast) writes the same bytes
// with and without it. The laboratory tank is the control: there the bound
// changes the results.
TEST(StabilityRun, SpeedBoundLeavesFieldRunsByteIdentical) {
    const std::vector<std::string> plain{"PELAGO_TEST_PLAIN_DISCHARGE_LIMIT=1"};
    {
        temp_dir a, b;
        for (const temp_dir* d : {&a, &b})
            ASSERT_EQ(run_shell(std::string("'") + PELAGO_MAKE_EXAMPLE + "' '" + d->path + "'").status, 0);
        const std::vector<std::string> args{"bathy.grd", "-f", "-t1", "-N200",
                                            "-F15/0/90/4/100/40/5/-9.25/36.55",
                                            "-Geta,100", "-M", "-T10,gauges.txt", "-x4"};
        ASSERT_EQ(run_pelago(args, a.path).status, 0);
        ASSERT_EQ(run_pelago(args, b.path, plain).status, 0);
        EXPECT_TRUE(differing_files(a, b, {"eta00000.grd", "eta00100.grd", "eta00199.grd",
                                           "eta_max.grd", "gauges_auto.dat"})
                        .empty());
    }
    {
        temp_dir a, b;
        write_tank(a, 1.0);
        write_tank(b, 1.0);
        const std::vector<std::string> args{"beach.grd", "flat.grd", "-Bwave.bc", "-t0.005",
                                            "-N1500", "-X0.01", "-Gw,1499", "-x4"};
        ASSERT_EQ(run_pelago(args, a.path).status, 0);
        ASSERT_EQ(run_pelago(args, b.path, plain).status, 0);
        EXPECT_EQ(differing_files(a, b, {"w00007.grd"}).size(), 1u) << "the hook changes the tank";
    }
}
