// Surfer 6 grids: probe, both readers, the block writer, and every refusal.
#include "io/surfer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace pelago;
using testutil::temp_dir;

namespace {

// Raw "DSBB" bytes: header fields as given, then the float32 values.
std::string binary_grid(int16_t nx, int16_t ny, double x0, double x1, double y0, double y1,
                        const std::vector<float>& v, const char* tag = "DSBB") {
    surfer6_header h{};
    std::memcpy(h.id, tag, 4);
    h.nx = nx;
    h.ny = ny;
    h.x_min = x0;
    h.x_max = x1;
    h.y_min = y0;
    h.y_max = y1;
    h.z_min = -1;
    h.z_max = 1;
    std::string s(reinterpret_cast<const char*>(&h), sizeof h);
    s.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    return s;
}

template <class T>
T field_at(const std::string& bytes, std::size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Lines of text that the call printed on standard error.
struct stderr_capture {
    stderr_capture() { testing::internal::CaptureStderr(); }
    std::string take() { return testing::internal::GetCapturedStderr(); }
};

int read_any(const std::string& path, grid_header& h, std::vector<double>& v, int scale) {
    const int kind = read_grid_header(path.c_str(), h);
    if (kind < 0) return -1;
    return kind == 1 ? read_grid_binary(path.c_str(), h, v, scale)
                     : read_grid_ascii(path.c_str(), h, v, scale);
}

}  // namespace

TEST(SurferGrid, BinaryRoundTripKeepsGeometryValuesAndRange) {
    temp_dir t;
    const std::string path = t.file("rt.grd");
    const int nx = 7, ny = 5;
    std::vector<float> src(nx * ny);
    for (int k = 0; k < nx * ny; ++k) src[k] = 0.25f * static_cast<float>(k) - 3.0f;
    src[17] = 1.70141e38f;  // the blanking value is an ordinary number here
    ASSERT_EQ(write_grid_binary(path.c_str(), -20.5, 10.0, 0.5, 0.25, 0, 0, nx, ny, nx, src.data()),
              0);

    const std::string bytes = testutil::read_file(path);
    ASSERT_EQ(bytes.size(), 56u + 4u * nx * ny);
    EXPECT_EQ(bytes.substr(0, 4), "DSBB");
    EXPECT_EQ(field_at<int16_t>(bytes, 4), nx);
    EXPECT_EQ(field_at<int16_t>(bytes, 6), ny);
    EXPECT_EQ(field_at<float>(bytes, 56 + 4 * 9), src[9]);

    grid_header h{};
    ASSERT_EQ(read_grid_header(path.c_str(), h), 1);
    EXPECT_EQ(h.nx, nx);
    EXPECT_EQ(h.ny, ny);
    EXPECT_DOUBLE_EQ(h.x_min, -20.5);
    EXPECT_DOUBLE_EQ(h.x_max, -20.5 + 6 * 0.5);
    EXPECT_DOUBLE_EQ(h.y_min, 10.0);
    EXPECT_DOUBLE_EQ(h.y_max, 10.0 + 4 * 0.25);
    EXPECT_EQ(h.z_min, -3.0);
    EXPECT_EQ(h.z_max, static_cast<double>(1.70141e38f));

    for (int scale : {1, -1}) {
        std::vector<double> v(nx * ny, 0.0);
        grid_header h2{};
        ASSERT_EQ(read_grid_binary(path.c_str(), h2, v, scale), 0);
        EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
        for (int k = 0; k < nx * ny; ++k)
            ASSERT_EQ(v[k], scale * static_cast<double>(src[k])) << "element " << k;
    }
}

TEST(SurferGrid, AsciiRoundTripAndBathymetrySign) {
    temp_dir t;
    const std::string path = t.file("a.grd");
    // Row 0 is the southern row: 12.5 is land at (c=1, r=0), -3000 sea floor at (c=2, r=1).
    const std::vector<double> src = {0.0, 12.5, -7.25, 1e-3, 4.0, -3000.0};
    testutil::write_ascii_grid(path, 3, 2, 100.0, 101.0, -5.0, -4.5, src);

    grid_header h{};
    ASSERT_EQ(read_grid_header(path.c_str(), h), 0);
    EXPECT_EQ(std::memcmp(h.id, "DSAA", 4), 0);
    EXPECT_EQ(h.nx, 3);
    EXPECT_EQ(h.ny, 2);
    EXPECT_EQ(h.x_min, 100.0);
    EXPECT_EQ(h.x_max, 101.0);
    EXPECT_EQ(h.y_min, -5.0);
    EXPECT_EQ(h.y_max, -4.5);
    EXPECT_EQ(h.z_min, -3000.0);
    EXPECT_EQ(h.z_max, 12.5);

    std::vector<double> up(6, 0.0), depth(6, 0.0);
    ASSERT_EQ(read_grid_ascii(path.c_str(), h, up, 1), 0);
    EXPECT_EQ(up, src);
    ASSERT_EQ(read_grid_ascii(path.c_str(), h, depth, -1), 0);
    EXPECT_EQ(depth[1], -12.5);
    EXPECT_EQ(depth[5], 3000.0);
    EXPECT_EQ(depth[2], 7.25);
    // z range stays as stored in the file, not negated by the scale
    EXPECT_EQ(h.z_min, -3000.0);
}

TEST(SurferGrid, AsciiLayoutOfLinesDoesNotMatter) {
    temp_dir t;
    const int nx = 4, ny = 3;
    std::vector<double> expect(nx * ny);
    std::string one_per_line = "DSAA\n4 3\n0 3\n0 2\n-5 6\n";
    for (int k = 0; k < nx * ny; ++k) {
        expect[k] = k - 5 + 0.5 * (k % 2);
        one_per_line += std::to_string(expect[k]) + "\n";
    }
    // Same numbers: CRLF ends, tabs, runs of blanks, empty and blank lines,
    // a DOS end-of-file mark, a tag with trailing characters and comments on line 1.
    const std::string ragged =
        "DSAAtrailing junk after the tag\r\n4 3\r\n0 3\r\n0 2\r\n-5 6\r\n"
        "-5 -3.5\t-3\r\n\r\n   -1.5 -1 0.5 1 2.5\n\n \t \n3\n4.5 5\x1a 6.5\x1a\x1a\n   \n";
    testutil::write_file(t.file("a.grd"), one_per_line);
    testutil::write_file(t.file("b.grd"), ragged);
    for (const char* name : {"a.grd", "b.grd"}) {
        grid_header h{};
        std::vector<double> v(nx * ny, 0.0);
        ASSERT_EQ(read_any(t.file(name), h, v, 1), 0) << name;
        EXPECT_EQ(h.nx, nx);
        EXPECT_EQ(h.ny, ny);
        EXPECT_EQ(v, expect) << name;
    }
}

TEST(SurferGrid, AsciiLinesOfAnyLengthAndTokensAcrossReadBlocks) {
    // 40000 values on one line (far beyond any fixed line buffer and the
    // reader's 64 KiB blocks), with a numeric token longer than a block in the middle.
    temp_dir t;
    const int nx = 200, ny = 200;
    std::string text = "DSAA\n200 200\n0 1\n0 1\n-1 1\n";
    std::vector<double> expect(nx * ny);
    for (int k = 0; k < nx * ny; ++k) {
        if (k == 20000) {
            text += "1." + std::string(70000, '0') + "25 ";
            expect[k] = 1.0;
        } else {
            expect[k] = (k % 977) * 0.001 - 0.4;
            char num[32];
            std::snprintf(num, sizeof num, "%.17g%s", expect[k], k % 3 ? " " : "\t  ");
            text += num;
        }
    }
    testutil::write_file(t.file("long.grd"), text + "\n");
    grid_header h{};
    std::vector<double> v(nx * ny, 0.0);
    ASSERT_EQ(read_any(t.file("long.grd"), h, v, 1), 0);
    for (int k = 0; k < nx * ny; ++k) ASSERT_EQ(v[k], expect[k]) << "element " << k;
}

TEST(SurferGrid, AsciiNumbersInEverySpellingAndNanOrBlankPassThrough) {
    temp_dir t;
    // "nan" and the blanking value pass through (the callers judge them),
    // numbers in the other spellings of strtod read as such; extra numbers
    // are ignored.
    testutil::write_file(t.file("g.grd"),
                         "DSAA\n3 3\n0 2\n0 1\n0 12\n1 -0 12\nnan 1.70141e38 -2\n"
                         "+2.5 0x10 1e400 99 98 97\n");
    std::vector<double> v(9, 0.0);
    grid_header h{};
    ASSERT_EQ(read_any(t.file("g.grd"), h, v, -1), 0);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], -12.0);
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_EQ(v[4], -1.70141e38);
    EXPECT_EQ(v[5], 2.0);
    EXPECT_EQ(v[6], -2.5);
    EXPECT_EQ(v[7], -16.0);
    EXPECT_EQ(v[8], -INFINITY);
}

