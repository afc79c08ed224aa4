// Interoperability of the Surfer 6 grids with an independent reader and
// writer: GDAL's gdalinfo and gdal_translate (drivers GSBG, GSAG, XYZ, GS7BG).
//
// GDAL describes rasters as cells: its corner coordinates lie half a node
// spacing outside the outermost nodes, and its pixel centres are our nodes.
// Its rows run north to south, while the files store the southern row first.
#include "io/surfer.h"
#include "io/gdal_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace pelago;
using testutil::temp_dir;

namespace {

bool have_gdal_tools() {
    return testutil::run_shell("command -v gdalinfo && command -v gdal_translate").status == 0;
}

#define REQUIRE_GDAL()                                                                  \
    do {                                                                                \
        if (!have_gdal_tools())                                                               \
            GTEST_SKIP() << "gdalinfo/gdal_translate not found: GDAL interoperability " \
                            "not checked";                                              \
    } while (0)

std::string quote(const std::string& s) { return "'" + s + "'"; }

testutil::run_result gdal(const std::string& cmd) {
    testutil::run_result r = testutil::run_shell(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    return r;
}

// The first n numbers after "key": in a JSON text (enough for gdalinfo -json).
std::vector<double> json_numbers(const std::string& js, const std::string& key, int n) {
    std::vector<double> out;
    std::size_t p = js.find("\"" + key + "\":");
    if (p == std::string::npos) return out;
    p += key.size() + 3;
    while (static_cast<int>(out.size()) < n && p < js.size()) {
        const char ch = js[p];
        if (ch == '-' || ch == '+' || ch == '.' || (ch >= '0' && ch <= '9')) {
            char* end;
            out.push_back(std::strtod(js.c_str() + p, &end));
            p = static_cast<std::size_t>(end - js.c_str());
        } else {
            ++p;
        }
    }
    return out;
}

struct xyz_point {
    double x, y, z;
};

std::vector<xyz_point> parse_xyz(const std::string& text) {
    std::vector<xyz_point> pts;
    std::istringstream in(text);
    xyz_point p;
    while (in >> p.x >> p.y >> p.z) pts.push_back(p);
    return pts;
}

}  // namespace

TEST(SurferGdal, GdalReadsWhatTheWriterWrites) {
    REQUIRE_GDAL();
    temp_dir t;
    const std::string path = t.file("w.grd");
    // A 5 x 3 block (columns 1..5, rows 2..4) of an 8 x 6 array, spacings 0.5 and 0.25.
    const int stride = 8, rows = 6;
    std::vector<float> a(stride * rows, 9999.0f);  // outside the block: must not show
    auto value = [](int c, int r) { return 1.5f * static_cast<float>(c) - 4.0f * r + 0.25f; };
    for (int r = 2; r < 5; ++r)
        for (int c = 1; c < 6; ++c) a[r * stride + c] = value(c - 1, r - 2);
    const double x0 = -30.0, y0 = 12.5, dx = 0.5, dy = 0.25;
    ASSERT_EQ(write_grid_binary(path.c_str(), x0, y0, dx, dy, 1, 2, 6, 5, stride, a.data()), 0);

    const std::string js = gdal("gdalinfo -json -mm " + quote(path)).out;
    EXPECT_NE(js.find("\"driverShortName\":\"GSBG\""), std::string::npos) << js;
    EXPECT_EQ(json_numbers(js, "size", 2), (std::vector<double>{5, 3}));
    const double x1 = x0 + 4 * dx, y1 = y0 + 2 * dy;
    EXPECT_EQ(json_numbers(js, "lowerLeft", 2), (std::vector<double>{x0 - dx / 2, y0 - dy / 2}));
    EXPECT_EQ(json_numbers(js, "upperRight", 2), (std::vector<double>{x1 + dx / 2, y1 + dy / 2}));
    // Range from the header ("min"/"max") and as GDAL computes it from the values.
    const double lo = value(0, 2), hi = value(4, 0);
    for (const char* key : {"min", "computedMin"})
        EXPECT_EQ(json_numbers(js, key, 1), std::vector<double>{lo}) << key;
    for (const char* key : {"max", "computedMax"})
        EXPECT_EQ(json_numbers(js, key, 1), std::vector<double>{hi}) << key;

    // Every node at its place: XYZ lists pixel centres, i.e. our nodes.
    gdal("gdal_translate -q -of XYZ " + quote(path) + " " + quote(t.file("w.xyz")));
    const auto pts = parse_xyz(testutil::read_file(t.file("w.xyz")));
    ASSERT_EQ(pts.size(), 15u);
    for (const auto& p : pts) {
        const double cf = (p.x - x0) / dx, rf = (p.y - y0) / dy;
        const int c = static_cast<int>(std::lround(cf)), r = static_cast<int>(std::lround(rf));
        ASSERT_NEAR(cf, c, 1e-9);
        ASSERT_NEAR(rf, r, 1e-9);
        ASSERT_TRUE(c >= 0 && c < 5 && r >= 0 && r < 3) << p.x << " " << p.y;
        EXPECT_EQ(p.z, value(c, r)) << "column " << c << ", row " << r;
    }
}

TEST(SurferGdal, ReadersTakeGdalGrids) {
    REQUIRE_GDAL();
    temp_dir t;
    // A 4 x 3 grid with spacings 0.5 and 2 listed north row first, the order
    // GDAL's XYZ reader expects for a north-up raster.
    const int nx = 4, ny = 3;
    const double x0 = 100.0, y0 = -8.0, dx = 0.5, dy = 2.0;
    auto value = [](int c, int r) { return 10.0 * r + c - 0.5; };  // row 0 = south
    std::string xyz;
    for (int r = ny - 1; r >= 0; --r)
        for (int c = 0; c < nx; ++c) {
            char line[96];
            std::snprintf(line, sizeof line, "%.3f %.3f %.3f\n", x0 + c * dx, y0 + r * dy,
                          value(c, r));
            xyz += line;
        }
    testutil::write_file(t.file("in.xyz"), xyz);
    gdal("gdal_translate -q -of GSAG " + quote(t.file("in.xyz")) + " " + quote(t.file("a.grd")));
    gdal("gdal_translate -q -of GSBG " + quote(t.file("in.xyz")) + " " + quote(t.file("b.grd")));

    for (const auto& [name, kind] : {std::pair{"a.grd", 0}, std::pair{"b.grd", 1}}) {
        SCOPED_TRACE(name);
        const std::string path = t.file(name);
        grid_header h{};
        ASSERT_EQ(read_grid_header(path.c_str(), h), kind);
        EXPECT_EQ(h.nx, nx);
        EXPECT_EQ(h.ny, ny);
        EXPECT_DOUBLE_EQ(h.x_min, x0);
        EXPECT_DOUBLE_EQ(h.x_max, x0 + (nx - 1) * dx);
        EXPECT_DOUBLE_EQ(h.y_min, y0);
        EXPECT_DOUBLE_EQ(h.y_max, y0 + (ny - 1) * dy);
        EXPECT_DOUBLE_EQ(h.z_min, value(0, 0));
        EXPECT_DOUBLE_EQ(h.z_max, value(nx - 1, ny - 1));

        std::vector<double> v(nx * ny, 0.0);
        const int rc = kind == 1 ? read_grid_binary(path.c_str(), h, v, -1)
                                 : read_grid_ascii(path.c_str(), h, v, -1);
        ASSERT_EQ(rc, 0);
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c)
                EXPECT_EQ(v[r * nx + c], -value(c, r)) << "column " << c << ", row " << r;
    }

