// Bad input through the executable, one row per case: the exact messages on
// standard error, the exit status, and that no output file that existed
// before a failed run was truncated or rewritten by it. Then the runs that
// blow up numerically, the grids holding nodes without a value, and the
// grids too large for their file or for the memory.
//
// Every failing row also asks for a maregraph table, a tracer table and a
// grid series whose files exist beforehand with known contents; a run that
// stops during its setup must leave them exactly as they were.
#include <gtest/gtest.h>

#include "io/gdal_grid.h"
#include <netcdf.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A Surfer 6 ASCII header followed by `count` values (fewer than nx*ny makes
// a truncated grid).
void write_truncated_grid(const std::string& path, int nx, int ny, double x0, double x1, double y0,
                          double y1, int count) {
    std::string t = "DSAA\n" + std::to_string(nx) + " " + std::to_string(ny) + "\n" +
                    std::to_string(x0) + " " + std::to_string(x1) + "\n" + std::to_string(y0) +
                    " " + std::to_string(y1) + "\n-100 -100\n";
    for (int k = 0; k < count; ++k) t += "-100\n";
    write_file(path, t);
}

std::vector<double> hump(int n, double inc, double centre, double amp, double radius) {
    std::vector<double> e(static_cast<size_t>(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = c * inc - centre, y = r * inc - centre;
            e[static_cast<size_t>(r) * n + c] = amp * std::exp(-(x * x + y * y) / (radius * radius));
        }
    return e;
}

// Every input of the table, in one directory.
//  basin:  bathy.grd, source.grd   21 x 21 nodes, 0..2000 m, 100 m deep
//  nested: p.grd, ps.grd           21 x 21 nodes, 0..6000 m, 200 m deep, and
//          c.grd                   a ratio-3 child over parent cells 5..10
//  hot start: mx.grd, my.grd       zero momenta of the p grid
void write_inputs(const temp_dir& d) {
    write_ascii_grid(d.file("bathy.grd"), 21, 21, 0, 2000, 0, 2000, std::vector<double>(441, -100));
    write_ascii_grid(d.file("source.grd"), 21, 21, 0, 2000, 0, 2000, hump(21, 100, 1000, 1, 300));
    write_ascii_grid(d.file("p.grd"), 21, 21, 0, 6000, 0, 6000, std::vector<double>(441, -200));
    write_ascii_grid(d.file("ps.grd"), 21, 21, 0, 6000, 0, 6000, hump(21, 300, 3000, 0.5, 600));
    write_ascii_grid(d.file("mx.grd"), 21, 21, 0, 6000, 0, 6000, std::vector<double>(441, 0));
    write_ascii_grid(d.file("my.grd"), 21, 21, 0, 6000, 0, 6000, std::vector<double>(441, 0));
    // The child's outer cell edges (1350, 3150) lie on parent cell edges.
    write_ascii_grid(d.file("c.grd"), 18, 18, 1400, 3100, 1400, 3100, std::vector<double>(324, -200));

    // Files that are no Surfer 6 grid, or only part of one.
    write_file(d.file("empty.grd"), "");
    write_file(d.file("text.grd"), "this is not a grid\n");
    // A Surfer 7 file cut short after its first header section (a "DSRB"
    // tag): not even GDAL, which reads whole Surfer 7 grids, makes it a grid.
    write_file(d.file("s7.grd"), std::string("DSRB\x04\0\0\0\x01\0\0\0GRID\x48\0\0\0\0\0\0\0", 24));
    write_truncated_grid(d.file("trunc.grd"), 21, 21, 0, 2000, 0, 2000, 100);
    write_truncated_grid(d.file("ptrunc.grd"), 21, 21, 0, 6000, 0, 6000, 100);
    write_truncated_grid(d.file("ctrunc.grd"), 18, 18, 1400, 3100, 1400, 3100, 100);

    // Grids of other sizes or regions.
    write_ascii_grid(d.file("s19.grd"), 19, 21, 0, 2000, 0, 2000, std::vector<double>(399, 0));
    write_ascii_grid(d.file("shifted.grd"), 21, 21, 100, 2100, 0, 2000, std::vector<double>(441, 0));
    write_ascii_grid(d.file("m19.grd"), 19, 21, 0, 6000, 0, 6000, std::vector<double>(399, 0));
    // Aligned like c.grd but east of the parent; and off the parent's cell edges.
    write_ascii_grid(d.file("cout.grd"), 18, 18, 7400, 9100, 1400, 3100, std::vector<double>(324, -200));
    write_ascii_grid(d.file("cmis.grd"), 18, 18, 1520, 3220, 1400, 3100, std::vector<double>(324, -200));

    // Points inside both the basin and the parent, and points outside both.
    write_file(d.file("gauges.txt"), "1000 1000 centre\n500 1500 west\n");
    write_file(d.file("tracers.txt"), "1000 1000\n1500,500\n");
    write_file(d.file("gauges_out.txt"), "9000 9000 far\n-10 300 west\n");
    write_file(d.file("tracers_out.txt"), "9000,9000\n");

    // Boundary-condition files (west side of the basin, one or two points).
    write_file(d.file("bc_ok.txt"), "# B:W\n0 1000\n0 0\n60 0.5\n");
    write_file(d.file("bc_one_field.txt"), "# B:W\n0 1000\n0 0\n60\n");
    write_file(d.file("bc_odd_points.txt"), "# B:W\n0 1000 0\n0 0\n");
    write_file(d.file("bc_not_number.txt"), "# B:W\n0 1000\n0 0\n60 abc\n");
    write_file(d.file("bc_nan.txt"), "# B:W\n0 1000\n0 nan\n");
    write_file(d.file("bc_backwards.txt"), "# B:W\n0 1000\n0 0\n10 0.5\n5 1\n");
    write_file(d.file("bc_few_levels.txt"), "# B:W\n0 0 0 2000\n0 0.5\n");
    write_file(d.file("bc_no_record.txt"), "# B:W\n0 1000\n");
    write_file(d.file("bc_mixed.txt"), "# B:W\n0 1000\n0 0\n30 0.5 0.7\n60 1\n");
    write_file(d.file("bc_zigzag.txt"), "# B:W\n0 0 0 1500 0 1000\n0 0 0 0\n60 1 1 1\n");
    write_file(d.file("bc_single.txt"), "# B:W\n0 1000\n0 0.5\n");
}

// The outputs every failing row names; they exist before the run.
const char* const sentinel_files[] = {"table.dat", "tr.out", "out00000.grd"};
const char* const sentinel_text = "written by an earlier run\n";

// The options of a basin run with both tables and a grid series, and the run.
const std::vector<std::string> basin_opts{"-t1", "-N3", "-Gout,1", "-T1,gauges.txt,table.dat",
                                          "-Ltracers.txt,tr.out"};
const std::vector<std::string> basin = std::vector<std::string>{"bathy.grd", "source.grd"} + basin_opts;
// The same outputs on the nested pair's parent.
const std::vector<std::string> parent{"p.grd", "ps.grd", "-t2", "-N3", "-Gout,1",
                                      "-T1,gauges.txt,table.dat", "-Ltracers.txt,tr.out"};
// The basin forced on its west edge instead of a source grid.
const std::vector<std::string> forced{"bathy.grd", "-t1", "-N3", "-Gout,1",
                                      "-T1,gauges.txt,table.dat", "-Ltracers.txt,tr.out"};

struct bad_case {
    std::string name;
    std::vector<std::string> args;
    int status;       // 255 is exit status -1
    std::string err;  // all of standard error when status is 255; its start when 0
};

void run_cases(const std::vector<bad_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_inputs(d);
        for (const char* f : sentinel_files) write_file(d.file(f), sentinel_text);
        const run_result r = run_pelago(c.args, d.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status == 0) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_NE(r.err.find("CPU secs/ticks"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.err, c.err);
        for (const char* f : sentinel_files)
            EXPECT_EQ(read_file(d.file(f)), sentinel_text) << f << " was changed by a failed run";
    }
}

}  // namespace

