// End-to-end runs of the forced edge (-B), of unit prisms and prism matrices
// (-Fk, the Green's-function file) and of the hot start (-H<M>,<N>[,t]):
// wave speed of a forced wave, the switch to the open boundary when the
// series ends, the prism progress lines and the layout of "Greens",
// linearity of the unit responses, continuation of a run by a hot start,
// and the combinations the setup refuses.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

constexpr double g = 9.806199203;

// Flat Cartesian sea: nx x ny nodes `inc` metres apart, every node at depth
// `depth` except those listed as land (elevation `land`). Every sea below
// spans more than 360 in x, so none is taken as geographic.
struct sea {
    int nx = 0, ny = 0;
    double inc = 0, depth = 0, x0 = 0, y0 = 0;
    double x(int c) const { return x0 + c * inc; }
    double y(int r) const { return y0 + r * inc; }
};

void write_sea(const std::string& path, const sea& b, const std::vector<int>& land_nodes = {},
               double land = 10) {
    std::vector<double> z(static_cast<size_t>(b.nx) * b.ny, -b.depth);
    for (int k : land_nodes) z[static_cast<size_t>(k)] = land;
    write_ascii_grid(path, b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0), b.y(b.ny - 1), z);
}

struct gauge {
    double x, y;
    std::string name;
};

void write_gauges(const std::string& path, const std::vector<gauge>& gs) {
    std::string t;
    char line[160];
    for (const auto& p : gs) {
        std::snprintf(line, sizeof line, "%.6f %.6f %s\n", p.x, p.y, p.name.c_str());
        t += line;
    }
    write_file(path, t);
}

// ---- netCDF reading -------------------------------------------------------

struct nc_file {
    int id = -1;
    explicit nc_file(const std::string& path) {
        if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) id = -1;
    }
    ~nc_file() {
        if (id >= 0) nc_close(id);
    }
    bool ok() const { return id >= 0; }
    size_t dim(const char* name) const {
        int d = -1;
        size_t n = 0;
        if (nc_inq_dimid(id, name, &d) != NC_NOERR || nc_inq_dimlen(id, d, &n) != NC_NOERR)
            return static_cast<size_t>(-1);
        return n;
    }
    size_t var_size(const char* name) const {
        int v = -1, nd = 0;
        int dims[NC_MAX_VAR_DIMS];
        if (nc_inq_varid(id, name, &v) != NC_NOERR ||
            nc_inq_var(id, v, nullptr, nullptr, &nd, dims, nullptr) != NC_NOERR)
            return 0;
        size_t n = 1;
        for (int i = 0; i < nd; ++i) {
            size_t len = 0;
            nc_inq_dimlen(id, dims[i], &len);
            n *= len;
        }
        return n;
    }
    std::vector<float> floats(const char* name) const {
        std::vector<float> v(var_size(name));
        int vid = -1;
        if (v.empty() || nc_inq_varid(id, name, &vid) != NC_NOERR ||
            nc_get_var_float(id, vid, v.data()) != NC_NOERR)
            v.clear();
        return v;
    }
    std::vector<double> doubles(const char* name) const {
        std::vector<double> v(var_size(name));
        int vid = -1;
        if (v.empty() || nc_inq_varid(id, name, &vid) != NC_NOERR ||
            nc_get_var_double(id, vid, v.data()) != NC_NOERR)
            v.clear();
        return v;
    }
    std::vector<double> att_doubles(const char* var, const char* att) const {
        int vid = -1;
        size_t n = 0;
        if (nc_inq_varid(id, var, &vid) != NC_NOERR || nc_inq_attlen(id, vid, att, &n) != NC_NOERR)
            return {};
        std::vector<double> v(n);
        if (nc_get_att_double(id, vid, att, v.data()) != NC_NOERR) v.clear();
        return v;
    }
};

