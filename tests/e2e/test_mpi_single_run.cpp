// Single runs under mpirun: every file of `mpirun -np N pelago <run>` for
// N = 1 .. 4 must be byte for byte the file of a plain run (netCDF files
// compared through ncdump with the History attribute masked when their bytes
// differ), with one voice on standard error. The runs cover nested levels
// with two-way feedback, a forced edge, a hot start, fault sources, gauges,
// tracers, the dispersive correction and every product; every one is split
// among the processes (level 0 by rows), which must not change a byte. The messages
// they rest on (halo rows, product rows, one failure decision) are checked
// between real processes by pelago_mpi_check.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;

namespace {

// A run: its input files and its command line; split: the processes step
// it together (each its band of rows) rather than process 0 alone; counts:
// the process counts it runs at (a subset for most cases, to keep the suite
// within its time: every case at 2, 3 and 4 would triple it, and one
// process is always the plain run).
struct single_case {
    const char* what;
    void (*write)(const temp_dir& d);
    std::vector<std::string> args;
    bool split = false;
    std::vector<int> counts;
};

// Level 0 alone, 40 x 30 nodes 300 m apart: a shelf rising to a beach in
// the east, a hump off the middle that crosses every band edge of 2 .. 4
// processes within the run.
void write_shelf(const temp_dir& d) {
    const int nx = 40, ny = 30;
    std::vector<double> z(nx * ny), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = (c - 14) * 300.0, y = (r - 13) * 300.0;
            z[r * nx + c] = -60.0 + 2.0 * c;  // dry from column 30 on
            e[r * nx + c] = 0.8 * std::exp(-(x * x + y * y) / (900.0 * 900.0));
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 11700, 0, 8700, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 11700, 0, 8700, e);
    write_file(d.file("g.txt"), "4200 3900 centre\n4200 6300 north\n8100 2100 shelf\n600 8400 corner\n");
    write_file(d.file("tr.txt"), "3600 3600\n4500 4800\n7000 1000\n");
    // Two subfaults of a rupture, the second breaking 6 s after the first.
    write_file(d.file("f.txt"),
               "#Total number of fault_segments=     1\n"
               "#Fault_segment =   1 nx(Along-strike)=   2 Dx=  4.00km ny(downdip)=   1 "
               "Dy=  3.00km\n"
               "#Boundary of Fault_segment     1. EQ in segment    1 is    1:\n"
               "#Lon.  Lat.  Depth\n 0 0 0\n 0 0 0\n 0 0 0\n 0 0 0\n 0 0 0\n"
               "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo\n"
               "  3000  4000 2.0 250 90 10 30 0 4 2 1e27\n"
               "  5500  5000 2.0 150 80 10 30 6 4 2 1e27\n");
}

// Level 0 alone on a geographic grid at 70 N, 36 x 28 nodes of 0.02 degree,
// 2000 m deep, with a hump in the south-west.
void write_polar(const temp_dir& d) {
    const int nx = 36, ny = 28;
    std::vector<double> z(nx * ny, -2000.0), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = (c - 10) * 0.02 * std::cos(70.2 * M_PI / 180), y = (r - 9) * 0.02;
            e[r * nx + c] = std::exp(-(x * x + y * y) / 0.0006);
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 0.7, 70, 70.54, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 0.7, 70, 70.54, e);
    write_file(d.file("g.txt"), "0.2 70.18 hump\n0.5 70.4 north\n");
}

// Parent 41 x 41 nodes, 300 m apart, 200 m deep with a slope in the east; a
// hump at the centre; a child of ratio 3 over parent cells 10 .. 20; moment
// grids of a current for a hot start; gauges on both levels; two tracers.
void write_nest(const temp_dir& d) {
    const int np = 41, nc = 33;
    std::vector<double> z(np * np), e(np * np), mx(np * np), my(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            const double x = c * 300.0 - 4500, y = r * 300.0 - 4500;
            z[r * np + c] = c < 34 ? -200.0 : -200.0 + (c - 33) * 40.0;
            e[r * np + c] = 0.5 * std::exp(-(x * x + y * y) / (600.0 * 600.0));
            mx[r * np + c] = 10 < c && c < 30 ? 2.0 : 0.0;
            my[r * np + c] = 10 < r && r < 30 ? -1.0 : 0.0;
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 12000, 0, 12000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 12000, 0, 12000, e);
    write_ascii_grid(d.file("mx.grd"), np, np, 0, 12000, 0, 12000, mx);
    write_ascii_grid(d.file("my.grd"), np, np, 0, 12000, 0, 12000, my);
    write_ascii_grid(d.file("c.grd"), nc, nc, 2900, 6100, 2900, 6100,
                     std::vector<double>(nc * nc, -200.0));
    write_file(d.file("g.txt"), "4500 4500 centre\n3600 5100 child\n9000 3000 east\n");
    write_file(d.file("tr.txt"), "4000 4000\n6000 6000\n");
}

