// Maregraph table (byte-exact header and rows, velocities and directions),
// the netCDF sample buffers, tracer advection by a known velocity field on
// Cartesian and geographic grids, and the tracer table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "output/gauges.h"

using namespace pelago;

namespace {

// Everything written to a temporary stream, as text.
struct mem_file {
    std::FILE* f = std::tmpfile();
    ~mem_file() {
        if (f) std::fclose(f);
    }
    std::string text() {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        int ch;
        while ((ch = std::getc(f)) != EOF) s.push_back(static_cast<char>(ch));
        std::fseek(f, 0, SEEK_END);
        return s;
    }
};

template <class F>
std::string stderr_of(F&& fn) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

level_header header(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc) {
    level_header h;
    h.nx = nx;
    h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_min = x_min;
    h.y_min = y_min;
    h.x_inc = x_inc;
    h.y_inc = y_inc;
    h.x_max = x_min + (nx - 1) * x_inc;
    h.y_max = y_min + (ny - 1) * y_inc;
    return h;
}

// Owned arrays of one level and the view the gauges read.
struct level_arrays {
    level_header hdr;
    std::vector<double> eta, htotal, vex, vey, bat;
    explicit level_arrays(const level_header& h)
        : hdr(h), eta(h.nm, 0.0), htotal(h.nm, 10.0), vex(h.nm, 0.0), vey(h.nm, 0.0),
          bat(h.nm, 10.0) {}
    gauge_fields view() const { return {hdr, eta, htotal, vex, vey, bat}; }
};

mareg_set gauges(std::vector<int32_t> cells, std::vector<std::string> names) {
    mareg_set m;
    m.count = static_cast<int32_t>(cells.size());
    m.cell = std::move(cells);
    m.name = std::move(names);
    return m;
}

}  // namespace

TEST(Maregraphs, TextTableIsByteExact) {
    // 3 x 2 nodes: x 0, 10, 20; y 100, 105.
    level_arrays a(header(3, 2, 0, 100, 10, 5));
    a.bat[4] = 12.34;
    a.bat[2] = 7.0;
    a.eta[4] = 0.123456;
    a.eta[2] = -1.5;
    const mareg_set m = gauges({4, 2}, {"A1", "gaugeNumberTwo"});

    mem_file out;
    ASSERT_EQ(sample_maregraphs(out.f, nullptr, m, a.view(), 0, 0, 0.0, 0.5, 0), 0);
    a.eta[4] = 2.0;
    ASSERT_EQ(sample_maregraphs(out.f, nullptr, m, a.view(), 0, 0, 5.0, 0.5, 10), 0);
    EXPECT_EQ(out.text(),
              "#\t      A1gaugeNumberTwo\n"
              "#\t\t10.00\t20.00\n"
              "#\t\t105.00\t100.00\n"
              "#\t\t12.3\t7.0\n"
              "# X\t\t10.00\t20.00\n"
              "# Y\t\t105.00\t100.00\n"
              ">XY\n"
              "0.250\t0.12346\t-1.50000\n"
              "5.250\t2.00000\t-1.50000\n");

    // Geographic coordinates carry five decimals; the header comes only at n = 0.
    mem_file geo;
    ASSERT_EQ(sample_maregraphs(geo.f, nullptr, m, a.view(), 1, 0, 0.0, 1.0, 0), 0);
    const std::string g = geo.text();
    EXPECT_NE(g.find("\n#\t\t10.00000\t20.00000\n#\t\t105.00000\t100.00000\n"), std::string::npos)
        << g;
    EXPECT_NE(g.find("\n# Y\t\t105.00000\t100.00000\n>XY\n0.500\t"), std::string::npos) << g;
    mem_file later;
    ASSERT_EQ(sample_maregraphs(later.f, nullptr, m, a.view(), 1, 0, 7.0, 1.0, 3), 0);
    EXPECT_EQ(later.text(), "7.500\t2.00000\t-1.50000\n");
}