// One run's gauge series from a maregraph file ("maregs", time x count) or
// from row `row` of a Green's-function file ("Greens", gauge-major).
struct series {
    std::vector<double> time;
    std::vector<std::vector<float>> eta;  // eta[g][k]
};

series read_mareg_nc(const std::string& path) {
    series s;
    nc_file f(path);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return s;
    s.time = f.doubles("time");
    const size_t K = f.dim("time"), G = f.dim("count");
    const std::vector<float> m = f.floats("maregs");
    EXPECT_EQ(m.size(), K * G) << path;
    if (m.size() != K * G) return s;
    s.eta.assign(G, std::vector<float>(K));
    for (size_t k = 0; k < K; ++k)
        for (size_t q = 0; q < G; ++q) s.eta[q][k] = m[k * G + q];
    return s;
}

struct green {
    size_t rows = 0, G = 0, K = 0;
    std::vector<float> v;  // rows x (G*K)
    std::vector<double> time, bb;
    float at(size_t row, size_t gauge, size_t k) const { return v[row * G * K + gauge * K + k]; }
};

green read_green(const std::string& path) {
    green r;
    nc_file f(path);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return r;
    r.rows = f.dim("binIndex");
    r.G = f.dim("countMareg");
    r.K = f.dim("time");
    EXPECT_EQ(f.dim("TM"), r.G * r.K);
    r.v = f.floats("Greens");
    EXPECT_EQ(r.v.size(), r.rows * r.G * r.K) << path;
    r.time = f.doubles("time");
    r.bb = f.att_doubles("Greens", "BB_inc_RC");
    return r;
}

std::vector<double> read_grid(const std::string& path) {
    pelago::grid_header h{};
    const int kind = pelago::read_grid_header(path.c_str(), h);
    EXPECT_EQ(kind, 1) << path;
    std::vector<double> v(static_cast<size_t>(std::max<int>(h.nx, 0)) * std::max<int>(h.ny, 0));
    if (kind == 1) EXPECT_EQ(pelago::read_grid_binary(path.c_str(), h, v, 1), 0) << path;
    return v;
}

double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
    return m;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

// ---- forced edge ------------------------------------------------------------

namespace {

// A channel 3 km long and 3 rows wide between the walls the setup raises on
// the north, south and east sides (the land corner gives them a height);
// the west edge is forced with a half-sine pulse of amplitude A and
// duration 40 s, whose crest leaves the edge at t = 20 s.
struct channel {
    sea b{151, 7, 20.0, 10.0, 1000.0, 0.0};
    double A = 0.05;
    double crest_time = 20;
};

std::string pulse_file(const channel& ch, double series_end) {
    std::string t = "# forced wave\n# side: B:W (west)\n";
    char line[96];
    std::snprintf(line, sizeof line, "%.1f %.1f\n", ch.b.x(0), ch.b.y(3));
    t += line;
    for (double tt = 0; tt <= series_end + 1e-9; tt += 2) {
        const double z = tt <= 40 ? ch.A * std::sin(M_PI * tt / 40) : 0.0;
        std::snprintf(line, sizeof line, "%.1f %.9f\n", tt, z);
        t += line;
    }
    return t;
}

series run_channel(const temp_dir& d, const channel& ch, double series_end, run_result& r) {
    write_sea(d.file("bathy.grd"), ch.b, {ch.b.nx * ch.b.ny - 1}, 5.0);
    write_file(d.file("wave.txt"), pulse_file(ch, series_end));
    // Gauges mid-channel 1 km and 2 km east of the forced edge.
    write_gauges(d.file("g.txt"),
                 {{ch.b.x(50), ch.b.y(3), "one"}, {ch.b.x(100), ch.b.y(3), "two"}});
    r = run_pelago({"bathy.grd", "-Bwave.txt", "-t1", "-N800", "-T1,g.txt,g.nc+n", "-x2"}, d.path);
    if (r.status != 0) return {};
    return read_mareg_nc(d.file("g.nc"));
}

// Time of the largest value of a series within [t0, t1].
double crest_time(const series& s, int gauge, double t0, double t1) {
    double best = -1e30, when = -1;
    for (size_t k = 0; k < s.time.size(); ++k)
        if (s.time[k] >= t0 && s.time[k] <= t1 && s.eta[gauge][k] > best)
            best = s.eta[gauge][k], when = s.time[k];
    return when;
}

double extreme(const series& s, int gauge, double t0, double t1, bool lowest) {
    double m = lowest ? 1e30 : 0;
    for (size_t k = 0; k < s.time.size(); ++k)
        if (s.time[k] >= t0 && s.time[k] <= t1)
            m = lowest ? std::min(m, static_cast<double>(s.eta[gauge][k]))
                       : std::max(m, std::fabs(static_cast<double>(s.eta[gauge][k])));
    return m;
}

}  // namespace

