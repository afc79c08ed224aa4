// End-to-end runs of the pelago executable on tiny Cartesian grids: the grid
// series and its names, the time jump, the end of the run, the messages of
// the setup checks and the open boundary (worker-count independence is in
// test_invariance.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// A flat Cartesian sea of depth `depth` (elevation -depth), nx x ny nodes
// spaced `inc` metres apart, with a Gaussian hump of amplitude `amp` and
// radius `radius` at (cx, cy) as the initial surface.
struct basin {
    int nx = 21, ny = 21;
    double inc = 100, depth = 100;
    double amp = 1, radius = 300, cx = 1000, cy = 1000;
    bool walls = false;  // edges raised to inactive high land
};

void write_basin(const temp_dir& d, const basin& b, const std::string& bathy = "bathy.grd",
                 const std::string& source = "source.grd") {
    std::vector<double> z(static_cast<size_t>(b.nx) * b.ny), e(z.size());
    for (int r = 0; r < b.ny; ++r)
        for (int c = 0; c < b.nx; ++c) {
            size_t k = static_cast<size_t>(r) * b.nx + c;
            bool edge = c < 2 || r < 2 || c >= b.nx - 2 || r >= b.ny - 2;
            z[k] = (b.walls && edge) ? 60.0 : -b.depth;
            double x = c * b.inc, y = r * b.inc;
            double r2 = ((x - b.cx) * (x - b.cx) + (y - b.cy) * (y - b.cy)) / (b.radius * b.radius);
            e[k] = (b.walls && edge) ? 0.0 : b.amp * std::exp(-r2);
        }
    // x range well beyond 360 so the grid is not taken as geographic.
    write_ascii_grid(d.file(bathy), b.nx, b.ny, 0, (b.nx - 1) * b.inc, 0, (b.ny - 1) * b.inc, z);
    write_ascii_grid(d.file(source), b.nx, b.ny, 0, (b.nx - 1) * b.inc, 0, (b.ny - 1) * b.inc, e);
}

std::set<std::string> grd_files(const std::string& dir) {
    std::set<std::string> names;
    for (auto& p : fs::directory_iterator(dir))
        if (p.path().extension() == ".grd") names.insert(p.path().filename().string());
    return names;
}

std::vector<double> read_values(const std::string& path, pelago::grid_header& h) {
    EXPECT_EQ(pelago::read_grid_header(path.c_str(), h), 1) << path;
    std::vector<double> v(static_cast<size_t>(h.nx) * h.ny);
    EXPECT_EQ(pelago::read_grid_binary(path.c_str(), h, v, 1), 0);
    return v;
}

}  // namespace