// The same with a grandchild of ratio 3 in the child, over child cells 8 ..
// 20 in x and 11 .. 17 in y around the hump (36 x 18 nodes 100/3 m apart,
// its corners given to ten digits as a grid file would give them), with a
// step of 8 m in its eastern columns: a chain of three levels whose finest
// one is cut at 4 processes into bands of one or two feedback blocks. The
// letting-out correction of its edges then weighs, by a rounding's worth,
// parent nodes that the feedback of another process's band sets.
void write_chain(const temp_dir& d) {
    write_nest(d);
    const int nx = 36, ny = 18;
    std::vector<double> z(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) z[r * nx + c] = c > 30 ? -192.0 : -200.0;
    write_ascii_grid(d.file("g2.grd"), nx, ny, 3766.666667, 4933.333333, 4066.666667, 4633.333333, z);
}

// A channel 1200 m long, its west edge forced with a half-sine pulse.
void write_channel(const temp_dir& d) {
    const int nx = 61, ny = 9;
    std::vector<double> z(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) z[r * nx + c] = -10.0 + c * 0.1;
    z[nx * ny - 1] = 5.0;  // the land corner that gives the walls their height
    write_ascii_grid(d.file("bathy.grd"), nx, ny, 0, 1200, 0, 160, z);
    std::string t = "# forced wave\n# side: B:W (west)\n0.0 80.0\n";
    char line[64];
    for (int tt = 0; tt <= 60; tt += 2) {
        std::snprintf(line, sizeof line, "%d.0 %.9f\n", tt,
                      tt <= 40 ? 0.05 * std::sin(M_PI * tt / 40) : 0.0);
        t += line;
    }
    write_file(d.file("wave.txt"), t);
    write_file(d.file("g.txt"), "200 80 one\n600 80 two\n");
}

// The same sea 4000 m deep on 40 x 30 nodes, with a narrow hump: stepped
// with -t4 the true two-dimensional Courant number of the northern rows
// passes 1 and the run blows up after 30 cycles, in the band of the hump.
void write_unstable(const temp_dir& d) {
    const int nx = 40, ny = 30;
    std::vector<double> z(nx * ny, -4000.0), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = (c - 20) * 0.02 * std::cos(70.3 * M_PI / 180), y = (r - 15) * 0.02;
            e[r * nx + c] = std::exp(-(x * x + y * y) / 0.0004);
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 0.78, 70, 70.58, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 0.78, 70, 70.58, e);
}

// A dam break in a basin 1 m deep, 40 x 16 nodes 0.5 m apart, with a beach
// in the east and walls of high land along most of the south and north
// edges: the correction then keeps on up to the walls, so the depths of the
// edge rows, which 3 and 4 processes do not all hold, shape the weights of
// the bands near them. Under -d the bore rises fast enough for the eddy
// viscosity of a breaking front, in every band, and reaches the wet/dry
// front.
void write_bore(const temp_dir& d) {
    const int nx = 40, ny = 16;
    std::vector<double> z(nx * ny), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            z[r * nx + c] = -1.0 + (c > 28 ? 0.1 * (c - 28) : 0.0);
            if ((r == 0 || r == ny - 1) && c < 24) z[r * nx + c] = 60.0;
            e[r * nx + c] = c < 8 && 2 <= r && r < 14 ? 1.0 : 0.0;
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 19.5, 0, 7.5, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 19.5, 0, 7.5, e);
    write_file(d.file("g.txt"), "3 2 south\n9 4 bore\n15 6 beach\n");
}

