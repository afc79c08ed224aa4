// End-to-end runs of the fault sources: the initial surface written with
// -Fo, a fault file of two subfaults against two nine-number runs, a param
// subfault against the nine-number fault of its converted parameters, and a
// refused fault file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"
#include "source/fault_file.h"
#include "source/sea_surface.h"

using namespace testutil;

namespace {

// Columns (west to east) and rows (south to north) of each ocean here, 31 * 27 = 837 nodes.
// Vectors are row-major from the south-west corner, so node (r, c) sits at r * NX + c.
constexpr int NX = 31, NY = 27;

// Cartesian ocean 3000 m deep, 2 km spacing, origin at (-20 km, -10 km).
void write_cartesian(const std::string& dir) {
    std::vector<double> bat(NX * NY, -3000.0);
    // The limits are those of the outer nodes, so N nodes span N - 1 spacings: x ends at -20000 +
    // 30 * 2000 = 40000 and y at -10000 + 26 * 2000 = 42000.
    write_ascii_grid(dir + "/b.grd", NX, NY, -20000, -20000 + (NX - 1) * 2000.0, -10000,
                     -10000 + (NY - 1) * 2000.0, bat);
}

// Geographic ocean 3000 m deep, 0.025 degree spacing from 10 W 35.8 N.
void write_geographic(const std::string& dir) {
    std::vector<double> bat(NX * NY, -3000.0);
    // By the same node count the grid ends at -10 + 30 * 0.025 = -9.25 in longitude and 35.8 + 26
    // * 0.025 = 36.45 in latitude.
    write_ascii_grid(dir + "/g.grd", NX, NY, -10.0, -10.0 + (NX - 1) * 0.025, 35.8,
                     35.8 + (NY - 1) * 0.025, bat);
}

// Returns an empty vector when the header or the nodes cannot be read, so callers must check the
// size before indexing. The two readers signal success differently: 1 from the header, 0 from the
// nodes.
std::vector<double> read_surface(const std::string& path) {
    pelago::grid_header h;
    std::vector<double> v;
    if (pelago::read_grid_header(path.c_str(), h) != 1) return v;
    v.assign(static_cast<std::size_t>(h.nx) * h.ny, 0.0);
    if (pelago::read_grid_binary(path.c_str(), h, v, 1) != 0) v.clear();
    return v;
}

// One cycle with the source written; the surface read back.
std::vector<double> source_of(const temp_dir& d, const std::string& bathy,
                              const std::vector<std::string>& source_args, bool geographic) {
    std::vector<std::string> args{bathy};
    args.insert(args.end(), source_args.begin(), source_args.end());
    args.insert(args.end(), {"-Fosrc.grd", "-t1", "-N1", "-Gout,1"});
    if (geographic) args.push_back("-f");
    // Tests call this several times in one directory. Without the removal, a run that wrote no
    // source grid would be judged on the one left by the call before.
    std::remove(d.file("src.grd").c_str());
    const run_result r = run_pelago(args, d.path);
    // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failed run the caller's size check ends the test.
    EXPECT_EQ(r.status, 0) << r.err;
    return read_surface(d.file("src.grd"));
}

// Writes a fault as the nine-number option. Lengths are metres in fault_params and kilometres in
// the text, hence the divisions by 1000, while the origin is passed unscaled. 17 significant
// digits bring a double back exactly, and nine such numbers of at most 24 characters fit easily in
// the buffer.
std::string nine(const pelago::fault_params& f) {
    char b[400];
    std::snprintf(b, sizeof b, "-F%.17g/%.17g/%.17g/%.17g/%.17g/%.17g/%.17g/%.17g/%.17g", f.dip,
                  f.strike, f.rake, f.slip, f.length / 1000, f.width / 1000, f.topDepth / 1000,
                  f.x_epic, f.y_epic);
    return b;
}

}  // namespace