// The last value may end the file without a separator after it; a grid cut
// short that way is refused like any other.
TEST(SurferGrid, AsciiFileEndingInAValue) {
    temp_dir t;
    const std::string path = t.file("g.grd");
    testutil::write_file(path, "DSAA\n2 2\n0 1\n0 1\n0 1\n1 2 3 08");
    std::vector<double> v(4, 0.0);
    grid_header h{};
    ASSERT_EQ(read_any(path, h, v, 1), 0);
    EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 8}));
    for (const char* cut : {"1 2 3", " 08", "1 2 3\n"}) {
        testutil::write_file(path, std::string("DSAA\n2 2\n0 1\n0 1\n0 1\n") + cut);
        stderr_capture cap;
        EXPECT_EQ(read_any(path, h, v, 1), -1) << cut;
        EXPECT_NE(cap.take().find(" values its header announces\n"), std::string::npos) << cut;
    }
}

// A token that is not a number among the values is refused like a grid cut
// short: one line naming the file, the node and the token.
TEST(SurferGrid, AsciiTokenThatIsNoNumberIsRefused) {
    struct row {
        const char* values;
        const char* message_tail;
    };
    const row rows[] = {
        {"1 abc 3 4", "holds \"abc\" where the value of column 1, row 0 should be; it is not a number\n"},
        {"1 2 3 12abc", "holds \"12abc\" where the value of column 1, row 1 should be; it is not a "
                        "number\n"},
        {"1 2 3 4.5.6", "holds \"4.5.6\" where the value of column 1, row 1 should be; it is not a "
                        "number\n"},
        // Beyond the nx*ny values nothing is read.
    };
    for (const auto& r : rows) {
        temp_dir t;
        const std::string path = t.file("g.grd");
        testutil::write_file(path, std::string("DSAA\n2 2\n0 1\n0 1\n0 1\n") + r.values + "\n");
        std::vector<double> v(4, 0.0);
        grid_header h{};
        stderr_capture cap;
        EXPECT_EQ(read_any(path, h, v, 1), -1) << r.values;
        EXPECT_EQ(cap.take(), "PELAGO: Grid " + path + " " + r.message_tail);
    }
    temp_dir t;
    testutil::write_file(t.file("g.grd"), "DSAA\n2 2\n0 1\n0 1\n0 1\n1 2 3 4 abc\n");
    std::vector<double> v(4, 0.0);
    grid_header h{};
    EXPECT_EQ(read_any(t.file("g.grd"), h, v, 1), 0);
}