const std::vector<single_case> cases = {
    {"nested, two-way, series, maxima, stack, gauge and tracer tables", write_nest,
     {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N12", "-Gn,4", "-M", "-Zst.nc,4", "-T2,g.txt",
      "-Ltr.txt,tr.out", "-x2", "-V"},
     true, {1, 2, 3, 4}},
    {"nested, two-way, delayed start, level 0 saved: series, maxima, gauges", write_nest,
     {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N12", "-J0+6", "-Gn+0,4", "-M", "-T2,g.txt",
      "-x2", "-V"},
     true, {3}},
    {"two nested levels, two-way, the finest saved: series, maxima, gauges, tracers", write_chain,
     {"p.grd", "s.grd", "-1c.grd", "-2g2.grd", "-U", "-t3", "-N8", "-Gn,1", "-M", "-T2,g.txt",
      "-Ltr.txt,tr.out", "-x1", "-V"},
     true, {2, 3, 4}},
    // No series grid: the netCDF stack and the gauges, which process 0
    // alone writes, make the child the save level on every process.
    {"nested, the child saved for its products: stack with velocities, arrival, SWW, masks, "
     "picture, gauges, tracers",
     write_nest,
     {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N10", "-Zz.nc,4", "-S", "-M-", "-M+", "-Ar.sww",
      "-a0.02", "-Iq.png", "-T2,g.txt", "-Ltr.txt,tr.out", "-x1", "-V"},
     true, {2, 3}},
    {"nested hot start, two-way: series with velocities, gauges, tracers", write_nest,
     {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N8", "-Hmx.grd,my.grd,50", "-Ltr.txt,tr.out",
      "-Gh,4", "-S", "-T1,g.txt", "-x1", "-V"},
     true, {2, 3, 4}},
    {"nested, gauges without -G: the child saved as a single process saves it; tracers, maximum, "
     "its initial surface",
     write_nest,
     {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N12", "-T2,g.txt", "-Ltr.txt,tr.out", "-Foi.grd",
      "-M", "-x2", "-V"},
     true, {2}},
    {"forced edge, gauge netCDF, SWW, MOST", write_channel,
     {"bathy.grd", "-Bwave.txt", "-t1", "-N30", "-T1,g.txt,g.nc+n", "-Aex.sww", "-nmost", "-Gw,10",
      "-M", "-x1"},
     true, {2, 4}},
    {"hot start with tracers and momentum grids", write_nest,
     {"p.grd", "s.grd", "-t2", "-N10", "-Hmx.grd,my.grd,50", "-Ltr.txt,tr.out", "-Gh,5", "-S",
      "-T1,g.txt", "-x2"},
     true, {3}},
    {"level 0 alone, split: kinematic rupture of a fault source with its horizontal term", write_shelf,
     {"b.grd", "-F@f.txt", "-Fr", "-Fh", "-t2", "-N16", "-Gk,4", "-M", "-x2"}, true, {2}},
    {"level 0 alone, split: water thickness on land and momenta in a window, the maximum",
     write_shelf,
     {"b.grd", "s.grd", "-t2", "-N24", "-Gw,6", "-D", "-M", "-H", "-R1500/10500/600/8100",
      "-x2"},
     true, {2, 3, 4}},
    {"level 0 alone, split: geographic, energy series and maximum, gauge netCDF", write_polar,
     {"b.grd", "s.grd", "-f", "-t3", "-N18", "-Ge,6", "-E", "-Em,2", "-T2,g.txt,g.nc+n", "-x1"},
     true, {4}},
    {"level 0 alone, split: netCDF stack with velocities and arrival, SWW, masks, picture",
     write_shelf,
     {"b.grd", "s.grd", "-t2", "-N24", "-Zz.nc,8", "-S", "-M-", "-M+", "-Ar.sww", "-a0.02",
      "-Iq.png", "-x2"},
     true, {3}},
    {"level 0 alone, split: netCDF stack with momenta and masks, SWW of a window with dry stage",
     write_shelf,
     {"b.grd", "s.grd", "-t2", "-N24", "-Zm.nc,8", "-H", "-M-", "-M+", "-Alw.sww",
      "-R1500/10500/600/8100", "-x2"},
     true, {2, 4}},
    {"level 0 alone, split: geographic velocity grids, the initial surface", write_polar,
     {"b.grd", "s.grd", "-f", "-t3", "-N12", "-Gm,6", "-Sy", "-Foi.grd", "-x1"}, true, {2}},
    {"level 0 alone, split: gauges with velocities, tracers, the largest speed, MOST",
     write_shelf,
     {"b.grd", "s.grd", "-t2", "-N24", "-T3,g.txt", "-Ltr.txt,tr.out", "-Sn+s+m", "-Gw,12", "-nmost",
      "-x2"},
     true, {3, 4}},
    // The dispersive correction: its column solves run as a pipeline
    // between the bands, its weights and line solves read halo rows.
    {"frequency dispersion, split: the shelf and its wet/dry front", write_shelf,
     {"b.grd", "s.grd", "-t2", "-N8", "-Gd,4", "-M", "-d", "-x1"}, true, {2, 3, 4}},
    {"frequency dispersion, split: a breaking bore, two passes, velocities, gauges", write_bore,
     {"b.grd", "s.grd", "-fc", "-t0.02", "-N40", "-Gk,20", "-M", "-d2", "-S", "-T4,g.txt", "-x3"},
     true, {3, 4}},
    {"frequency dispersion, split: geographic", write_polar,
     {"b.grd", "s.grd", "-f", "-t3", "-N18", "-Gp,6", "-M", "-d", "-Sy", "-x1"}, true, {2}},
    {"frequency dispersion, split: a nested child, two-way, split too",
     write_nest, {"p.grd", "s.grd", "-1c.grd", "-U", "-t2", "-N12", "-Gq,4", "-M", "-d", "-x2", "-V"},
     true, {3}},
};

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

