// Inputs found by the fuzz targets (fuzz/) that the readers once got wrong,
// kept as regression tests of the normal suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using pelago::grid_header;

namespace {

std::string binary_header(int16_t nx, int16_t ny, double x0, double x1, double y0, double y1) {
    pelago::surfer6_header h{};
    std::memcpy(h.id, "DSBB", 4);
    h.nx = nx, h.ny = ny;
    h.x_min = x0, h.x_max = x1, h.y_min = y0, h.y_max = y1;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

struct probe_result {
    int probe, ascii, binary;
    std::string err;
};

// Probe and both readers on one file, with room for every value it may hold.
probe_result probe_all(const std::string& path) {
    probe_result r{};
    std::vector<double> v(64);
    grid_header h{};
    testing::internal::CaptureStderr();
    r.probe = pelago::read_grid_header(path.c_str(), h);
    r.ascii = pelago::read_grid_ascii(path.c_str(), h, v, 1);
    r.binary = pelago::read_grid_binary(path.c_str(), h, v, 1);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace

// The tag search skips leading blanks (a form feed here), but a binary
// header is read from byte 0: the probe once took this file for a "DSBB"
// grid and handed on a header made of shifted bytes.
TEST(FuzzFindings, BinaryTagAfterLeadingBlankIsNoGrid) {
    testutil::temp_dir d;
    const std::string path = d.file("shifted.grd");
    // Read from byte 0, these bytes form the id "\fDSB", nx = 'B' = 66,
    // ny = 2 and an extent 0..65 x 0..1: a header that looks usable.
    std::string bytes = binary_header(66, 2, 0, 65, 0, 1);
    bytes.replace(0, 6, std::string("\x0c" "DSBB" "\0", 6));
    bytes += std::string(66 * 2 * sizeof(float), '\0');
    testutil::write_file(path, bytes);
    const probe_result r = probe_all(path);
    EXPECT_EQ(r.probe, -1);
    EXPECT_EQ(r.ascii, -1);
    EXPECT_EQ(r.binary, -1);
}

// Extents whose difference overflows, or whose spacing underflows to zero,
// passed the ordering test and gave an infinite or zero node spacing to every
// later computation.
TEST(FuzzFindings, ExtentWithoutAFiniteNonZeroSpacingIsRefused) {
    testutil::temp_dir d;
    struct extent_case {
        const char* name;
        double x0, x1;
    };
    const extent_case cases[] = {
        {"span overflowing to infinity", -1e308, 1e308},
        {"spacing underflowing to zero", 0, 5e-324},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bin = d.file("b.grd"), asc = d.file("a.grd");
        testutil::write_file(bin, binary_header(3, 2, c.x0, c.x1, 0, 1) + std::string(24, '\0'));
        char text[256];
        std::snprintf(text, sizeof text, "DSAA\n3 2\n%.17g %.17g\n0 1\n0 0\n0 0 0 0 0 0\n", c.x0,
                      c.x1);
        testutil::write_file(asc, text);
        for (const std::string& path : {bin, asc}) {
            const probe_result r = probe_all(path);
            EXPECT_EQ(r.probe, -1) << path;
            EXPECT_EQ(r.ascii, -1) << path;
            EXPECT_EQ(r.binary, -1) << path;
            EXPECT_EQ(r.err.rfind("PELAGO: Grid " + path + " has an empty or reversed extent", 0),
                      0u)
                << r.err;
        }
    }
    // The smallest spacing that is still a number is accepted.
    const std::string ok = d.file("ok.grd");
    testutil::write_file(ok, "DSAA\n2 2\n0 5e-324\n0 1\n0 0\n0 0 0 0\n");
    EXPECT_EQ(probe_all(ok).probe, 0);
}

// A last token that reaches the end of the file was re-read from where it
// stood before the buffer moved it to the front: "08" became 88, and the
// stale offset then counted empty tokens as values, so a grid of 16 nodes
// holding one value was read whole. Found by the check that the length test
// made before allocating never refuses a grid the reader accepts.
TEST(FuzzFindings, AsciiGridEndingInATokenIsReadFromWhereTheTokenIs) {
    testutil::temp_dir d;
    const std::string path = d.file("end.grd");
    testutil::write_file(path, "DSAA\n2 8\n0 2\n0 2\n0 8\n 08");
    std::vector<double> v(16, 0.0);
    grid_header h{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(pelago::read_grid_header(path.c_str(), h), 0);
    EXPECT_EQ(pelago::read_grid_ascii(path.c_str(), h, v, 1), -1);
    EXPECT_EQ(pelago::check_grid_file_size(path.c_str(), h, 0), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PELAGO: Grid " + path + " holds only 1 of the 16 values its header announces\n"
                   "PELAGO: Grid " + path + " holds only 1 of the 16 values its header announces\n");
    EXPECT_EQ(v[0], 8.0);
}
