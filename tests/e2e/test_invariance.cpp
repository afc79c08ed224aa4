// Worker-count and solver-path invariance through the executable, as one
// table: every case (a command line and the inputs it needs) runs on every
// arm (reference sweeps, fused sweeps over every node, fused sweeps skipping
// water at rest, each with -x1 and -x8, and the default path with the worker
// count taken from NUMBER_OF_PROCESSORS), and every file each arm leaves in
// its directory must equal the first arm's byte for byte. The netCDF products
// record the command line in their "History" attribute: between arms whose
// command lines differ they are compared through ncdump without that line,
// between arms with the same command line byte for byte (the library stores
// no time stamp). Standard error must be the same but for the CPU time.
//
// The cases cover single-grid and nested, Cartesian and geographical runs,
// open and forced edges, Okada, grid and prism sources, hot starts,
// friction, Coriolis, the linear mode, the transfer of earlier releases (-b)
// and the grid, maximum, velocity, energy, arrival, gauge and netCDF
// products. The later ones keep most of the sea at rest for most of the run,
// so that skipping is at work for most cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// ---- inputs ---------------------------------------------------------------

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

// Parent 41 x 41 at 300 m, 200 m deep with a hump of amplitude amp at its
// centre (p.grd, s.grd).
void write_parent(const temp_dir& d, double amp) {
    const int np = 41;
    std::vector<double> z(np * np, -200.0), e(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            const double x = c * 300.0 - 4500, y = r * 300.0 - 4500;
            e[r * np + c] = amp * std::exp(-(x * x + y * y) / (600.0 * 600.0));
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 12000, 0, 12000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 12000, 0, 12000, e);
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

// Parent with a hump of 0.8 m and the island child; two gauges in the child.
void island_nest_inputs(const temp_dir& d) {
    write_parent(d, 0.8);
    write_island_child(d);
    write_gauges(d, {{4500, 4500}, {4000, 4600}});
}

// Parent with a hump of 0.5 m and a flat child 200 m deep over parent cells
// 10..20 (its outer cell edges on parent cell edges).
void flat_nest_inputs(const temp_dir& d) {
    write_parent(d, 0.5);
    const int nc = 33;
    write_ascii_grid(d.file("c.grd"), nc, nc, 2900, 6100, 2900, 6100,
                     std::vector<double>(nc * nc, -200.0));
}

// A flat Cartesian sea 100 m deep, 61 x 47 nodes 100 m apart, with a
// Gaussian hump of 1 m and radius 300 m at (2500, 2000).
void hump_sea_inputs(const temp_dir& d) {
    const int nx = 61, ny = 47;
    std::vector<double> z(static_cast<std::size_t>(nx) * ny, -100.0), e(z.size());
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * 100.0 - 2500, y = r * 100.0 - 2000;
            e[static_cast<std::size_t>(r) * nx + c] = std::exp(-(x * x + y * y) / (300.0 * 300.0));
        }
    write_ascii_grid(d.file("bathy.grd"), nx, ny, 0, 6000, 0, 4600, z);
    write_ascii_grid(d.file("source.grd"), nx, ny, 0, 6000, 0, 4600, e);
}

// A flat 21 x 21 sea 100 m deep with a hump of 1 m at its centre; two named
// gauges and one without a name, all on nodes.
void small_basin_inputs(const temp_dir& d) {
    const int n = 21;
    std::vector<double> z(n * n, -100.0), e(n * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = c * 100.0 - 1000, y = r * 100.0 - 1000;
            e[r * n + c] = std::exp(-(x * x + y * y) / (300.0 * 300.0));
        }
    write_ascii_grid(d.file("bathy.grd"), n, n, 0, 2000, 0, 2000, z);
    write_ascii_grid(d.file("source.grd"), n, n, 0, 2000, 0, 2000, e);
    write_file(d.file("g.txt"), "500 500 A\n1200 800 B\n1500 1500\n");
}

// ---- checks of a case beyond the comparison -------------------------------

double grid_z_max(const std::string& path) {
    pelago::grid_header h{};
    EXPECT_EQ(pelago::read_grid_header(path.c_str(), h), 1) << path;
    return h.z_max;
}