#ifdef PELAGO_HAVE_MPI

// mpirun as the prism-matrix tests start it (root allowed, no single-copy
// transfer, OpenMPI's own exit-time allocations suppressed for the sanitizer).
// With limit_s > 0 the launcher is ended after that many seconds.
std::string mpirun(int np, const std::string& program, const std::vector<std::string>& args,
                   int limit_s = 0) {
    std::string cmd =
        "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
        "OMPI_MCA_btl_vader_single_copy_mechanism=none "
        "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" PELAGO_SOURCE_DIR
        "/tests/e2e/openmpi_leaks.supp ";
    if (limit_s > 0) cmd += "timeout " + std::to_string(limit_s) + " ";
    cmd += shell_word(PELAGO_MPIEXEC) + " --oversubscribe --bind-to none";
    if (geteuid() == 0) cmd += " --allow-run-as-root";
    cmd += " -np " + std::to_string(np) + " " + shell_word(program);
    for (const auto& a : args) cmd += " " + shell_word(a);
    return cmd;
}

// The netCDF text of a file with the History attribute masked.
std::string masked_dump(const std::string& path) {
    return run_shell("ncdump " + shell_word(path) +
                     " 2>&1 | sed -E 's#^([[:space:]]*:[Hh]istory = ).*#\\1...#'")
        .out;
}

#endif

}  // namespace

#ifndef PELAGO_HAVE_MPI