    // GDAL's Surfer 7 writer, when present: the Surfer 6 probe turns it down
    // without a word, and the input probe reads it through GDAL (in a build
    // with GDAL) as the same grid.
    if (testutil::run_shell("gdal_translate -q -of GS7BG " + quote(t.file("in.xyz")) + " " +
                            quote(t.file("s7.grd")))
            .status == 0) {
        grid_header h{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_grid_header(t.file("s7.grd").c_str(), h), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (pelago::have_gdal()) {
            grid_header ref{}, g{};
            ASSERT_EQ(read_grid_header(t.file("b.grd").c_str(), ref), 1);
            ASSERT_EQ(read_input_grid_header(t.file("s7.grd").c_str(), g), grid_kind_gdal);
            EXPECT_EQ(g.nx, ref.nx);
            EXPECT_EQ(g.ny, ref.ny);
            EXPECT_EQ(g.x_min, ref.x_min);
            EXPECT_EQ(g.x_max, ref.x_max);
            EXPECT_EQ(g.y_min, ref.y_min);
            EXPECT_EQ(g.y_max, ref.y_max);
            std::vector<double> a(static_cast<std::size_t>(ref.nx) * ref.ny), b(a.size());
            ASSERT_EQ(read_grid_binary(t.file("b.grd").c_str(), ref, a, 1), 0);
            ASSERT_EQ(read_input_grid(t.file("s7.grd").c_str(), grid_kind_gdal, g, b.data(), b.size(), 1), 0);
            EXPECT_EQ(a, b);
        }
    }
}