// Nodes without data: NaN, either infinity, or a magnitude of the blanking
// value or more (as float or as text), on either sign.
TEST(SurferGrid, BlankNodesAreFoundCountedAndReported) {
    const double blank_f = static_cast<double>(1.70141e38f);
    std::vector<double> v = {1.0, -4000.0, 1.7e38, 3.4e38, 0.0, 0.0};
    blank_nodes b = find_blank_nodes(v.data(), v.size());
    EXPECT_EQ(b.count, 1u);  // 3.4e38
    EXPECT_EQ(b.first, 3u);
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 1.70141e38, -1.70141e38,
                       blank_f, -blank_f}) {
        v[4] = bad;
        b = find_blank_nodes(v.data(), v.size());
        EXPECT_EQ(b.count, 2u) << bad;
        EXPECT_EQ(b.first, 3u) << bad;
        EXPECT_TRUE(is_blank_value(bad)) << bad;
    }
    EXPECT_FALSE(is_blank_value(1.7e38));
    EXPECT_FALSE(is_blank_value(-DBL_MIN));

    // 3 x 2 nodes over x 10..30, y 5..7: the first blank node in storage order.
    grid_header h{};
    h.nx = 3, h.ny = 2, h.x_min = 10, h.x_max = 30, h.y_min = 5, h.y_max = 7;
    const std::vector<double> clean = {1, 2, 3, 4, 5, 6};
    {
        stderr_capture cap;
        EXPECT_EQ(refuse_blank_nodes("ok.grd", h, clean.data()), 0);
        EXPECT_EQ(cap.take(), "");
    }
    const std::vector<double> two = {1, 2, 3, 4, NAN, 1.70141e38};
    {
        stderr_capture cap;
        EXPECT_EQ(refuse_blank_nodes("b.grd", h, two.data()), -1);
        EXPECT_EQ(cap.take(), "PELAGO: Grid b.grd has 2 nodes without a value (NaN, infinite or "
                              "blanked with 1.70141e38), the first at column 1, row 1 (x = 20, "
                              "y = 7)\n");
    }
    std::vector<double> z = {NAN, 2, -INFINITY, 4, 5, -1.70141e38};
    EXPECT_EQ(zero_blank_nodes(z.data(), z.size()), 3u);
    EXPECT_EQ(z, (std::vector<double>{0, 2, 0, 4, 5, 0}));
}

