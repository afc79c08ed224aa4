// Maregraph and tracer location files: line counting, parsing, placement on
// the nearest node, points outside, the 1024-gauge limit, long names and
// long lines, and every message of the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/test_util.h"
#include "io/locations.h"

using namespace pelago;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// 11 x 6 nodes, spacing 10 x 20: x 100 .. 200, y -50 .. 50.
level_header grid() {
    // The fields must agree with each other: nm = 11 * 6 = 66, x_max = 100 + 10 * 10 and y_max =
    // -50 + 5 * 20. The expected cell numbers below are row * 11 + column, with row 0 at y_min, so
    // a change of size or spacing here changes them too.
    level_header h;
    h.nx = 11;
    h.ny = 6;
    h.nm = 66;
    h.x_inc = 10;
    h.y_inc = 20;
    h.x_min = 100;
    h.x_max = 200;
    h.y_min = -50;
    h.y_max = 50;
    return h;
}

// Runs fn at once and returns what it wrote to standard error, so lambdas may capture locals by
// reference. The flush comes first so that text still buffered from earlier does not land in the
// capture. Google Test allows one stderr capture at a time, so calls must not be nested.
template <class F>
std::string stderr_of(F&& fn) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Locations, CountDataLinesSkipsCommentsButNotBlankLines) {
    temp_dir d;
    const std::string f = d.file("pts.txt");
    write_file(f, "# header\n1 2\n\n#x\n  # not a comment\n3 4");  // last line without '\n'
    // Counted are "1 2", the empty line, the indented "  # not a comment" and the unterminated "3
    // 4". A line is skipped only when '#' is its very first character.
    EXPECT_EQ(count_data_lines(f), 4);

    // A file that opens but holds only comments gives 0 with a warning, as distinct from the -1 of
    // a file that cannot be opened.
    write_file(f, "# only\n# comments\n");
    std::string err = stderr_of([&] { EXPECT_EQ(check_maregraph_file(f), 0); });
    EXPECT_EQ(err, "PELAGO: Warning file " + f + " has no valid data.\n");
    err = stderr_of([&] { EXPECT_EQ(check_tracer_file(f), 0); });
    EXPECT_EQ(err, "PELAGO: Warning file " + f + " has no valid data. Ignoring this option\n");

    const std::string missing = d.file("missing.txt");
    err = stderr_of([&] { EXPECT_EQ(count_data_lines(missing), -1); });
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing + " - exiting\n");
    err = stderr_of([&] { EXPECT_EQ(check_maregraph_file(missing), -1); });
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing + " - exiting\n");
    // A directory or a pipe is refused like a missing file.
    const std::string dir = d.file("adir");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string fifo = d.file("afifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Nothing ever opens the pipe for writing, so an ordinary blocking open for reading would hang
    // the test here instead of failing it.
    for (const std::string& p : {dir, fifo}) {
        const std::string not_regular =
            "PELAGO: Unable to open file " + p + ": it is not a regular file - exiting\n";
        err = stderr_of([&] { EXPECT_EQ(check_maregraph_file(p), -1); });
        EXPECT_EQ(err, not_regular);
        // The same refusal gives 0 for tracers and -1 for maregraphs: the tracer check prints the
        // reason first, then a second line saying that the option is ignored.
        err = stderr_of([&] { EXPECT_EQ(check_tracer_file(p), 0); });
        EXPECT_EQ(err, not_regular + "PELAGO: Warning file " + p +
                           " has no valid data. Ignoring this option\n");
        mareg_set set;
        err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 0, p, set), -1); });
        EXPECT_EQ(err, not_regular);
    }
    // A missing tracer file only drops the option.
    err = stderr_of([&] { EXPECT_EQ(check_tracer_file(missing), 0); });
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing +
                       " - exiting\nPELAGO: Warning file " + missing +
                       " has no valid data. Ignoring this option\n");
}

