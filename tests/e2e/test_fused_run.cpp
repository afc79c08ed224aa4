// The fast paths against the straightforward one through the executable:
// every file a run writes is byte-identical with PELAGO_SOLVER=reference, with
// the fused sweeps over every node (PELAGO_SKIP_REST=0) and with the fused
// sweeps skipping water at rest (the default), with 1 and with 8 workers, for
// single-grid and nested, Cartesian and geographical runs, open and forced
// edges, Okada, grid and prism sources, hot starts, friction, Coriolis and the
// grid, maximum, velocity, energy, arrival, gauge and netCDF products. The
// later scenarios keep most of the sea at rest for most of the run, so that
// skipping is at work for most cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// Sloping sea that runs up a beach on the east side, with an island whose
// top is dry land, nodes spaced inc apart from (x0, y0); a hump of water
// west of the island as the initial surface.
void write_coast(const temp_dir& d, int nx, int ny, double x0, double y0, double inc) {
    std::vector<double> z(static_cast<std::size_t>(nx) * ny), e(z.size());
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double u = static_cast<double>(c) / (nx - 1);
            const double v = static_cast<double>(r) / (ny - 1);
            const double i2 = (u - 0.45) * (u - 0.45) + (v - 0.5) * (v - 0.5);
            double depth = 80.0 - 95.0 * u - 90.0 * std::exp(-i2 / 0.004);
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            z[k] = -depth;
            const double h2 = (u - 0.25) * (u - 0.25) + (v - 0.45) * (v - 0.45);
            e[k] = depth > 0 ? 1.5 * std::exp(-h2 / 0.006) : 0.0;
        }
    const double x1 = x0 + (nx - 1) * inc, y1 = y0 + (ny - 1) * inc;
    write_ascii_grid(d.file("bathy.grd"), nx, ny, x0, x1, y0, y1, z);
    write_ascii_grid(d.file("source.grd"), nx, ny, x0, x1, y0, y1, e);
}

// A ratio-3 child of a 300 m parent over parent cells 10..20: 33 x 33 nodes
// at 100 m, 200 m deep around an island whose top is dry.
void write_island_child(const temp_dir& d) {
    const int nc = 33;
    std::vector<double> zc(nc * nc);
    for (int r = 0; r < nc; ++r)
        for (int c = 0; c < nc; ++c) {
            const double x = c * 100.0 - 1600, y = r * 100.0 - 1600;
            zc[r * nc + c] = -200.0 + 205.0 * std::exp(-(x * x + y * y) / (500.0 * 500.0));
        }
    write_ascii_grid(d.file("c.grd"), nc, nc, 2900, 6100, 2900, 6100, zc);
}

// Parent 41 x 41 at 300 m, 200 m deep with a hump; a ratio-3 child over
// parent cells 10..20 that holds an island running dry.
void write_nest(const temp_dir& d) {
    const int np = 41;
    std::vector<double> z(np * np, -200.0), e(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            const double x = c * 300.0 - 4500, y = r * 300.0 - 4500;
            e[r * np + c] = 0.8 * std::exp(-(x * x + y * y) / (600.0 * 600.0));
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 12000, 0, 12000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 12000, 0, 12000, e);
    write_island_child(d);
}

void write_gauges(const temp_dir& d, const std::vector<std::pair<double, double>>& at) {
    std::string t;
    char line[96];
    for (std::size_t i = 0; i < at.size(); ++i) {
        std::snprintf(line, sizeof line, "%.6f %.6f g%zu\n", at[i].first, at[i].second, i);
        t += line;
    }
    write_file(d.file("g.txt"), t);
}

// A 121 x 101 sea at 150 m spacing, 60 m deep and shoaling to a beach in the
// east, with a compact hump near the south-west corner (exactly 0 beyond it)
// and, for a hot start, the moment grids of a flow confined to the same spot.
// On the land in the north-east a pond, 1 m of still water in a hollow, stays
// flooded all run long far from the wave.
void corner_inputs(const temp_dir& d) {
    const int nx = 121, ny = 101;
    const double inc = 150.0;
    std::vector<double> z(static_cast<std::size_t>(nx) * ny), e(z.size()), mx(z.size()),
        my(z.size());
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            const double depth = 60.0 - 70.0 * std::max(0.0, (c - 90.0) / 30.0);
            z[k] = -depth;
            if (c >= 113 && r >= 79 && r <= 91) z[k] = 5.0;  // the pond's banks
            if (c >= 114 && c <= 117 && r >= 80 && r <= 90) z[k] = 2.0, e[k] = 3.0;
            const double x = c - 16.0, y = r - 14.0, q = (x * x + y * y) / 18.0;
            if (q < 6.0) {
                e[k] = 1.2 * std::exp(-q);
                mx[k] = 0.4 * e[k] * std::sqrt(9.8 * depth);
                my[k] = 0.2 * e[k] * std::sqrt(9.8 * depth);
            }
        }
    const double x1 = (nx - 1) * inc, y1 = (ny - 1) * inc;
    write_ascii_grid(d.file("bathy.grd"), nx, ny, 0, x1, 0, y1, z);
    write_ascii_grid(d.file("source.grd"), nx, ny, 0, x1, 0, y1, e);
    write_ascii_grid(d.file("mx.grd"), nx, ny, 0, x1, 0, y1, mx);
    write_ascii_grid(d.file("my.grd"), nx, ny, 0, x1, 0, y1, my);
    write_gauges(d, {{2400, 2100}, {6000, 3000}, {15000, 12000}});
}

