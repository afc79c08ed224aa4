// The pelago-greens command as a user runs it: combine writes the text table
// and the maregraph netCDF file, fit reads such a table back and prints the
// slip matrix, the residual and the fitted series, and files of another
// layout are refused with a message and a non-zero status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "greens/greens_file.h"
#include "greens_test_util.h"

using greens_test::read_mareg_file;
using greens_test::lines_of;
using greens_test::numbers;
using greens_test::run_greens;
using greens_test::synthetic;
using testutil::file_exists;
using testutil::read_file;
using testutil::temp_dir;
using testutil::write_file;

// Runs the pelago-greens command in a temporary directory and checks its exit status, its two
// output streams and the files it leaves behind. The tests build a synthetic Green's-function file
// of 2 x 2 prisms, 3 gauges and 50 samples, whose known values serve as the reference. The output
// of combine is compared with a sum computed here; fit then reads a table that combine has
// written, so its slip can be held against the slip put in. The refusal test reuses one directory
// and one output stem, so its checks that no output exists rely on no earlier step having written
// there.
TEST(GreensCommand, CombineWritesTheTableAndTheMaregraphFile) {
    temp_dir d;
    synthetic sy;
    sy.build();
    sy.write(d.file("green.nc"));
    // Southern row first: prism 1 is row 0, col 1; prism 2 is row 1, col 0.
    write_file(d.file("slip.txt"), "# slip in metres\n0.5 2\n1.25 0\n");
    // The arguments are bare file names resolved in d.path, so messages, headers and the history
    // attribute quote them without the temporary directory.
    auto r = run_greens({"combine", "green.nc", "slip.txt", "out"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    const std::vector<double> slip = {0.5, 2, 1.25, 0};
    // Reference value: the slip-weighted sum over the four prisms. Prism 3 has slip 0, which
    // leaves 0.5*at(0) + 2*at(1) + 1.25*at(2) for gauge g at sample q.
    auto expected = [&](int g, int q) {
        double v = 0;
        for (int p = 0; p < 4; ++p) v += slip[static_cast<size_t>(p)] * sy.at(p, g, q);
        return v;
    };

    const auto table = lines_of(read_file(d.file("out.dat")));
    // Six header lines come before one line per sample, hence the offset 6 in the indices below.
    ASSERT_EQ(table.size(), 6u + 50u);
    EXPECT_EQ(table[0], "#\t   north       efar_south_gauge");
    EXPECT_EQ(table[1], "#\t\t1200.00\t1500.00\t1700.00");
    EXPECT_EQ(table[2], "#\t\t2050.00\t2200.00\t2400.00");
    EXPECT_EQ(table[3], "# X\t\t1200.00\t1500.00\t1700.00");
    EXPECT_EQ(table[4], "# Y\t\t2050.00\t2200.00\t2400.00");
    EXPECT_EQ(table[5], ">XY");
    for (int q = 0; q < 50; ++q) {
        const std::vector<double> v = numbers(table[6 + static_cast<size_t>(q)]);
        ASSERT_EQ(v.size(), 4u) << table[6 + static_cast<size_t>(q)];
        EXPECT_DOUBLE_EQ(v[0], 0.5 + q);
        // Column 0 is the time, so gauge g sits in column 1 + g. Five decimals round by at most
        // 5e-6; the tolerance is just above that.
        for (int g = 0; g < 3; ++g)
            EXPECT_NEAR(v[1 + static_cast<size_t>(g)], expected(g, q), 5.1e-6) << g << " " << q;
    }
    // Parsed numbers would not show a change of format, so the first record is also compared as
    // text: tabs, three decimals for the time, five for the gauges.
    char first[200];
    std::snprintf(first, sizeof first, "0.500\t%.5f\t%.5f\t%.5f", expected(0, 0), expected(1, 0),
                  expected(2, 0));
    EXPECT_EQ(table[6], first);

    const auto m = read_mareg_file(d.file("out.nc"));
    ASSERT_EQ(m.K, 50u);
    ASSERT_EQ(m.G, 3u);
    EXPECT_EQ(m.time, sy.time);
    EXPECT_FALSE(m.geographic);
    EXPECT_EQ(m.x, (std::vector<double>{1200, 1500, 1700}));
    EXPECT_EQ(m.y, (std::vector<double>{2050, 2200, 2400}));
    EXPECT_EQ(m.names, sy.names);
    // The maregraph variable is float, so the double sum is narrowed to float first and must then
    // match exactly.
    for (int g = 0; g < 3; ++g)
        for (int q = 0; q < 50; ++q)
            EXPECT_EQ(m.at(static_cast<size_t>(g), static_cast<size_t>(q)),
                      static_cast<float>(expected(g, q)));
    // Where ncdump cannot be run the status is not 0 and these checks are skipped, not failed.
    auto dump = testutil::run_shell("ncdump -h '" + d.file("out.nc") + "'");
    if (dump.status == 0) {
        EXPECT_NE(dump.out.find("combine green.nc slip.txt out \" ;"), std::string::npos)
            << dump.out;
        EXPECT_NE(dump.out.find("float maregs(time, count) ;"), std::string::npos) << dump.out;
        // The backslashes are how ncdump escapes the blanks in an attribute name.
        EXPECT_NE(dump.out.find(":Number\\ of\\ maregraphs = 3 ;"), std::string::npos) << dump.out;
    }

    // Geographic files keep their longitudes and latitudes, in "%.5f".
    synthetic geo;
    geo.geographic = true;
    geo.build();
    geo.write(d.file("geo.nc"));
    r = run_greens({"combine", "geo.nc", "slip.txt", "lonlat"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(read_file(d.file("lonlat.dat")))[1],
              "#\t\t1200.00000\t1500.00000\t1700.00000");
    // The coordinates are the same numbers as in the first file; only the text format and the flag
    // read back differ.
    const auto mg = read_mareg_file(d.file("lonlat.nc"));
    EXPECT_TRUE(mg.geographic);
    EXPECT_EQ(mg.y, (std::vector<double>{2050, 2200, 2400}));
}

// Round trip through both commands. The four slips are positive because the fit is non-negative
// and could not return a negative one.
TEST(GreensCommand, FitReadsAGaugeTableAndPrintsSlipResidualAndSeries) {
    temp_dir d;
    synthetic sy;
    sy.build();
    sy.write(d.file("green.nc"));
    write_file(d.file("slip.txt"), "0.5\n2\n1.25\n0.75\n");  // one value per prism
    ASSERT_EQ(run_greens({"combine", "green.nc", "slip.txt", "obs"}, d.path).status, 0);

    auto r = run_greens({"fit", "green.nc", "obs.dat"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto out = lines_of(r.out);
    // Guards the fixed indices below: 7 summary lines, 6 table header lines and 50 samples.
    ASSERT_GE(out.size(), 7u + 6u + 50u) << r.out;
    EXPECT_EQ(out[0], "# Green's functions: green.nc (2 x 2 prisms, 3 gauges, 50 samples)");
    EXPECT_EQ(out[1], "# Observed records: obs.dat (50 of the 50 samples fitted, t = 0.500 .. "
                      "49.500 s)");
    EXPECT_EQ(out[2], "# Slip (m), 2 rows x 2 cols of prisms, southern row first, west to east");
    // The table holds five decimals: the slip comes back to that precision.
    const std::vector<double> south = numbers(out[3]), north = numbers(out[4]);
    ASSERT_EQ(south.size(), 2u) << out[3];
    ASSERT_EQ(north.size(), 2u) << out[4];
    EXPECT_NEAR(south[0], 0.5, 1e-4);
    EXPECT_NEAR(south[1], 2.0, 1e-4);
    EXPECT_NEAR(north[0], 1.25, 1e-4);
    EXPECT_NEAR(north[1], 0.75, 1e-4);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_EQ(out[5].rfind("# Residual: RMS = ", 0), 0u) << out[5];
    double rms = -1, rel = -1;
    ASSERT_EQ(std::sscanf(out[5].c_str(), "# Residual: RMS = %lf m, relative = %lf", &rms, &rel), 2)
        << out[5];
    // With at most 5e-6 of rounding per value, the true slip itself leaves an RMS within this
    // bound.
    EXPECT_LT(rms, 5e-6);  // rounding of the table
    EXPECT_LT(rel, 1e-4);
    EXPECT_EQ(out[6], "# Fitted series");
    // The fitted series use the layout of a combine table: its header fills out[7] to out[12], and
    // sample q is at out[13 + q].
    EXPECT_EQ(out[7], "#\t   north       efar_south_gauge");
    EXPECT_EQ(out[12], ">XY");
    ASSERT_EQ(out.size(), 13u + 50u);
    // The fitted series reproduce the observed table to its rounding.
    const auto obs = lines_of(read_file(d.file("obs.dat")));
    for (size_t q = 0; q < 50; ++q) {
        const auto a = numbers(out[13 + q]), b = numbers(obs[6 + q]);
        ASSERT_EQ(a.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 2e-5) << q;
    }
}

TEST(GreensCommand, RefusesOtherFilesAndBadArguments) {
    temp_dir d;
    synthetic sy;
    sy.build();
    {
        // A valid netCDF file from the library's own maregraph writer, so the refusal must come
        // from the layout check and not from a failure to open it.
        const pelago::nest_state s = sy.level();
        std::vector<float> v(static_cast<size_t>(sy.G) * sy.K, 0.5f);
        ASSERT_EQ(pelago::write_mareg_nc(s, d.file("mareg.nc"), v, sy.time, sy.cells, sy.names,
                                         "test ", sy.G, sy.K, 0),
                  0);
    }
    write_file(d.file("slip.txt"), "1 1\n1 1\n");
    write_file(d.file("obs.txt"), "0 0 0 0\n50 0 0 0\n");
    const std::string refusal =
        "pelago-greens: mareg.nc is not a Green's-function file: it has no variable \"Greens\"\n";
    // Both text files are well formed and obs.txt spans all sample times, which leaves mareg.nc as
    // the only reason to refuse.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"combine", "mareg.nc", "slip.txt", "out"},
          std::vector<std::string>{"fit", "mareg.nc", "obs.txt"}}) {
        auto r = run_greens(args, d.path);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_EQ(r.err, refusal) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_FALSE(file_exists(d.file("out.dat")));
    EXPECT_FALSE(file_exists(d.file("out.nc")));

    // A slip file of the wrong shape writes nothing either.
    sy.write(d.file("green.nc"));
    // Three values on one line fit neither a 2 x 2 matrix nor four lines of one value.
    write_file(d.file("slip3.txt"), "1 1 1\n");
    auto r = run_greens({"combine", "green.nc", "slip3.txt", "out"}, d.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("pelago-greens: slip file slip3.txt holds 1 lines of values"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(d.file("out.dat")));

    // An output stem that names an input: refused before anything is written.
    const std::string before = read_file(d.file("green.nc"));
    // The stem gets ".dat" and ".nc" appended, so "green" would give green.nc, the input itself.
    // The slip file is valid here, and the input must keep its exact contents.
    r = run_greens({"combine", "green.nc", "slip.txt", "green"}, d.path);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "pelago-greens: the output green.nc would replace the input green.nc\n");
    EXPECT_EQ(read_file(d.file("green.nc")), before);
    EXPECT_FALSE(file_exists(d.file("green.dat")));

    // Usage without arguments; unknown commands and argument counts refused.
    r = run_greens({}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("usage: pelago-greens combine <greens.nc> <slip.txt> <out_stem>\n"),
              std::string::npos)
        << r.err;
    r = run_greens({"invert", "green.nc"}, d.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("pelago-greens: unknown command \"invert\"\n"), std::string::npos);
    r = run_greens({"fit", "green.nc"}, d.path);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("pelago-greens: wrong number of arguments for fit\n"), std::string::npos);
}