TEST(FaultSourcesRun, FileOfTwoSubfaultsIsTheSumOfTwoNineNumberRuns) {
    temp_dir d;
    write_cartesian(d.path);
    // The first row is separated by blanks and the second by commas, so both forms of the table
    // are read here.
    write_file(d.file("f.txt"), "# two thrusts\n30 20 90 2.5 40 20 5 -5000 0\n"
                                "45,200,60,1.5,30,15,8,30000,30000\n");
    const auto both = source_of(d, "b.grd", {"-F@f.txt"}, false);
    const auto a = source_of(d, "b.grd", {"-F30/20/90/2.5/40/20/5/-5000/0"}, false);
    const auto b = source_of(d, "b.grd", {"-F45/200/60/1.5/30/15/8/30000/30000"}, false);
    // Fatal checks: the loop indexes all three vectors, and any of them is empty if its grid did
    // not read.
    ASSERT_EQ(both.size(), static_cast<std::size_t>(NX * NY));
    ASSERT_EQ(a.size(), both.size());
    ASSERT_EQ(b.size(), both.size());
    double peak = 0;
    // Rounding to 32 bits moves a value by at most about 6e-8 of itself. The roundings of a, b and
    // their sum add up to about 1.2e-7 of |a| + |b|, inside the 2e-7 allowed; the 1e-12 covers
    // nodes where both are almost zero.
    for (std::size_t k = 0; k < both.size(); ++k) {
        // Each grid is rounded to 32 bits: the sum agrees to that rounding.
        EXPECT_NEAR(both[k], a[k] + b[k], 2e-7 * (std::fabs(a[k]) + std::fabs(b[k])) + 1e-12) << k;
        peak = std::max(peak, std::fabs(both[k]));
    }
    // Three grids of zeros would pass the loop, so the surface must also be large somewhere.
    EXPECT_GT(peak, 0.3);
}

TEST(FaultSourcesRun, ParamSubfaultIsTheNineNumberFaultOfItsConvertedParameters) {
    temp_dir d;
    write_geographic(d.path);
    const std::string row =
        " 36.1000  -9.6000  18.0000  300.0000  80.0000  30.0000  25.0000  0.0  2.0  2.0  1e27\n";
    write_file(d.file("p.txt"),
               "#Total number of fault_segments=     1\n"
               "#Fault_segment =   1 nx(Along-strike)=   1 Dx=  30.00km ny(downdip)=   1 "
               "Dy=  20.00km\n"
               "#Boundary of Fault_segment     1. EQ in segment    1 is    1:\n"
               "#Lon.  Lat.  Depth\n"
               "      -9.7   36.0   14.0\n      -9.5   36.0   14.0\n      -9.5   36.2   22.0\n"
               "      -9.7   36.2   22.0\n      -9.7   36.0   14.0\n"
               "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo\n" +
                   row);
    // The file is parsed here by the library as well, so the nine numbers come from the reader's
    // own conversion and not from values worked out by hand.
    pelago::fault_set set;
    ASSERT_EQ(pelago::read_fault_file(d.file("p.txt").c_str(), 1, set), 0);
    ASSERT_EQ(set.faults.size(), 1u);
    // A copy is moved 0.025 / 2 = 0.0125 degrees west and south, which cancels the shift described
    // below.
    pelago::fault_params f = set.faults[0].f;
    // The nine-number form puts its origin half a cell north-east.
    f.x_epic -= 0.025 / 2, f.y_epic -= 0.025 / 2;

    const auto from_file = source_of(d, "g.grd", {"-F@p.txt"}, true);
    const auto from_nine = source_of(d, "g.grd", {nine(f)}, true);
    ASSERT_EQ(from_file.size(), static_cast<std::size_t>(NX * NY));
    ASSERT_EQ(from_nine.size(), from_file.size());
    double peak = 0;
    for (std::size_t k = 0; k < from_file.size(); ++k) {
        // Looser than 32-bit rounding alone, which leaves room for the rounding in the origin
        // shift and in the change to kilometres and back.
        EXPECT_NEAR(from_file[k], from_nine[k], 1e-6 * std::fabs(from_nine[k]) + 1e-9) << k;
        peak = std::max(peak, std::fabs(from_file[k]));
    }
    EXPECT_GT(peak, 0.3);
}