// A missing, empty, truncated, Surfer 7 or non-grid file for every grid
// argument: the bathymetry, the initial surface, a nested bathymetry and the
// momentum grids of a hot start.
TEST(BadInput, EveryGridArgument) {
    struct defect {
        const char* name;
        std::string file;  // for the basin / parent geometry
        std::string nested_file;
    };
    const std::string not6 = " Invalid bathymetry grid. Not in the Surfer 6 format\n";
    const std::string not6_source = " Invalid source grid. Possibly it is in the Surfer 7 format\n";
    const std::string not6_nested = " Invalid bathymetry grid. Possibly it is in the Surfer 7 format\n";
    const std::string not6_moment = " Invalid moment grid. Not in the Surfer 6 format\n";
    const std::string missing = "PELAGO: Unable to read file -- missing.grd\n";
    // A file without a Surfer 6 tag is offered to GDAL, which says it cannot read it.
    auto other = [](const std::string& f) {
        return pelago::have_gdal()
                   ? "PELAGO: " + f + " is neither a Surfer 6 grid nor a raster that GDAL can open\n"
                   : "PELAGO: " + f + " is not a Surfer 6 grid, and this pelago was built without "
                                      "GDAL: no other grid format can be read (convert it with "
                                      "gdal_translate -of GSBG)\n";
    };
    const std::vector<bad_case> cases = {
        {"bathymetry missing", std::vector<std::string>{"missing.grd", "source.grd"} + basin_opts, 255,
         missing + "PELAGO: missing.grd" + not6},
        {"bathymetry empty", std::vector<std::string>{"empty.grd", "source.grd"} + basin_opts, 255,
         other("empty.grd") + "PELAGO: empty.grd" + not6},
        {"bathymetry truncated", std::vector<std::string>{"trunc.grd", "source.grd"} + basin_opts, 255,
         "PELAGO: Grid trunc.grd holds only 100 of the 441 values its header announces\n"},
        {"bathymetry Surfer 7", std::vector<std::string>{"s7.grd", "source.grd"} + basin_opts, 255,
         other("s7.grd") + "PELAGO: s7.grd" + not6},
        {"bathymetry not a grid", std::vector<std::string>{"text.grd", "source.grd"} + basin_opts, 255,
         other("text.grd") + "PELAGO: text.grd" + not6},

        {"source missing", std::vector<std::string>{"bathy.grd", "missing.grd"} + basin_opts, 255,
         missing + "PELAGO: missing.grd" + not6_source},
        {"source empty", std::vector<std::string>{"bathy.grd", "empty.grd"} + basin_opts, 255,
         other("empty.grd") + "PELAGO: empty.grd" + not6_source},
        {"source truncated", std::vector<std::string>{"bathy.grd", "trunc.grd"} + basin_opts, 255,
         "PELAGO: Grid trunc.grd holds only 100 of the 441 values its header announces\n"},
        {"source Surfer 7", std::vector<std::string>{"bathy.grd", "s7.grd"} + basin_opts, 255,
         other("s7.grd") + "PELAGO: s7.grd" + not6_source},
        {"source not a grid", std::vector<std::string>{"bathy.grd", "text.grd"} + basin_opts, 255,
         other("text.grd") + "PELAGO: text.grd" + not6_source},

        {"nested missing", parent + std::vector<std::string>{"-1missing.grd"}, 255,
         missing + "PELAGO: missing.grd" + not6_nested},
        {"nested empty", parent + std::vector<std::string>{"-1empty.grd"}, 255,
         other("empty.grd") + "PELAGO: empty.grd" + not6_nested},
        {"nested truncated", parent + std::vector<std::string>{"-1ctrunc.grd"}, 255,
         "PELAGO: Grid ctrunc.grd holds only 100 of the 324 values its header announces\n"},
        {"nested Surfer 7", parent + std::vector<std::string>{"-1s7.grd"}, 255,
         other("s7.grd") + "PELAGO: s7.grd" + not6_nested},
        {"nested not a grid", parent + std::vector<std::string>{"-1text.grd"}, 255,
         other("text.grd") + "PELAGO: text.grd" + not6_nested},

        {"moment missing", parent + std::vector<std::string>{"-Hmx.grd,missing.grd"}, 255,
         missing + "PELAGO: missing.grd" + not6_moment},
        {"moment empty", parent + std::vector<std::string>{"-Hempty.grd,my.grd"}, 255,
         other("empty.grd") + "PELAGO: empty.grd" + not6_moment},
        {"moment truncated", parent + std::vector<std::string>{"-Hmx.grd,ptrunc.grd"}, 255,
         "PELAGO: Grid ptrunc.grd holds only 100 of the 441 values its header announces\n"},
        {"moment Surfer 7", parent + std::vector<std::string>{"-Hs7.grd,my.grd"}, 255,
         other("s7.grd") + "PELAGO: s7.grd" + not6_moment},
        {"moment not a grid", parent + std::vector<std::string>{"-Hmx.grd,text.grd"}, 255,
         other("text.grd") + "PELAGO: text.grd" + not6_moment},
    };
    run_cases(cases);
}