// The wave reached the child: its maximum holds more than the still sea.
void wave_reached_the_child(const temp_dir& d, const std::vector<std::string>&) {
    EXPECT_GT(grid_z_max(d.file("n_max.grd")), 0.05);
}

// The transfer of earlier releases gives other bytes once the wave reaches
// the child's edge, so the case with -b checks a path of its own.
void earlier_transfer_differs(const temp_dir& d, const std::vector<std::string>& args) {
    wave_reached_the_child(d, args);
    temp_dir plain;
    flat_nest_inputs(plain);
    std::vector<std::string> without_b;
    for (const auto& a : args)
        if (a != "-b") without_b.push_back(a);
    ASSERT_EQ(run_pelago(without_b, plain.path).status, 0);
    EXPECT_NE(read_file(d.file("n_max.grd")), read_file(plain.file("n_max.grd")));
}

// ---- the table ------------------------------------------------------------

struct invariance_case {
    const char* name;
    void (*inputs)(const temp_dir&);
    std::vector<std::string> args;
    std::vector<std::string> products;  // files the run must write
    void (*check)(const temp_dir&, const std::vector<std::string>&) = nullptr;
};

const std::vector<invariance_case>& cases() {
    static const std::vector<invariance_case> list = {
        {"cartesian open edges, friction, Coriolis, every grid product",
         cartesian_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N120", "-Gc,40", "-M", "-M-", "-M+", "-S+s", "-E",
          "-D", "-X0.025", "-C35", "-T5,g.txt,g.dat"},
         {"c00119.grd", "c00119_U.grd", "c_max.grd", "c_max_speed.grd", "long_beach.grd",
          "short_beach.grd", "g.dat"}},
        {"cartesian linear, netCDF stack",
         cartesian_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N80", "-Zl,20", "-L", "-M", "-T5,g.txt,g.nc+n"},
         {"l.nc", "l_max.grd", "g.nc"}},
        {"geographic, friction, Coriolis, velocities",
         geographic_inputs,
         {"bathy.grd", "source.grd", "-f", "-t2", "-N80", "-Gg,40", "-M", "-S+s", "-X0.03", "-C",
          "-T4,g.txt,g.dat"},
         {"g00158.grd", "g00158_V.grd", "g_max.grd", "g_max_speed.grd", "g.dat"}},
        {"okada source on a geographic sea",
         okada_inputs,
         {"bathy.grd", "-F30/0/90/5/20/10/2/-9.85/36.2", "-f", "-t2", "-N60", "-Go,30", "-M",
          "-T4,g.txt,g.dat"},
         {"o00000.grd", "o00118.grd", "o_max.grd", "g.dat"}},
        {"forced west edge",
         forced_inputs,
         {"bathy.grd", "-Bwave.txt", "-t0.5", "-N160", "-Gf,80", "-M", "-T4,g.txt,g.dat"},
         {"f00080.grd", "f_max.grd", "g.dat"}},
        {"prism matrix, one run per prism",
         cartesian_inputs,
         {"bathy.grd", "-Fk2400/3600/3000/4200/1x2", "-t1", "-N40", "-T2,g.txt,m.nc"},
         {"m.nc"}},
        {"nested two-way with the child saved",
         island_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N40", "-Gn+1,20", "-M", "-S+s", "-X0.02",
          "-T2,g.txt,g.dat"},
         {"n00078.grd", "n00078_U.grd", "n_max.grd", "n_max_speed.grd", "g.dat"}},
        {"compact hump in a corner, every product",
         corner_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N200", "-Gq,50", "-M", "-S+s", "-E", "-D", "-a",
          "-X0.025", "-C35", "-Zq.nc,50", "-Aq.sww", "-nq", "-T5,g.txt,g.dat"},
         {"q.nc00199.grd", "q.sww", "q_ha.nc", "q_ua.nc", "q_va.nc", "q_arrival.grd",
          "q_trough.grd", "q_inundation.grd", "q_max.grd", "g.dat"}},
        {"hot start of a flow in a corner",
         corner_inputs,
         {"bathy.grd", "source.grd", "-Hmx.grd,my.grd", "-t1", "-N150", "-Gh,50", "-M",
          "-T5,g.txt,g.nc+n"},
         {"h00149.grd", "h_max.grd", "g.nc"}},
        {"prism matrix in a quiet sea",
         corner_inputs,
         {"bathy.grd", "-Fk1500/3000/1500/3000/2x2", "-t1", "-N120", "-T3,g.txt,m.nc"},
         {"m.nc"}},
        {"forced west edge after a calm",
         calm_forced_inputs,
         {"bathy.grd", "-Bwave.txt", "-t1", "-N100", "-Gb,50", "-M", "-T4,g.txt,g.dat"},
         {"b00099.grd", "b_max.grd", "g.dat"}},
        {"raised water along an open edge",
         raised_edge_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N60", "-Gr,30", "-M", "-T4,g.txt,g.dat"},
         {"r00059.grd", "r_max.grd", "g.dat"}},
        {"nested child far from a compact source",
         far_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N200", "-Gf,40", "-M", "-X0.02", "-T2,g.txt,g.dat"},
         {"f00398.grd", "f_max.grd", "g.dat"}},
        {"nested child saved, far from a compact source",
         far_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N200", "-Gf+1,40", "-M", "-S+s", "-a",
          "-T2,g.txt,g.dat"},
         {"f00398.grd", "f00398_U.grd", "f_arrival.grd", "f_trough.grd", "f_inundation.grd",
          "f_max.grd", "f_max_speed.grd", "g.dat"}},
        {"flat sea with a hump, grids, maxima and velocities",
         hump_sea_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N150", "-Gs,50", "-M", "-S+s"},
         {"s00000.grd", "s00149.grd", "s00149_V.grd", "s_max.grd", "s_max_speed.grd"}},
        {"nested one-way, the wave crossing the child's edge",
         flat_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N40", "-Gn,20", "-M", "-U"},
         {"n00000.grd", "n00040.grd", "n00078.grd", "n_max.grd"},
         wave_reached_the_child},
        {"nested one-way, transfer of earlier releases",
         flat_nest_inputs,
         {"p.grd", "s.grd", "-1c.grd", "-t2", "-N40", "-Gn,20", "-M", "-U", "-b"},
         {"n00000.grd", "n00040.grd", "n00078.grd", "n_max.grd"},
         earlier_transfer_differs},
        {"netCDF stack, velocities, SWW and gauge file",
         small_basin_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N25", "-Zw,10", "-S", "-M-", "-Ar.sww",
          "-T10,g.txt,m.nc+n"},
         {"w.nc", "r.sww", "m.nc", "long_beach.grd"}},
        {"MOST triplet, SWW and gauge file",
         small_basin_inputs,
         {"bathy.grd", "source.grd", "-t1", "-N25", "-Gq,10", "-nmo", "-Ar.sww",
          "-T10,g.txt,m.nc+n"},
         {"q00024.grd", "mo_ha.nc", "mo_ua.nc", "mo_va.nc", "r.sww", "m.nc"}},
    };
    return list;
}