TEST(Maregraphs, VelocitiesAndDirections) {
    // One row of 7 nodes; each gauge on its own node.
    level_arrays a(header(7, 1, 0, 0, 1, 1));
    struct c {
        double eta, D, u, v;
        const char* expected;
    };
    const c cases[] = {
        {0.5, 10, 1, 1, "\t0.50000\t1.00\t1.00\t45.0"},       // towards north-east
        {0.5, 0.01, 3, 4, "\t0.50000\t0.00\t0.00\t90.0"},      // dry: no current
        {0.005, 10, 0, -2, "\t0.00500\t0.00\t-2.00\t0.0"},     // surface at rest: no direction
        {1.0, 10, -1, 0, "\t1.00000\t-1.00\t0.00\t270.0"},     // towards west
        {-1.0, 10, 0, -1, "\t-1.00000\t0.00\t-1.00\t180.0"},   // towards south
        {1.0, 10, 1, -1, "\t1.00000\t1.00\t-1.00\t135.0"},     // south-east
        {1.0, 10, -1, 1, "\t1.00000\t-1.00\t1.00\t315.0"},     // north-west
    };
    std::vector<int32_t> cells;
    std::vector<std::string> names;
    std::string row = "2.000";
    for (int k = 0; k < 7; ++k) {
        a.eta[k] = cases[k].eta;
        a.htotal[k] = cases[k].D;
        a.vex[k] = cases[k].u;
        a.vey[k] = cases[k].v;
        cells.push_back(k);
        names.push_back("g" + std::to_string(k));
        row += cases[k].expected;
    }
    const mareg_set m = gauges(cells, names);
    mem_file out;
    ASSERT_EQ(sample_maregraphs(out.f, nullptr, m, a.view(), 0, 1, 1.5, 1.0, 4), 0);
    EXPECT_EQ(out.text(), row + "\n");
}

TEST(Maregraphs, NetcdfModeFillsTheBuffersRowByRow) {
    level_arrays a(header(4, 1, 0, 0, 1, 1));
    const mareg_set m = gauges({3, 1}, {"a", "b"});
    mareg_buffers b;
    ASSERT_EQ(alloc_mareg_buffers(b, 2, 3), 0);
    ASSERT_EQ(b.maregs_array.size(), 6u);
    ASSERT_EQ(b.maregs_array_t.size(), 6u);
    ASSERT_EQ(b.maregs_timeout.size(), 3u);

    for (int s = 0; s < 3; ++s) {
        a.eta[3] = 0.1 * (s + 1);
        a.eta[1] = -s;
        ASSERT_EQ(sample_maregraphs(nullptr, &b, m, a.view(), 0, 1, 10.0 * s, 2.0, 10 * s), 0);
    }
    EXPECT_EQ(b.sample_slot, 3);
    EXPECT_EQ(b.value_pos, 6);
    const std::vector<double> times = {1.0, 11.0, 21.0};
    const std::vector<float> values = {0.1f, 0.0f, 0.2f, -1.0f, 0.3f, -2.0f};
    EXPECT_EQ(b.maregs_timeout, times);
    EXPECT_EQ(b.maregs_array, values);

    // A fourth sample has no room: refused, nothing overwritten.
    const std::string err = stderr_of(
        [&] { EXPECT_EQ(sample_maregraphs(nullptr, &b, m, a.view(), 0, 0, 30, 2.0, 30), -1); });
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u);
    EXPECT_EQ(b.maregs_array, values);

    // The next prism run refills from the start.
    restart_mareg_buffers(b);
    a.eta[3] = 9;
    ASSERT_EQ(sample_maregraphs(nullptr, &b, m, a.view(), 0, 0, 0, 2.0, 0), 0);
    EXPECT_EQ(b.maregs_array[0], 9.0f);
    EXPECT_EQ(b.sample_slot, 1);
}

TEST(Maregraphs, GaugeOutsideTheArraysIsRefused) {
    level_arrays a(header(3, 2, 0, 0, 1, 1));
    const mareg_set m = gauges({1, 6}, {"in", "out"});  // node 6 is past the 6 nodes
    mem_file out;
    const std::string err = stderr_of(
        [&] { EXPECT_EQ(sample_maregraphs(out.f, nullptr, m, a.view(), 0, 0, 0, 1, 0), -1); });
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u);
    EXPECT_EQ(out.text(), "");

    // Velocities wanted but not computed on this level.
    level_arrays b(header(3, 2, 0, 0, 1, 1));
    b.vex.clear();
    const mareg_set ok = gauges({1}, {"in"});
    stderr_of([&] { EXPECT_EQ(sample_maregraphs(out.f, nullptr, ok, b.view(), 0, 1, 0, 1, 5), -1); });
    EXPECT_EQ(sample_maregraphs(out.f, nullptr, ok, b.view(), 0, 0, 0, 1, 5), 0);
}