// The header is checked against the file's length before anything is
// allocated: a binary file holds exactly 56 + 4*nx*ny bytes; an ASCII file
// is counted token by token only when too short for one value per two bytes.
TEST(SurferGrid, FileShorterThanItsHeaderIsRefusedBeforeReading) {
    temp_dir t;
    // The case of a 456-byte file that claims 6000 x 6000 nodes.
    const std::string big = t.file("big.grd");
    testutil::write_file(big, binary_grid(6000, 6000, 0, 1, 0, 1, std::vector<float>(100, 1.0f)));
    ASSERT_EQ(testutil::read_file(big).size(), 456u);
    grid_header h{};
    ASSERT_EQ(read_grid_header(big.c_str(), h), 1);
    {
        stderr_capture cap;
        EXPECT_EQ(check_grid_file_size(big.c_str(), h, 1), -1);
        EXPECT_EQ(cap.take(), "PELAGO: Grid " + big +
                                  " holds only 100 of the 36000000 values its header announces\n");
    }
    // Exactly long enough, and one byte short of it.
    const std::string full = t.file("full.grd");
    std::string bytes = binary_grid(3, 2, 0, 1, 0, 1, std::vector<float>(6, 1.0f));
    testutil::write_file(full, bytes);
    ASSERT_EQ(read_grid_header(full.c_str(), h), 1);
    EXPECT_EQ(check_grid_file_size(full.c_str(), h, 1), 0);
    bytes.pop_back();
    testutil::write_file(full, bytes);
    {
        stderr_capture cap;
        EXPECT_EQ(check_grid_file_size(full.c_str(), h, 1), -1);
        EXPECT_EQ(cap.take(), "PELAGO: Grid " + full + " holds only 5 of the 6 values its header "
                                                       "announces\n");
    }
    // ASCII: 3 tokens for 3000 x 3000 nodes; a full small grid passes.
    const std::string text = t.file("a.grd");
    testutil::write_file(text, "DSAA\n3000 3000\n0 1\n0 1\n0 1\n1 2\n3\n");
    ASSERT_EQ(read_grid_header(text.c_str(), h), 0);
    {
        stderr_capture cap;
        EXPECT_EQ(check_grid_file_size(text.c_str(), h, 0), -1);
        EXPECT_EQ(cap.take(), "PELAGO: Grid " + text +
                                  " holds only 3 of the 9000000 values its header announces\n");
    }
    testutil::write_file(text, "DSAA\n2 2\n0 1\n0 1\n0 1\n1 2 3 4\n");
    ASSERT_EQ(read_grid_header(text.c_str(), h), 0);
    EXPECT_EQ(check_grid_file_size(text.c_str(), h, 0), 0);
}