// Copies of a program without MPI would each make the whole run and write
// the same files over one another: a single run refuses too, in one line.
TEST(MpiSingleRun, BuildWithoutMpiRefusesSeveralProcesses) {
    temp_dir d;
    write_nest(d);
    auto r = run_pelago(cases[0].args, d.path, {"OMPI_COMM_WORLD_SIZE=2", "OMPI_COMM_WORLD_RANK=0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(count_of(r.err, "PELAGO: Error, this pelago was built without MPI"), 1u) << r.err;
    EXPECT_FALSE(file_exists(d.file("n_max.grd")));
}

#else

TEST(MpiSingleRun, EveryProcessCountWritesTheFilesOfOneProcess) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir plain;
        c.write(plain);
        const std::set<std::string> inputs = files_in(plain.path);
        auto r = run_pelago(c.args, plain.path);
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> outputs;
        for (const auto& f : files_in(plain.path))
            if (!inputs.count(f)) outputs.insert(f);
        ASSERT_GE(outputs.size(), 4u);
        for (int np : c.counts) {
            SCOPED_TRACE(testing::Message() << np << " processes");
            temp_dir d;
            c.write(d);
            auto m = run_shell("cd " + shell_word(d.path) + " && " +
                               mpirun(np, PELAGO_EXE, c.args) + " 2>&1");
            ASSERT_EQ(m.status, 0) << m.out;
            // One voice: the timing line once, whatever the process count.
            EXPECT_EQ(count_of(m.out, "CPU secs/ticks"), 1u) << m.out;
            // A run the processes split says nothing of it; one made by
            // process 0 alone says so once.
            EXPECT_EQ(count_of(m.out, "this run is made by process 0 alone"),
                      np > 1 && !c.split ? 1u : 0u)
                << m.out;
            // Its nested levels are split too (the line -V prints after the
            // timing line of a split run with nested levels; every nested
            // case asks for it).
            const bool nested = std::any_of(c.args.begin(), c.args.end(),
                                            [](const std::string& a) { return a.starts_with("-1"); });
            if (nested) {
                EXPECT_EQ(count_of(m.out, "Nested levels split in row bands: "), np > 1 ? 1u : 0u)
                    << m.out;
            }
            std::set<std::string> got;
            for (const auto& f : files_in(d.path))
                if (!inputs.count(f)) got.insert(f);
            EXPECT_EQ(got, outputs);
            for (const auto& f : outputs) {
                const std::string a = read_file(plain.file(f)), b = read_file(d.file(f));
                if (a == b) continue;
                const bool netcdf = f.size() > 3 && (f.ends_with(".nc") || f.ends_with(".sww"));
                if (netcdf && masked_dump(plain.file(f)) == masked_dump(d.file(f))) continue;
                ADD_FAILURE() << f << " differs from the file of a plain run";
            }
        }
    }
}

// The lines of a text that contain `what`.
std::string lines_with(const std::string& text, const std::string& what) {
    std::string out, line;
    for (char ch : text) {
        if (ch == '\n' || ch == '\r') {
            if (line.find(what) != std::string::npos) out += line + "\n";
            line.clear();
        } else {
            line += ch;
        }
    }
    return out;
}