TEST(Locations, MaregraphsAreParsedPlacedAndReported) {
    temp_dir d;
    const std::string f = d.file("gauges.txt");
    // Each literal is one line of the file, and the messages expected below quote these line
    // numbers, header included. Inserting or removing a line means renumbering them.
    write_file(f,
               "# x y name\n"            // line 1
               "200 50 corner\n"         // 2: exactly on x_max, y_max: last column and row
               "146 -50\n"               // 3: 0.4 cell west of column 5 -> 5, NoName
               "145 -50 half\n"          // 4: half a cell west -> rounds up to column 5
               "144 -50 west\n"          // 5: 0.6 cell west -> column 4
               "150\n"                   // 6: one number
               "\n"                      // 7: empty
               "abc 1 2\n"               // 8: nothing readable
               "99.9 0 outside_w\n"      // 9: outside, silently skipped
               "150 50.1 outside_n\n"    // 10
               "nan 0 nanx\n"            // 11: lies nowhere: counted and dropped
               "\t150  -31  tabbed  extra\n"  // 12: y -31 -> row 1 (0.95), name "tabbed"
               "150 inf far\n"           // 13: lies nowhere either
               "-inf nan\n");            // 14
    mareg_set set;
    // Of the 13 data lines, 3 are malformed, 3 have non-finite coordinates and 2 lie outside,
    // which leaves the 5 returned. A bad line does not stop the reading.
    const std::string err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 2, f, set), 5); });
    // Malformed lines are reported one by one, while non-finite coordinates are gathered into a
    // single closing line with their count and the first line number.
    EXPECT_EQ(err,
              "PELAGO: Error reading maregraph file at line 6 Expected 2 or 3 values but got 1\n"
              "PELAGO: Error reading maregraph file at line 7 Expected 2 or 3 values but got 0\n"
              "PELAGO: Error reading maregraph file at line 8 Expected 2 or 3 values but got 0\n"
              "PELAGO: Warning, 3 maregraphs of file " + f +
                  " dropped: coordinates that are not finite numbers (the first at line 11).\n");
    EXPECT_EQ(set.count, 5);
    EXPECT_EQ(set.level, 2);
    // Cells are row * 11 + column, in file order. For "tabbed", column (150 - 100) / 10 = 5 and
    // row (-31 + 50) / 20 = 0.95, rounded to 1, give 16. Two gauges share cell 5, so duplicates
    // are kept.
    const std::vector<int32_t> cells = {5 * 11 + 10, 5, 5, 4, 1 * 11 + 5};
    const std::vector<std::string> names = {"corner", "NoName", "half", "west", "tabbed"};
    EXPECT_EQ(set.cell, cells);
    EXPECT_EQ(set.name, names);
}

TEST(Locations, LongNamesAndLongLinesAreReadWhole) {
    temp_dir d;
    const std::string f = d.file("gauges.txt");
    const std::string long_name(300, 'N');
    // A 600-character comment and a long-named gauge: each is one line, so
    // the bad line after them is reported as line 4.
    write_file(f, "#" + std::string(600, '-') + "\n" + "150 0 " + long_name + "\n" +
                      "160 0 " + std::string(250, ' ') + "padded\n" + "1\n");
    // The comment is skipped; the two gauges and the malformed "1" count, since counting does not
    // parse the numbers.
    EXPECT_EQ(count_data_lines(f), 3);
    mareg_set set;
    const std::string err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 0, f, set), 2); });
    EXPECT_EQ(err,
              "PELAGO: Error reading maregraph file at line 4 Expected 2 or 3 values but got 1\n");
    ASSERT_EQ(set.count, 2);
    EXPECT_EQ(set.name[0], long_name);
    // The 250 blanks are only a separator, so the name starts at its first visible character.
    EXPECT_EQ(set.name[1], "padded");
}

TEST(Locations, NoGaugeInsideOrUnreadableFile) {
    temp_dir d;
    const std::string f = d.file("gauges.txt");
    // Both lines parse correctly but lie outside the grid, so the result is 0 with a warning
    // rather than an error.
    write_file(f, "0 0 far\n1000 1000\n");
    mareg_set set;
    std::string err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 0, f, set), 0); });
    EXPECT_EQ(err, "PELAGO - WARNING: No maregraphs inside the (inner?) grid\n");
    EXPECT_EQ(set.count, 0);
    EXPECT_TRUE(set.cell.empty());

    const std::string missing = d.file("nope.txt");
    err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 0, missing, set), -1); });
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing + " - exiting\n");
}