namespace {

tracer_set tracers_at(const std::vector<std::pair<double, double>>& starts, int n_cycles) {
    tracer_set t;
    for (const auto& [x, y] : starts) {
        t.x.emplace_back(n_cycles, 0.0);
        t.y.emplace_back(n_cycles, 0.0);
        t.x.back()[0] = x;
        t.y.back()[0] = y;
        ++t.count;
    }
    return t;
}

}  // namespace

TEST(Tracers, UniformCurrentMovesByVelocityTimesTimeOnCartesianGrid) {
    level_arrays a(header(11, 11, 0, 0, 100, 100));  // 1 km square
    for (std::size_t k = 0; k < a.vex.size(); ++k) {
        a.vex[k] = 2.0;
        a.vey[k] = -1.0;
    }
    const int n = 20;
    const double dt = 5;
    tracer_set t = tracers_at({{100, 900}, {333.3, 512.5}}, n);
    for (int c = 1; c < n; ++c) ASSERT_EQ(advect_tracers(t, a.view(), 0, dt, c), 0);
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < n; ++c) {
            EXPECT_NEAR(t.x[k][c], t.x[k][0] + 2.0 * dt * c, 1e-9);
            EXPECT_NEAR(t.y[k][c], t.y[k][0] - 1.0 * dt * c, 1e-9);
        }
}

TEST(Tracers, UniformCurrentOnGeographicGridCoversTheDistanceInMetres) {
    // 1 m/s east and 1 m/s north at latitude 60 for 10 steps of 100 s.
    level_arrays a(header(21, 21, 10, 59.5, 0.05, 0.05));
    for (std::size_t k = 0; k < a.vex.size(); ++k) {
        a.vex[k] = 1.0;
        a.vey[k] = 1.0;
    }
    const int n = 11;
    tracer_set t = tracers_at({{10.5, 60.0}}, n);
    for (int c = 1; c < n; ++c) ASSERT_EQ(advect_tracers(t, a.view(), 1, 100.0, c), 0);

    // Great-circle distance from start to end, and the northward leg alone.
    const double R = 6371000, d2r = 3.141592653589793 / 180;
    const double p1 = t.y[0][0] * d2r, p2 = t.y[0][n - 1] * d2r;
    const double dl = (t.x[0][n - 1] - t.x[0][0]) * d2r;
    const double h = std::sin((p2 - p1) / 2) * std::sin((p2 - p1) / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    const double dist = 2 * R * std::asin(std::sqrt(h));
    EXPECT_NEAR(dist, 1000.0 * std::sqrt(2.0), 0.5);
    EXPECT_NEAR((p2 - p1) * R, 1000.0, 1e-6);
    // The eastward step in degrees is twice that of the equator at 60 degrees.
    EXPECT_NEAR(t.x[0][1] - t.x[0][0], 100.0 / (R * d2r * std::cos(60 * d2r)), 1e-12);
}

TEST(Tracers, BilinearVelocityAndDryPairs) {
    // u = 1 + 0.01 x + 0.02 y and v = -0.5 + 0.03 x - 0.01 y are reproduced
    // exactly by bilinear interpolation.
    level_arrays a(header(5, 4, 0, 0, 10, 20));
    auto u_of = [](double x, double y) { return 1 + 0.01 * x + 0.02 * y; };
    auto v_of = [](double x, double y) { return -0.5 + 0.03 * x - 0.01 * y; };
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            a.vex[r * 5 + c] = u_of(c * 10.0, r * 20.0);
            a.vey[r * 5 + c] = v_of(c * 10.0, r * 20.0);
        }
    const double x0 = 13.0, y0 = 27.0;  // cell (1, 1), fx = 0.3, fy = 0.35
    tracer_set t = tracers_at({{x0, y0}, {x0, y0}, {20.0, 60.0}, {40.0, 60.0}}, 2);

    // Second tracer: the same place, but node (2, 1) of its south pair is dry.
    level_arrays dry = a;
    dry.htotal[1 * 5 + 2] = 0.01;
    tracer_set td = tracers_at({{x0, y0}}, 2);

    ASSERT_EQ(advect_tracers(t, a.view(), 0, 2.0, 1), 0);
    ASSERT_EQ(advect_tracers(td, dry.view(), 0, 2.0, 1), 0);
    EXPECT_NEAR(t.x[0][1], x0 + 2.0 * u_of(x0, y0), 1e-12);
    EXPECT_NEAR(t.y[0][1], y0 + 2.0 * v_of(x0, y0), 1e-12);
    // On the north edge of the level the last row of cells is used (no node
    // beyond the level is read) and the velocity is that of the edge nodes;
    // there it points south-east, back into the level.
    EXPECT_NEAR(t.x[2][1], 20.0 + 2.0 * u_of(20, 60), 1e-12);
    EXPECT_NEAR(t.y[2][1], 60.0 + 2.0 * v_of(20, 60), 1e-12);
    // On the north-east corner the current points out of the level: the
    // tracer stays on the corner.
    EXPECT_EQ(t.x[3][1], 40.0);
    EXPECT_EQ(t.y[3][1], 60.0);

    // Dry south pair: only the north pair contributes, weighted by fy.
    const double fx = 0.3, fy = 0.35;
    const double ut = u_of(10, 40) + (u_of(20, 40) - u_of(10, 40)) * fx;
    const double vl = v_of(10, 40) * fy, vr = v_of(20, 40) * fy;
    EXPECT_NEAR(td.x[0][1], x0 + 2.0 * ut * fy, 1e-12);
    EXPECT_NEAR(td.y[0][1], y0 + 2.0 * (vl + (vr - vl) * fx), 1e-12);
}