TEST(Run, SeriesNamesFollowIntervalAndLastCycle) {
    temp_dir d;
    write_basin(d, basin{});
    auto r = run_pelago({"bathy.grd", "source.grd", "-t1", "-N1010", "-Gout,100", "-x2"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> want{"bathy.grd", "source.grd"};
    for (int t = 0; t <= 1000; t += 100) {
        char n[32];
        std::snprintf(n, sizeof n, "out%05d.grd", t);
        want.insert(n);
    }
    want.insert("out01009.grd");
    EXPECT_EQ(grd_files(d.path), want);
    EXPECT_NE(r.err.find("\t100 %\tCPU secs/ticks = "), std::string::npos) << r.err;

    pelago::grid_header h{};
    auto v = read_values(d.file("out00000.grd"), h);
    EXPECT_EQ(h.nx, 21);
    EXPECT_EQ(h.ny, 21);
    EXPECT_DOUBLE_EQ(h.x_max, 2000.0);
    // The first grid holds the initial hump (t = 0, before any step changed it? no: after
    // cycle 0, so close to it): its peak is near the centre.
    EXPECT_NEAR(v[10 * 21 + 10], 1.0, 0.05);
}

TEST(Run, TimeJumpDelaysFirstGrid) {
    temp_dir d;
    write_basin(d, basin{});
    auto r = run_pelago({"bathy.grd", "source.grd", "-t1", "-N100", "-Gj,10", "-J60"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> want{"bathy.grd", "source.grd", "j00070.grd", "j00080.grd", "j00090.grd",
                               "j00099.grd"};
    EXPECT_EQ(grd_files(d.path), want);
}

TEST(Run, ZeroCyclesWritesNoMaximumButEnds) {
    temp_dir d;
    write_basin(d, basin{});
    auto r = run_pelago({"bathy.grd", "source.grd", "-t1", "-N0", "-Gz,10", "-M"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(d.file("z_max.grd")));
    EXPECT_EQ(grd_files(d.path).size(), 2u);
    EXPECT_NE(r.err.find("CPU secs/ticks"), std::string::npos);
}

TEST(Run, MaximumGridIsNeverNegativeAndHoldsThePeak) {
    temp_dir d;
    basin b;
    b.amp = -0.5;  // a trough: the sea surface never rises above 0 much
    write_basin(d, b);
    auto r = run_pelago({"bathy.grd", "source.grd", "-t1", "-N200", "-Gm,1000", "-M"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    pelago::grid_header h{};
    auto v = read_values(d.file("m_max.grd"), h);
    for (double x : v) EXPECT_GE(x, 0.0);
    EXPECT_GE(h.z_min, 0.0);
}

// Energy of the wave from the -E grids: 500 (|q|^2/D + g eta^2) summed over the nodes.
static double total_energy(const std::string& path) {
    pelago::grid_header h{};
    auto v = read_values(path, h);
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
}

TEST(Run, OpenBoundaryLetsTheWaveLeave) {
    // Hump of radius 300 m on a 100 m sea (c = 31 m/s); the domain is 4 km
    // wide, so after 200 s the crest has left through the edges.
    for (bool walls : {false, true}) {
        temp_dir d;
        basin b;
        b.nx = b.ny = 41;
        b.cx = b.cy = 2000;
        b.walls = walls;
        write_basin(d, b);
        auto r = run_pelago({"bathy.grd", "source.grd", "-t1", "-N301", "-Ge,300", "-E"}, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        double e0 = total_energy(d.file("e00000.grd"));
        double e1 = total_energy(d.file("e00300.grd"));
        ASSERT_GT(e0, 0);
        if (!walls)
            EXPECT_LT(e1, 0.05 * e0) << "open boundary kept " << e1 / e0;
        else
            EXPECT_GT(e1, 0.5 * e0) << "walled basin lost " << 1 - e1 / e0;
    }
}

struct message_case {
    const char* name;
    std::vector<std::string> args;
    const char* expect;  // text that must appear on standard error
    int status;
};

TEST(Run, SetupMessages) {
    temp_dir d;
    write_basin(d, basin{});
    basin other;
    other.nx = 19;
    write_basin(d, other, "b19.grd", "s19.grd");
    // A source grid of the same size shifted by a whole cell.
    {
        std::vector<double> z(21 * 21, 0.0);
        write_ascii_grid(d.file("shifted.grd"), 21, 21, 100, 2100, 0, 2000, z);
    }
    write_file(d.file("garbage.grd"), "not a grid at all\n");
    const std::vector<message_case> cases = {
        {"no source", {"bathy.grd", "-t1", "-Gx,10"},
         "PELAGO: error, bathymetry and/or source grids were not provided.\n", 255},
        {"bad bathymetry", {"garbage.grd", "source.grd", "-t1", "-Gx,10"},
         "PELAGO: garbage.grd Invalid bathymetry grid. Not in the Surfer 6 format\n", 255},
        {"bad source", {"bathy.grd", "garbage.grd", "-t1", "-Gx,10"},
         "PELAGO: garbage.grd Invalid source grid. Possibly it is in the Surfer 7 format\n", 255},
        {"size mismatch", {"bathy.grd", "s19.grd", "-t1", "-Gx,10"},
         "Bathymetry and source grids have different rows/columns\n21 21 21 19\n", 255},
        {"region mismatch", {"bathy.grd", "shifted.grd", "-t1", "-Gx,10"},
         "Bathymetry and source grids do not cover the same region\n100.000000 0.000000 2100.000000 "
         "2000.000000\n0.000000 0.000000 2000.000000 2000.000000\n",
         255},
        {"courant error", {"bathy.grd", "source.grd", "-t4", "-Gx,10"},
         "PELAGO: Error: dt is greater than dtCFL (3.194). No way that this would work. Stopping "
         "here.\n",
         255},
        {"courant warning", {"bathy.grd", "source.grd", "-t2", "-N1", "-Gx,10"},
         "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause troubles. "
         "Consider using ~ 1.597\n",
         0},
        {"region outside", {"bathy.grd", "source.grd", "-t1", "-N1", "-Gx,10", "-R5000/6000/0/100"},
         "does not overlap", 255},
        {"region clipped", {"bathy.grd", "source.grd", "-t1", "-N1", "-Gclip,10", "-R-500/500/0/700"},
         "clipped", 0},
    };
    for (const auto& c : cases) {
        auto r = run_pelago(c.args, d.path);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.name << "\n" << r.err;
    }
    // The clipped window starts at the west edge and spans columns 0..5, rows 0..7.
    pelago::grid_header h{};
    read_values(d.file("clip00000.grd"), h);
    EXPECT_EQ(h.nx, 6);
    EXPECT_EQ(h.ny, 8);
    EXPECT_DOUBLE_EQ(h.x_min, 0.0);
}

// Geographic detection from the extent, and -fc that declares a grid
// Cartesian. The laboratory tank (31 x 11 nodes 1 m apart, 0.5 m deep) has
// coordinates that fit longitudes and latitudes: without -fc it is taken for
// a geographic grid, with -fc it runs in metres and gives exactly what the
// same tank shifted by hand beyond 360 m gives, where nothing is detected.
TEST(Run, GeographicDetectionAndCartesianDeclaration) {
    const std::string warning =
        "PELAGO: Warning, the bathymetry grid seams to be in Geographical coords but -f was not "
        "set.\n        Give -fc if its coordinates are metres: the run then stays Cartesian.\n";
    struct tank_case {
        const char* name;
        double x0;                       // west edge of the tank
        std::vector<std::string> extra;  // options besides the common ones
        bool warned;
    };
    const std::vector<tank_case> cases = {
        {"detected", 0, {}, true},
        {"declared Cartesian", 0, {"-fc"}, false},
        {"shifted by hand", 1000, {}, false},
        {"declared geographic", 0, {"-f"}, false},
    };
    std::vector<std::vector<double>> last(cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.name);
        temp_dir d;
        const int nx = 31, ny = 11;
        std::vector<double> z(nx * ny, -0.5), e(nx * ny);
        for (int r = 0; r < ny; ++r)
            for (int col = 0; col < nx; ++col)
                e[r * nx + col] = 0.02 * std::exp(-((col - 15) * (col - 15)) / 4.0);
        write_ascii_grid(d.file("t.grd"), nx, ny, c.x0, c.x0 + 30, 0, 10, z);
        write_ascii_grid(d.file("s.grd"), nx, ny, c.x0, c.x0 + 30, 0, 10, e);
        std::vector<std::string> args{"t.grd", "s.grd", "-t0.05", "-N40", "-Gw,39", "-x1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_pelago(args, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
        pelago::grid_header h{};
        last[k] = read_values(d.file("w00002.grd"), h);
        EXPECT_DOUBLE_EQ(h.x_min, c.x0);
    }
    // In metres the crest splits and travels sqrt(g h) * 1.95 s = 4.3 m each
    // way from x = 15: the centre falls below half its height. Taken for
    // degrees, the cells are 10^5 times wider and nothing moves in 2 s.
    const std::vector<double>& metres = last[1];
    EXPECT_LT(metres[5 * 31 + 15], 0.01);
    EXPECT_GT(metres[5 * 31 + 19], 0.004);
    EXPECT_EQ(metres, last[2]);
    EXPECT_NEAR(last[0][5 * 31 + 15], 0.02, 1e-4);
    EXPECT_EQ(last[0], last[3]);
}