TEST(FaultSourcesRun, SourceGridIsTheInitialSurfaceAndABadFileStopsTheRun) {
    temp_dir d;
    write_cartesian(d.path);
    // The nine-number fault written with -Fo is okada_surface rounded to 32 bits.
    pelago::fault_params f;
    // The same fault as the option string below, in metres: 40, 20 and 5 km become 40000, 20000
    // and 5000.
    f.dip = 30, f.strike = 20, f.rake = 90, f.slip = 2.5, f.length = 40000, f.width = 20000;
    f.topDepth = 5000, f.x_epic = -5000, f.y_epic = 0;
    std::vector<double> uz(NX * NY);
    ASSERT_EQ(pelago::okada_surface(NX, NY, -20000, -10000, 2000, 2000, 0, f, uz), 0);
    const auto got = source_of(d, "b.grd", {"-F30/20/90/2.5/40/20/5/-5000/0"}, false);
    ASSERT_EQ(got.size(), uz.size());
    // Exact equality: the reference takes the same path from double to float and back, so any
    // difference in the computed uplift that survives the rounding fails.
    for (std::size_t k = 0; k < uz.size(); ++k)
        EXPECT_EQ(got[k], static_cast<double>(static_cast<float>(uz[k]))) << k;

    write_file(d.file("bad.txt"), "30 20 90 2.5 40 20 5 -5000 0\n30 20 90 2.5 40 20 5 -5000\n");
    const run_result r =
        run_pelago({"b.grd", "-F@bad.txt", "-Fosrc2.grd", "-t1", "-N1", "-Gout,1"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("PELAGO: Error reading fault file bad.txt at line 2: expected the 9 "
                         "values dip strike rake slip length width topDepth x y, found 8."),
              std::string::npos)
        << r.err;
    // One good row is not enough to start: no source grid may be written. The name differs from
    // src.grd, which source_of has already left in this directory.
    EXPECT_FALSE(file_exists(d.file("src2.grd")));
}

TEST(FaultSourcesRun, HorizontalTermOnAConstantSlopeIsEastwardMotionTimesTheSlope) {
    // Depth 1000 m + 2 % towards the east; a thrust striking north and
    // dipping east. Okada's frame has x along the strike (north) and y to its
    // left (west), so the eastward motion is -u_y there.
    temp_dir d;
    const double slope = 0.02, x0 = -20000, y0 = -10000, inc = 2000;
    std::vector<double> bat(NX * NY);
    // Grid values are elevations, negative below the sea: -1000 in the first column and -(1000 +
    // 0.02 * 60000) = -2200 in the last.
    for (int r = 0; r < NY; ++r)
        for (int c = 0; c < NX; ++c) bat[r * NX + c] = -(1000.0 + slope * (x0 + c * inc - x0));
    write_ascii_grid(d.file("s.grd"), NX, NY, x0, x0 + (NX - 1) * inc, y0, y0 + (NY - 1) * inc, bat);
    // The two runs differ only in -Fh, so got - plain isolates the horizontal term.
    const auto got = source_of(d, "s.grd", {"-F40/0/90/3/30/20/4/-5000/0", "-Fh"}, false);
    const auto plain = source_of(d, "s.grd", {"-F40/0/90/3/30/20/4/-5000/0"}, false);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(NX * NY));
    ASSERT_EQ(plain.size(), got.size());
    const double dip = 40 * 0.017453292519943295;
    double biggest = 0;
    for (int r = 0; r < NY; ++r)
        for (int c = 0; c < NX; ++c) {
            // The fault starts at x = -5000, y = 0, so x + 5000 is the distance east of its upper
            // edge: -15000 in the first column.
            const double x = x0 + c * inc + 5000, y = y0 + r * inc;  // from the trace start
            // The frame's origin is on the lower edge, 20000 * cos(40°) = 15321 m east of the
            // upper one and 4000 + 20000 * sin(40°) = 16856 m deep, so its y is 15321 - x. Rake 90
            // leaves practically no slip along the strike (about 2e-16) and the full 3 m up the
            // dip.
            const pelago::okada_disp u = pelago::okada85_surface(
                y, 20000 * std::cos(dip) - x, 4000 + 20000 * std::sin(dip), dip, 30000, 20000,
                3 * std::cos(0.5 * 3.141592653589793), 3.0);
            const double east = -u.uy;
            const std::size_t k = static_cast<std::size_t>(r) * NX + c;
            // The bed deepens eastwards, so ground moving east brings a shallower bed to a fixed
            // node and the term is positive: 0.4 m of motion gives 0.4 * 0.02 = 0.008 m of uplift.
            EXPECT_NEAR(got[k], plain[k] + east * slope,
                        3e-7 * (std::fabs(plain[k]) + std::fabs(east * slope)) + 1e-9)
                << c << " " << r;
            biggest = std::max(biggest, std::fabs(east * slope));
        }
    EXPECT_GT(biggest, 0.005);  // the term is felt (9 mm here)
}

