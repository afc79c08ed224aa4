// Reading Green's-function files (the layout the prism driver writes, and the
// files that are refused), linear superposition of the rows, the slip and
// observation text files, resampling, and the non-negative fit.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "greens/fit.h"
#include "greens/greens_file.h"
#include "greens_test_util.h"

using namespace pelago;
using greens_test::synthetic;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// Exercises the library functions directly: opening and reading Green's-function files, combining
// their rows, reading slip and observation texts, resampling, and fitting. Synthetic sources with
// known values are written to temporary files, and what the functions return is compared with
// those values. Series are flat arrays in gauge-major order, sample q of gauge g at g*K + q, and
// the reference sum here, the combined series and the fit share that order. A file must be opened
// into a green_file before its rows can be read, combined or fitted. Calls return 0 on success and
// -1 on refusal, with the reason on stderr.
std::vector<double> sum_of_rows(const synthetic& sy, const std::vector<double>& slip) {
    std::vector<double> s(static_cast<size_t>(sy.G) * sy.K, 0.0);
    for (int p = 0; p < sy.rows * sy.cols; ++p)
        for (int g = 0; g < sy.G; ++g)
            for (int q = 0; q < sy.K; ++q)
                s[static_cast<size_t>(g) * sy.K + q] += slip[static_cast<size_t>(p)] * sy.at(p, g, q);
    return s;
}

// An empty vector gives 0. A NaN is passed over, because std::max keeps m when the comparison is
// false.
double max_abs(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// Replaces "BB_inc_RC" of a finished file.
void set_bb(const std::string& path, const std::vector<double>& bb) {
    int id = -1, v = -1;
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "Greens", &v), NC_NOERR);
    // Attributes are removed and added in define mode; nc_close ends that mode again.
    ASSERT_EQ(nc_redef(id), NC_NOERR);
    // The deletion also proves that the attribute was there, so a case cannot pass on a file that
    // never had one.
    ASSERT_EQ(nc_del_att(id, v, "BB_inc_RC"), NC_NOERR);
    ASSERT_EQ(nc_put_att_double(id, v, "BB_inc_RC", NC_DOUBLE, bb.size(), bb.data()), NC_NOERR);
    ASSERT_EQ(nc_close(id), NC_NOERR);
}

// A bare file: the given dimensions (length 0 = unlimited), "Greens" over
// the named dimensions and a complete "BB_inc_RC" of a 1 x 1 matrix; with
// one_row > 0, one row of that many values.
void write_raw(const std::string& path, const std::vector<std::pair<std::string, size_t>>& dims,
               const std::vector<std::string>& greens_dims, size_t one_row = 0) {
    int id = -1, v = -1;
    // The netCDF-4 format is needed because one case has two unlimited dimensions, countMareg and
    // binIndex; the classic format allows one.
    ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id), NC_NOERR);
    for (const auto& [name, len] : dims) {
        int d = -1;
        ASSERT_EQ(nc_def_dim(id, name.c_str(), len ? len : NC_UNLIMITED, &d), NC_NOERR);
    }
    std::vector<int> gd;
    // Dimensions are looked up by name, so "Greens" can use them in another order or number than
    // they were defined, as the layout cases require.
    for (const auto& name : greens_dims) {
        int d = -1;
        ASSERT_EQ(nc_inq_dimid(id, name.c_str(), &d), NC_NOERR);
        gd.push_back(d);
    }
    ASSERT_EQ(nc_def_var(id, "Greens", NC_FLOAT, static_cast<int>(gd.size()), gd.data(), &v),
              NC_NOERR);
    // The last two numbers are the rows and columns of the prism matrix, here 1 x 1. With a
    // complete attribute, the file is not mistaken for an unfinished matrix.
    const double bb[8] = {0, 1, 0, 1, 1, 1, 1, 1};
    ASSERT_EQ(nc_put_att_double(id, v, "BB_inc_RC", NC_DOUBLE, 8, bb), NC_NOERR);
    // Writing one record extends the unlimited first dimension from 0 to 1; without it the file
    // holds no prism row. The start and count arrays have two entries, so this needs a
    // two-dimensional "Greens". A netCDF-4 file enters data mode by itself, so nc_enddef is not
    // called.
    if (one_row) {
        const std::vector<float> row(one_row, 1.0f);
        const size_t start[2] = {0, 0}, count[2] = {1, one_row};
        ASSERT_EQ(nc_put_vara_float(id, v, start, count, row.data()), NC_NOERR);
    }
    ASSERT_EQ(nc_close(id), NC_NOERR);
}

}  // namespace