TEST(ForcedEdge, WaveTravelsAtLongWaveSpeedAndLeavesOnceTheSeriesEnds) {
    const channel ch;
    const double c = std::sqrt(g * ch.b.depth);

    // The series ends at 60 s: the open boundary then takes over every edge.
    temp_dir d;
    run_result r;
    const series s = run_channel(d, ch, 60, r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ATENCAO"), std::string::npos) << "the B:W marker was not found";
    ASSERT_EQ(s.eta.size(), 2u);

    for (int q = 0; q < 2; ++q) {
        const double dist = (q == 0 ? 50 : 100) * ch.b.inc;  // from the forced column
        const double expected = ch.crest_time + dist / c;
        const double got = crest_time(s, q, 0, expected + 60);
        const double err = (got - ch.crest_time) / (dist / c) - 1;
        std::fprintf(stderr,
                     "[ figures  ] gauge %d: crest at %.1f s, expected %.1f s (travel time error "
                     "%+.2f %%)\n",
                     q + 1, got, expected, 100 * err);
        EXPECT_LT(std::fabs(err), 0.05) << "gauge " << q;
        // The crest arrives with its height (no loss in a frictionless channel).
        EXPECT_GT(extreme(s, q, 0, expected + 60, false), 0.8 * ch.A);
    }
    // Nothing arrives before the wave front (the sea starts at rest).
    EXPECT_LT(extreme(s, 1, 0, 100, false), 0.02 * ch.A);

    // The pulse reflects on the east wall, passes gauge one westwards at about
    // 520 s and reaches the west edge near 620 s. With the series ended that
    // edge radiates it away; a series still imposing zero (its records running
    // past the end of the run) holds the edge at rest and sends the pulse back
    // inverted, past gauge one near 720 s.
    const double back_t0 = 680, back_t1 = 790;
    const double left = extreme(s, 0, back_t0, back_t1, false);
    EXPECT_GT(crest_time(s, 0, 450, 600), 480);  // the reflection from the east wall
    temp_dir d2;
    run_result r2;
    const series held = run_channel(d2, ch, 1000, r2);
    ASSERT_EQ(r2.status, 0) << r2.err;
    ASSERT_EQ(held.eta.size(), 2u);
    const double inverted = extreme(held, 0, back_t0, back_t1, true);
    std::fprintf(stderr,
                 "[ figures  ] after the west edge: %.4f m left with the open boundary, %.4f m "
                 "sent back by a held edge (amplitude %.3f m)\n",
                 left, inverted, ch.A);
    EXPECT_LT(inverted, -0.6 * ch.A);
    EXPECT_LT(left, 0.15 * ch.A);
    // Until the series of the first run ended both runs are the same.
    for (size_t k = 0; k < 60; ++k) EXPECT_EQ(s.eta[0][k], held.eta[0][k]) << k;
}

TEST(ForcedEdge, FileWithoutRecordsOrWithTimesGoingBackIsRefused) {
    const channel ch;
    struct bad_case {
        std::string text, message;
    } cases[] = {
        {"# B:W\n1000 60\n", "holds no record"},
        {"# B:W\n1000 60\n0 0\n10 0.1\n10 0.2\n", "line 5: record time 10 does not increase"},
        {"# B:W\n1000 60\n0\n", "must be (t,z1,[z2,...]), but got only 1 fields"},
    };
    for (const auto& bc : cases) {
        temp_dir d;
        write_sea(d.file("bathy.grd"), ch.b, {ch.b.nx * ch.b.ny - 1}, 5.0);
        write_file(d.file("wave.txt"), bc.text);
        write_gauges(d.file("g.txt"), {{ch.b.x(50), ch.b.y(3), "one"}});
        auto r = run_pelago({"bathy.grd", "-Bwave.txt", "-t1", "-N10", "-T1,g.txt"}, d.path);
        EXPECT_EQ(r.status, 255) << bc.message;
        EXPECT_EQ(count_of(r.err, bc.message), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "PELAGO"), 1u) << r.err;
        EXPECT_EQ(r.err.find("CPU secs"), std::string::npos) << r.err;
    }
}

