// Nested runs through the executable: which level is saved, the run report of
// the nesting, refusal of a misaligned child, the saved level and its maximum
// (worker-count independence is in test_invariance.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

// Parent: 41 x 41 nodes, 300 m apart, 200 m deep, hump at the centre.
// Child: ratio 3 over parent cells 10..20 in both directions; its outer cell
// edges lie on parent cell edges (first node 2850 + 50, last 6150 - 50).
void write_nest(const temp_dir& d, double child_shift = 0) {
    const int np = 41;
    std::vector<double> z(np * np, -200.0), e(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            double x = c * 300.0 - 4500, y = r * 300.0 - 4500;
            e[r * np + c] = 0.5 * std::exp(-(x * x + y * y) / (600.0 * 600.0));
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 12000, 0, 12000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 12000, 0, 12000, e);
    const int nc = 33;
    std::vector<double> zc(nc * nc, -200.0);
    write_ascii_grid(d.file("c.grd"), nc, nc, 2900 + child_shift, 6100 + child_shift, 2900, 6100, zc);
}

}  // namespace

TEST(NestedRun, SavesTheFinestLevelAndReportsTheNesting) {
    temp_dir d;
    write_nest(d);
    auto r = run_pelago({"p.grd", "s.grd", "-1c.grd", "-3x.grd", "-t2", "-N20", "-Gn,10", "-V"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    pelago::grid_header h{};
    ASSERT_EQ(pelago::read_grid_header(d.file("n00000.grd").c_str(), h), 1);
    EXPECT_EQ(h.nx, 33);  // level 1, not the parent (only -1 was read: -3 has no -2)
    EXPECT_DOUBLE_EQ(h.x_min, 2900);
    EXPECT_NE(r.err.find("Layer 1 x_min = 2700\tx_max = 6300\ty_min = 2700\ty_max = 6300\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Layer 1 inserting index (one based) LL: (row,col) = 11\t11\t\tUR: "
                         "(row,col) = 21\t21\n"),
              std::string::npos)
        << r.err;
    // dt 2 s; child limit 0.5 * 100 / sqrt(200 g) = 1.129 s -> 2 sub-steps.
    EXPECT_NE(r.err.find("\tTime step ratio to parent grid = 2\n"), std::string::npos);
}

TEST(NestedRun, MisalignedChildIsRefused) {
    temp_dir d;
    write_nest(d, 120);  // outer edges 120 m off the parent's cell edges
    auto r = run_pelago({"p.grd", "s.grd", "-1c.grd", "-t2", "-N2", "-Gn,10"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Lower left corner of doughter grid does not obey to the nesting rules.\n"
                         "X_MIN should be (in grid registration):\n\t2900.000000\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Upper right corner of doughter grid does not obey to the nesting rules.\n"
                         "X_MAX should be (in grid registration):\n\t6100.000000\n"),
              std::string::npos)
        << r.err;
}

// Which level is saved and over which window. Only a stem without +lev means
// the finest level; an explicit +lev is honoured, +0 included, for the grids
// and for the gauges. -R applies to whatever level is saved, clipped to it
// with a warning. Expected sizes from the geometry: the parent has nodes every
// 300 m from 0, the child every 100 m from 2900 to 6100; a window edge goes to
// the nearest node. The gauge at (3140, 3000) sits on the parent's node
// (3000, 3000) and on the child's node (3100, 3000).
TEST(NestedRun, SaveLevelAndWindowOfTheSavedGrids) {
    struct level_case {
        const char* name;
        std::vector<std::string> extra;
        int nx, ny;           // of the saved grids (0: no grid written)
        double x_min, y_min;  // of the saved grids
        const char* gauge_x;  // the gauge's x in the table header, or null
        bool clipped;
    };
    const std::vector<level_case> cases = {
        {"finest by default", {"-Gn,10"}, 33, 33, 2900, 2900, nullptr, false},
        {"explicit level 0", {"-Gn+0,10"}, 41, 41, 0, 0, nullptr, false},
        {"explicit level 1", {"-Gn+1,10"}, 33, 33, 2900, 2900, nullptr, false},
        {"gauges on the finest level by default", {"-T10,g.txt"}, 0, 0, 0, 0, "3100.00", false},
        {"gauges on an explicit level 0", {"-Gn+0,10", "-T10,g.txt"}, 41, 41, 0, 0, "3000.00",
         false},
        // Columns (3500 - 2900)/100 = 6 .. 16, rows 6 .. 11.
        {"window on the child", {"-Gn,10", "-R3500/4500/3500/4000"}, 11, 6, 3500, 3500, nullptr,
         false},
        // Columns round(3500/300) = 12 .. 15, rows 12 .. round(4000/300) = 13.
        {"window on level 0", {"-Gn+0,10", "-R3500/4500/3500/4000"}, 4, 2, 3600, 3600, nullptr,
         false},
        // West of the child: clipped to its column 0, as on level 0.
        {"window clipped to the child", {"-Gn+1,10", "-R2000/3500/3500/4000"}, 7, 6, 2900, 3500,
         nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_nest(d);
        write_file(d.file("g.txt"), "3140 3000 g\n");
        std::vector<std::string> args{"p.grd", "s.grd", "-1c.grd", "-t2", "-N11", "-x2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_pelago(args, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("clipped to") != std::string::npos, c.clipped) << r.err;
        if (c.nx > 0) {
            pelago::grid_header h{};
            for (const char* n : {"n00000.grd", "n00020.grd"}) {
                ASSERT_EQ(pelago::read_grid_header(d.file(n).c_str(), h), 1) << n;
                EXPECT_EQ(h.nx, c.nx) << n;
                EXPECT_EQ(h.ny, c.ny) << n;
                EXPECT_DOUBLE_EQ(h.x_min, c.x_min) << n;
                EXPECT_DOUBLE_EQ(h.y_min, c.y_min) << n;
            }
        }
        if (c.gauge_x) {
            const std::string table = read_file(d.file("g_auto.dat"));
            const std::size_t line2 = table.find('\n') + 1;
            EXPECT_EQ(table.substr(line2, table.find('\n', line2) - line2),
                      std::string("#\t\t") + c.gauge_x)
                << table;
        }
    }
}

// The maximum of a nested save level holds every value its grid series
// shows, the west column and south row (which the edge copy sets after the
// mass step) included.
TEST(NestedRun, MaximumOfTheSavedLevelBoundsEverySavedGrid) {
    temp_dir d;
    write_nest(d);
    auto r = run_pelago({"p.grd", "s.grd", "-1c.grd", "-t2", "-N40", "-Gn,1", "-M"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto read = [](const std::string& path, pelago::grid_header& h, std::vector<double>& v) {
        if (pelago::read_grid_header(path.c_str(), h) != 1) return -1;
        v.assign(static_cast<std::size_t>(h.nx) * h.ny, 0.0);
        return pelago::read_grid_binary(path.c_str(), h, v, 1);
    };
    pelago::grid_header hm{};
    std::vector<double> wmax;
    ASSERT_EQ(read(d.file("n_max.grd"), hm, wmax), 0);
    int grids = 0, edge_values = 0;
    for (int t = 0; t <= 80; ++t) {
        char name[32];
        std::snprintf(name, sizeof name, "n%05d.grd", t);
        if (!file_exists(d.file(name))) continue;
        pelago::grid_header h{};
        std::vector<double> v;
        ASSERT_EQ(read(d.file(name), h, v), 0) << name;
        ASSERT_EQ(v.size(), wmax.size());
        ++grids;
        for (std::size_t k = 0; k < v.size(); ++k) {
            const bool edge = k % h.nx == 0 || k < static_cast<std::size_t>(h.nx);
            edge_values += edge && v[k] != 0;
            ASSERT_LE(v[k], wmax[k]) << name << " node " << k % h.nx << ", " << k / h.nx;
        }
    }
    EXPECT_GT(grids, 30);
    EXPECT_GT(edge_values, 0) << "the wave reached the west column or south row";
}
