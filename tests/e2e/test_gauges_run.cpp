// End-to-end runs of the executable for virtual tide gauges (maregraphs),
// Lagrangian tracers and the fault source: the gauge table byte for byte on
// a steady uniform current, the tracer table of a current started hot, the
// messages a user sees when a point file is unusable, and the travel time of
// a fault-generated wave across a flat basin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;

namespace {

constexpr double g = 9.806199203;

// A flat Cartesian basin of `depth` metres, nx x ny nodes `inc` apart, with a
// uniform initial surface `eta` and, for a hot start, uniform volume fluxes
// (mx, my) in mx.grd and my.grd. Files: b.grd, s.grd, mx.grd, my.grd.
struct flat_basin {
    int nx = 41, ny = 41;
    double inc = 100, depth = 10, eta = 0, mx = 0, my = 0;
};

void write_flat_basin(const temp_dir& d, const flat_basin& b) {
    const std::size_t nm = static_cast<std::size_t>(b.nx) * b.ny;
    const double x1 = (b.nx - 1) * b.inc, y1 = (b.ny - 1) * b.inc;  // far beyond 360: Cartesian
    write_ascii_grid(d.file("b.grd"), b.nx, b.ny, 0, x1, 0, y1, std::vector<double>(nm, -b.depth));
    write_ascii_grid(d.file("s.grd"), b.nx, b.ny, 0, x1, 0, y1, std::vector<double>(nm, b.eta));
    write_ascii_grid(d.file("mx.grd"), b.nx, b.ny, 0, x1, 0, y1, std::vector<double>(nm, b.mx));
    write_ascii_grid(d.file("my.grd"), b.nx, b.ny, 0, x1, 0, y1, std::vector<double>(nm, b.my));
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

// Numeric rows of a table: lines that do not start with '#' or '>'.
std::vector<std::vector<double>> numeric_rows(const std::string& text) {
    std::vector<std::vector<double>> rows;
    for (const std::string& line : split(text, '\n')) {
        if (line.empty() || line[0] == '#' || line[0] == '>') continue;
        std::vector<double> row;
        for (const std::string& f : split(line, '\t')) row.push_back(std::strtod(f.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

// Gauges at various offsets from the nodes, a bad line, one outside the grid.
const char* gauge_file =
    "# x y [name]\n"
    "4049 3951 centre\n"   // nearest node (40, 40)
    "4250 4000\n"          // half a cell east of column 42: rounds up to column 43
    "12\n"                 // line 4: one value only
    "9000 9000 outside\n"  // beyond the grid: skipped silently
    "3500 4500 a_long_name\n";

const std::string gauge_header =
    "#\t  centre  NoNamea_long_name\n"
    "#\t\t4000.00\t4300.00\t3500.00\n"
    "#\t\t4000.00\t4000.00\t4500.00\n"
    "#\t\t10.0\t10.0\t10.0\n"
    "# X\t\t4000.00\t4300.00\t3500.00\n"
    "# Y\t\t4000.00\t4000.00\t4500.00\n"
    ">XY\n";

}  // namespace

// A hot start of a uniform current u = 1, v = 0.5 m/s under a surface raised
// 0.5 m on a 10 m basin is a steady state away from the open edges: the flux
// 10.5 x (1, 0.5) m^2/s has no divergence and the surface no slope, so every
// gauge reads the same surface and current for the whole (short) run.
TEST(GaugeTable, ByteExactWithAndWithoutVelocities) {
    temp_dir d;
    flat_basin b;
    b.nx = b.ny = 81;  // gauges 35 cells from every edge
    b.eta = 0.5, b.mx = 10.5, b.my = 5.25;
    write_flat_basin(d, b);
    write_file(d.file("g.txt"), gauge_file);
    // 25 cycles of 0.5 s from t = 100 s, a sample every 10 cycles: n = 0, 10
    // and 20, at the middle of their cycles; the last cycle (24) adds no row.
    const std::vector<std::string> common{"b.grd", "s.grd", "-t0.5", "-N25",
                                          "-Hmx.grd,my.grd,100", "-x1"};

    auto plain = common;
    plain.push_back("-T10,g.txt");
    auto r = run_pelago(plain, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("PELAGO: Error reading maregraph file at line 4 Expected 2 or 3 values "
                         "but got 1\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(d.file("g_auto.dat")),
              gauge_header +
                  "100.250\t0.50000\t0.50000\t0.50000\n"
                  "105.250\t0.50000\t0.50000\t0.50000\n"
                  "110.250\t0.50000\t0.50000\t0.50000\n");

    auto vel = common;
    vel.push_back("-T10,g.txt,vel.txt");
    vel.push_back("-S+m");
    r = run_pelago(vel, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Current towards 90 - atan2(0.5, 1) = 63.4 degrees clockwise from north.
    const std::string piece = "\t0.50000\t1.00\t0.50\t63.4";
    const std::string row = piece + piece + piece + "\n";
    EXPECT_EQ(read_file(d.file("vel.txt")),
              gauge_header + "100.250" + row + "105.250" + row + "110.250" + row);
}

// A uniform current u = -1, v = -0.5 m/s on a 10 m basin, started hot. An
// interior tracer moves by (u dt, v dt) every cycle until the disturbance
// from the open edges reaches it; tracers carried to the west and south edges
// stop on them, inside the grid.
TEST(TracerTable, UniformCurrentAndTracersAtTheEdges) {
    temp_dir d;
    flat_basin b;
    b.mx = -10, b.my = -5;
    write_flat_basin(d, b);
    write_file(d.file("tr.txt"),
               "2000 2000\n"
               "# comma form\n"
               "20,2000\n"
               "2000 20\n"
               "9000 9000\n");  // outside: dropped
    const int n_cycles = 200;
    const double dt = 2;
    auto r = run_pelago({"b.grd", "s.grd", "-t2", "-N200", "-Hmx.grd,my.grd,50", "-Ltr.txt,tr.out",
                         "-Gg,1000", "-x1"},
                        d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(d.file("tr.out"));
    const std::vector<std::string> lines = split(text, '\n');
    ASSERT_EQ(static_cast<int>(lines.size()), n_cycles);
    ASSERT_EQ(text.back(), '\n');
    const auto rows = numeric_rows(text);
    ASSERT_EQ(static_cast<int>(rows.size()), n_cycles);

    for (int m = 0; m < n_cycles; ++m) {
        ASSERT_EQ(rows[m].size(), 7u) << lines[m];
        // Relative time: the hot start's clock (50 s) is not added.
        char t[32];
        std::snprintf(t, sizeof t, "%.2f\t", m * dt);
        EXPECT_EQ(lines[m].rfind(t, 0), 0u) << lines[m];
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(rows[m][1 + 2 * k], 0.0) << "tracer " << k << " left the grid at row " << m;
            EXPECT_LE(rows[m][1 + 2 * k], 4000.0);
            EXPECT_GE(rows[m][2 + 2 * k], 0.0) << "tracer " << k << " left the grid at row " << m;
            EXPECT_LE(rows[m][2 + 2 * k], 4000.0);
        }
    }
    // The interior tracer, 20 cells from the edges: u dt = -2 m, v dt = -1 m
    // per cycle (the edge disturbance, travelling at 9.9 m/s, is far away).
    for (int m = 0; m <= 40; ++m) {
        EXPECT_NEAR(rows[m][1], 2000.0 - 2.0 * m, 6e-6) << lines[m];
        EXPECT_NEAR(rows[m][2], 2000.0 - 1.0 * m, 6e-6) << lines[m];
    }
    // The tracers started 20 m from the west and the south edge reach their
    // edge well before the end and stop there for good: the current keeps
    // pointing out of the grid.
    for (int col : {3, 6}) {
        int reached = -1;
        for (int m = 0; m < n_cycles && reached < 0; ++m)
            if (rows[m][col] == 0.0) reached = m;
        ASSERT_GT(reached, 0) << "column " << col;
        EXPECT_LT(reached, n_cycles - 20) << "column " << col;
        const int other = col == 3 ? 4 : 5;
        for (int m = reached; m < n_cycles; ++m) {
            EXPECT_EQ(rows[m][col], 0.0) << lines[m];
            EXPECT_EQ(rows[m][other], rows[reached][other]) << lines[m];
        }
    }

    // No cycle: the table is created and stays empty.
    r = run_pelago({"b.grd", "s.grd", "-t2", "-N0", "-Ltr.txt,none.out", "-Gg,1000", "-x1"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(d.file("none.out")));
    EXPECT_EQ(read_file(d.file("none.out")), "");
}

struct point_file_case {
    const char* name;
    std::vector<std::string> args;  // besides the grids, -t, -N and -x
    const char* message;            // exact text expected on standard error
    int status;
    const char* empty_file;         // an output that must exist and be empty, or null
};

TEST(PointFiles, MessagesOfUnusableFilesReachTheUser) {
    temp_dir d;
    flat_basin b;
    b.nx = b.ny = 21;
    b.depth = 100;
    write_flat_basin(d, b);
    write_file(d.file("g.txt"), "1000 1000 mid\n");
    write_file(d.file("comments.txt"), "# no gauge\n# here\n");
    write_file(d.file("outside.txt"), "5000 5000\n-10 -10 far\n");
    write_file(d.file("tr.txt"), "1000 1000\n");
    write_file(d.file("tr_far.txt"), "5000,5000\n");
    const std::vector<point_file_case> cases = {
        {"unreadable gauge file", {"-T10,missing.txt"},
         "PELAGO: Unable to open file missing.txt - exiting\n", 255, nullptr},
        {"gauge file without data", {"-T10,comments.txt"},
         "PELAGO: Warning file comments.txt has no valid data.\n", 0, "comments_auto.dat"},
        {"every gauge outside", {"-T10,outside.txt"},
         "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n", 0, "outside_auto.dat"},
        {"gauge table not creatable", {"-T10,g.txt,nodir/t.dat"},
         "pelago: Unable to create file nodir/t.dat - exiting\n", 255, nullptr},
        {"no sampling interval", {"-T0,g.txt"},
         "PELAGO: error, -T or -O options imply a saving interval\n", 255, nullptr},
        {"unreadable tracer file", {"-Lmissing.txt,t1.out", "-M"},
         "PELAGO: Unable to open file missing.txt - exiting\n"
         "PELAGO: Warning file missing.txt has no valid data. Ignoring this option\n",
         0, nullptr},
        {"every tracer outside", {"-Ltr_far.txt,t2.out", "-M"},
         "PELAGO - WARNING: No tracers inside the (inner?) grid\n", 0, "t2.out"},
        {"tracer table not creatable", {"-Ltr.txt,nodir/t3.out", "-M"},
         "PELAGO: Unable to open output tracers file nodir/t3.out - ignoring this option\n", 0,
         nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"b.grd", "s.grd", "-t1", "-N3", "-x1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_pelago(args, d.path);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        // A warning lets the run go on to its end.
        if (c.status == 0) {
            EXPECT_NE(r.err.find("CPU secs/ticks"), std::string::npos) << c.name;
        }
        if (c.empty_file) {
            EXPECT_TRUE(file_exists(d.file(c.empty_file))) << c.name;
            EXPECT_EQ(read_file(d.file(c.empty_file)), "") << c.name;
        }
    }
    EXPECT_FALSE(file_exists(d.file("t1.out")));
    // The refused run removed the gauge table it had created.
    EXPECT_FALSE(file_exists(d.file("missing_auto.dat")));
}

// Without an output name the gauge table lies beside the location file, named
// after it without its extension; a dot in a directory name ("..", "dir.x")
// is no extension.
TEST(PointFiles, AutomaticTableLiesBesideTheGaugeFile) {
    struct name_case {
        const char* cwd;    // run directory below the case directory ("" for itself)
        const char* gauges; // the -T text
        const char* table;  // expected table, relative to the case directory
    };
    const std::vector<name_case> cases = {
        {"sub", "10,../gnoext", "gnoext_auto.dat"},
        {"sub", "10,../gnoext+n", "gnoext_auto.nc"},
        {"", "10,dir.x/pts", "dir.x/pts_auto.dat"},
        {"", "10,dir.x/pts.txt", "dir.x/pts_auto.dat"},
        {"", "10,dir.x/.pts", "dir.x/.pts_auto.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gauges);
        temp_dir d;
        flat_basin b;
        b.nx = b.ny = 21;
        b.depth = 100;
        write_flat_basin(d, b);
        std::filesystem::create_directory(d.file("sub"));
        std::filesystem::create_directory(d.file("dir.x"));
        for (const char* f : {"gnoext", "dir.x/pts", "dir.x/pts.txt", "dir.x/.pts"})
            write_file(d.file(f), "1000 1000 mid\n");
        const std::string up = c.cwd[0] ? "../" : "";
        const std::string cwd = c.cwd[0] ? d.file(c.cwd) : d.path;
        const auto r = run_pelago({up + "b.grd", up + "s.grd", "-t1", "-N3", "-x1",
                                   std::string("-T") + c.gauges},
                                  cwd);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string table = read_file(d.file(c.table));
        EXPECT_NE(table.find(c.table[std::strlen(c.table) - 1] == 'c' ? "HDF" : "mid"),
                  std::string::npos);
        // Nothing named after a directory's dot, in the run directory or beside it.
        for (const char* wrong : {"._auto.dat", "._auto.nc", "dir_auto.dat", "sub/._auto.dat",
                                  "sub/._auto.nc"})
            EXPECT_FALSE(file_exists(d.file(wrong))) << wrong;
    }
}

// First sample at which the surface departs from its initial value by more
// than `frac` of the largest departure of the record; -1 when none does.
double arrival_time(const std::vector<std::vector<double>>& rows, int col, double frac) {
    double peak = 0;
    for (const auto& r : rows) peak = std::max(peak, std::fabs(r[col] - rows[0][col]));
    for (const auto& r : rows)
        if (std::fabs(r[col] - rows[0][col]) > frac * peak) return r[0];
    return -1;
}

// A thrust fault (6 km x 4 km, top 1 km below the floor, 5 m slip) in a
// 1000 m deep basin. Two gauges east of it on the line through its middle,
// 38.6 km and 158.6 km from the centre of its surface projection, must see
// the wave at distance / sqrt(g h).
//
// Arrival: the first sample at which the surface departs from its initial
// value by more than 10 % of its largest departure. The initial value is
// the static tail of the fault's displacement, which does not travel; 10 %
// of the crest lies well above the numerical precursors that the explicit
// scheme sends ahead of the front, and marks the leading flank of the crest.
// That flank leaves from the edge of the uplift nearest the gauge, about
// 4 km ahead of its centre, so the far gauge (source 40 times smaller than
// the distance) sees it some 3 % early; the difference between the two
// gauges cancels the source's size and must match 120 km / sqrt(g h) closely.
TEST(OkadaSource, WaveReachesGaugesAtShallowWaterSpeed) {
    temp_dir d;
    flat_basin b;
    b.nx = 201, b.ny = 61, b.inc = 1000, b.depth = 1000;
    write_flat_basin(d, b);
    write_file(d.file("g.txt"), "60000 30000 near\n180000 30000 far\n");
    // The fault replaces the initial-surface grid: the named one need not exist.
    auto r = run_pelago({"b.grd", "nosuch.grd", "-t3", "-N600", "-F45/0/90/5/6/4/1/20000/27000",
                         "-T1,g.txt", "-x2"},
                        d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = numeric_rows(read_file(d.file("g_auto.dat")));
    ASSERT_EQ(rows.size(), 600u);

    const double c = std::sqrt(g * b.depth);
    const double cx = 20000 + 0.5 * 4000 * std::cos(std::numbers::pi / 4);  // centre of the projection
    const double d_near = 60000 - cx, d_far = 180000 - cx;
    const double t_near = arrival_time(rows, 1, 0.1), t_far = arrival_time(rows, 2, 0.1);
    ASSERT_GT(t_near, 0);
    ASSERT_GT(t_far, 0);
    EXPECT_NEAR(t_far, d_far / c, 0.05 * d_far / c) << "near " << t_near << " far " << t_far;
    EXPECT_NEAR(t_far - t_near, (d_far - d_near) / c, 0.02 * (d_far - d_near) / c);

    // Before the wave arrives the far gauge is nearly at rest, and the crest
    // spreads out on its way: lower at the far gauge than at the near one.
    double peak_near = 0, peak_far = 0;
    for (const auto& row : rows) {
        if (row[0] < 0.8 * t_far) {
            EXPECT_LT(std::fabs(row[2]), 0.01) << row[0];
        }
        peak_near = std::max(peak_near, row[1]);
        peak_far = std::max(peak_far, row[2]);
    }
    EXPECT_GT(peak_far, 0.02);
    EXPECT_LT(peak_far, peak_near);
}
