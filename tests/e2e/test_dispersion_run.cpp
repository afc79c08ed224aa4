// Runs with frequency dispersion (-d) through the executable: a hostile
// bathymetry (a seamount with 1:1 cliffs, a single-node spike of 1000 m and a
// coast) under a 5 m source runs to the end, on one level and nested, with
// the same bytes for 1 and 8 workers; -d changes the waves; and a wave
// forced on an edge travels at the dispersive phase speed with its height.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "e2e/sea_runs.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

constexpr int N = 81;           // nodes per side of level 0
constexpr double INC = 250.0;   // m
constexpr double SIDE = (N - 1) * INC;

// Depth (positive down) at (x, y): a 4000 m ocean rising to land in the
// east, a seamount whose 1:1 flanks climb from 4000 m to 500 m, and on its
// top one node 1000 m higher than its neighbours (an island of one node).
double depth(double x, double y, bool spike) {
    double d = 4000.0;
    if (x > 14000) d = 4000.0 - (x - 14000) * 1.95;          // continental slope
    if (x > 16000) d = 100.0 - (x - 16000) * 0.04;            // shelf, dry beyond 18.5 km
    const double r = std::hypot(x - 8000, y - 10000);
    const double top = 1500, flank = top + 3500;  // 1:1: 3500 m down over 3500 m
    if (r < flank) d = std::min(d, r < top ? 500.0 : 500.0 + (r - top));
    if (spike && std::fabs(x - 8000) < 1 && std::fabs(y - 10000) < 1) d -= 1000.0;
    return d;
}

// Level 0 (b.grd), the source (s.grd: 5 m over the seamount) and a child at
// ratio 5 over the seamount (c.grd), its outer cell edges on the parent's
// around parent nodes 24 .. 40 and 32 .. 48 (x 6000 .. 10000, y 8000 ..
// 12000): 50 m nodes from 5900 to 10100 and from 7900 to 12100.
void write_case(const temp_dir& d) {
    std::vector<double> z(N * N), e(N * N);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            const double x = c * INC, y = r * INC;
            z[r * N + c] = -depth(x, y, true);
            const double rr = std::hypot(x - 8000, y - 10000);
            e[r * N + c] = 5.0 * std::exp(-rr * rr / (2 * 1500.0 * 1500.0));
        }
    write_ascii_grid(d.file("b.grd"), N, N, 0, SIDE, 0, SIDE, z);
    write_ascii_grid(d.file("s.grd"), N, N, 0, SIDE, 0, SIDE, e);
    const int nc = 85;
    const double x0 = 5900, y0 = 7900;
    std::vector<double> zc(nc * nc);
    for (int r = 0; r < nc; ++r)
        for (int c = 0; c < nc; ++c) zc[r * nc + c] = -depth(x0 + c * 50.0, y0 + r * 50.0, true);
    write_ascii_grid(d.file("c.grd"), nc, nc, x0, x0 + (nc - 1) * 50.0, y0, y0 + (nc - 1) * 50.0,
                     zc);
    write_file(d.file("g.txt"), "8000 12500 north\n18000 10000 shelf\n");
}

double grid_max(const std::string& path) {
    pelago::grid_header h{};
    if (pelago::read_grid_header(path.c_str(), h) != 1) return -1;
    return h.z_max;
}

}  // namespace

// The correction switched off over the cliffs, the spike and the coast keeps
// every run stable; the wave stays bounded by its source, and the worker
// count changes no byte.
TEST(DispersionRun, HostileSeamountRunsToTheEnd) {
    struct run_case {
        const char* name;
        std::vector<std::string> extra;
        const char* max_name;
    } cases[] = {
        {"one level", {}, "w_max.grd"},
        {"nested, two-way", {"-1c.grd", "-U"}, "w_max.grd"},
    };
    for (const run_case& rc : cases) {
        SCOPED_TRACE(rc.name);
        std::vector<std::string> out;
        for (const char* workers : {"-x1", "-x8"}) {
            temp_dir d;
            write_case(d);
            std::vector<std::string> args{"b.grd", "s.grd", "-d", "-t0.8", "-N250", "-Gw,125",
                                          "-M", "-T5,g.txt", workers};
            args.insert(args.end(), rc.extra.begin(), rc.extra.end());
            auto r = run_pelago(args, d.path);
            ASSERT_EQ(r.status, 0) << r.err;
            const double m = grid_max(d.file(rc.max_name));
            EXPECT_GT(m, 0.2);  // the wave went through the saved level
            EXPECT_LT(m, 12.0);  // no blow-up: bounded by the 5 m source and its runup
            out.push_back(read_file(d.file("w00250.grd")) + read_file(d.file(rc.max_name)) +
                          read_file(d.file("g_auto.dat")));
        }
        EXPECT_EQ(out[0], out[1]) << "-x1 and -x8 differ";
    }
}