// Parent 81 x 81 at 300 m with a compact hump 30 cells north-east of a
// ratio-3 child over parent cells 10..20, which holds an island: the child is
// at rest until the wave reaches it, half-way through the run.
void far_nest_inputs(const temp_dir& d) {
    const int np = 81;
    std::vector<double> z(np * np, -200.0), e(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            const double x = c - 45.0, y = r - 40.0, q = (x * x + y * y) / 12.0;
            if (q < 6.0) e[r * np + c] = 0.8 * std::exp(-q);
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 24000, 0, 24000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 24000, 0, 24000, e);
    write_island_child(d);
    write_gauges(d, {{13500, 12000}, {4500, 4500}});
}

// The corner sea, forced from the west by a series that stays calm for its
// first 10 s, so the forced edge is at rest when the wave begins.
void calm_forced_inputs(const temp_dir& d) {
    corner_inputs(d);
    std::string t = "# forced wave after a calm\n# side: B:W (west)\n0.0 7500.0\n";
    char line[64];
    for (int tt = 0; tt <= 60; tt += 2) {
        const double v = tt <= 10 ? 0.0 : 0.3 * std::sin(M_PI * (tt - 10) / 25.0);
        std::snprintf(line, sizeof line, "%d.0 %.9f\n", tt, v);
        t += line;
    }
    write_file(d.file("wave.txt"), t);
}

// The corner sea with its west strip raised flat by 0.5 m: the water of the
// edge nodes carries no flux at first, and the open boundary, acting from the
// second cycle, lowers it.
void raised_edge_inputs(const temp_dir& d) {
    corner_inputs(d);
    const int nx = 121, ny = 101;
    std::vector<double> e(static_cast<std::size_t>(nx) * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c <= 12; ++c) e[static_cast<std::size_t>(r) * nx + c] = 0.5;
    write_ascii_grid(d.file("source.grd"), nx, ny, 0, 18000, 0, 15000, e);
}

bool is_input(const std::string& name) {
    for (const char* n : {"bathy.grd", "source.grd", "p.grd", "s.grd", "c.grd", "g.txt",
                          "wave.txt", "mx.grd", "my.grd"})
        if (name == n) return true;
    return false;
}

// Every file of a directory by name, with its contents.
std::map<std::string, std::string> files_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& p : fs::directory_iterator(dir))
        if (p.is_regular_file()) out[p.path().filename().string()] = read_file(p.path().string());
    return out;
}

struct scenario {
    const char* name;
    void (*inputs)(const temp_dir&);
    std::vector<std::string> args;
};

void cartesian_inputs(const temp_dir& d) {
    write_coast(d, 71, 53, 0, 0, 150.0);
    write_gauges(d, {{3000, 3900}, {7500, 3900}, {9900, 5000}});
}

void geographic_inputs(const temp_dir& d) {
    write_coast(d, 61, 57, -9.5, 36.0, 0.005);
    write_gauges(d, {{-9.4, 36.1}, {-9.3, 36.14}});
}

void okada_inputs(const temp_dir& d) {
    const int nx = 61, ny = 61;
    std::vector<double> z(static_cast<std::size_t>(nx) * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) z[r * nx + c] = -(2000.0 - 30.0 * c);  // land in the east
    write_ascii_grid(d.file("bathy.grd"), nx, ny, -10.0, -9.4, 36.0, 36.6, z);
    write_gauges(d, {{-9.8, 36.3}});
}

void forced_inputs(const temp_dir& d) {
    write_coast(d, 61, 21, 0, 0, 100.0);
    std::string t = "# forced wave\n# side: B:W (west)\n0.0 1000.0\n";
    char line[64];
    for (int tt = 0; tt <= 60; tt += 2) {
        std::snprintf(line, sizeof line, "%d.0 %.9f\n", tt, 0.2 * std::sin(M_PI * tt / 30.0));
        t += line;
    }
    write_file(d.file("wave.txt"), t);
    write_gauges(d, {{2000, 1000}});
}

void nest_inputs(const temp_dir& d) {
    write_nest(d);
    write_gauges(d, {{4500, 4500}, {4000, 4600}});
}