// A split run that blows up in one band (of level 0, or of a nested level)
// stops every process at the cycle a single process stops, with its one
// message, its status and its files; a
// process whose set-up fails (its copy of the inputs is missing) stops the
// job before anything is written, named by process 0 with its reason.
TEST(MpiSingleRun, ASplitRunFailsAsOneProcessDoes) {
    const std::vector<std::string> args = {"b.grd", "s.grd", "-f", "-t4", "-N40", "-Gw,10", "-x2"};
    temp_dir plain;
    write_unstable(plain);
    auto r = run_pelago(args, plain.path);
    ASSERT_EQ(r.status, 255) << r.err;
    const std::string message = lines_with(r.err, "PELAGO: Numerical instability after cycle 30 ");
    ASSERT_EQ(count_of(message, "\n"), 1u) << r.err;
    for (int np = 2; np <= 4; ++np) {
        SCOPED_TRACE(testing::Message() << np << " processes");
        temp_dir d;
        write_unstable(d);
        auto m = run_shell("cd " + shell_word(d.path) + " && " + mpirun(np, PELAGO_EXE, args) + " 2>&1");
        EXPECT_EQ(m.status, 255) << m.out;
        EXPECT_EQ(lines_with(m.out, "Numerical instability"), message) << m.out;
        EXPECT_EQ(count_of(m.out, "messages of process"), 0u) << m.out;
        for (const char* f : {"w00000.grd", "w00040.grd", "w00080.grd"})
            EXPECT_EQ(read_file(d.file(f)), read_file(plain.file(f))) << f;
        EXPECT_FALSE(file_exists(d.file("w00120.grd")));
    }

    // A nested level that blows up in its bands: a child of 0.01 degree over
    // 69 - 71 N whose two sub-steps of the plain nested rule are unstable in
    // x at 71 N, under a stable parent of 0.03 degree. The scan of a save
    // cycle names a node of level 1 whichever process holds it, and the
    // grids of the sound saves before it are those of one process.
    {
        auto geo = [](const temp_dir& d, const char* name, int nx, int ny, double x0, double y0,
                      double inc, bool hump) {
            std::vector<double> v(static_cast<std::size_t>(nx) * ny, -1000.0);
            for (int r = 0; r < ny && hump; ++r)
                for (int c = 0; c < nx; ++c) {
                    const double dx = (x0 + c * inc - 0.9) * std::cos(70.0 * M_PI / 180);
                    const double dy = y0 + r * inc - 70.0;
                    v[static_cast<std::size_t>(r) * nx + c] = std::exp(-(dx * dx + dy * dy) / 0.01);
                }
            write_ascii_grid(d.file(name), nx, ny, x0, x0 + (nx - 1) * inc, y0, y0 + (ny - 1) * inc, v);
        };
        auto write_polar_nest = [&](const temp_dir& d) {
            geo(d, "p.grd", 61, 101, 0, 68.5, 0.03, false);
            geo(d, "s.grd", 61, 101, 0, 68.5, 0.03, true);
            geo(d, "c.grd", 120, 201, 0.32, 69.0, 0.01, false);
        };
        const std::vector<std::string> unstable = {"p.grd", "s.grd", "-1c.grd", "-f",  "-t8",
                                                   "-N120", "-Gc+1,20", "-x1"};
        const std::string rule = "PELAGO_TEST_NESTED_RULE_ONLY=1";
        temp_dir one;
        write_polar_nest(one);
        const std::set<std::string> given = files_in(one.path);
        auto p = run_pelago(unstable, one.path, {rule});
        ASSERT_EQ(p.status, 255) << p.err;
        const std::string said = lines_with(p.err, "PELAGO: Numerical instability after cycle ");
        ASSERT_EQ(count_of(said, "): level 1, "), 1u) << p.err;
        std::set<std::string> written;
        for (const auto& f : files_in(one.path))
            if (!given.count(f)) written.insert(f);
        ASSERT_TRUE(written.count("c00000.grd")) << p.err;
        for (int np : {2, 4}) {
            SCOPED_TRACE(testing::Message() << np << " processes, nested");
            temp_dir d;
            write_polar_nest(d);
            auto m = run_shell("cd " + shell_word(d.path) + " && " + rule + " " +
                               mpirun(np, PELAGO_EXE, unstable, 120) + " 2>&1");
            EXPECT_EQ(m.status, 255) << m.out;
            EXPECT_EQ(lines_with(m.out, "Numerical instability"), said) << m.out;
            std::set<std::string> got;
            for (const auto& f : files_in(d.path))
                if (!given.count(f)) got.insert(f);
            EXPECT_EQ(got, written);
            for (const auto& f : written) EXPECT_EQ(read_file(d.file(f)), read_file(one.file(f))) << f;
        }
    }

    temp_dir good, bad;
    write_shelf(good);
    const std::set<std::string> inputs = files_in(good.path);
    const std::vector<std::string> run = {"b.grd", "s.grd", "-t2", "-N8", "-Gw,4"};
    std::string line;
    for (const auto& a : run) line += " " + shell_word(a);
    std::string cmd = "cd " + shell_word(good.path) + " && " + mpirun(3, PELAGO_EXE, run, 120);
    cmd += " : -np 1 -wdir " + shell_word(bad.path) + " " + shell_word(PELAGO_EXE) + line + " 2>&1";
    auto m = run_shell(cmd);
    EXPECT_EQ(m.status, 255) << m.out;
    EXPECT_EQ(count_of(m.out, "PELAGO: process 3 failed: "), 1u) << m.out;
    EXPECT_EQ(count_of(m.out, " failed: "), 1u) << m.out;
    EXPECT_NE(lines_with(m.out, "PELAGO: process 3 failed: ").find("b.grd"), std::string::npos) << m.out;
    EXPECT_EQ(count_of(m.out, "CPU secs/ticks"), 0u) << m.out;
    EXPECT_TRUE(files_in(bad.path).empty());
    EXPECT_EQ(files_in(good.path), inputs);

    // A nested run whose child grid one process lacks: the others, waiting
    // for the rows of level 0 their child rows are interpolated from, learn
    // it there.
    {
        temp_dir nest, lacking;
        write_nest(nest);
        write_nest(lacking);
        std::remove(lacking.file("c.grd").c_str());
        const std::set<std::string> given = files_in(nest.path);
        const std::vector<std::string> nested = {"p.grd", "s.grd", "-1c.grd", "-t2", "-N6", "-Gq,2"};
        std::string words;
        for (const auto& a : nested) words += " " + shell_word(a);
        auto n = run_shell("cd " + shell_word(nest.path) + " && " + mpirun(3, PELAGO_EXE, nested, 120) +
                           " : -np 1 -wdir " + shell_word(lacking.path) + " " +
                           shell_word(PELAGO_EXE) + words + " 2>&1");
        EXPECT_EQ(n.status, 255) << n.out;
        EXPECT_EQ(count_of(n.out, "PELAGO: process 3 failed: PELAGO: c.grd Invalid bathymetry"), 1u)
            << n.out;
        EXPECT_EQ(count_of(n.out, " failed: "), 1u) << n.out;
        EXPECT_EQ(files_in(nest.path), given);
    }

    // A process started with another command line.
    cmd = "cd " + shell_word(good.path) + " && " + mpirun(3, PELAGO_EXE, run, 120);
    cmd += " : -np 1 " + shell_word(PELAGO_EXE) + line + " -x2 2>&1";
    m = run_shell(cmd);
    EXPECT_EQ(m.status, 255) << m.out;
    EXPECT_EQ(count_of(m.out, "PELAGO: process 3 failed: PELAGO: Error, process 3 was started with "
                              "another command line than process 0.\n"),
              1u)
        << m.out;
    EXPECT_EQ(files_in(good.path), inputs);
}

