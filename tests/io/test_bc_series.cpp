// Boundary-condition file: side markers, the points line, records, every
// message of the failures, the edge buffers, and the interpolation in time
// and along the forced side.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/bc_series.h"
#include "solver/kernels/boundary.h"
#include "solver/state.h"

using namespace pelago;
using testutil::temp_dir;
using testutil::write_file;

namespace {

const char* const no_marker_warning =
    "\n\n\tATENCAO E PRECISO ESPECIFICAR A FRONTEIRA NO FICHE DA ONDA (ex: # B:S)\n"
    "\tDAQUI A ALGUM TEMPO NAO O FAZER DARA UM ERRO\n\n";

template <class F>
std::string stderr_of(F&& fn) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Level 0 of 11 x 7 nodes: x = 0 .. 10 by 1, y = 100 .. 160 by 10 (only the
// header matters here).
struct bc_fixture {
    temp_dir dir;
    nest_state s;
    std::string path;
    std::string err;
    bc_fixture() {
        init_nest_state(s);
        level_header& h = s.hdr[0];
        h.nx = 11;
        h.ny = 7;
        h.nm = 77;
        h.x_min = 0, h.x_max = 10, h.x_inc = 1;
        h.y_min = 100, h.y_max = 160, h.y_inc = 10;
        path = dir.file("wave.bnc");
    }
    int read(const std::string& text) {
        write_file(path, text);
        int rc = 0;
        err = stderr_of([&] { rc = read_bc_file(s, path.c_str()); });
        return rc;
    }
    // Reads and sets up the edge; fails the test when either step fails.
    void load(const std::string& text) {
        ASSERT_EQ(read(text), 0) << err;
        ASSERT_EQ(setup_bc_edge(s), 0);
    }
    int interpolate(double t) {
        int rc = 0;
        err = stderr_of([&] { rc = bc_interpolate(s, t); });
        return rc;
    }
    int flags() const { return s.bc_west + s.bc_south + s.bc_east + s.bc_north; }
    const std::vector<double>& edge() const { return s.bc.bc_edge_values; }
};

enum side { W, S, E, N };

int side_of(const nest_state& s) {
    return s.bc_west ? W : s.bc_south ? S : s.bc_east ? E : N;
}

TEST(BcFile, SideMarkersAnywhereInTheFirstHeaderLineHoldingOne) {
    struct marker_case {
        const char* header;
        side expected;
    };
    const marker_case cases[] = {
        {"# B:W\n", W},
        {"# some words\n# forced side B:N here\n", N},
        {"#B:E\n", E},
        {"# B:S\n", S},
        {"# B:N, B:W and B:S on one line\n", S},  // markers tested S, W, E, N
        {"# B:N before B:E\n", E},
        {"# first B:W\n# then B:E\n", W},        // the first marker ends the header
        {"# no side\n#\n# side:B:E\n", E},
    };
    for (const auto& c : cases) {
        bc_fixture f;
        ASSERT_EQ(f.read(std::string(c.header) + "3 0\n0 0\n60 1\n"), 0) << c.header << f.err;
        EXPECT_EQ(f.err, "") << c.header;
        EXPECT_EQ(f.flags(), 1) << c.header;
        EXPECT_EQ(side_of(f.s), c.expected) << c.header;
        EXPECT_EQ(f.s.bc_n_points, 1) << c.header;
        EXPECT_EQ(f.s.bc_n_times, 2) << c.header;
    }
}

TEST(BcFile, WithoutMarkerTheSouthIsForcedAndTheLineEndingTheSearchIsThePointsLine) {
    const char* const files[] = {
        "# header without a side\n4 7\n0 0\n60 1\n",
        "4 7\n0 0\n60 1\n",                         // no header at all
        "# header without a side\n\n\n4 7\n0 0\n60 1\n",  // blank lines are skipped
    };
    for (const char* text : files) {
        bc_fixture f;
        ASSERT_EQ(f.read(text), 0) << text << f.err;
        EXPECT_EQ(f.err, no_marker_warning) << text;
        EXPECT_TRUE(f.s.bc_south);
        EXPECT_EQ(f.flags(), 1);
        ASSERT_EQ(f.s.bc_n_points, 1);
        EXPECT_EQ(f.s.bc.px[0], 4);
        EXPECT_EQ(f.s.bc.py[0], 7);
        ASSERT_EQ(f.s.bc_n_times, 2);
        EXPECT_EQ(f.s.bc.times[0], 0);
        EXPECT_EQ(f.s.bc.times[1], 60);
    }
}

TEST(BcFile, PointsRecordsCommentsBlankLinesAndLongLines) {
    // 60 points: the points line and every record are far longer than 255
    // characters and must be read whole.
    std::string pts, r0, r1;
    for (int k = 0; k < 60; ++k) {
        pts += "123456.000000 " + std::to_string(100 + k) + ".0000000000 ";
        r0 += " 0.000000000" + std::to_string(k % 10);
        r1 += " 1.000000000" + std::to_string(k % 10);
    }
    bc_fixture f;
    ASSERT_GT(pts.size(), 1000u);
    ASSERT_EQ(f.read("# B:E\r\n" + pts + "\r\n# a comment between records\r\n0" + r0 +
                     "\r\n\r\n  \t \r\n30" + r1 + "\r\n\x1a"),
              0)
        << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_TRUE(f.s.bc_east);
    ASSERT_EQ(f.s.bc_n_points, 60);
    EXPECT_EQ(f.s.bc.px[59], 123456.0);
    EXPECT_EQ(f.s.bc.py[59], 159.0);
    EXPECT_EQ(f.s.bc.nvars, 61);
    ASSERT_EQ(f.s.bc_n_times, 2);
    EXPECT_EQ(f.s.bc.times[1], 30);
    ASSERT_EQ(f.s.bc.rec[1].size(), 60u);
    EXPECT_DOUBLE_EQ(f.s.bc.rec[1][59], 1.0000000009);
    EXPECT_EQ(f.s.bc.values.size(), 60u);
}

TEST(BcFile, RecordFieldCountsAndTheirMessages) {
    {
        // A record with one field ends the read.
        bc_fixture f;
        EXPECT_EQ(f.read("# B:S\n0 0\n0 0\n5\n60 1\n"), -1);
        EXPECT_EQ(f.err, "PELAGO: Variables on bnc file (" + f.path +
                             ") must be (t,z1,[z2,...]), but got only 1 fields\n");
        EXPECT_EQ(f.flags(), 0) << "a refused file must leave the state as it was";
    }
    {
        // A record with a field count other than the first's is skipped.
        bc_fixture f;
        ASSERT_EQ(f.read("# B:S\n0 0\n0 0\n10 0.5 0.7\n60 1\n"), 0);
        EXPECT_EQ(f.err, "PELAGO: WARNING, expected 2 variables but found 3 Ignoring this entry\n");
        ASSERT_EQ(f.s.bc_n_times, 2);
        EXPECT_EQ(f.s.bc.times[1], 60);
        EXPECT_EQ(f.s.bc.rec[1][0], 1);
    }
    {
        // Records may carry more values than points; the extra ones are unused.
        bc_fixture f;
        f.load("# B:S\n5 0\n0 0 9\n60 1 9\n");
        EXPECT_EQ(f.s.bc.nvars, 3);
        EXPECT_EQ(f.interpolate(30), 0);
        EXPECT_DOUBLE_EQ(f.edge()[0], 0.5);
    }
    {
        // Two points but one water level per record: nothing to give point 2.
        bc_fixture f;
        EXPECT_EQ(f.read("# B:S\n0 0 10 0\n0 0\n60 1\n"), -1);
        EXPECT_EQ(f.err, "PELAGO: " + f.path +
                             " line 3: the records hold 1 water levels but the points line "
                             "gives 2 points\n");
    }
}

TEST(BcFile, RefusedFilesGiveOneMessage) {
    struct refusal {
        const char* text;
        std::string message_tail;  // after "PELAGO: <path>"
    };
    const std::string pairs = " Must have at least one pair of (x,y) points\n";
    const refusal cases[] = {
        {"# B:W\n1 2 3\n0 0\n", pairs},
        {"# B:W\n1\n0 0\n", pairs},
        {"# B:W\n", pairs},                         // nothing after the header
        {"# B:W\n# only comments\n\n", pairs},
        {"# B:W\n0 0\n", " holds no record of (t,z1,[z2,...])\n"},
        {"# B:W\n0 0\n# no record follows\n\n", " holds no record of (t,z1,[z2,...])\n"},
        {"# B:W\n0 0\n0 0\n10 1\n10 2\n",
         " line 5: record time 10 does not increase on the previous record time 10\n"},
        {"# B:W\n0 0\n0 0\n10 1\n# c\n5 2\n",
         " line 6: record time 5 does not increase on the previous record time 10\n"},
        {"# B:W\n0 abc\n0 0\n", " line 2: \"abc\" is not a finite number\n"},
        {"# B:W\n0 0\n0 0\n10 1.5x\n", " line 4: \"1.5x\" is not a finite number\n"},
        {"# B:W\n0 0\n0 nan\n", " line 3: \"nan\" is not a finite number\n"},
        // A series needs two records to interpolate between.
        {"# B:S\n5 0\n10 3\n",
         " holds a single record of (t,z1,[z2,...]); a series needs at least two to interpolate "
         "in time\n"},
        // Points that do not run one way along the forced side, which the
        // edge is interpolated along: by x on a south or north side, by y on
        // a west or east one; equal coordinates do not run either way.
        {"# B:N\n0 0 6 0 3 0\n0 1 1 1\n60 1 1 1\n",
         " line 2: the points must be strictly monotonic in x along the forced north side, but "
         "point 3 (x = 3) follows x = 6\n"},
        {"# B:S\n4 0 4 1\n0 1 1\n60 1 1\n",
         " line 2: the points must be strictly monotonic in x along the forced south side, but "
         "point 2 (x = 4) follows x = 4\n"},
        {"# B:E\n# words\n0 10 5 8 0 9\n0 1 1 1\n60 1 1 1\n",
         " line 3: the points must be strictly monotonic in y along the forced east side, but "
         "point 3 (y = 9) follows y = 8\n"},
        {"# B:W\n0 5 1 5\n0 1 1\n60 1 1\n",
         " line 2: the points must be strictly monotonic in y along the forced west side, but "
         "point 2 (y = 5) follows y = 5\n"},
    };
    for (const auto& c : cases) {
        bc_fixture f;
        EXPECT_EQ(f.read(c.text), -1) << c.text;
        EXPECT_EQ(f.err, "PELAGO: " + f.path + c.message_tail) << c.text;
        EXPECT_EQ(f.flags(), 0) << c.text;
        EXPECT_EQ(f.s.bc_n_times, 0) << c.text;
    }
    {
        // A skipped record does not count towards the two.
        bc_fixture f;
        EXPECT_EQ(f.read("# B:S\n5 0\n10 3\n20 1 2\n"), -1);
        EXPECT_EQ(f.err, "PELAGO: WARNING, expected 2 variables but found 3 Ignoring this entry\n"
                         "PELAGO: " + f.path + " holds a single record of (t,z1,[z2,...]); a "
                         "series needs at least two to interpolate in time\n");
    }
    // The marker-less warning comes first when there is no marker either.
    bc_fixture f;
    EXPECT_EQ(f.read("# nothing\n"), -1);
    EXPECT_EQ(f.err, std::string(no_marker_warning) + "PELAGO: " + f.path + pairs);
}

TEST(BcFile, MissingFile) {
    bc_fixture f;
    const std::string missing = f.dir.file("no_such.bnc");
    int rc = 0;
    const std::string err = stderr_of([&] { rc = read_bc_file(f.s, missing.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing + " - exiting\n");
}

TEST(BcFile, EdgeBufferLengthAndCoordinatesFollowTheSide) {
    struct edge_case {
        const char* marker;
        std::size_t length;
        double first, step;  // edge coordinates
    };
    // 11 x 7 nodes: x 0 .. 10 by 1, y 100 .. 160 by 10.
    const edge_case cases[] = {
        {"B:W", 7, 100, 10}, {"B:E", 7, 100, 10}, {"B:S", 11, 0, 1}, {"B:N", 11, 0, 1}};
    for (const auto& c : cases) {
        bc_fixture f;
        f.load(std::string("# ") + c.marker + "\n0 100 10 160\n0 0 0\n60 1 1\n");
        EXPECT_EQ(f.edge().size(), c.length) << c.marker;
        ASSERT_EQ(f.s.parent_x[0].size(), c.length) << c.marker;
        for (std::size_t k = 0; k < c.length; ++k)
            EXPECT_DOUBLE_EQ(f.s.parent_x[0][k], c.first + k * c.step) << c.marker << k;
    }
    // One point needs no coordinates along the side.
    bc_fixture f;
    f.load("# B:W\n0 100\n0 0\n60 1\n");
    EXPECT_EQ(f.edge().size(), 7u);
    EXPECT_TRUE(f.s.parent_x[0].empty());
}

TEST(BcInterpolate, InTimeBetweenRecordsAtTheLastRecordAndBeyond) {
    bc_fixture f;
    f.load("# B:W\n0 130\n0 0\n60 1\n");
    auto all_equal = [&](double v) {
        for (double e : f.edge())
            if (e != v) return false;
        return true;
    };
    EXPECT_EQ(f.interpolate(-5), 0);
    EXPECT_TRUE(all_equal(0.0));
    EXPECT_EQ(f.interpolate(0), 0);
    EXPECT_TRUE(all_equal(0.0));
    EXPECT_EQ(f.interpolate(30), 0);
    EXPECT_TRUE(all_equal(0.5));
    EXPECT_EQ(f.interpolate(45), 0);
    EXPECT_TRUE(all_equal(0.75));
    // The last record's time lies in no interval: the previous values stay.
    EXPECT_EQ(f.interpolate(60), 0);
    EXPECT_TRUE(all_equal(0.75));
    EXPECT_EQ(bc_series_exhausted(f.s, 60), 0);
    // Beyond it the series is exhausted and the edge stands as it was.
    EXPECT_EQ(f.interpolate(60.5), 1);
    EXPECT_EQ(bc_series_exhausted(f.s, 60.5), 1);
    EXPECT_TRUE(all_equal(0.75));
    EXPECT_EQ(f.err, "");
    // Before the first record the sea is at rest, whatever came before.
    EXPECT_EQ(f.interpolate(-1), 0);
    EXPECT_TRUE(all_equal(0.0));
}

TEST(BcInterpolate, BeforeALateFirstRecordTheEdgeIsZero) {
    {
        bc_fixture f;
        f.load("# B:S\n5 0\n100 2\n200 4\n");
        EXPECT_EQ(f.interpolate(50), 0);
        for (double e : f.edge()) EXPECT_EQ(e, 0.0);
        EXPECT_EQ(f.interpolate(150), 0);
        for (double e : f.edge()) EXPECT_DOUBLE_EQ(e, 3.0);
    }
}

TEST(BcInterpolate, AlongTheSideWithLinearExtrapolationBeyondTheEndPoints) {
    {
        // South side, x = 0 .. 10: points at x = 2, 4, 8 with levels 1, 2, 0
        // at t = 5 (halfway between records 0 and 10 that hold twice those).
        bc_fixture f;
        f.load("# B:S\n2 100 4 100 8 100\n0 0 0 0\n10 2 4 0\n");
        ASSERT_EQ(f.interpolate(5), 0) << f.err;
        EXPECT_EQ(f.err, "");
        const double expected[11] = {0, 0.5, 1, 1.5, 2, 1.5, 1, 0.5, 0, -0.5, -1};
        ASSERT_EQ(f.edge().size(), 11u);
        for (int k = 0; k < 11; ++k) EXPECT_DOUBLE_EQ(f.edge()[k], expected[k]) << k;
    }
    {
        // West side, y = 100 .. 160: placed by y. The x coordinates zig-zag,
        // so a placement by x would be refused as not monotonic.
        bc_fixture f;
        f.load("# B:W\n5 120 1 140 9 160\n0 1 3 3\n60 1 3 3\n");
        ASSERT_EQ(f.interpolate(30), 0);
        EXPECT_EQ(f.err, "");
        const double expected[7] = {-1, 0, 1, 2, 3, 3, 3};
        ASSERT_EQ(f.edge().size(), 7u);
        for (int k = 0; k < 7; ++k) EXPECT_DOUBLE_EQ(f.edge()[k], expected[k]) << k;
    }
}

TEST(BcInterpolate, RefusesAnEdgeThatWasNotSetUp) {
    bc_fixture f;
    ASSERT_EQ(f.read("# B:S\n2 0 4 0\n0 0 0\n60 1 1\n"), 0);
    EXPECT_EQ(f.interpolate(30), -1);
    EXPECT_EQ(f.err.rfind("PELAGO: ", 0), 0u);
    EXPECT_EQ(f.err.find('\n'), f.err.size() - 1) << "one line";
    // An edge buffer of the wrong length is refused as well.
    ASSERT_EQ(setup_bc_edge(f.s), 0);
    f.s.parent_x[0].resize(3);
    EXPECT_EQ(f.interpolate(30), -1);
}

TEST(BcInterpolate, FeedsTheForcedEdgeOfTheOutermostGrid) {
    // Read, set up, interpolate and force a west edge of 11 x 7 nodes: the
    // buffer must line up with the rows of column 0.
    bc_fixture f;
    ASSERT_EQ(alloc_level(f.s, 0), 0);
    f.s.bat[0].assign(77, 10.0);
    f.s.bat[0][3 * 11] = -2.0;  // dry ground on the edge keeps its height
    f.s.etad[0].assign(77, 99.0);
    f.load("# B:W\n0 100 0 160\n0 0 0\n60 1 2\n");
    ASSERT_EQ(f.interpolate(30), 0);
    ASSERT_EQ(force_edge(f.s), 0);
    for (int r = 0; r < 7; ++r) {
        const double expected = r == 3 ? 2.0 : 0.5 + r * (0.5 / 6);
        EXPECT_DOUBLE_EQ(f.s.etad[0][r * 11], expected) << r;
        EXPECT_EQ(f.s.etad[0][r * 11 + 1], 99.0) << "column 1 is not the edge";
    }
}

TEST(BcFile, SetupRefusesAStateWithoutForcedSide) {
    nest_state s;
    init_nest_state(s);
    s.hdr[0].nx = s.hdr[0].ny = 5;
    std::string err;
    int rc = 0;
    err = stderr_of([&] { rc = setup_bc_edge(s); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u);
}

}  // namespace