TEST(Locations, AtMost1024GaugesAreKept) {
    temp_dir d;
    const std::string f = d.file("many.txt");
    std::string text;
    // The x values cycle through the 11 columns, 100 to 200, so all 1030 numbered gauges lie
    // inside and only the limit can drop them.
    for (int i = 0; i < 1030; ++i) {
        text += std::to_string(100 + (i % 11) * 10) + " 0 g" + std::to_string(i) + "\n";
        if (i == 500) text += "5000 0 outside\n";  // outside points are not counted as dropped
    }
    write_file(f, text);
    mareg_set set;
    const std::string err = stderr_of([&] { EXPECT_EQ(read_maregraphs(grid(), 0, f, set), 1024); });
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
    // 1030 - 1024 = 6; counting the outside point as well would give 7. The blanks keep the digit
    // from matching inside a longer number.
    EXPECT_NE(err.find(" 6 "), std::string::npos) << err;  // the number dropped
    EXPECT_NE(err.find("1024"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_EQ(set.cell.size(), 1024u);
    ASSERT_EQ(set.name.size(), 1024u);
    EXPECT_EQ(set.name.front(), "g0");
    // The first 1024 gauges in file order stay; g1024 to g1029 are the ones dropped.
    EXPECT_EQ(set.name.back(), "g1023");
    // Row (0 + 50) / 20 = 2.5 rounds up to 3, and 1023 % 11 = 0, so the cell is 33.
    EXPECT_EQ(set.cell[1023], 3 * 11 + 1023 % 11);  // y = 0 is row 3
}

TEST(Locations, TracersAcceptBlankOrCommaSeparatedPairs) {
    temp_dir d;
    const std::string f = d.file("tracers.txt");
    write_file(f,
               "# tracers\n"      // 1
               "150 0\n"          // 2
               "160.5,-10.25\n"   // 3: comma form
               "170;10\n"         // 4: semicolon -> 1 value
               "\n"               // 5: empty -> 0 values
               "300 0\n"          // 6: outside
               "200 50 extra\n"   // 7: on the corner, extra field ignored
               "x 1\n"            // 8
               "nan,0\n");        // 9: lies nowhere: counted and dropped
    tracer_set set;
    // The third argument is the number of cycles, which sets the length of each track. Of 8 data
    // lines, 3 are malformed, 1 is not finite and 1 is outside, leaving 3.
    const std::string err = stderr_of([&] { EXPECT_EQ(read_tracers(grid(), f, 5, set), 3); });
    EXPECT_EQ(err,
              "PELAGO: Error reading maregraph file at line 4 Expected 2 values but got 1\n"
              "PELAGO: Error reading maregraph file at line 5 Expected 2 values but got 0\n"
              "PELAGO: Error reading maregraph file at line 8 Expected 2 values but got 0\n"
              "PELAGO: Warning, 1 tracer of file " + f +
                  " dropped: coordinates that are not finite numbers (the first at line 9).\n");
    ASSERT_EQ(set.count, 3);
    ASSERT_EQ(set.x.size(), 3u);
    const double xs[] = {150, 160.5, 200}, ys[] = {0, -10.25, 50};
    // Each tracer has its own x and y track: slot 0 holds the start position exactly as read, not
    // moved to a node, and the remaining slots start at zero.
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(set.x[k].size(), 5u);
        ASSERT_EQ(set.y[k].size(), 5u);
        EXPECT_EQ(set.x[k][0], xs[k]);
        EXPECT_EQ(set.y[k][0], ys[k]);
        for (int m = 1; m < 5; ++m) EXPECT_EQ(set.x[k][m], 0.0);
    }

    // Without any cycle the start position still has its slot.
    stderr_of([&] { EXPECT_EQ(read_tracers(grid(), f, 0, set), 3); });
    // The set still held tracks of 5 slots from the read before, so a length of 1 also shows that
    // a new read replaces the old contents.
    EXPECT_EQ(set.x[1].size(), 1u);
    EXPECT_EQ(set.x[1][0], 160.5);
}

TEST(Locations, TracerFailures) {
    temp_dir d;
    const std::string f = d.file("tracers.txt");
    // y = 0 is within the grid but x = 0 is west of x_min = 100; one coordinate outside is enough
    // to leave a tracer out.
    write_file(f, "0 0\n");
    tracer_set set;
    std::string err = stderr_of([&] { EXPECT_EQ(read_tracers(grid(), f, 10, set), 0); });
    EXPECT_EQ(err, "PELAGO - WARNING: No tracers inside the (inner?) grid\n");
    EXPECT_TRUE(set.x.empty());

    const std::string missing = d.file("none.txt");
    err = stderr_of([&] { EXPECT_EQ(read_tracers(grid(), missing, 10, set), -1); });
    EXPECT_EQ(err, "PELAGO: Unable to open file " + missing + " - exiting\n");

    // Opening a file for writing can create the file but not its directory, so this path fails.
    const std::string bad_out = d.file("no_such_dir/out.txt");
    std::FILE* out = nullptr;
    err = stderr_of([&] { out = open_tracer_output(bad_out); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err, "PELAGO: Unable to open output tracers file " + bad_out +
                       " - ignoring this option\n");

    const std::string good_out = d.file("out.txt");
    out = open_tracer_output(good_out);
    // Must stop the test on a null stream, because fclose requires a valid one. On success the
    // caller owns the stream and closes it.
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    EXPECT_TRUE(testutil::file_exists(good_out));
}