// The arms: a solver path by its environment, and the worker count either on
// the command line or from NUMBER_OF_PROCESSORS (the default path, every
// variable of the path empty). The first arm is the one the others must equal.
struct arm {
    const char* name;
    std::vector<std::string> env;
    const char* workers_option;  // appended to the command line, or null
};
const arm arms[] = {
    {"reference, -x1", {"PELAGO_SOLVER=reference"}, "-x1"},
    {"reference, -x8", {"PELAGO_SOLVER=reference"}, "-x8"},
    {"fused over every node, -x1", {"PELAGO_SOLVER=fused", "PELAGO_SKIP_REST=0"}, "-x1"},
    {"fused over every node, -x8", {"PELAGO_SOLVER=fused", "PELAGO_SKIP_REST=0"}, "-x8"},
    {"fused skipping water at rest, -x1", {"PELAGO_SOLVER=fused", "PELAGO_SKIP_REST=1"}, "-x1"},
    {"fused skipping water at rest, -x8", {"PELAGO_SOLVER=fused", "PELAGO_SKIP_REST=1"}, "-x8"},
    {"default path, NUMBER_OF_PROCESSORS=2",
     {"PELAGO_SOLVER=", "PELAGO_SKIP_REST=", "NUMBER_OF_PROCESSORS=2"},
     nullptr},
    {"default path, NUMBER_OF_PROCESSORS=8",
     {"PELAGO_SOLVER=", "PELAGO_SKIP_REST=", "NUMBER_OF_PROCESSORS=8"},
     nullptr},
};