TEST(SurferGrid, NanPassesThroughBinaryFiles) {
    temp_dir t;
    const std::string path = t.file("n.grd");
    testutil::write_file(path, binary_grid(2, 2, 0, 1, 0, 1, {1.5f, NAN, -2.0f, 3.0f}));
    std::vector<double> v(4, 0.0);
    grid_header h{};
    ASSERT_EQ(read_any(path, h, v, -1), 0);
    EXPECT_EQ(v[0], -1.5);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], 2.0);
    EXPECT_EQ(v[3], -3.0);
}

TEST(SurferGrid, ProbeRejectsOtherLayoutsSilently) {
    temp_dir t;
    // A Surfer 7 grid starts with the tag "DSRB" and a 32-bit section size.
    std::string s7("DSRB\x04\x00\x00\x00\x01\x00\x00\x00GRID", 16);
    s7 += std::string(80, '\0');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"surfer7.grd", s7},
        {"text.grd", "ncols 3\nnrows 2\n"},
        {"short_tag.grd", "DSA\n3 2\n0 1\n0 1\n0 1\n"},
        {"empty.grd", ""},
        {"blank_first_line.grd", "\nDSAA\n3 2\n0 1\n0 1\n0 1\n"},
    };
    for (const auto& [name, content] : files) {
        testutil::write_file(t.file(name), content);
        grid_header h{};
        stderr_capture err;
        EXPECT_EQ(read_grid_header(t.file(name).c_str(), h), -1) << name;
        EXPECT_EQ(err.take(), "") << name;
    }
}

TEST(SurferGrid, MissingFileMessages) {
    const std::string path = "/nonexistent-dir/none.grd";
    grid_header h{};
    std::vector<double> v(4, 0.0);
    {
        stderr_capture err;
        EXPECT_EQ(read_grid_header(path.c_str(), h), -1);
        EXPECT_EQ(err.take(), "PELAGO: Unable to read file -- " + path + "\n");
    }
    {
        stderr_capture err;
        EXPECT_EQ(read_grid_ascii(path.c_str(), h, v, 1), -1);
        EXPECT_EQ(err.take(), "PELAGO: Unable to read file " + path + " - exiting\n");
    }
    {
        stderr_capture err;
        EXPECT_EQ(read_grid_binary(path.c_str(), h, v, 1), -1);
        EXPECT_EQ(err.take(), "PELAGO: Unable to read file " + path + " - exiting\n");
    }
}