// Grids that do not match: sizes, regions, a nested grid beside or across
// its parent's cells.
TEST(BadInput, GridsOfDifferentSizesOrRegions) {
    const std::vector<bad_case> cases = {
        {"source of another size", std::vector<std::string>{"bathy.grd", "s19.grd"} + basin_opts, 255,
         "Bathymetry and source grids have different rows/columns\n21 21 21 19\n"},
        {"source over another region", std::vector<std::string>{"bathy.grd", "shifted.grd"} + basin_opts,
         255,
         "Bathymetry and source grids do not cover the same region\n"
         "100.000000 0.000000 2100.000000 2000.000000\n"
         "0.000000 0.000000 2000.000000 2000.000000\n"},
        {"moment grid of another size", parent + std::vector<std::string>{"-Hmx.grd,m19.grd"}, 255,
         "Bathymetry and moment grids have different rows/columns\n"},
        // The gauges and tracers are looked for on the nested grid (the save
        // level) before its place in the parent is checked.
        {"nested grid outside its parent", parent + std::vector<std::string>{"-1cout.grd"}, 255,
         "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n"
         "PELAGO - WARNING: No tracers inside the (inner?) grid\n"
         "PELAGO: nested grid 1 does not fit inside grid 0: its corner nodes (rows 4 to 11, "
         "columns 24 to 31) must lie within rows 0 to 20 and columns 0 to 20.\n"},
        {"nested grid off the parent's cell edges", parent + std::vector<std::string>{"-1cmis.grd"},
         255,
         "Lower left corner of doughter grid does not obey to the nesting rules.\n"
         "X_MIN should be (in grid registration):\n\t1400.000000\n"
         "Upper right corner of doughter grid does not obey to the nesting rules.\n"
         "X_MAX should be (in grid registration):\n\t3100.000000\n"},
    };
    run_cases(cases);
}

// A region, a prism, a gauge file or a tracer file that lies wholly outside
// the grid. Without gauges or tracers inside, the run goes on without them.
TEST(BadInput, OutsideTheGrid) {
    const std::vector<bad_case> cases = {
        {"region", basin + std::vector<std::string>{"-R5000/6000/0/100"}, 255,
         "PELAGO: Error -R option. The region 5000/6000/0/100 does not overlap the grid being saved "
         "(0/2000/0/2000).\n"},
        {"prism", forced + std::vector<std::string>{"-Fk5000/6000/0/100"}, 255,
         "PELAGO: the prism 5000/6000/0/100 lies wholly outside the grid\n"},
        // Narrower than a cell and west of the grid: it holds no node at all.
        {"prism holding no node", forced + std::vector<std::string>{"-Fk-40/-10/0/100"}, 255,
         "PELAGO: the prism -40/-10/0/100 lies wholly outside the grid\n"},
        {"centred prism", forced + std::vector<std::string>{"-Fkc5000/6000/2/2"}, 255,
         "PELAGO: the prism 5000/6000/2/2 lies wholly outside the grid\n"},
        {"gauge file",
         {"bathy.grd", "source.grd", "-t1", "-N3", "-Gout,1", "-T1,gauges_out.txt,table.dat"}, 0,
         "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n"},
        {"tracer file", {"bathy.grd", "source.grd", "-t1", "-N3", "-Gout,1", "-Ltracers_out.txt,tr.out"},
         0, "PELAGO - WARNING: No tracers inside the (inner?) grid\n"},
    };
    run_cases(cases);
}