TEST(FaultSourcesRun, WaterColumnFilterSmoothsTheFaultSurfaceAndModifiersNeedAFault) {
    temp_dir d;
    write_cartesian(d.path);
    const std::string fault = "-F30/20/90/2.5/40/20/5/-5000/0";
    const auto plain = source_of(d, "b.grd", {fault}, false);
    const auto filtered = source_of(d, "b.grd", {fault, "-Fw"}, false);
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(NX * NY));
    ASSERT_EQ(filtered.size(), plain.size());
    // The run's surface is the fault's uplift put through the filter.
    pelago::fault_params f;
    f.dip = 30, f.strike = 20, f.rake = 90, f.slip = 2.5, f.length = 40000, f.width = 20000;
    f.topDepth = 5000, f.x_epic = -5000, f.y_epic = 0;
    // The filter is given depths, positive down, unlike the -3000 in the grid file. It works in
    // place on uz, which then holds the expected surface.
    std::vector<double> uz(NX * NY), bat(NX * NY, 3000.0);
    ASSERT_EQ(pelago::okada_surface(NX, NY, -20000, -10000, 2000, 2000, 0, f, uz), 0);
    ASSERT_EQ(pelago::kajiura_filter(NX, NY, -10000, 2000, 2000, 0, bat, uz), 0);
    double peak_plain = 0, peak_filtered = 0;
    for (std::size_t k = 0; k < uz.size(); ++k) {
        // Equality holds only if the run filters the uplift in double precision and rounds once,
        // on writing.
        EXPECT_EQ(filtered[k], static_cast<double>(static_cast<float>(uz[k]))) << k;
        peak_plain = std::max(peak_plain, plain[k]);
        peak_filtered = std::max(peak_filtered, filtered[k]);
    }
    EXPECT_LT(peak_filtered, peak_plain);
    // With the check above this brackets the effect: the filter must lower the highest uplift yet
    // keep more than half of it.
    EXPECT_GT(peak_filtered, 0.5 * peak_plain);

    const run_result r = run_pelago({"b.grd", "-Fw", "-Fh", "-t1", "-N1", "-Gout,1"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("PELAGO: Error, -Fh, -Fw and -Fr modify a fault source: give -F or "
                         "-F@<file> as well.\n"),
              std::string::npos)
        << r.err;
}