TEST(Tracers, TracerLeavingTheLevelStopsThere) {
    level_arrays a(header(4, 3, 0, 0, 10, 10));  // x 0 .. 30
    for (double& u : a.vex) u = 4.0;
    const int n = 8;
    tracer_set t = tracers_at({{22.0, 5.0}, {-1.0, 5.0}}, n);  // second starts outside
    for (int c = 1; c < n; ++c) ASSERT_EQ(advect_tracers(t, a.view(), 0, 1.0, c), 0);
    // The step that would cross the east edge ends on it, and the tracer stays there.
    const std::vector<double> xs = {22, 26, 30, 30, 30, 30, 30, 30};
    EXPECT_EQ(t.x[0], xs);
    for (int c = 0; c < n; ++c) EXPECT_EQ(t.x[1][c], -1.0);

    // An oblique step is cut where the path meets the border: from (28, 5)
    // the step (4, 2) reaches x = 30 half-way, at y = 6.
    level_arrays b = a;
    for (double& v : b.vey) v = 2.0;
    tracer_set o = tracers_at({{28.0, 5.0}}, 3);
    for (int c = 1; c < 3; ++c) ASSERT_EQ(advect_tracers(o, b.view(), 0, 1.0, c), 0);
    EXPECT_DOUBLE_EQ(o.x[0][1], 30.0);
    EXPECT_DOUBLE_EQ(o.y[0][1], 6.0);
    EXPECT_DOUBLE_EQ(o.x[0][2], 30.0);
    EXPECT_DOUBLE_EQ(o.y[0][2], 6.0);

    // A cycle beyond the tracks is refused.
    stderr_of([&] { EXPECT_EQ(advect_tracers(t, a.view(), 0, 1.0, n), -1); });
}

TEST(Tracers, TableIsByteExact) {
    tracer_set t = tracers_at({{150, 0}, {-10.123456, 45.5}}, 3);
    t.x[0][1] = 151;
    t.x[0][2] = 152.000004;
    t.y[1][2] = 45.499996;
    mem_file out;
    write_tracer_table(out.f, t, 3, 0.5);
    EXPECT_EQ(out.text(),
              "0.00\t150.00000\t0.00000\t-10.12346\t45.50000\n"
              "0.50\t151.00000\t0.00000\t0.00000\t0.00000\n"
              "1.00\t152.00000\t0.00000\t0.00000\t45.50000\n");
    mem_file none;
    write_tracer_table(none.f, t, 0, 0.5);
    EXPECT_EQ(none.text(), "");
}