// Files whose header or body cannot describe the grid they claim. Each is
// refused with one "PELAGO: " line naming the file, by the probe (when the
// header is at fault) and by the reader alike, and nothing is written past
// the destination (the vectors are exactly the capacity, so a stray write
// shows under AddressSanitizer; slots beyond what a reader may touch are checked).
TEST(SurferGrid, BadGridsAreRefusedWithOneMessage) {
    const std::string ascii_body = "1 2 3 4 5 6\n";
    struct bad_case {
        const char* name;
        std::string content;
        int probe;          // expected probe result
        const char* words;  // part of the message
        std::size_t capacity = 6;
    };
    const std::vector<bad_case> cases = {
        {"ascii_nx1", "DSAA\n1 6\n0 1\n0 1\n0 1\n" + ascii_body, -1, "columns"},
        {"ascii_ny0", "DSAA\n6 0\n0 1\n0 1\n0 1\n" + ascii_body, -1, "columns"},
        {"ascii_negative", "DSAA\n-3 -2\n0 1\n0 1\n0 1\n" + ascii_body, -1, "columns"},
        {"ascii_too_wide", "DSAA\n40000 2\n0 1\n0 1\n0 1\n" + ascii_body, -1, "32767"},
        {"ascii_garbage_counts", "DSAA\nthree two\n0 1\n0 1\n0 1\n" + ascii_body, -1, "header"},
        {"ascii_one_count", "DSAA\n3\n0 1\n0 1\n0 1\n" + ascii_body, -1, "header"},
        {"ascii_truncated_header", "DSAA\n3 2\n0 1\n", -1, "header"},
        {"ascii_missing_z", "DSAA\n3 2\n0 1\n0 1\nlow high\n" + ascii_body, -1, "header"},
        {"ascii_reversed_y", "DSAA\n3 2\n0 1\n22 20\n0 1\n" + ascii_body, -1, "extent"},
        {"ascii_flat_x", "DSAA\n3 2\n5 5\n0 1\n0 1\n" + ascii_body, -1, "extent"},
        {"ascii_nan_x", "DSAA\n3 2\nnan 1\n0 1\n0 1\n" + ascii_body, -1, "extent"},
        {"ascii_short", "DSAA\n3 2\n0 1\n0 1\n0 1\n1 2 3\n4 5\n", 0, "5 of the 6"},
        {"ascii_no_values", "DSAA\n3 2\n0 1\n0 1\n0 1\n", 0, "0 of the 6"},
        {"ascii_over_capacity", "DSAA\n3 2\n0 1\n0 1\n0 1\n" + ascii_body, 0, "5 values", 5},
        {"binary_nx1", binary_grid(1, 6, 0, 1, 0, 1, std::vector<float>(6, 1)), -1, "columns"},
        {"binary_ny_negative", binary_grid(3, -2, 0, 1, 0, 1, std::vector<float>(6, 1)), -1,
         "columns"},
        {"binary_reversed_x", binary_grid(3, 2, 1, 0, 0, 1, std::vector<float>(6, 1)), -1,
         "extent"},
        {"binary_infinite_y", binary_grid(3, 2, 0, 1, 0, INFINITY, std::vector<float>(6, 1)), -1,
         "extent"},
        {"binary_header_cut", binary_grid(3, 2, 0, 1, 0, 1, {}).substr(0, 30), -1, "header"},
        {"binary_short", binary_grid(3, 2, 0, 1, 0, 1, {1, 2, 3, 4, 5}), 1, "5 of the 6"},
        {"binary_over_capacity", binary_grid(3, 2, 0, 1, 0, 1, std::vector<float>(6, 1)), 1,
         "5 values", 5},
    };
    temp_dir t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = t.file(c.name);
        testutil::write_file(path, c.content);
        auto expect_one_message = [&](const std::string& err) {
            EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
            EXPECT_NE(err.find(path), std::string::npos) << err;
            EXPECT_NE(err.find(c.words), std::string::npos) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        };

        grid_header h{};
        stderr_capture probe_err;
        const int kind = read_grid_header(path.c_str(), h);
        const std::string perr = probe_err.take();
        EXPECT_EQ(kind, c.probe);
        if (kind < 0) {
            expect_one_message(perr);
        } else {
            EXPECT_EQ(perr, "");
        }

        const bool binary = std::string(c.name).rfind("binary", 0) == 0;
        std::vector<double> v(c.capacity, 0.0);
        stderr_capture read_err;
        const int rc = binary ? read_grid_binary(path.c_str(), h, v, 1)
                              : read_grid_ascii(path.c_str(), h, v, 1);
        EXPECT_EQ(rc, -1);
        expect_one_message(read_err.take());
        if (c.capacity < 6) {  // refused before any value was stored
            for (double x : v) EXPECT_EQ(x, 0.0);
        }
    }
}

TEST(SurferGrid, ReadersRefuseTheOtherLayout) {
    temp_dir t;
    testutil::write_file(t.file("a.grd"), "DSAA\n2 2\n0 1\n0 1\n0 1\n1 2 3 4\n");
    testutil::write_file(t.file("b.grd"), binary_grid(2, 2, 0, 1, 0, 1, {1, 2, 3, 4}));
    std::vector<double> v(4, 0.0);
    grid_header h{};
    {
        stderr_capture err;
        EXPECT_EQ(read_grid_binary(t.file("a.grd").c_str(), h, v, 1), -1);
        EXPECT_NE(err.take().find("not a Surfer 6 binary grid"), std::string::npos);
    }
    {
        stderr_capture err;
        EXPECT_EQ(read_grid_ascii(t.file("b.grd").c_str(), h, v, 1), -1);
        EXPECT_NE(err.take().find("not a Surfer 6 ASCII grid"), std::string::npos);
    }
    for (double x : v) EXPECT_EQ(x, 0.0);
}