namespace {

// A Cartesian param file (latitude is y, longitude x, metres) of two
// subfaults with the given rupture start, rise and fall times.
std::string two_subfaults(const std::string& times1, const std::string& times2) {
    // The segment line announces 2 * 1 subfaults, matching the two rows. Each times string fills
    // the t_rup, t_ris and t_fal columns, so "0 1 0" starts at once and rises in 1 s.
    return "#Total number of fault_segments=     1\n"
           "#Fault_segment =   1 nx(Along-strike)=   2 Dx=  20.00km ny(downdip)=   1 "
           "Dy=  16.00km\n"
           "#Boundary of Fault_segment     1. EQ in segment    1 is    1:\n"
           "#Lon.  Lat.  Depth\n 0 0 0\n 0 0 0\n 0 0 0\n 0 0 0\n 0 0 0\n"
           "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo\n"
           "  5000  8000 12.0 250 90 10 30 " + times1 + " 1e27\n"
           " 24000 11000 12.0 150 80 10 30 " + times2 + " 1e27\n";
}

// Returns the raw bytes of the grids, so comparisons cover headers as well as nodes. Six cycles
// saved every second one give 0, 2 and 4, plus the last cycle, 5, and the maximum. Each call in a
// directory needs its own stem, or it overwrites the grids of another.
std::vector<std::string> run_grids(const temp_dir& d, const std::string& stem,
                                   const std::vector<std::string>& source) {
    std::vector<std::string> args{"b.grd"};
    args.insert(args.end(), source.begin(), source.end());
    args.insert(args.end(), {"-t1", "-N6", "-G" + stem + ",2", "-M"});
    const run_result r = run_pelago(args, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const char* n : {"00000", "00002", "00004", "00005", "_max"})
        out.push_back(read_file(d.file(stem + n + ".grd")));
    return out;
}

}  // namespace

TEST(FaultSourcesRun, KinematicRuptureOfOneStepIsTheStaticSourceAndLateSubfaultsWait) {
    temp_dir d;
    write_cartesian(d.path);
    // Every rupture time 0 and a rise time of one step: the static source.
    write_file(d.file("now.txt"), two_subfaults("0 1 0", "0 1 0"));
    const auto statics = run_grids(d, "s", {"-F@now.txt"});
    const auto kinematic = run_grids(d, "k", {"-F@now.txt", "-Fr"});
    for (std::size_t i = 0; i < statics.size(); ++i) {
        // Two empty files would compare equal, so each grid must hold more than its 56-byte
        // header.
        EXPECT_GT(statics[i].size(), 56u) << i;
        EXPECT_EQ(kinematic[i], statics[i]) << "grid " << i;
    }
    // The second subfault starts after the run ends: only the first acts.
    write_file(d.file("late.txt"), two_subfaults("0 1 0", "60 2 2"));
    // The single row repeats the first row of two_subfaults. It runs without -Fr, as the static
    // source that the first half of the test matched to a one-step rise.
    write_file(d.file("first.txt"),
               "#Total number of fault_segments=     1\n"
               "#Fault_segment =   1 nx(Along-strike)=   1 Dx=  20.00km ny(downdip)=   1 "
               "Dy=  16.00km\n#Boundary of Fault_segment 1\n"
               "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo\n"
               "  5000  8000 12.0 250 90 10 30 0 1 0 1e27\n");
    const auto late = run_grids(d, "l", {"-F@late.txt", "-Fr"});
    const auto first = run_grids(d, "f", {"-F@first.txt"});
    for (std::size_t i = 0; i < late.size(); ++i) EXPECT_EQ(late[i], first[i]) << "grid " << i;
    // The maximum with both subfaults must differ; otherwise the second one has no effect and the
    // equality above proves nothing about waiting.
    EXPECT_NE(late.back(), statics.back());

    // A table of faults has no rupture times.
    write_file(d.file("table.txt"), "30 20 90 2.5 40 20 5 -5000 0\n");
    const run_result r = run_pelago({"b.grd", "-F@table.txt", "-Fr", "-t1", "-N1", "-Gout,1"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("PELAGO: Error, -Fr option, a kinematic rupture needs the rupture times "
                         "of a finite-fault param file; table.txt is a table of faults.\n"),
              std::string::npos)
        << r.err;
}