const std::vector<scenario>& scenarios() {
    static const std::vector<scenario> list = {
        {"cartesian open edges, friction, Coriolis, every grid product", cartesian_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N120", "-Gc,40", "-M", "-M-", "-M+", "-S+s", "-E",
          "-D", "-X0.025", "-C35", "-T5,g.txt,g.dat"}},
        {"cartesian linear, netCDF stack", cartesian_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N80", "-Zl,20", "-L", "-M", "-T5,g.txt,g.nc+n"}},
        {"geographic, friction, Coriolis, velocities", geographic_inputs,
         {"bathy.grd", "source.grd", "-f", "-t2", "-N80", "-Gg,40", "-M", "-S+s", "-X0.03", "-C",
          "-T4,g.txt,g.dat"}},
        {"okada source on a geographic sea", okada_inputs,
         {"bathy.grd", "-F30/0/90/5/20/10/2/-9.85/36.2", "-f", "-t2", "-N60", "-Go,30", "-M",
          "-T4,g.txt,g.dat"}},
        {"forced west edge", forced_inputs,
         {"bathy.grd", "-Bwave.txt", "-t0.5", "-N160", "-Gf,80", "-M", "-T4,g.txt,g.dat"}},
        {"prism matrix, one run per prism", cartesian_inputs,
         {"bathy.grd", "-Fk2400/3600/3000/4200/1x2", "-t1", "-N40", "-T2,g.txt,m.nc"}},
        {"nested two-way with the child saved", nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N40", "-Gn+1,20", "-M", "-S+s", "-X0.02",
          "-T2,g.txt,g.dat"}},
        {"compact hump in a corner, every product", corner_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N200", "-Gq,50", "-M", "-S+s", "-E", "-D", "-a",
          "-X0.025", "-C35", "-Zq.nc,50", "-Aq.sww", "-nq", "-T5,g.txt,g.dat"}},
        {"hot start of a flow in a corner", corner_inputs,
         {"bathy.grd", "source.grd", "-Hmx.grd,my.grd", "-t1", "-N150", "-Gh,50", "-M",
          "-T5,g.txt,g.nc+n"}},
        {"prism matrix in a quiet sea", corner_inputs,
         {"bathy.grd", "-Fk1500/3000/1500/3000/2x2", "-t1", "-N120", "-T3,g.txt,m.nc"}},
        {"forced west edge after a calm", calm_forced_inputs,
         {"bathy.grd", "-Bwave.txt", "-t1", "-N100", "-Gb,50", "-M", "-T4,g.txt,g.dat"}},
        {"raised water along an open edge", raised_edge_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N60", "-Gr,30", "-M", "-T4,g.txt,g.dat"}},
        {"nested child far from a compact source", far_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N200", "-Gf,40", "-M", "-X0.02",
          "-T2,g.txt,g.dat"}},
        {"nested child saved, far from a compact source", far_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N200", "-Gf+1,40", "-M", "-S+s", "-a",
          "-T2,g.txt,g.dat"}},
    };
    return list;
}

// The three solver paths, by their environment.
struct path {
    const char* name;
    std::vector<std::string> env;
};
const path paths[] = {
    {"reference", {"PELAGO_SOLVER=reference"}},
    {"fused, every node", {"PELAGO_SOLVER=fused", "PELAGO_SKIP_REST=0"}},
    {"fused, skipping water at rest", {"PELAGO_SOLVER=fused"}},
};

run_result run_with(const scenario& sc, const temp_dir& d, const path& p, int workers) {
    sc.inputs(d);
    std::vector<std::string> args = sc.args;
    args.push_back("-x" + std::to_string(workers));
    return run_pelago(args, d.path, p.env);
}

class FusedRun : public testing::TestWithParam<std::size_t> {};

}  // namespace

TEST_P(FusedRun, EveryOutputFileIsByteIdenticalToTheReference) {
    const scenario& sc = scenarios()[GetParam()];
    for (int workers : {1, 8}) {
        temp_dir ref;
        const run_result a = run_with(sc, ref, paths[0], workers);
        ASSERT_EQ(a.status, 0) << sc.name << "\n" << a.err;
        const auto fa = files_of(ref.path);
        for (std::size_t i = 1; i < std::size(paths); ++i) {
            SCOPED_TRACE(testing::Message() << sc.name << ", " << paths[i].name << ", " << workers
                                            << " workers");
            temp_dir fus;
            const run_result b = run_with(sc, fus, paths[i], workers);
            ASSERT_EQ(b.status, 0) << b.err;
            const auto fb = files_of(fus.path);
            ASSERT_EQ(fa.size(), fb.size());
            std::size_t outputs = 0;
            for (const auto& [name, bytes] : fa) {
                auto it = fb.find(name);
                ASSERT_NE(it, fb.end()) << name;
                EXPECT_TRUE(bytes == it->second) << name << " differs";
                if (!is_input(name)) ++outputs;
            }
            EXPECT_GE(outputs, 1u);  // the run wrote products
            // Standard error differs only in the CPU time of the last line.
            EXPECT_EQ(a.err.substr(0, a.err.rfind("CPU secs")),
                      b.err.substr(0, b.err.rfind("CPU secs")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FusedRun, testing::Range<std::size_t>(0, scenarios().size()));