// A signal that reaches one process of a split run stops all of them after
// the same cycle: process 0 says where, once, and writes the series grid of
// that cycle, and the job ends with 128 + the signal. The run is far too
// long to end on its own.
TEST(MpiSingleRun, ASignalToOneProcessStopsTheSplitRun) {
    temp_dir d;
    write_shelf(d);
    const std::string cmd =
        "cd " + shell_word(d.path) + " || exit; " +
        term_rank_one_when(
            mpirun(3, PELAGO_EXE, {"b.grd", "s.grd", "-t2", "-N400000", "-Gw,100000", "-x1"}),
            "1 %");
    const run_result r = run_shell(cmd);
    const std::string err = read_file(d.file("err.txt"));
    EXPECT_EQ(std::atoi(r.out.c_str()), 128 + 15) << err;
    EXPECT_EQ(count_of(err, "PELAGO: stopped by signal 15 (Terminated) at the end of cycle "), 1u)
        << err;
    EXPECT_EQ(count_of(err, "messages of process"), 0u) << err;
    EXPECT_EQ(err.find("CPU secs/ticks"), std::string::npos) << err;
    // The grid of the start and that of the cycle the run stopped after.
    std::set<std::string> grids;
    for (const auto& f : files_in(d.path))
        if (f.starts_with("w") && f.ends_with(".grd")) grids.insert(f);
    EXPECT_EQ(grids.size(), 2u) << err;
    EXPECT_TRUE(grids.count("w00000.grd"));
}

// The messages of a decomposed run between 1 .. 4 real processes: halo rows
// of slabs, level 0 stepped band by band with one exchange per step (by the
// kernels, and by the solver's level step with and without skipping of water
// at rest), a product gathered band by band, one blow-up decision, gauges
// and tracers from their owners' nodes, and a failure of the last process
// named by process 0 for the whole job.
TEST(MpiSingleRun, HaloProductAndFailureMessagesBetweenProcesses) {
    for (int np = 1; np <= 4; ++np) {
        SCOPED_TRACE(testing::Message() << np << " processes");
        // A process that stopped early would leave the others waiting: bounded.
        auto m = run_shell(mpirun(np, PELAGO_MPI_CHECK, {}, 300) + " 2>&1");
        EXPECT_EQ(m.status, 0) << m.out;
        EXPECT_EQ(count_of(m.out, "decomposed check: ok (" + std::to_string(np) + " processes)"), 1u)
            << m.out;
        EXPECT_EQ(count_of(m.out, "PELAGO: process " + std::to_string(np - 1) +
                                      " failed: the state blew up in its band\n"),
                  1u)
            << m.out;
        EXPECT_EQ(count_of(m.out, " failed: "), 1u) << m.out;
    }
}

#endif