// Every regular file of a directory by name, with its contents.
std::map<std::string, std::string> files_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& p : fs::directory_iterator(dir))
        if (p.is_regular_file()) out[p.path().filename().string()] = read_file(p.path().string());
    return out;
}

bool is_netcdf(const std::string& name) {
    auto ends = [&](const std::string& s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    return ends(".nc") || ends(".sww");
}

// ncdump text without the line of the "History" attribute.
std::string ncdump_without_history(const std::string& path) {
    const run_result r = run_shell("ncdump '" + path + "'");
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    std::istringstream in(r.out);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(":History = ") == std::string::npos) out += line + "\n";
    return out;
}

std::string without_cpu_time(const std::string& err) {
    return err.substr(0, err.rfind("CPU secs"));
}

struct arm_run {
    temp_dir dir;
    std::vector<std::string> args;
    run_result result;
    std::map<std::string, std::string> files;
};

class Invariance : public testing::TestWithParam<std::size_t> {};

}  // namespace

TEST_P(Invariance, EveryFileIsTheSameOnEveryPathAndWorkerCount) {
    const invariance_case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    std::vector<arm_run> runs(std::size(arms));
    std::set<std::string> inputs;
    for (std::size_t i = 0; i < std::size(arms); ++i) {
        arm_run& a = runs[i];
        c.inputs(a.dir);
        if (i == 0)
            for (const auto& [name, bytes] : files_of(a.dir.path)) inputs.insert(name);
        a.args = c.args;
        if (arms[i].workers_option) a.args.push_back(arms[i].workers_option);
        a.result = run_pelago(a.args, a.dir.path, arms[i].env);
        ASSERT_EQ(a.result.status, 0) << arms[i].name << "\n" << a.result.err;
        EXPECT_EQ(a.result.err.find("PELAGO: error at line"), std::string::npos) << a.result.err;
        a.files = files_of(a.dir.path);
    }
    const arm_run& first = runs[0];
    std::size_t outputs = 0;
    for (const auto& [name, bytes] : first.files) outputs += inputs.count(name) == 0;
    EXPECT_GE(outputs, 1u) << "the run wrote no product";
    for (const auto& p : c.products) {
        auto it = first.files.find(p);
        ASSERT_NE(it, first.files.end()) << p << " was not written";
        EXPECT_FALSE(it->second.empty()) << p << " is empty";
    }
    if (c.check) c.check(first.dir, first.args);

    std::map<std::string, std::string> first_dumps;  // netCDF text of the first arm
    for (std::size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(arms[i].name);
        const arm_run& b = runs[i];
        std::set<std::string> names_a, names_b;
        for (const auto& f : first.files) names_a.insert(f.first);
        for (const auto& f : b.files) names_b.insert(f.first);
        ASSERT_EQ(names_a, names_b);
        // An earlier arm run with this arm's command line: its files, already
        // compared with the first arm's, must be these byte for byte.
        const arm_run* same_line = nullptr;
        for (std::size_t j = 0; j < i && !same_line; ++j)
            if (runs[j].args == b.args) same_line = &runs[j];
        for (const auto& [name, bytes] : first.files) {
            const std::string& other = b.files.at(name);
            if (bytes == other) continue;
            if (is_netcdf(name) && b.args != first.args) {
                if (same_line) {
                    EXPECT_TRUE(same_line->files.at(name) == other)
                        << name << " differs from the file of an arm with the same command line";
                    continue;
                }
                auto it = first_dumps.find(name);
                if (it == first_dumps.end())
                    it = first_dumps.emplace(name, ncdump_without_history(first.dir.file(name)))
                             .first;
                EXPECT_EQ(it->second, ncdump_without_history(b.dir.file(name)))
                    << name << " differs beyond its History";
                continue;
            }
            ADD_FAILURE() << name << " differs";
        }
        EXPECT_EQ(without_cpu_time(first.result.err), without_cpu_time(b.result.err));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Invariance, testing::Range<std::size_t>(0, cases().size()));