// ---- prisms and Green's functions ------------------------------------------

namespace {

// 401 x 11 nodes one metre apart, 10 m deep: room for the matrices of the
// examples (x 0 .. 50, y 0 .. 8) on a Cartesian grid.
sea small_sea() { return sea{401, 11, 1.0, 10.0, 0.0, 0.0}; }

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
    if (dump.status == 0)
        EXPECT_NE(dump.out.find("Greens:BB_inc_RC = 0., 50., 0., 8., 10., 4., 2., 5. ;"),
                  std::string::npos)
            << dump.out;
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
            EXPECT_GT(max_abs(one.v), interp.empty() ? 0.1 : 0.03) << "prism " << p << " " << interp;
            for (size_t i = 0; i < one.v.size(); ++i)
                ASSERT_EQ(m.v[p * m.G * m.K + i], one.v[i])
                    << "prism " << p << " " << interp << " value " << i;
        }
    }
}

// ---- hot start --------------------------------------------------------------

namespace {

// A 4 km square basin 50 m deep, with a Gaussian hump of 0.5 m off its
// centre and Manning friction: the non-linear equations with every term at
// work. Closed by a two-node land rim, or open on all four edges.
struct hot_case {
    sea b{41, 41, 100.0, 50.0, 0.0, 0.0};
    double amp = 0.5;
    bool rim = true;
    void write(const temp_dir& d) const {
        std::vector<int> land;
        std::vector<double> e(static_cast<size_t>(b.nx) * b.ny);
        for (int r = 0; r < b.ny; ++r)
            for (int c = 0; c < b.nx; ++c) {
                const int k = r * b.nx + c;
                const bool edge = rim && (c < 2 || r < 2 || c >= b.nx - 2 || r >= b.ny - 2);
                if (edge) land.push_back(k);
                const double dx = b.x(c) - 1500, dy = b.y(r) - 2300;
                e[k] = edge ? -10.0 : amp * std::exp(-(dx * dx + dy * dy) / (400.0 * 400.0));
            }
        write_sea(d.file("bathy.grd"), b, land, 10.0);
        write_ascii_grid(d.file("hump.grd"), b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0),
                         b.y(b.ny - 1), e);
        write_gauges(d.file("g.txt"), {{1500, 2300, "src"}, {2600, 1200, "se"}, {700, 3500, "nw"}});
    }
};

struct hot_figures {
    double gauges = 0, surface = 0, momentum = 0, momentum_scale = 0, late_wave = 0;
};