TEST(GreensFile, ReadsTheLayoutThePrismDriverWrites) {
    // Both kinds of coordinates go through the same checks: the flag must survive the file, and
    // the numbers must come back unchanged.
    for (bool geo : {false, true}) {
        temp_dir d;
        synthetic sy;
        sy.geographic = geo;
        sy.build();
        sy.write(d.file("green.nc"));
        green_file f;
        ASSERT_EQ(open_green_file(d.file("green.nc"), f), 0);
        EXPECT_EQ(f.rows, 2);
        EXPECT_EQ(f.cols, 2);
        EXPECT_EQ(f.G, 3u);
        EXPECT_EQ(f.K, 50u);
        EXPECT_EQ(f.geographic, geo);
        EXPECT_EQ(f.time, sy.time);
        EXPECT_EQ(f.names, sy.names);
        for (int g = 0; g < sy.G; ++g) {
            EXPECT_EQ(f.x[static_cast<size_t>(g)], sy.x(g));
            EXPECT_EQ(f.y[static_cast<size_t>(g)], sy.y(g));
        }
        EXPECT_EQ(f.bb, (std::array<double, 8>{0, 20, 0, 10, 10, 5, 2, 2}));
        std::vector<float> row;
        for (size_t p = 0; p < 4; ++p) {
            // One row holds every gauge of one prism: 50 samples x 3 gauges = 150 values.
            ASSERT_EQ(read_green_row(f, p, row), 0);
            ASSERT_EQ(row.size(), 150u);
            EXPECT_EQ(row[0], sy.at(static_cast<int>(p), 0, 0));
            // Index 117 is gauge 2, sample 17. In a sample-major row that value would sit at 17*3
            // + 2 = 53, so a swapped order is noticed.
            EXPECT_EQ(row[2 * 50 + 17], sy.at(static_cast<int>(p), 2, 17));  // gauge-major
        }
    }
}