// On a flat sea the dispersive run's gauge differs from the plain one, and
// the plain run is what it was without the option.
TEST(DispersionRun, OptionChangesTheWaveAndOnlyWhenGiven) {
    std::vector<std::string> tables;
    for (const char* opt : {"", "-d", "-d0"}) {
        temp_dir d;
        std::vector<double> z(N * N, -200.0), e(N * N);
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) {
                const double x = c * INC - 10000, y = r * INC - 10000;
                e[r * N + c] = 0.5 * std::exp(-(x * x + y * y) / (2 * 500.0 * 500.0));
            }
        write_ascii_grid(d.file("b.grd"), N, N, 0, SIDE, 0, SIDE, z);
        write_ascii_grid(d.file("s.grd"), N, N, 0, SIDE, 0, SIDE, e);
        write_file(d.file("g.txt"), "14000 10000 g\n");
        std::vector<std::string> args{"b.grd", "s.grd", "-t2", "-N60", "-T1,g.txt"};
        if (*opt) args.push_back(opt);
        auto r = run_pelago(args, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        tables.push_back(read_file(d.file("g_auto.dat")));
    }
    EXPECT_NE(tables[0], tables[1]);
    EXPECT_NE(tables[0], tables[2]);  // even without correction passes
}

namespace {

// A sine wave of k h = 1 forced on the west edge of a flat channel 10 m
// deep, 1500 m long and 3 water rows wide between the walls the setup raises
// (inactive high land: the grid has none, so the correction is not kept off
// the walls as off a shore). Period from the dispersion relation of the
// model, omega^2 = g h k^2 / (1 + (k h)^2 / 3); the amplitude rises over two
// periods. Gauges 5, 20, 25 and 30 depths from the edge. Returns the maregraph
// series (empty after a failed run).
struct forced_sine {
    searuns::sea b{1501, 7, 1.0, 10.0, 0.0, 0.0};
    double A = 0.01, kh = 1.0;
    double k() const { return kh / b.depth; }
    double omega() const {
        return std::sqrt(searuns::g * b.depth * k() * k() / (1 + kh * kh / 3));
    }
};

searuns::series run_forced_sine(const temp_dir& d, const forced_sine& w, bool dispersive) {
    using namespace searuns;
    write_sea(d.file("b.grd"), w.b);
    const double period = 2 * M_PI / w.omega();
    std::string t = "# B:W\n";
    char line[96];
    std::snprintf(line, sizeof line, "%.1f %.1f\n", w.b.x(0), w.b.y(3));
    t += line;
    for (double tt = 0; tt <= 200; tt += 0.25) {
        const double u = std::min(tt / (2 * period), 1.0);
        std::snprintf(line, sizeof line, "%.2f %.9f\n", tt,
                      w.A * std::sin(w.omega() * tt) * u * u * (3 - 2 * u));
        t += line;
    }
    write_file(d.file("w.bc"), t);
    write_gauges(d.file("g.txt"), {{50, w.b.y(3), "x50"},
                                   {200, w.b.y(3), "x200"},
                                   {250, w.b.y(3), "x250"},
                                   {300, w.b.y(3), "x300"}});
    std::vector<std::string> args{"b.grd", "-Bw.bc", "-t0.05", "-N4000", "-T1,g.txt,g.nc+n", "-x2"};
    if (dispersive) args.push_back("-d");
    const run_result r = run_pelago(args, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return {};
    return read_mareg_nc(d.file("g.nc"));
}

// Over the window where every gauge sees the steady wave (from 150 s, once
// the front of the train, which runs at the group velocity, 6.4 m/s, has
// left them; the east wall's reflection reaches x = 300 m at some 270 s):
// the largest
// |eta| of gauge i, and its phase at omega.
struct steady {
    double amp, phase;
};

steady steady_wave(const searuns::series& s, int i, double omega) {
    double amp = 0, re = 0, im = 0;
    for (size_t k = 0; k < s.time.size(); ++k) {
        if (s.time[k] < 150 || s.time[k] > 198) continue;
        const double e = s.eta[i][k];
        amp = std::max(amp, std::fabs(e));
        re += e * std::cos(omega * s.time[k]);
        im -= e * std::sin(omega * s.time[k]);
    }
    return {amp, std::atan2(im, re)};
}

}  // namespace

// The forced edge lets a dispersive wave in at the height it is forced with
// and the correction then carries it at the phase speed of the model's
// dispersion relation, without loss; the plain run carries it at sqrt(g h).
// Measured at 10 nodes a depth: the phase speed of -d within 0.2 % of the
// dispersive one (the plain run +15.5 %), the height 1.029 A from 5 to 30
// depths (the few cells next to the edge where the correction fades in let
// in some 3 % more; 0.5 % at 20 nodes a depth).
TEST(DispersionRun, ForcedWaveKeepsItsHeightAtTheDispersivePhaseSpeed) {
    const forced_sine w;
    const double c_disp = w.omega() / w.k();  // 8.58 m/s
    const double c_long = std::sqrt(searuns::g * w.b.depth);  // 9.90 m/s
    for (const bool dispersive : {false, true}) {
        SCOPED_TRACE(dispersive ? "-d" : "plain");
        temp_dir d;
        const searuns::series s = run_forced_sine(d, w, dispersive);
        ASSERT_EQ(s.eta.size(), 4u);
        steady g[4];
        for (int i = 0; i < 4; ++i) g[i] = steady_wave(s, i, w.omega());
        // Phase speed between the gauges 50 m apart (less than a wavelength).
        const double dphi = std::fmod(g[1].phase - g[2].phase + 4 * M_PI, 2 * M_PI);
        const double c = 50.0 * w.omega() / dphi;
        if (dispersive) {
            EXPECT_NEAR(c / c_disp, 1.0, 0.01) << c;
        } else {
            EXPECT_NEAR(c / c_long, 1.0, 0.01) << c;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(g[i].amp / w.A, 1.0, 0.04) << "gauge " << i;
            // No loss (nor gain) between 5 and 30 depths.
            EXPECT_NEAR(g[i].amp / g[0].amp, 1.0, 0.01) << "gauge " << i;
        }
    }
}

// Each prism of a Green's-function matrix starts from the state of the first
// run: with -d that includes the memory of the eddy viscosity. The first
// prism, a metre of water over 2 m, is still breaking when its run ends; the
// second prism's row must still be the run of that prism alone.
TEST(DispersionRun, PrismMatrixRowsForgetTheBreakingOfTheRowBefore) {
    using namespace searuns;
    temp_dir d;
    write_sea(d.file("b.grd"), sea{41, 41, 0.2, 2.0, 0.0, 0.0});
    write_gauges(d.file("g.txt"), {{2.6, 4, "a"}, {3.4, 4, "b"}, {3, 2.4, "c"}});
    const std::vector<std::string> base{"b.grd", "-fc", "-d", "-t0.01", "-N10", "-x2"};
    auto args = [&](const std::string& prism, const std::string& gauges) {
        std::vector<std::string> a = base;
        a.push_back("-Fk" + prism);
        a.push_back(gauges);
        return a;
    };
    auto r = run_pelago(args("2/3/3/5/1x2", "-T1,g.txt,matrix.nc"), d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const green m = read_green(d.file("matrix.nc"));
    ASSERT_EQ(m.rows, 2u);
    for (int p = 0; p < 2; ++p) {
        const std::string box = p == 0 ? "2/3/3/5" : "3/4/3/5";
        auto rp = run_pelago(args(box, "-T1,g.txt,single.nc+n"), d.path);
        ASSERT_EQ(rp.status, 0) << rp.err;
        const green one = read_green(d.file("single.nc"));
        ASSERT_EQ(one.v.size(), m.G * m.K);
        EXPECT_GT(max_abs(one.v), 0.3) << "prism " << p;
        size_t differ = 0;
        for (size_t i = 0; i < one.v.size(); ++i) differ += m.v[p * m.G * m.K + i] != one.v[i];
        EXPECT_EQ(differ, 0u) << "prism " << p << ": values of its row unlike its run alone";
    }
}