// 2N cycles in one go against N cycles, then a hot start from the surface and
// momentum grids of the last cycle for N more. Those grids hold the state
// after the last cycle (etad, fluxm_d, fluxn_d, already copied to the current
// level), which is what the hot start loads into etaa, fluxm_a and fluxn_a;
// the clock resumes at N dt, the start of the next cycle (the grids are
// stamped with the start of their own cycle, (N - 1) dt).
hot_figures compare_hot_start(const hot_case& hc) {
    hot_figures fig;
    const int N = 30;
    const double dt = 2;
    temp_dir whole, first, second;
    for (const temp_dir* d : {&whole, &first, &second}) hc.write(*d);
    const std::vector<std::string> physics = {"-t2", "-X0.025", "-x2", "-H", "-T1,g.txt,g.nc+n"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), physics.begin(), physics.end());
        return a;
    };
    auto ra = run_pelago(with({"bathy.grd", "hump.grd", "-N60", "-Gfull,1000"}), whole.path);
    EXPECT_EQ(ra.status, 0) << ra.err;
    auto rb = run_pelago(with({"bathy.grd", "hump.grd", "-N30", "-Gpart,1000"}), first.path);
    EXPECT_EQ(rb.status, 0) << rb.err;
    // The last grids of the first half: cycle 29, stamped 58 s.
    for (const char* f : {"part00058.grd", "part00058_Uh.grd", "part00058_Vh.grd"}) {
        EXPECT_TRUE(file_exists(first.file(f))) << f;
        write_file(second.file(f), read_file(first.file(f)));
    }
    auto rc = run_pelago(with({"bathy.grd", "part00058.grd",
                               "-Hpart00058_Uh.grd,part00058_Vh.grd,60", "-N30", "-Gfull,1000"}),
                         second.path);
    EXPECT_EQ(rc.status, 0) << rc.err;
    // The hot start's first grid carries its start time.
    EXPECT_TRUE(file_exists(second.file("full00060.grd")));

    const series a = read_mareg_nc(whole.file("g.nc"));
    const series b1 = read_mareg_nc(first.file("g.nc"));
    const series b2 = read_mareg_nc(second.file("g.nc"));
    if (a.time.size() != 60 || b1.time.size() != 30 || b2.time.size() != 30 || a.eta.size() != 3 ||
        b1.eta.size() != 3 || b2.eta.size() != 3) {
        ADD_FAILURE() << "gauge series of unexpected length";
        return fig;
    }
    for (size_t k = 0; k < 30; ++k) {
        // The clock continues from the start time: samples at t + dt/2.
        EXPECT_DOUBLE_EQ(b2.time[k], a.time[30 + k]) << k;
        EXPECT_DOUBLE_EQ(b2.time[k], (N + k) * dt + dt / 2) << k;
        for (size_t q = 0; q < 3; ++q) {
            EXPECT_EQ(b1.eta[q][k], a.eta[q][k]);  // the same computation
            fig.gauges = std::max(fig.gauges,
                                  std::fabs(static_cast<double>(b2.eta[q][k]) - a.eta[q][30 + k]));
            fig.late_wave =
                std::max(fig.late_wave, std::fabs(static_cast<double>(a.eta[q][30 + k])));
        }
    }
    const std::vector<double> ea = read_grid(whole.file("full00118.grd"));
    const std::vector<double> eb = read_grid(second.file("full00118.grd"));
    EXPECT_EQ(ea.size(), eb.size());
    for (size_t i = 0; i < std::min(ea.size(), eb.size()); ++i)
        fig.surface = std::max(fig.surface, std::fabs(ea[i] - eb[i]));
    for (const char* f : {"full00118_Uh.grd", "full00118_Vh.grd"}) {
        const std::vector<double> ma = read_grid(whole.file(f));
        const std::vector<double> mb = read_grid(second.file(f));
        EXPECT_EQ(ma.size(), mb.size());
        for (size_t i = 0; i < std::min(ma.size(), mb.size()); ++i) {
            fig.momentum = std::max(fig.momentum, std::fabs(ma[i] - mb[i]));
            fig.momentum_scale = std::max(fig.momentum_scale, std::fabs(ma[i]));
        }
    }
    return fig;
}

}  // namespace