TEST(SurferGrid, WriterTakesTheRequestedBlockOfALargerArray) {
    // Columns 2..4 and rows 1..2 of a 10-column, 4-row array: elements 12, 13,
    // 14, 22, 23, 24. Larger and smaller values lie just outside the block.
    temp_dir t;
    const std::string path = t.file("block.grd");
    std::vector<float> a(40);
    for (int k = 0; k < 40; ++k) a[k] = static_cast<float>(k);
    a[11] = -1000;
    a[15] = 1000;
    a[2] = -2000;
    a[32] = 2000;
    ASSERT_EQ(write_grid_binary(path.c_str(), 3.0, -2.0, 0.5, 0.125, 2, 1, 5, 3, 10, a.data()), 0);

    const std::string bytes = testutil::read_file(path);
    ASSERT_EQ(bytes.size(), 56u + 6 * 4);
    EXPECT_EQ(field_at<int16_t>(bytes, 4), 3);
    EXPECT_EQ(field_at<int16_t>(bytes, 6), 2);
    EXPECT_EQ(field_at<double>(bytes, 8), 3.0);
    EXPECT_EQ(field_at<double>(bytes, 16), 3.0 + 2 * 0.5);
    EXPECT_EQ(field_at<double>(bytes, 24), -2.0);
    EXPECT_EQ(field_at<double>(bytes, 32), -2.0 + 0.125);
    EXPECT_EQ(field_at<double>(bytes, 40), 12.0);
    EXPECT_EQ(field_at<double>(bytes, 48), 24.0);
    const float expect[6] = {12, 13, 14, 22, 23, 24};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(field_at<float>(bytes, 56 + 4 * k), expect[k]);
}

TEST(SurferGrid, WriterRangeIgnoresNan) {
    temp_dir t;
    const std::string all_nan = t.file("nan.grd"), mixed = t.file("mixed.grd");
    const std::vector<float> nans(6, NAN);
    ASSERT_EQ(write_grid_binary(all_nan.c_str(), 0, 0, 1, 1, 0, 0, 3, 2, 3, nans.data()), 0);
    grid_header h{};
    ASSERT_EQ(read_grid_header(all_nan.c_str(), h), 1);
    EXPECT_EQ(h.z_min, static_cast<double>(FLT_MAX));
    EXPECT_EQ(h.z_max, -static_cast<double>(FLT_MAX));
    EXPECT_EQ(h.z_min, 3.4028234663852886e+38);

    // NaN first, so a range seeded from the first value would be lost.
    const std::vector<float> m = {NAN, 4.5f, NAN, -0.5f, 2.0f, NAN};
    ASSERT_EQ(write_grid_binary(mixed.c_str(), 0, 0, 1, 1, 0, 0, 3, 2, 3, m.data()), 0);
    ASSERT_EQ(read_grid_header(mixed.c_str(), h), 1);
    EXPECT_EQ(h.z_min, -0.5);
    EXPECT_EQ(h.z_max, 4.5);
}