// Point files that are no regular file are refused like missing ones (the
// maregraphs stop the run, the tracers are dropped); points with coordinates
// that are not finite are dropped with a warning that counts them. A prism
// clipped to the grid, or holding no node, is warned about.
TEST(BadInput, PointFilesAndPrismsThatDoNotFit) {
    const std::vector<std::string> run{"bathy.grd", "source.grd", "-t1", "-N3", "-Gout,1"};
    const std::vector<bad_case> cases = {
        {"gauge file a directory", run + std::vector<std::string>{"-T1,adir,table.dat"}, 255,
         "PELAGO: Unable to open file adir: it is not a regular file - exiting\n"},
        {"tracer file a directory", run + std::vector<std::string>{"-Ladir,tr.out"}, 0,
         "PELAGO: Unable to open file adir: it is not a regular file - exiting\n"
         "PELAGO: Warning file adir has no valid data. Ignoring this option\n"},
        {"gauges with coordinates not finite",
         run + std::vector<std::string>{"-T1,gauges_nan.txt,table.dat"}, 0,
         "PELAGO: Warning, 2 maregraphs of file gauges_nan.txt dropped: coordinates that are not "
         "finite numbers (the first at line 2).\n"},
        // The basin's nodes lie 100 m apart from 0 to 2000 (columns 0..20):
        // columns 20..23 by rows 7..8 asked, column 20 kept.
        {"prism reaching beyond the grid", forced + std::vector<std::string>{"-Fk1850/2250/550/750"}, 0,
         "PELAGO: Warning, the prism 1850/2250/550/750 reaches outside the grid: 2 of its 8 nodes "
         "are kept.\n"},
        // Narrower than a cell, between the columns at 1000 and 1100.
        {"prism holding no node", forced + std::vector<std::string>{"-Fk1010/1040/500/700"}, 0,
         "PELAGO: Warning, the prism 1010/1040/500/700 holds no node of the grid (0 of 0 nodes): "
         "the sea starts flat.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_inputs(d);
        std::filesystem::create_directory(d.file("adir"));
        write_file(d.file("gauges_nan.txt"), "1000 1000 centre\nnan nan g1\n500 inf g2\n");
        for (const char* f : sentinel_files) write_file(d.file(f), sentinel_text);
        const run_result r = run_pelago(c.args, d.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_NE(r.err.find("CPU secs/ticks"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
            for (const char* f : sentinel_files)
                EXPECT_EQ(read_file(d.file(f)), sentinel_text) << f << " was changed by a refused run";
        }
    }
    // The gauge kept is the one at the centre.
    temp_dir d;
    write_inputs(d);
    write_file(d.file("gauges_nan.txt"), "1000 1000 centre\nnan nan g1\n500 inf g2\n");
    const run_result r = run_pelago(run + std::vector<std::string>{"-T1,gauges_nan.txt,t.dat"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = read_file(d.file("t.dat"));
    EXPECT_NE(table.find("centre"), std::string::npos) << table;
    EXPECT_EQ(table.find("g1"), std::string::npos) << table;
    EXPECT_EQ(table.find("g2"), std::string::npos) << table;
}

// Every product written into a directory that does not exist.
TEST(BadInput, UnwritableOutputDirectory) {
    const std::vector<std::string> run{"bathy.grd", "source.grd", "-t1", "-N3"};
    const std::vector<bad_case> cases = {
        {"grid series", run + std::vector<std::string>{"-Gnodir/out,1"}, 255,
         "PELAGO: Unable to write the grids nodir/out: directory nodir does not exist or is not "
         "writable - exiting\n"},
        {"maximum grid", run + std::vector<std::string>{"-Gnodir/out,1000", "-M"}, 255,
         "PELAGO: Unable to write the grids nodir/out: directory nodir does not exist or is not "
         "writable - exiting\n"},
        {"maximum speed", run + std::vector<std::string>{"-Gnodir/out,1000", "-Sn+s"}, 255,
         "PELAGO: Unable to write the grids nodir/out: directory nodir does not exist or is not "
         "writable - exiting\n"},
        {"dry-beach mask", run + std::vector<std::string>{"-Gout,1", "-M-nodir/lb.grd"}, 255,
         "PELAGO: Unable to write the dry-beach mask nodir/lb.grd: directory nodir does not exist "
         "or is not writable - exiting\n"},
        {"inundated-beach mask", run + std::vector<std::string>{"-Gout,1", "-M+nodir/sb.grd"}, 255,
         "PELAGO: Unable to write the inundated-beach mask nodir/sb.grd: directory nodir does not "
         "exist or is not writable - exiting\n"},
        {"maregraph table", run + std::vector<std::string>{"-Gout,1", "-T1,gauges.txt,nodir/t.dat"},
         255, "pelago: Unable to create file nodir/t.dat - exiting\n"},
        {"maregraph netCDF", run + std::vector<std::string>{"-Gout,1", "-T1,gauges.txt,nodir/t.nc+n"},
         255, "pelago: Unable to create file nodir/t.nc - exiting\n"},
        {"Green's functions",
         {"bathy.grd", "-t1", "-N3", "-T1,gauges.txt,nodir/gr.nc", "-Fk500/700/500/700/1x2"}, 255,
         "pelago: Unable to create file nodir/gr.nc - exiting\n"},
        {"3D stack", run + std::vector<std::string>{"-Znodir/st,1"}, 255,
         "PELAGO: Unable to create file nodir/st.nc - exiting\nPELAGO: failure to create netCDF "
         "file\n"},
        {"MOST files", run + std::vector<std::string>{"-Gout,1", "-nnodir/mo"}, 255,
         "PELAGO: Unable to create file nodir/mo_ha.nc - exiting\n"
         "PELAGO: Unable to create file nodir/mo_ua.nc - exiting\n"
         "PELAGO: Unable to create file nodir/mo_va.nc - exiting\n"
         "PELAGO: failure to create one or more of the MOST files\n"},
        {"SWW file", run + std::vector<std::string>{"-Gout,1", "-Anodir/r.sww"}, 255,
         "PELAGO: Unable to create file -- nodir/r.sww -- exiting\nPELAGO: failure to create "
         "ANUGA SWW file.\n"},
        // Tracers are an optional product: the run goes on without them.
        {"tracer table", run + std::vector<std::string>{"-Gout,1", "-Ltracers.txt,nodir/tr.out"}, 0,
         "PELAGO: Unable to open output tracers file nodir/tr.out - ignoring this option\n"},
    };
    run_cases(cases);
}

// Boundary-condition files with bad records, and one whose odd record is
// only skipped.
TEST(BadInput, BoundaryFileRecords) {
    const std::vector<bad_case> cases = {
        {"missing file", forced + std::vector<std::string>{"-Bnone.txt"}, 255,
         "PELAGO: Unable to open file none.txt - exiting\n"},
        {"record of one field", forced + std::vector<std::string>{"-Bbc_one_field.txt"}, 255,
         "PELAGO: Variables on bnc file (bc_one_field.txt) must be (t,z1,[z2,...]), but got only "
         "1 fields\n"},
        {"points line without pairs", forced + std::vector<std::string>{"-Bbc_odd_points.txt"}, 255,
         "PELAGO: bc_odd_points.txt Must have at least one pair of (x,y) points\n"},
        {"value not a number", forced + std::vector<std::string>{"-Bbc_not_number.txt"}, 255,
         "PELAGO: bc_not_number.txt line 4: \"abc\" is not a finite number\n"},
        {"value not finite", forced + std::vector<std::string>{"-Bbc_nan.txt"}, 255,
         "PELAGO: bc_nan.txt line 3: \"nan\" is not a finite number\n"},
        {"time going backwards", forced + std::vector<std::string>{"-Bbc_backwards.txt"}, 255,
         "PELAGO: bc_backwards.txt line 5: record time 5 does not increase on the previous record "
         "time 10\n"},
        {"fewer levels than points", forced + std::vector<std::string>{"-Bbc_few_levels.txt"}, 255,
         "PELAGO: bc_few_levels.txt line 3: the records hold 1 water levels but the points line "
         "gives 2 points\n"},
        {"no record", forced + std::vector<std::string>{"-Bbc_no_record.txt"}, 255,
         "PELAGO: bc_no_record.txt holds no record of (t,z1,[z2,...])\n"},
        {"points not monotonic along the side", forced + std::vector<std::string>{"-Bbc_zigzag.txt"},
         255,
         "PELAGO: bc_zigzag.txt line 2: the points must be strictly monotonic in y along the "
         "forced west side, but point 3 (y = 1000) follows y = 1500\n"},
        {"a single record", forced + std::vector<std::string>{"-Bbc_single.txt"}, 255,
         "PELAGO: bc_single.txt holds a single record of (t,z1,[z2,...]); a series needs at least "
         "two to interpolate in time\n"},
        {"record of another length", forced + std::vector<std::string>{"-Bbc_mixed.txt"}, 0,
         "PELAGO: WARNING, expected 2 variables but found 3 Ignoring this entry\n"},
    };
    run_cases(cases);
}

// Every option with a missing or malformed value. Errors of the scan stop the
// run before any file is looked at, each with one line naming the option.
TEST(BadInput, OptionValues) {
    struct opt_case {
        std::string arg;
        std::string err;
    };
    auto nan_msg = [](const std::string& opt, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, '" + text + "' is not a number.\n";
    };
    auto beyond = [](const std::string& opt, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, '" + text +
               "' is beyond the range of a 32-bit integer (-2147483648 to 2147483647).\n";
    };
    auto reversed = [](const std::string& opt, const std::string& noun, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, the " + noun + " " + text +
               " is empty or reversed: west must be less than east and south less than north.\n";
    };
    auto not_region = [](const std::string& opt, const std::string& noun, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, '" + text + "' is not a " + noun +
               " west/east/south/north.\n";
    };
    const std::vector<opt_case> cases = {
        {"-t", "PELAGO: Error -t option. Time step of simulation not provided or negative.\n"},
        {"-t-1", "PELAGO: Error -t option. Time step of simulation not provided or negative.\n"},
        {"-tabc", nan_msg("-t", "abc")},
        {"-t2xyz", nan_msg("-t", "2xyz")},
        {"-Cnan", "PELAGO: Error, -C option, 'nan' is not a finite number.\n"},
        {"-N99999999999", beyond("-N", "99999999999")},
        {"-Gwave,99999999999", beyond("-G", "99999999999")},
        {"-Gwave,-10", "PELAGO: Error, -G option, the saving interval must not be negative (got -10).\n"},
        {"-N", nan_msg("-N", "")},
        {"-Nabc", nan_msg("-N", "abc")},
        {"-Gout,", nan_msg("-G", "")},
        {"-Gout,abc", nan_msg("-G", "abc")},
        {"-Gout+x,1", nan_msg("-G", "x")},
        {"-Zrun,x", nan_msg("-Z", "x")},
        {"-T", "PELAGO: Error, -T option, must provide at least a interval and maregs file name\n"},
        {"-T10", "PELAGO: Error, -T option, must provide at least a interval and maregs file name\n"},
        {"-T,gauges.txt", nan_msg("-T", "")},
        {"-Tx,gauges.txt", nan_msg("-T", "x")},
        {"-T0,gauges.txt", "PELAGO: error, -T or -O options imply a saving interval\n"},
        {"-O", "PELAGO: Error, -O option, must provide interval and output maregs file name\n"},
        {"-Ox,o.dat", nan_msg("-O", "x")},
        {"-Hmx", "PELAGO: Error, -H option (Hot start), must provide names of moment_X, moment_Y "
                 "files.\n"},
        {"-Hmx.grd,my.grd,abc", nan_msg("-H", "abc")},
        {"-Lx", "PELAGO: Error, -L option, must provide at least the tracers file name\n"},
        {"-F", "PELAGO: Error, -F option, must provide all 9 parameters.\n"},
        {"-F1/2/3", "PELAGO: Error, -F option, must provide all 9 parameters.\n"},
        {"-Fk", not_region("-Fk", "prism box", "")},
        {"-Fk1/2", not_region("-Fk", "prism box", "1/2")},
        {"-Fk50000/50000/50000/50000", reversed("-Fk", "prism box", "50000/50000/50000/50000")},
        {"-Fk0/1000/0/1000/x2", nan_msg("-Fk", "")},
        {"-Fk0/1000/0/1000/0x0",
         "PELAGO: Error, -Fk option, the prism matrix must have at least one row and one column.\n"},
        {"-R", not_region("-R", "region", "")},
        {"-R1/2/3", not_region("-R", "region", "1/2/3")},
        {"-Rabc/2/3/4", not_region("-R", "region", "abc/2/3/4")},
        {"-R5000/4000/0/1000", reversed("-R", "region", "5000/4000/0/1000")},
        {"-R1/2/3/4/5", "PELAGO: Error, -R option, more than four fields in -R1/2/3/4/5\n"},
        {"-X", nan_msg("-X", "")},
        {"-X0.1,abc", nan_msg("-X", "abc")},
        {"-X0.1+x", nan_msg("-X", "x")},
        {"-x", nan_msg("-x", "")},
        {"-xabc", nan_msg("-x", "abc")},
        {"-Cabc", nan_msg("-C", "abc")},
        {"-Qabc", nan_msg("-Q", "abc")},
        {"-Jabc", nan_msg("-J", "abc")},
        {"-J+abc", nan_msg("-J", "abc")},
        {"-E,abc", nan_msg("-E", "abc")},
        {"-EPS4=", nan_msg("-E", "")},
        {"-EPS4=abc", nan_msg("-E", "abc")},
        {"-A", "PELAGO: Error -A option. Must provide a name for the .SWW file.\n"},
        {"-n", "PELAGO: Error -n option. Must provide a base name for the MOST files.\n"},
        {"-B", "PELAGO: Error -B option. Must provide the name of the boundary-condition file.\n"},
        {"-1", "PELAGO: Error -1 option. Must provide the name of the nested bathymetry grid.\n"},
    };
    // A second -T would only be ignored: the -T rows go without the first.
    const std::vector<std::string> no_gauges{"bathy.grd", "source.grd", "-t1", "-N3", "-Gout,1",
                                             "-Ltracers.txt,tr.out"};
    std::vector<bad_case> rows;
    for (const auto& c : cases)
        rows.push_back({c.arg, (c.arg.rfind("-T", 0) == 0 ? no_gauges : basin) + std::vector<std::string>{c.arg},
                        255, c.err});
    // A time step above the Courant limit of the basin (3.194 s).
    rows.push_back({"-t4", basin + std::vector<std::string>{"-t4"}, 255,
                    "PELAGO: Error: dt is greater than dtCFL (3.194). No way that this would work. "
                    "Stopping here.\n"});
    run_cases(rows);
}

// The tables named by a run that does start lose their old contents.
TEST(BadInput, TablesOfARunThatStartsAreRewritten) {
    temp_dir d;
    write_inputs(d);
    for (const char* f : sentinel_files) write_file(d.file(f), sentinel_text);
    const run_result r = run_pelago(basin, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* f : sentinel_files) {
        const std::string now = read_file(d.file(f));
        EXPECT_EQ(now.find(sentinel_text), std::string::npos) << f;
        EXPECT_FALSE(now.empty()) << f;
    }
}

namespace {

// Length of a dimension of a netCDF file, -1 when the file or the dimension
// cannot be read.
long nc_dim_length(const std::string& path, const char* dim) {
    int id = -1, dimid = -1;
    std::size_t len = 0;
    if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return -1;
    const bool ok = nc_inq_dimid(id, dim, &dimid) == NC_NOERR && nc_inq_dimlen(id, dimid, &len) == NC_NOERR;
    nc_close(id);
    return ok ? static_cast<long>(len) : -1;
}

bool nc_has_attribute(const std::string& path, const char* var, const char* att) {
    int id = -1, varid = -1;
    if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return false;
    const bool ok = nc_inq_varid(id, var, &varid) == NC_NOERR &&
                    nc_inq_att(id, varid, att, nullptr, nullptr) == NC_NOERR;
    nc_close(id);
    return ok;
}

std::size_t count_lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// A time step just below the Courant error (3.1 s for a limit of 3.194 s) is
// unstable on the 2-D basin: the state blows up within 100 cycles. The run
// stops at the first check with one message and status -1, and every product
// is finished with the cycles that were sound: the stack closed with its
// ranges, the netCDF gauges with their 10 samples, the tracer table with its
// 100 rows.
TEST(BadInput, NumericalBlowUpStopsTheRunWithClosedProducts) {
    temp_dir d;
    write_inputs(d);
    const run_result r = run_pelago({"bathy.grd", "source.grd", "-t3.1", "-N1000", "-Zst,100",
                                     "-T10,gauges.txt,g.nc+n", "-Ltracers.txt,tr.out"},
                                    d.path);
    EXPECT_EQ(r.status, 255);
    const std::string head =
        "PELAGO: Numerical instability after cycle 100 (t = 313.1 s): level 0, node x = ";
    const std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, and the last: " << line;
    EXPECT_NE(line.find("Stopping the run; consider a smaller time step (-t).\n"), std::string::npos);
    EXPECT_EQ(r.err.find("CPU secs/ticks"), std::string::npos);

    EXPECT_EQ(nc_dim_length(d.file("st.nc"), "time"), 1);  // the layer of cycle 0
    EXPECT_TRUE(nc_has_attribute(d.file("st.nc"), "z", "actual_range"));
    EXPECT_EQ(nc_dim_length(d.file("g.nc"), "time"), 10);  // cycles 0, 10, ..., 90
    EXPECT_EQ(count_lines(read_file(d.file("tr.out"))), 100u);
}

// A boundary series that turns absurd after 150 s drives the forced edge of a
// quiet sea beyond any tsunami: the scan after the sound one of cycle 100
// finds it, although only the few nodes that moved since are looked at, and
// names a node next to the forced edge.
TEST(BadInput, BlowUpLongAfterTheStartOfAQuietSea) {
    temp_dir d;
    const int nx = 60, ny = 40;
    write_ascii_grid(d.file("deep.grd"), nx, ny, 0, 5900, 0, 3900,
                     std::vector<double>(static_cast<std::size_t>(nx) * ny, -50.0));
    write_file(d.file("wild.txt"), "# side: B:W (west)\n0.0 2000.0\n0.0 0.0\n149.0 0.0\n"
                                   "150.0 5000.0\n400.0 5000.0\n");
    const run_result r = run_pelago({"deep.grd", "-Bwild.txt", "-t1", "-N350", "-Gq,1000"}, d.path);
    EXPECT_EQ(r.status, 255);
    const std::string head = "PELAGO: Numerical instability after cycle 200 (t = 201 s): level 0, node x = ";
    const std::size_t at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t col = r.err.find("(column ", at);
    ASSERT_NE(col, std::string::npos) << r.err;
    EXPECT_LE(std::atoi(r.err.c_str() + col + 8), 1) << r.err;
}

namespace {

// A Surfer 6 ASCII grid of `fill` whose nodes k (r*nx + c) hold the given
// tokens as they stand ("nan", "-inf", "1.70141e38", "abc"). The header's
// range is that of the data, as Surfer writes it.
void write_grid_with(const std::string& path, int nx, int ny, double x0, double x1, double y0,
                     double y1, double fill, const std::vector<std::pair<int, std::string>>& odd) {
    std::vector<std::string> tok(static_cast<std::size_t>(nx) * ny, std::to_string(fill));
    for (const auto& [k, t] : odd) tok[static_cast<std::size_t>(k)] = t;
    std::string t = "DSAA\n" + std::to_string(nx) + " " + std::to_string(ny) + "\n" +
                    std::to_string(x0) + " " + std::to_string(x1) + "\n" + std::to_string(y0) + " " +
                    std::to_string(y1) + "\n" + std::to_string(fill) + " " + std::to_string(fill) +
                    "\n";
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) t += tok[static_cast<std::size_t>(r) * nx + c] + " ";
        t += "\n";
    }
    write_file(path, t);
}

// A binary header claiming nx x ny nodes, followed by `bytes` bytes of
// zeros; a file of the full length is made sparse (nothing is written).
void write_binary_claim(const std::string& path, int nx, int ny, double inc, long long bytes) {
    pelago::surfer6_header h{};
    std::memcpy(h.id, "DSBB", 4);
    h.nx = static_cast<int16_t>(nx);
    h.ny = static_cast<int16_t>(ny);
    h.x_max = (nx - 1) * inc;
    h.y_max = (ny - 1) * inc;
    h.z_min = h.z_max = -100;
    write_file(path, std::string(reinterpret_cast<const char*>(&h), sizeof h));
    std::filesystem::resize_file(path, sizeof h + static_cast<std::uintmax_t>(bytes));
}

}  // namespace

// NaN, an infinity or the blanking value in a grid that must give every node a
// value (a bathymetry, a nested bathymetry, a momentum grid of a hot start) is
// refused when read, with the count and the first node; a word among the
// values of an ASCII grid is refused like a grid cut short. In the initial
// surface such nodes start with no displacement, after one warning.
TEST(BadInput, BadValuesInGrids) {
    const int k53 = 3 * 21 + 5;  // column 5, row 3 of a 21 x 21 grid
    const std::string no_value = " node without a value (NaN, infinite or blanked with 1.70141e38), ";
    struct grid_file {
        const char* name;
        int n;            // nodes a side (c.grd is 18)
        double x0, x1;    // the same range in y
        double fill;
        std::vector<std::pair<int, std::string>> odd;
    };
    const grid_file files[] = {
        {"b_nan.grd", 21, 0, 2000, -100, {{k53, "nan"}}},
        {"b_inf.grd", 21, 0, 2000, -100, {{k53, "-inf"}}},
        {"b_blank.grd", 21, 0, 2000, -100, {{10 * 21 + 2, "1.70141e+38"}, {k53, "1.70141e38"}}},
        {"b_word.grd", 21, 0, 2000, -100, {{k53, "abc"}}},
        {"s_word.grd", 21, 0, 2000, 0, {{k53, "12abc"}}},
        {"s_nan.grd", 21, 0, 2000, 0, {{k53, "nan"}, {k53 + 1, "inf"}, {k53 + 2, "-1.70141e38"}}},
        {"c_nan.grd", 18, 1400, 3100, -200, {{9 * 18 + 9, "NaN"}}},
        {"my_inf.grd", 21, 0, 6000, 0, {{4 * 21 + 2, "inf"}}},
    };
    const std::vector<bad_case> cases = {
        {"bathymetry NaN", std::vector<std::string>{"b_nan.grd", "source.grd"} + basin_opts, 255,
         "PELAGO: Grid b_nan.grd has 1" + no_value + "the first at column 5, row 3 (x = 500, y = 300)\n"},
        {"bathymetry infinity", std::vector<std::string>{"b_inf.grd", "source.grd"} + basin_opts, 255,
         "PELAGO: Grid b_inf.grd has 1" + no_value + "the first at column 5, row 3 (x = 500, y = 300)\n"},
        // The first node in storage order, the southern row first.
        {"bathymetry blanked", std::vector<std::string>{"b_blank.grd", "source.grd"} + basin_opts, 255,
         "PELAGO: Grid b_blank.grd has 2 nodes without a value (NaN, infinite or blanked with "
         "1.70141e38), the first at column 5, row 3 (x = 500, y = 300)\n"},
        {"bathymetry blanked, binary", std::vector<std::string>{"b_blank.bin", "source.grd"} + basin_opts,
         255, "PELAGO: Grid b_blank.bin has 1" + no_value + "the first at column 20, row 20 (x = 2000, y = 2000)\n"},
        {"nested bathymetry NaN", parent + std::vector<std::string>{"-1c_nan.grd"}, 255,
         "PELAGO: Grid c_nan.grd has 1" + no_value + "the first at column 9, row 9 (x = 2300, y = 2300)\n"},
        {"momentum infinity", parent + std::vector<std::string>{"-Hmx.grd,my_inf.grd"}, 255,
         "PELAGO: Grid my_inf.grd has 1" + no_value + "the first at column 2, row 4 (x = 600, y = 1200)\n"},
        {"bathymetry word", std::vector<std::string>{"b_word.grd", "source.grd"} + basin_opts, 255,
         "PELAGO: Grid b_word.grd holds \"abc\" where the value of column 5, row 3 should be; it is "
         "not a number\n"},
        {"source word", std::vector<std::string>{"bathy.grd", "s_word.grd"} + basin_opts, 255,
         "PELAGO: Grid s_word.grd holds \"12abc\" where the value of column 5, row 3 should be; it "
         "is not a number\n"},
        {"source NaN, infinity and blank", std::vector<std::string>{"bathy.grd", "s_nan.grd"} + basin_opts, 0,
         "PELAGO: Warning, the initial surface s_nan.grd has 3 nodes without a value (NaN, infinite "
         "or blanked with 1.70141e38); they start with no displacement (0).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_inputs(d);
        for (const auto& f : files)
            write_grid_with(d.file(f.name), f.n, f.n, f.x0, f.x1, f.x0, f.x1, f.fill, f.odd);
        std::vector<float> z(441, -100.0f);
        z[440] = 1.70141e38f;
        ASSERT_EQ(pelago::write_grid_binary(d.file("b_blank.bin").c_str(), 0, 0, 100, 100, 0, 0, 21,
                                            21, 21, z.data()),
                  0);
        for (const char* f : sentinel_files) write_file(d.file(f), sentinel_text);
        const run_result r = run_pelago(c.args, d.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_NE(r.err.find("CPU secs/ticks"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.err, c.err);
        for (const char* f : sentinel_files)
            EXPECT_EQ(read_file(d.file(f)), sentinel_text) << f << " was changed by a refused run";
    }
}

// A sea at rest whose initial surface has a NaN node stays at rest: the node
// counts as no displacement, so every product equals that of a surface of
// zeros (before, it became a hole down to the sea floor).
TEST(BadInput, NanInTheInitialSurfaceOfASeaAtRestMovesNothing) {
    temp_dir d;
    write_inputs(d);
    write_grid_with(d.file("rest_nan.grd"), 21, 21, 0, 2000, 0, 2000, 0, {{10 * 21 + 10, "nan"}});
    write_grid_with(d.file("rest.grd"), 21, 21, 0, 2000, 0, 2000, 0, {});
    const run_result a = run_pelago({"bathy.grd", "rest_nan.grd", "-t1", "-N20", "-Ga,10", "-M"}, d.path);
    const run_result b = run_pelago({"bathy.grd", "rest.grd", "-t1", "-N20", "-Gb,10", "-M"}, d.path);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.err.find("PELAGO: Warning, the initial surface rest_nan.grd has 1 node without a "
                         "value (NaN, infinite or blanked with 1.70141e38); it starts with no "
                         "displacement (0).\n"),
              std::string::npos)
        << a.err;
    for (const char* f : {"00010.grd", "00019.grd", "_max.grd"}) {
        const std::string ga = read_file(d.file(std::string("a") + f));
        ASSERT_FALSE(ga.empty()) << f;
        EXPECT_EQ(ga, read_file(d.file(std::string("b") + f))) << f;
    }
    std::vector<double> mx(441, 1.0);
    pelago::grid_header h{};
    ASSERT_EQ(pelago::read_grid_binary(d.file("a_max.grd").c_str(), h, mx, 1), 0);
    for (double v : mx) EXPECT_EQ(v, 0.0);
}

// A header is checked against the length of its file before anything is
// allocated: the 456-byte file that claims 6000 x 6000 nodes is refused with
// the message of a grid cut short, within an address space of 1 GB that the
// 2.8 GB of its level arrays would not fit. (AddressSanitizer cannot run in
// so small an address space.)
TEST(BadInput, GridHeaderAgainstTheFileLength) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit does not leave room for AddressSanitizer";
#else
    const std::string short_msg =
        "PELAGO: Grid big.grd holds only 100 of the 36000000 values its header announces\n";
    struct row {
        const char* name;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"bathymetry", std::vector<std::string>{"big.grd", "big.grd"} + basin_opts},
        {"initial surface", std::vector<std::string>{"bathy.grd", "big.grd"} + basin_opts},
        {"nested bathymetry", parent + std::vector<std::string>{"-1big.grd"}},
        {"momentum grid", parent + std::vector<std::string>{"-Hbig.grd,my.grd"}},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_inputs(d);
        write_binary_claim(d.file("big.grd"), 6000, 6000, 1, 400);
        ASSERT_EQ(read_file(d.file("big.grd")).size(), 456u);
        const run_result r = run_pelago(c.args, d.path, {"ulimit -v 1000000 &&"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, short_msg);
    }
#endif
}

// Before the level arrays are allocated, the need of the run is compared with
// the memory this process may use (stated here through
// PELAGO_TEST_MEMORY_AVAILABLE); a run that cannot fit is refused with one
// message giving both figures, and so is its pre-flight check (-P), before
// either allocates anything. The grid files are sparse: full length, no data.
TEST(BadInput, RunThatCannotFitInTheMemory) {
    temp_dir d, in;  // the sparse grid apart from the run, whose files may be archived
    write_inputs(d);
    const long long n = 30000;
    const std::string huge = in.file("huge.grd");
    write_binary_claim(huge, static_cast<int>(n), static_cast<int>(n), 100, 4 * n * n);
    // Nine arrays of doubles per node and two coefficient rows per row; the
    // work array and the maximum, floats, on the saved level.
    const unsigned long long levels = 72ULL * n * n + 16ULL * n, outputs = 8ULL * n * n;
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.2f GiB", static_cast<double>(levels + outputs) / 1073741824.0);
    const std::string need = "PELAGO: The run needs " + std::string(gib) + " of memory (" +
                             std::to_string(levels + outputs) + " bytes: " + std::to_string(levels) +
                             " for the 1 level, " + std::to_string(outputs) +
                             " for the output arrays) but this process may use only 3.00 GiB "
                             "(3221225472 bytes, PELAGO_TEST_MEMORY_AVAILABLE) - exiting\n";
    std::vector<std::string> env = {"PELAGO_TEST_MEMORY_AVAILABLE=3221225472"};
#if !defined(__SANITIZE_ADDRESS__)
    env.insert(env.begin(), "ulimit -v 2000000 &&");
#endif
    for (const char* extra : {"-V", "-P"}) {
        SCOPED_TRACE(extra);
        const run_result r =
            run_pelago({huge, huge, "-t1", "-N1", "-Gout,1", extra}, d.path, env);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, need);
        EXPECT_FALSE(file_exists(d.file("out00000.grd")));
    }

    // Without a stated figure, the system's: MemAvailable (or a cgroup's
    // room, when that is smaller), wherever it cannot hold the 67 GB.
    {
        unsigned long long avail_kb = 0;
        std::ifstream mi("/proc/meminfo");
        for (std::string line; std::getline(mi, line);)
            if (line.rfind("MemAvailable:", 0) == 0) avail_kb = std::stoull(line.substr(13));
        if (avail_kb > 0 && avail_kb * 1024 < levels + outputs) {
            std::vector<std::string> sys_env;
#if !defined(__SANITIZE_ADDRESS__)
            sys_env.push_back("ulimit -v 2000000 &&");
#endif
            const run_result r = run_pelago({huge, huge, "-t1", "-N1", "-Gout,1", "-P"}, d.path, sys_env);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err.rfind(need.substr(0, need.find(" but this process")), 0), 0u) << r.err;
            EXPECT_TRUE(r.err.find("MemAvailable of /proc/meminfo) - exiting\n") != std::string::npos ||
                        r.err.find(" of cgroup ") != std::string::npos)
                << r.err;
        }
    }

    // The figure is the run's own need: the small basin (about 36 KB) fits in
    // a megabyte and not in 30000 bytes.
    const run_result fits = run_pelago(basin, d.path, {"PELAGO_TEST_MEMORY_AVAILABLE=1000000"});
    EXPECT_EQ(fits.status, 0) << fits.err;
    const run_result tight = run_pelago(basin, d.path, {"PELAGO_TEST_MEMORY_AVAILABLE=30000"});
    EXPECT_EQ(tight.status, 255);
    EXPECT_EQ(tight.err.rfind("PELAGO: The run needs ", 0), 0u) << tight.err;
    EXPECT_NE(tight.err.find("but this process may use only 29.3 KiB (30000 bytes, "
                             "PELAGO_TEST_MEMORY_AVAILABLE) - exiting\n"),
              std::string::npos)
        << tight.err;
}

// The same refusal under a real memory limit: a cgroup v2 child of this
// process's cgroup with memory.max of 256 MiB, which the 2.6 GB of a
// 6000 x 6000 level cannot fit. Skipped where this process may not make such
// a cgroup (no unified hierarchy, no memory controller for its children, no
// write access).
TEST(BadInput, RunThatCannotFitInItsCgroup) {
    std::string own;
    {
        std::ifstream in("/proc/self/cgroup");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
    const std::string base = "/sys/fs/cgroup" + (own == "/" ? std::string() : own);
    if (own.empty() || !file_exists(base + "/cgroup.controllers"))
        GTEST_SKIP() << "no cgroup v2 hierarchy for this process";
    const std::string cg = base + "/pelago_test_" + std::to_string(::getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(cg, ec) || ec)
        GTEST_SKIP() << "cannot create a cgroup under " << base;
    struct remove_cgroup {
        std::string path;
        ~remove_cgroup() { ::rmdir(path.c_str()); }
    } cleanup{cg};
    if (!file_exists(cg + "/memory.max")) GTEST_SKIP() << "no memory controller in " << cg;
    {
        std::ofstream max(cg + "/memory.max");
        max << "268435456\n";
        if (!max.flush()) GTEST_SKIP() << "cannot set memory.max in " << cg;
    }
    temp_dir d, in;  // the sparse grid apart from the run, whose files may be archived
    const std::string big = in.file("big.grd");
    write_binary_claim(big, 6000, 6000, 1, 4LL * 6000 * 6000);
    const run_result r = run_pelago({big, big, "-t1", "-N1", "-Gout,1"}, d.path,
                                    {"echo $$ >" + cg + "/cgroup.procs &&"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("PELAGO: The run needs ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(memory.max 268435456 less memory.current "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" - exiting\n"), std::string::npos) << r.err;
}
