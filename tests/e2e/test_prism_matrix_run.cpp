// End-to-end runs of unit prisms and prism matrices (-Fk, the Green's-function
// file): the prism progress lines and the layout of "Greens", linearity of
// the unit responses, nested levels restarted with every prism, and the
// combinations of a matrix the setup refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "e2e/sea_runs.h"

using namespace testutil;
using namespace searuns;

namespace {

std::string progress_line(int k, int total, int row, int col, const std::string& box) {
    char t[200];
    std::snprintf(t, sizeof t, "Computing prism %d out of %d (row = %d\tcol = %d)\t%s\n", k, total,
                  row, col, box.c_str());
    return t;
}

std::string box_text(double w, double e, double s, double n) {
    char t[100];
    std::snprintf(t, sizeof t, "%g/%g/%g/%g", w, e, s, n);
    return t;
}

}  // namespace

TEST(PrismMatrix, TwoByFiveRunsEveryPrismInRowOrder) {
    temp_dir d;
    write_sea(d.file("bathy.grd"), small_sea());
    // One gauge at the middle of every prism, in the prisms' order; the
    // prism that covers a gauge is the one that raises it in a short run.
    std::vector<gauge> gs;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 5; ++col)
            gs.push_back({10.0 * col + 5, 4.0 * row + 2, "p" + std::to_string(row * 5 + col)});
    write_gauges(d.file("g.txt"), gs);
    auto r = run_pelago(
        {"bathy.grd", "-Fk0/10/0/4/2x5", "-t0.02", "-N4", "-T1,g.txt,green.nc", "-V"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Computing a grid of prisms with size 2 (rows) x 5 (cols)\n"),
              std::string::npos);

    // Progress lines of prisms 2 .. 10, in order (the first is only announced
    // by the run report).
    EXPECT_EQ(r.err.find("Computing prism 1 "), std::string::npos);
    size_t at = 0;
    for (int k = 1; k < 10; ++k) {
        const int row = k / 5, col = k % 5;
        const std::string line =
            progress_line(k + 1, 10, row + 1, col + 1,
                          box_text(10.0 * col, 10.0 * col + 10, 4.0 * row, 4.0 * row + 4));
        const size_t p = r.err.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.err;
        at = p + 1;
    }
    EXPECT_NE(r.err.find(progress_line(2, 10, 1, 2, "10/20/0/4")), std::string::npos);
    EXPECT_NE(r.err.find(progress_line(10, 10, 2, 5, "40/50/4/8")), std::string::npos);
    EXPECT_EQ(count_of(r.err, "CPU secs/ticks"), 1u);

    const green gr = read_green(d.file("green.nc"));
    ASSERT_EQ(gr.rows, 10u);
    ASSERT_EQ(gr.G, 10u);
    ASSERT_EQ(gr.K, 4u);  // samples at cycles 0 .. 3
    ASSERT_EQ(gr.time.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(gr.time[k], 0.02 * k + 0.01, 1e-12);
    EXPECT_EQ(gr.bb, (std::vector<double>{0, 50, 0, 8, 10, 4, 2, 5}));
    // Row p is the response to prism p: its own gauge stays near 1 m, the
    // others (2 m or more from its edge) stay at rest for 0.08 s.
    for (size_t p = 0; p < 10; ++p)
        for (size_t q = 0; q < 10; ++q)
            for (size_t k = 0; k < 4; ++k) {
                if (p == q)
                    EXPECT_GT(gr.at(p, q, k), 0.9f) << p << " " << k;
                else
                    EXPECT_LT(std::fabs(gr.at(p, q, k)), 0.05f) << p << " " << q << " " << k;
            }

    // The attribute as a reader of the file sees it.
    auto dump = run_shell("ncdump -h '" + d.file("green.nc") + "'");
    if (dump.status == 0) {
        EXPECT_NE(dump.out.find("Greens:BB_inc_RC = 0., 50., 0., 8., 10., 4., 2., 5. ;"),
                  std::string::npos)
            << dump.out;
    }
}

TEST(PrismMatrix, StepFormSplitsTheRegionIntoCells) {
    temp_dir d;
    write_sea(d.file("bathy.grd"), small_sea());
    write_gauges(d.file("g.txt"), {{3, 1, "a"}, {30, 5, "b"}});
    auto r = run_pelago({"bathy.grd", "-Fk0/10/0/4/2", "-t0.05", "-N3", "-T1,g.txt"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(progress_line(2, 10, 1, 2, "2/4/0/2")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(progress_line(6, 10, 2, 1, "0/2/2/4")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(progress_line(10, 10, 2, 5, "8/10/2/4")), std::string::npos) << r.err;
    // The matrix switches the gauges to the netCDF Green's-function file.
    const green gr = read_green(d.file("g_auto.nc"));
    EXPECT_EQ(gr.rows, 10u);
    EXPECT_EQ(gr.G, 2u);
    EXPECT_EQ(gr.K, 3u);
    EXPECT_EQ(gr.bb, (std::vector<double>{0, 10, 0, 4, 2, 2, 2, 5}));
    // Gauge a (x 3, y 1) lies in prism 1 (x 2..4, y 0..2) only.
    for (size_t p = 0; p < 10; ++p)
        if (p == 1)
            EXPECT_GT(gr.at(p, 0, 0), 0.9f);
        else
            EXPECT_LT(std::fabs(gr.at(p, 0, 0)), 0.05f) << p;
}

TEST(PrismMatrix, SinglePrismWritesTextGaugesUnlessNetcdfIsAsked) {
    temp_dir d;
    write_sea(d.file("bathy.grd"), small_sea());
    write_gauges(d.file("g.txt"), {{3, 3, "in"}, {30, 5, "out"}});
    auto r = run_pelago({"bathy.grd", "-Fk2/5/2/4", "-t0.05", "-N3", "-T1,g.txt"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Computing prism"), std::string::npos);
    const std::string table = read_file(d.file("g_auto.dat"));
    EXPECT_EQ(count_of(table, "\n"), 7u + 3u) << table;  // header, >XY, three samples
    EXPECT_NE(table.find("0.025\t1.00000\t0.00000\n"), std::string::npos) << table;

    // With +n the single prism goes to the Green's-function file as row 0.
    // Its matrix steps are 0, so the bounding box closes on the first
    // prism's south-west corner.
    auto r2 =
        run_pelago({"bathy.grd", "-Fk2/5/2/4", "-t0.05", "-N3", "-T1,g.txt,one.nc+n"}, d.path);
    ASSERT_EQ(r2.status, 0) << r2.err;
    const green gr = read_green(d.file("one.nc"));
    EXPECT_EQ(gr.rows, 1u);
    EXPECT_EQ(gr.bb, (std::vector<double>{2, 2, 2, 2, 0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(gr.at(0, 0, 0), 1.0f);
}

// In linear mode without friction, on a deep sea without land, the response
// to the union of four prisms is the sum of the four unit responses up to the
// surface that the flux depth still carries (amplitude / depth = 1/4000).
// Each row must also be exactly the run of its own prism alone: that pins the
// row order, the gauge-major layout and the reset of the state between prisms.
TEST(PrismMatrix, RowsAreUnitResponsesThatAddUp) {
    const sea b{81, 81, 1000.0, 4000.0, 0.0, 0.0};
    temp_dir d;
    write_sea(d.file("bathy.grd"), b);
    write_gauges(d.file("g.txt"), {{52000, 43000, "east"},
                                   {35000, 57000, "north"},
                                   {42000, 22000, "south"},
                                   {40000, 40000, "middle"}});
    const std::vector<std::string> common = {"bathy.grd", "-L", "-t2", "-N80", "-x2"};
    auto args = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto r = run_pelago(args({"-Fk36000/40000/36000/40000/2x2", "-T2,g.txt,matrix.nc"}), d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto ru = run_pelago(args({"-Fk36000/44000/36000/44000", "-T2,g.txt,union.nc+n"}), d.path);
    ASSERT_EQ(ru.status, 0) << ru.err;

    const green m = read_green(d.file("matrix.nc"));
    const green u = read_green(d.file("union.nc"));
    ASSERT_EQ(m.rows, 4u);
    ASSERT_EQ(u.rows, 1u);
    ASSERT_EQ(m.G, 4u);
    ASSERT_EQ(m.K, 40u);
    ASSERT_EQ(u.G, m.G);
    ASSERT_EQ(u.K, m.K);
    EXPECT_EQ(m.time, u.time);

    for (int p = 0; p < 4; ++p) {
        const int row = p / 2, col = p % 2;
        const std::string box = box_text(36000 + 4000 * col, 40000 + 4000 * col, 36000 + 4000 * row,
                                         40000 + 4000 * row);
        auto rp = run_pelago(args({"-Fk" + box, "-T2,g.txt,single.nc+n"}), d.path);
        ASSERT_EQ(rp.status, 0) << rp.err;
        const green one = read_green(d.file("single.nc"));
        ASSERT_EQ(one.v.size(), m.G * m.K);
        for (size_t i = 0; i < one.v.size(); ++i)
            ASSERT_EQ(m.v[p * m.G * m.K + i], one.v[i]) << "prism " << p << " value " << i;
    }

    const double peak = max_abs(u.v);
    ASSERT_GT(peak, 0.05);
    double worst = 0;
    for (size_t q = 0; q < m.G; ++q) {
        double gauge_peak = 0;
        for (size_t k = 0; k < m.K; ++k) {
            double sum = 0;
            for (size_t p = 0; p < 4; ++p) sum += m.at(p, q, k);
            worst = std::max(worst, std::fabs(sum - u.at(0, q, k)));
            gauge_peak = std::max(gauge_peak, std::fabs(static_cast<double>(u.at(0, q, k))));
        }
        EXPECT_GT(gauge_peak, 0.02) << "gauge " << q << " saw no wave";
    }
    std::fprintf(stderr,
                 "[ figures  ] linearity: largest |sum of rows - union| = %.3g m, %.4f %% of the "
                 "peak %.4f m\n",
                 worst, 100 * worst / peak, peak);
    EXPECT_LT(worst, 1e-3 * peak);
}

// With a nested level every prism run starts as the first did: all levels
// cleared and the child's surface interpolated from the new prism (or left
// flat with -i), so each row equals the run of that prism alone.
TEST(PrismMatrix, NestedLevelsRestartWithEveryPrism) {
    temp_dir d;
    // Parent 41 x 41 nodes 300 m apart, child of ratio 3 over parent cells
    // 10 .. 20; the gauges lie in the child, the level they are read on.
    const sea parent{41, 41, 300.0, 200.0, 0.0, 0.0};
    write_sea(d.file("p.grd"), parent);
    write_sea(d.file("c.grd"), sea{33, 33, 100.0, 200.0, 2900.0, 2900.0});
    write_gauges(d.file("g.txt"),
                 {{4200, 4200, "in"}, {5500, 3300, "edge"}, {3000, 6000, "corner"}});
    for (const std::string interp : {"", "-i"}) {
        std::vector<std::string> base = {"p.grd", "-1c.grd", "-t2", "-N20", "-x2"};
        if (!interp.empty()) base.push_back(interp);
        auto args = [&](std::vector<std::string> extra) {
            std::vector<std::string> a = base;
            a.insert(a.end(), extra.begin(), extra.end());
            return a;
        };
        auto r = run_pelago(args({"-Fk3600/4800/3600/4800/1x2", "-T1,g.txt,matrix.nc"}), d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(progress_line(2, 2, 1, 2, "4800/6000/3600/4800")), std::string::npos)
            << r.err;
        const green m = read_green(d.file("matrix.nc"));
        ASSERT_EQ(m.rows, 2u);
        ASSERT_EQ(m.G, 3u);
        ASSERT_EQ(m.K, 20u);
        for (int p = 0; p < 2; ++p) {
            const std::string box = p == 0 ? "3600/4800/3600/4800" : "4800/6000/3600/4800";
            auto rp = run_pelago(args({"-Fk" + box, "-T1,g.txt,single.nc+n"}), d.path);
            ASSERT_EQ(rp.status, 0) << rp.err;
            const green one = read_green(d.file("single.nc"));
            ASSERT_EQ(one.v.size(), m.G * m.K);
            // With -i the child starts flat and sees only what enters
            // through its edge from the parent's prism (about 0.06 m).
            EXPECT_GT(max_abs(one.v), interp.empty() ? 0.1 : 0.03)
                << "prism " << p << " " << interp;
            for (size_t i = 0; i < one.v.size(); ++i)
                ASSERT_EQ(m.v[p * m.G * m.K + i], one.v[i])
                    << "prism " << p << " " << interp << " value " << i;
        }
    }
}

TEST(PrismMatrix, CombinationsTheSetupRefuses) {
    const std::string matrix = "-Fk0/10/0/4/2x2";
    const std::string gauges = "-T1,g.txt";
    expect_refused_at_setup({
        {{matrix, gauges, "-Gout,10"}, "Green's-function runs write gauges only"},
        {{matrix, gauges, "-Zout.nc,10"}, "Green's-function runs write gauges only"},
        {{matrix, gauges, "-Aout.sww", "-Gout,10"}, "Green's-function runs write gauges only"},
        {{matrix, gauges, "-nmost", "-Gout,10"}, "Green's-function runs write gauges only"},
        {{matrix, gauges, "-M", "-Gout,10"}, "Green's-function runs write gauges only"},
        {{matrix, gauges, "-S", "-Gout,10"}, "Green's-function runs write gauges only"},
        {{matrix, "-T1,far.txt"}, "A matrix of prisms needs maregraphs inside the grid"},
        {{"-Fk0/10/0/4/50x2", gauges}, "lies wholly outside the grid"},
        {{"-Fk2/5/2/4", gauges, "-Bwave.txt"}, "-Fk and -B options"},
        {{"-Fkc10/5/1/1/2x2", gauges},
         "-Fkc option. A matrix of prisms is stepped from box limits"},
    });
}