TEST(SurferGrid, WriterFailures) {
    const std::vector<float> v(6, 1.0f);
    {
        const std::string path = "/nonexistent-dir/out.grd";
        stderr_capture err;
        EXPECT_EQ(write_grid_binary(path.c_str(), 0, 0, 1, 1, 0, 0, 3, 2, 3, v.data()), -1);
        EXPECT_EQ(err.take(), "Fatal Error: Could not create file " + path + "! (No such file or directory)\n");
    }
    if (testutil::file_exists("/dev/full")) {
        // Every write fails on a full device, at the latest when the file is closed.
        stderr_capture err;
        EXPECT_EQ(write_grid_binary("/dev/full", 0, 0, 1, 1, 0, 0, 3, 2, 3, v.data()), -1);
        EXPECT_EQ(err.take(), "Fatal Error: Error writing file /dev/full! (No space left on device)\n");
    }
    // Blocks that are empty, too large for the 16-bit counts, or outside the rows.
    temp_dir t;
    struct block {
        int c0, r0, c1, r1, stride;
    };
    for (const block& b : {block{2, 0, 2, 2, 3}, block{0, 1, 3, 0, 3}, block{-1, 0, 2, 2, 3},
                           block{0, 0, 4, 2, 3}, block{0, 0, 40000, 1, 40000}}) {
        const std::string path = t.file("bad.grd");
        stderr_capture err;
        EXPECT_EQ(write_grid_binary(path.c_str(), 0, 0, 1, 1, b.c0, b.r0, b.c1, b.r1, b.stride,
                                    v.data()),
                  -1);
        const std::string e = err.take();
        EXPECT_EQ(e.rfind("PELAGO: ", 0), 0u) << e;
        EXPECT_NE(e.find(path), std::string::npos) << e;
        EXPECT_FALSE(testutil::file_exists(path));
    }
}

// A process of a decomposed run keeps only its rows of a grid: the rows of
// the window are those of a whole read, every row passes the callback in
// order (the work of each row is measured from it), and a faulty file is
// refused with the whole read's message even when the fault lies outside the
// window.
TEST(SurferGrid, RowWindowKeepsItsRowsAndChecksTheWholeFile) {
    temp_dir d;
    const int nx = 5, ny = 7;
    std::vector<float> f(nx * ny);
    std::vector<double> z(nx * ny);
    for (int k = 0; k < nx * ny; ++k) f[k] = static_cast<float>(k * 0.5 - 3), z[k] = k * 0.5 - 3;
    const std::string bin = d.file("b.grd"), asc = d.file("a.grd");
    testutil::write_file(bin, binary_grid(nx, ny, 0, 4, 0, 6, f));
    testutil::write_ascii_grid(asc, nx, ny, 0, 4, 0, 6, z);
    struct seen_rows {
        std::vector<int> rows;
        std::vector<double> first_values;
    };
    for (const std::string& path : {bin, asc}) {
        SCOPED_TRACE(path);
        grid_header h{};
        const int kind = read_grid_header(path.c_str(), h);
        std::vector<double> whole(nx * ny);
        ASSERT_EQ(read_any(path, h, whole, -1), 0);
        std::vector<double> part(3 * nx, 99.0);
        seen_rows seen;
        grid_rows want{2, 5, part.data(), part.size(),
                       [](void* ctx, int r, const double* v) {
                           auto* s = static_cast<seen_rows*>(ctx);
                           s->rows.push_back(r);
                           s->first_values.push_back(v[0]);
                       },
                       &seen};
        ASSERT_EQ(read_grid_rows(path.c_str(), kind, h, want, -1), 0);
        EXPECT_EQ(std::memcmp(part.data(), whole.data() + 2 * nx, part.size() * sizeof(double)), 0);
        ASSERT_EQ(seen.rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        for (int r = 0; r < ny; ++r) EXPECT_EQ(seen.first_values[r], whole[r * nx]);
        // Too little room for the window.
        stderr_capture cap;
        EXPECT_EQ(read_grid_rows(path.c_str(), kind, h, grid_rows{2, 5, part.data(), 2 * nx}, -1), -1);
        EXPECT_NE(cap.take().find("need 15 values, more than the 10 reserved"), std::string::npos);
    }
    // A file cut in its last row is refused whatever rows are kept.
    testutil::write_file(bin, binary_grid(nx, ny, 0, 4, 0, 6, f).substr(0, 56 + 4 * (nx * ny - 2)));
    std::vector<double> part(2 * nx);
    grid_header h{};
    stderr_capture cap;
    EXPECT_EQ(read_grid_rows(bin.c_str(), 1, h, grid_rows{0, 2, part.data(), part.size()}, 1), -1);
    EXPECT_NE(cap.take().find("holds only 33 of the 35 values"), std::string::npos);
}