// The continuation is exact but for the single precision of the grids: the
// resumed state also carries its total depth (which the first momentum step
// averages with the new one) and its fluxes as the previous cycle's (which
// the open boundary of the first cycle radiates). Closed by land, where the
// edges play no part, and open on all four edges.
TEST(HotStart, ContinuesARunToSinglePrecision) {
    for (const bool rim : {true, false}) {
        hot_case hc;
        hc.rim = rim;
        const hot_figures f = compare_hot_start(hc);
        ASSERT_GT(f.late_wave, 0.05 * hc.amp);  // the wave is still there to compare
        ASSERT_GT(f.momentum_scale, 0.1);
        std::fprintf(stderr,
                     "[ figures  ] hot start, %s basin: gauges %.3g m, final surface %.3g m "
                     "(amplitude %.2f m), final momentum %.3g of %.3g m2/s\n",
                     rim ? "closed" : "open", f.gauges, f.surface, hc.amp, f.momentum,
                     f.momentum_scale);
        EXPECT_LT(f.gauges, 1e-5 * hc.amp) << (rim ? "closed" : "open");
        EXPECT_LT(f.surface, 1e-5 * hc.amp) << (rim ? "closed" : "open");
        EXPECT_LT(f.momentum, 1e-5 * f.momentum_scale) << (rim ? "closed" : "open");
    }
}

// ---- refusals ---------------------------------------------------------------

TEST(Refusals, CombinationsTheSetupRefuses) {
    const sea b = small_sea();
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string matrix = "-Fk0/10/0/4/2x2";
    const std::string gauges = "-T1,g.txt";
    const refusal cases[] = {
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
        {{"-Bwave.txt", gauges, "-Hmx.grd,my.grd"}, "-H and -B options"},
        {{"flat.grd", gauges, "-Hnone.grd,my.grd"}, "none.grd Invalid moment grid"},
        {{"flat.grd", gauges, "-Hmx.grd,text.grd"}, "text.grd Invalid moment grid"},
        {{"flat.grd", gauges, "-Hmx.grd,small.grd"},
         "Bathymetry and moment grids have different rows/columns"},
    };
    temp_dir d;
    write_sea(d.file("bathy.grd"), b);
    std::vector<double> zero(static_cast<size_t>(b.nx) * b.ny, 0.0);
    for (const char* f : {"flat.grd", "mx.grd", "my.grd"})
        write_ascii_grid(d.file(f), b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0), b.y(b.ny - 1), zero);
    write_ascii_grid(d.file("small.grd"), 3, 3, 0, 2, 0, 2, std::vector<double>(9, 0.0));
    write_file(d.file("text.grd"), "these are not the momenta\n");
    write_file(d.file("wave.txt"), "# B:W\n0 5\n0 0\n10 0.1\n");
    write_gauges(d.file("g.txt"), {{25, 5, "a"}});
    write_gauges(d.file("far.txt"), {{2500, 5, "beyond"}});
    std::set<std::string> inputs;
    for (const auto& e : std::filesystem::directory_iterator(d.path))
        inputs.insert(e.path().filename().string());
    for (const auto& rc : cases) {
        std::vector<std::string> args = {"bathy.grd", "-t0.05", "-N3"};
        args.insert(args.end(), rc.args.begin(), rc.args.end());
        auto r = run_pelago(args, d.path);
        std::string cmd;
        for (const auto& a : rc.args) cmd += a + " ";
        EXPECT_EQ(r.status, 255) << cmd << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, rc.message), 1u) << cmd << "\n" << r.err;
        EXPECT_EQ(r.err.find("CPU secs"), std::string::npos) << cmd;
        // Only the gauge table exists, created (empty) when the options were read.
        for (const auto& e : std::filesystem::directory_iterator(d.path)) {
            const std::string name = e.path().filename().string();
            if (inputs.count(name)) continue;
            EXPECT_TRUE(name == "g_auto.nc" || name == "g_auto.dat" || name == "far_auto.nc")
                << cmd << ": " << name << " was created before the refusal";
            std::filesystem::remove(e.path());
        }
    }
}