TEST(GreensFile, RefusesFilesWithoutTheGreensFunctionLayout) {
    temp_dir d;
    synthetic sy;
    sy.build();
    const std::string bad = d.file("bad.nc");
    // `what` labels a failing case, `make` writes the file, and `message` is a part of the text
    // expected on stderr. The makers capture by reference and are run inside this test, while sy
    // and bad still exist.
    struct refusal {
        std::string what;
        std::function<void()> make;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {"maregraph file",
         [&] {
             const nest_state s = sy.level();
             std::vector<float> v(static_cast<size_t>(sy.G) * sy.K, 0.5f);
             ASSERT_EQ(write_mareg_nc(s, bad, v, sy.time, sy.cells, sy.names, "test ", sy.G, sy.K,
                                      0),
                       0);
         },
         "pelago-greens: " + bad + " is not a Green's-function file: it has no variable \"Greens\"\n"},
        {"unfinished matrix", [&] { sy.write(bad, false); },
         "is not a Green's-function file: \"Greens\" has no attribute \"BB_inc_RC\" (was the "
         "prism matrix run to its end?)\n"},
        {"short BB_inc_RC",
         [&] {
             // The file is written whole and then only the attribute is changed, so it has this
             // one defect.
             sy.write(bad);
             set_bb(bad, {0, 20, 0, 10, 10});
         },
         "attribute \"BB_inc_RC\" holds 5 numbers, 8 needed\n"},
        {"matrix larger than the rows",
         [&] {
             sy.write(bad);
             set_bb(bad, {0, 20, 0, 15, 10, 5, 3, 2});
         },
         "\"Greens\" holds 4 prism rows, the 3 x 2 matrix of \"BB_inc_RC\" needs 6\n"},
        {"rows missing", [&] { sy.write(bad, true, 3); },
         "\"Greens\" holds 3 prism rows, the 2 x 2 matrix of \"BB_inc_RC\" needs 4\n"},
        {"fractional matrix",
         [&] {
             sy.write(bad);
             // The matrix size is stored as doubles, so a fraction can arrive. It must be refused,
             // not cut down to 1.
             set_bb(bad, {0, 20, 0, 10, 10, 5, 1.5, 2});
         },
         "attribute \"BB_inc_RC\" gives a matrix of 1.5 x 2 prisms\n"},
        {"row length",
         [&] {
             // TM is 100 where 50 x 3 gives 150. The file also holds no rows, so the row length
             // has to be checked before the number of rows.
             write_raw(bad, {{"countMareg", 3}, {"time", 50}, {"TM", 100}, {"binIndex", 0}},
                       {"binIndex", "TM"});
         },
         "the rows of \"Greens\" hold 100 values, not K*G = 50 x 3\n"},
        {"wrong dimensions",
         [&] {
             // The number of dimensions and the length of TM are right, but the first dimension is
             // time; a check of the rank alone would let this through.
             write_raw(bad, {{"countMareg", 3}, {"time", 50}, {"TM", 150}, {"binIndex", 0}},
                       {"time", "TM"});
         },
         "variable \"Greens\" is not laid out over (binIndex, TM)\n"},
        {"one dimension",
         [&] {
             write_raw(bad, {{"countMareg", 3}, {"time", 50}, {"TM", 150}, {"binIndex", 0}},
                       {"TM"});
         },
         "variable \"Greens\" is not laid out over (binIndex, TM)\n"},
        {"no gauge dimension",
         [&] { write_raw(bad, {{"time", 50}, {"TM", 150}, {"binIndex", 0}}, {"binIndex", "TM"}); },
         "it has no dimension \"countMareg\"\n"},
        {"no rows",
         [&] {
             // The lengths agree, 1 sample x 1 gauge = 1, but nothing was written along the
             // unlimited binIndex, so its length is still 0.
             write_raw(bad, {{"countMareg", 1}, {"time", 1}, {"TM", 1}, {"binIndex", 0}},
                       {"binIndex", "TM"});
         },
         "\"Greens\" holds 0 prism rows, the 1 x 1 matrix of \"BB_inc_RC\" needs 1\n"},
        {"no gauges",
         [&] {
             // Length 0 makes countMareg unlimited, and unwritten it counts 0 gauges. K*G is then
             // 0 and not 150, so this has to be reported before the row length.
             write_raw(bad, {{"countMareg", 0}, {"time", 50}, {"TM", 150}, {"binIndex", 0}},
                       {"binIndex", "TM"});
         },
         "it holds no gauge series (0 gauges, 50 samples)\n"},
        {"no time axis",
         [&] {
             // The one row of two values satisfies the layout and the row count, which leaves the
             // missing time variable as the fault to report.
             write_raw(bad, {{"countMareg", 1}, {"time", 2}, {"TM", 2}, {"binIndex", 0}},
                       {"binIndex", "TM"}, 2);
         },
         "it has no variable \"time\" over the dimension \"time\"\n"},
        {"not netCDF", [&] { write_file(bad, "DSAA\n2 2\n"); },
         "pelago-greens: cannot open " + bad + " as a netCDF file: "},
    };
    for (const auto& c : cases) {
        c.make();
        green_file f;
        // The capture starts after the file is made, so only what open_green_file prints is
        // examined.
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_green_file(bad, f), -1) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // Each refusal is a single line that begins with the program name, even where the reason
        // from the netCDF library is appended.
        EXPECT_EQ(err.rfind("pelago-greens: ", 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    }
}

TEST(Combine, UnitSlipIsTheSumOfTheRowsAndSourcesSuperpose) {
    temp_dir d;
    synthetic sy;
    sy.build();
    sy.write(d.file("green.nc"));
    green_file f;
    ASSERT_EQ(open_green_file(d.file("green.nc"), f), 0);

    std::vector<double> unit;
    ASSERT_EQ(combine_rows(f, std::vector<double>(4, 1.0), unit), 0);
    const std::vector<double> sum = sum_of_rows(sy, std::vector<double>(4, 1.0));
    ASSERT_EQ(unit.size(), sum.size());
    for (size_t i = 0; i < sum.size(); ++i) EXPECT_NEAR(unit[i], sum[i], 1e-15) << i;
    // Keeps the comparison above from passing on series that are all close to zero.
    ASSERT_GT(max_abs(unit), 0.5);

    // A single prism scaled: exactly that row, for every prism in row order.
    for (int p = 0; p < 4; ++p) {
        std::vector<double> slip(4, 0.0), one;
        slip[static_cast<size_t>(p)] = 2.5;
        ASSERT_EQ(combine_rows(f, slip, one), 0);
        // Exact equality holds because the stored values are floats: their product with 2.5 fits
        // in a double, and the three prisms with slip 0 add nothing.
        for (int g = 0; g < sy.G; ++g)
            for (int q = 0; q < sy.K; ++q)
                ASSERT_EQ(one[static_cast<size_t>(g) * sy.K + q], 2.5 * sy.at(p, g, q)) << p;
    }

    // Superposition: combine(a s1 + b s2) = a combine(s1) + b combine(s2),
    // negative slip included.
    const std::vector<double> s1 = {0.3, 1.7, 0.0, 2.2}, s2 = {1.1, -0.4, 0.9, 0.05};
    const double a = 1.5, b = -0.75;
    std::vector<double> mix(4), c1, c2, cm;
    // For example mix[0] = 1.5*0.3 - 0.75*1.1 = -0.375, so combine_rows must use negative slip as
    // it is, without clipping it to 0.
    for (size_t p = 0; p < 4; ++p) mix[p] = a * s1[p] + b * s2[p];
    ASSERT_EQ(combine_rows(f, s1, c1), 0);
    ASSERT_EQ(combine_rows(f, s2, c2), 0);
    ASSERT_EQ(combine_rows(f, mix, cm), 0);
    // The peak scales the tolerance below, since the rounding error of the sums grows with their
    // size.
    const double peak = max_abs(cm);
    ASSERT_GT(peak, 0.5);
    for (size_t i = 0; i < cm.size(); ++i) EXPECT_NEAR(cm[i], a * c1[i] + b * c2[i], 1e-12 * peak);

    // The slip count must equal rows x cols; a missing value is not taken as 0.
    testing::internal::CaptureStderr();
    EXPECT_EQ(combine_rows(f, std::vector<double>(3, 1.0), cm), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pelago-greens: 3 slip values for the 4 prisms of " + d.file("green.nc") + "\n");
}

// A 2 x 3 matrix is used because it is not square: three lines of two values also hold six
// numbers, yet must be refused as the wrong shape.
TEST(SlipFile, MatrixSouthernRowFirstOrOneValuePerPrism) {
    temp_dir d;
    const std::string path = d.file("slip.txt");
    const std::vector<double> six = {1, 2, 3, 4, 5, 6};
    struct slip_case {
        std::string text;
        std::vector<double> slip;  // empty: refused with `message`
        std::string message;
    };
    // Common end of the shape messages; each case puts the number of value lines it found in
    // front.
    const std::string shape =
        "lines of values; expected 2 lines of 3 values (the prism matrix, southern row first) "
        "or 6 lines of one value (prism order)\n";
    // Accepted texts mix blanks, commas, tabs, comments, empty lines and a carriage return.
    // Refused ones include "nan", which is not a usable slip, and "6m", which must not be read as
    // 6. A short second row is a shape error although the number of lines is right.
    const std::vector<slip_case> cases = {
        {"1 2 3\n4 5 6\n", six, ""},
        {"# south row first\n1,2,3   # row 0\n\n4\t5\t6\r\n", six, ""},
        {"1\n2\n3\n4\n5\n6\n", six, ""},
        {"-1.5e-1 0 0\n0 0 2.25\n", {-0.15, 0, 0, 0, 0, 2.25}, ""},
        {"1 2\n3 4\n5 6\n", {}, "holds 3 " + shape},
        {"1 2 3\n", {}, "holds 1 " + shape},
        {"1 2 3\n4 5 6\n7 8 9\n", {}, "holds 3 " + shape},
        {"1 2 3\n4 5\n", {}, "holds 2 " + shape},
        {"1 2 3\n4 x 6\n", {}, "line 2: \"x\" is not a number\n"},
        {"1 2 3\n4 5 nan\n", {}, "line 2: \"nan\" is not a number\n"},
        {"1 2 3\n4 5 6m\n", {}, "line 2: \"6m\" is not a number\n"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        std::vector<double> slip;
        // The capture has to be closed before the next case, as googletest allows one stderr
        // capture at a time; the text is also needed in both branches below.
        testing::internal::CaptureStderr();
        const int rc = read_slip_file(path, 2, 3, slip);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.slip.empty()) {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_NE(err.find("pelago-greens: slip file " + path), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
        } else {
            EXPECT_EQ(rc, 0) << c.text << err;
            EXPECT_EQ(slip, c.slip) << c.text;
        }
    }
    std::vector<double> slip;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_slip_file(d.file("none.txt"), 2, 3, slip), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pelago-greens: cannot read the slip file " + d.file("none.txt") + "\n");
}

TEST(ObservedRecords, ReadsGaugeTablesAndResamplesToTheSampleTimes) {
    temp_dir d;
    synthetic sy;
    sy.build();
    sy.write(d.file("green.nc"));
    green_file f;
    ASSERT_EQ(open_green_file(d.file("green.nc"), f), 0);

    // A gauge table in the form pelago writes, every 2 s from 0 to 40 s, with
    // three linear records: interpolation must give them back exactly.
    std::string t =
        "#\t   north       e\n#\t1200.00\n#\t2050.00\n#\t-10.0\n# X\t1200.00\n# Y\t2050.00\n>XY\n";
    char line[200];
    // 21 records at 0, 2, ... 40 s, while the samples lie at 0.5, 1.5, ... so none falls on a
    // record. At 0.5 s, a quarter of the way from 0 to 2, the second gauge goes from 1 to 5 and
    // gives 1 + 0.25*4 = 2, which is 2*0.5 + 1.
    for (int i = 0; i <= 20; ++i) {
        const double tt = 2.0 * i;
        std::snprintf(line, sizeof line, "%.3f\t%.5f\t%.5f\t%.5f\n", tt, tt, 2 * tt + 1, -tt);
        t += line;
    }
    write_file(d.file("obs.dat"), t);
    observed_records obs;
    ASSERT_EQ(read_observed_file(d.file("obs.dat"), f.G, obs), 0);
    ASSERT_EQ(obs.time.size(), 21u);
    std::vector<size_t> used;
    std::vector<double> data;
    ASSERT_EQ(resample_observed(f, obs, used, data), 0);
    ASSERT_EQ(used.size(), 40u);  // 0.5 .. 39.5; 40.5 .. 49.5 lie after the record
    ASSERT_EQ(data.size(), 120u);
    for (size_t i = 0; i < used.size(); ++i) {
        EXPECT_EQ(used[i], i);
        const double tt = f.time[used[i]];
        EXPECT_NEAR(data[i], tt, 1e-12);
        // The blocks in data are as long as the list of used samples, not K: gauge 1 starts at 40
        // and gauge 2 at 80.
        EXPECT_NEAR(data[40 + i], 2 * tt + 1, 1e-12);
        EXPECT_NEAR(data[80 + i], -tt, 1e-12);
    }

    // Times rounded to the table's three decimals still cover the last
    // sample: a record ending at 49.4996 keeps 49.5.
    write_file(d.file("end.txt"), "0.5 0 0 0\n49.4996 1 1 1\n");
    ASSERT_EQ(read_observed_file(d.file("end.txt"), f.G, obs), 0);
    ASSERT_EQ(resample_observed(f, obs, used, data), 0);
    // used still held 40 entries from the previous call; 50 and not 90 shows that the result is
    // replaced, not appended to.
    EXPECT_EQ(used.size(), 50u);
    // Sample 49.5 lies 0.0004 s after the last record and takes that record's value. Extending the
    // line would give about 1.000008, which this comparison rejects.
    EXPECT_DOUBLE_EQ(data[49], 1.0);

    struct bad_case {
        std::string text, message;
    };
    const std::vector<bad_case> cases = {
        {"0 1 2\n", "line 1: 3 values, expected the time and 3 gauge values\n"},
        {"# header\n0 1 2 3\n1 1 2 3 4\n", "line 3: 5 values, expected the time and 3 gauge values\n"},
        {"0 1 2 3\n2 1 2 3\n2 1 2 3\n", "line 3: time 2 does not follow 2\n"},
        {"0 1 2 3\n0 1 w 3\n", "line 2: \"w\" is not a number\n"},
        {"# nothing\n>XY\n", "hold no records\n"},
    };
    for (const auto& c : cases) {
        write_file(d.file("bad.txt"), c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_observed_file(d.file("bad.txt"), f.G, obs), -1) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("pelago-greens: observed records " + d.file("bad.txt")),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
    }
    // The text is valid by itself, so reading succeeds; only the comparison with the sample times
    // in resample_observed can refuse it.
    write_file(d.file("late.txt"), "100 1 2 3\n200 1 2 3\n");
    ASSERT_EQ(read_observed_file(d.file("late.txt"), f.G, obs), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(resample_observed(f, obs, used, data), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pelago-greens: the observed records (t = 100.000 .. 200.000 s) cover none of the "
              "sample times of " +
                  d.file("green.nc") + " (t = 0.500 .. 49.500 s)\n");
}

TEST(Fit, RecoversTheSlipOfCombinedSeries) {
    temp_dir d;
    synthetic sy;
    sy.build();
    sy.write(d.file("green.nc"));
    green_file f;
    ASSERT_EQ(open_green_file(d.file("green.nc"), f), 0);
    // fit_slip takes the indices of the samples to fit, with data in gauge-major order over that
    // list. When the list holds every sample, a combined series can be passed as it is.
    std::vector<size_t> all(f.K);
    for (size_t q = 0; q < f.K; ++q) all[q] = q;

    // Exact data, one prism without slip.
    const std::vector<double> truth = {0.5, 1.2, 0.0, 2.0};
    std::vector<double> series;
    ASSERT_EQ(combine_rows(f, truth, series), 0);
    fit_result r;
    ASSERT_EQ(fit_slip(f, all, series, r), 0);
    ASSERT_EQ(r.slip.size(), 4u);
    for (size_t p = 0; p < 4; ++p) EXPECT_NEAR(r.slip[p], truth[p], 1e-9) << p;
    EXPECT_LT(r.rms, 1e-9);
    EXPECT_LT(r.relative, 1e-9);
    // 50 samples x 3 gauges; the count is of fitted values, not of samples.
    EXPECT_EQ(r.n_values, 150u);
    EXPECT_EQ(r.unseen, 0u);

    // 1 % noise (standard deviation 1 % of the peak), fixed seed, on half of
    // the samples: every prism within 5 %.
    const std::vector<double> truth2 = {0.8, 1.5, 0.6, 1.1};
    ASSERT_EQ(combine_rows(f, truth2, series), 0);
    const double peak = max_abs(series);
    greens_test::normal_noise noise(42);
    std::vector<size_t> half;
    std::vector<double> data;
    for (size_t q = 0; q < f.K; q += 2) half.push_back(q);
    // Gauges form the outer loop so that data keeps the order fit_slip expects: 25 even samples
    // for each gauge, 75 values in all.
    for (size_t g = 0; g < f.G; ++g)
        for (size_t q : half) data.push_back(series[g * f.K + q] + 0.01 * peak * noise());
    ASSERT_EQ(fit_slip(f, half, data, r), 0);
    for (size_t p = 0; p < 4; ++p)
        EXPECT_NEAR(r.slip[p], truth2[p], 0.05 * truth2[p]) << "prism " << p;
    EXPECT_NEAR(r.rms, 0.01 * peak, 0.003 * peak);  // the noise is what is left
    // The fitted series are the combination of the fitted slip at every sample.
    std::vector<double> again;
    ASSERT_EQ(combine_rows(f, r.slip, again), 0);
    // The series run over all 150 values although only 75 were fitted, and they must equal the
    // output of combine_rows exactly.
    EXPECT_EQ(r.series, again);

    // A source with a subsiding prism: the slip cannot follow it below 0.
    ASSERT_EQ(combine_rows(f, std::vector<double>{1.0, -0.7, 1.0, 1.0}, series), 0);
    ASSERT_EQ(fit_slip(f, all, series, r), 0);
    // The slip must lie exactly on the bound, not merely close to it. Since no slip of 0 or more
    // reproduces these data, a misfit above 1 % has to remain.
    EXPECT_EQ(r.slip[1], 0.0);
    for (double s : r.slip) EXPECT_GE(s, 0.0);
    EXPECT_GT(r.relative, 0.01);
}

TEST(Fit, PrismSeenByNoGaugeGetsNoSlip) {
    temp_dir d;
    synthetic sy;
    sy.build();
    // Row 3 fills elements 450 to 599. It is zeroed before the file is written, so the reader sees
    // a prism that moves no gauge.
    for (int i = 0; i < sy.G * sy.K; ++i) sy.greens[static_cast<size_t>(3 * sy.G * sy.K + i)] = 0;
    sy.write(d.file("green.nc"));
    green_file f;
    ASSERT_EQ(open_green_file(d.file("green.nc"), f), 0);
    std::vector<size_t> all(f.K);
    for (size_t q = 0; q < f.K; ++q) all[q] = q;
    std::vector<double> series;
    // The slip of 9 on prism 3 leaves no trace in the series. The fit cannot recover it and must
    // report 0 and count the prism as unseen.
    ASSERT_EQ(combine_rows(f, std::vector<double>{0.5, 1.0, 1.5, 9.0}, series), 0);
    fit_result r;
    ASSERT_EQ(fit_slip(f, all, series, r), 0);
    EXPECT_EQ(r.unseen, 1u);
    EXPECT_EQ(r.slip[3], 0.0);
    EXPECT_NEAR(r.slip[0], 0.5, 1e-9);
    EXPECT_NEAR(r.slip[2], 1.5, 1e-9);

    // Observations that are all zero: no slip, and no relative misfit.
    ASSERT_EQ(fit_slip(f, all, std::vector<double>(150, 0.0), r), 0);
    EXPECT_EQ(r.slip, std::vector<double>(4, 0.0));
    EXPECT_TRUE(std::isnan(r.relative));
}
