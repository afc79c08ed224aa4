// The quick-look picture: its layout, what the map shows where (sea in the
// colour scale, land shaded grey, the coastline, a gauge, north up), the PNG
// file it writes, and the check that a file could be created.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "output/quicklook.h"

using namespace pelago;

namespace {

struct px {
    int r, g, b;
};

px pixel(const std::vector<uint8_t>& img, const quicklook_layout& L, int x, int y) {
    const uint8_t* p = &img[(static_cast<size_t>(y) * L.width + x) * 3];
    return {p[0], p[1], p[2]};
}

bool is_grey(px p) { return std::abs(p.r - p.g) <= 2 && std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) <= 16; }

// A 40 x 30 level: sea in the western half (its maximum 1 m in the northern
// rows, 0.1 m in the southern ones), land 5 m high in the eastern half; one
// gauge at node (10, 15).
struct scene {
    static constexpr int nx = 40, ny = 30;
    std::vector<float> wmax = std::vector<float>(nx * ny, 0.0f);
    std::vector<double> bat = std::vector<double>(nx * ny, 50.0);
    quicklook_input in;
    scene() {
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) {
                const int k = r * nx + c;
                if (c >= 20) bat[k] = -5;
                else wmax[k] = r >= ny / 2 ? 1.0f : 0.1f;
            }
        in.wmax = wmax.data();
        in.bat = bat.data();
        in.nx = nx, in.ny = ny;
        in.x_inc = in.y_inc = 100;
        in.win = out_window{0, nx, 0, ny, 0, 0};
        in.gauges = {15 * nx + 10};
    }
};

}  // namespace

TEST(Quicklook, LayoutFollowsTheWindowSize) {
    struct row {
        int w, h, width, height;
        double ppn;
    } rows[] = {
        {41, 21, 8 + 328 + 96, 28 + 200 + 8, 8},      // small: enlarged 8 times
        {401, 401, 8 + 802 + 96, 28 + 802 + 8, 2},    // the example
        {1000, 500, 8 + 1000 + 96, 28 + 500 + 8, 1},  // one pixel per node
        {3200, 1600, 8 + 1600 + 96, 28 + 800 + 8, 0.5},
    };
    for (const row& r : rows) {
        const quicklook_layout L = quicklook_size(r.w, r.h);
        EXPECT_EQ(L.width, r.width) << r.w;
        EXPECT_EQ(L.height, r.height) << r.w;
        EXPECT_DOUBLE_EQ(L.px_per_node, r.ppn) << r.w;
        EXPECT_EQ(L.map_x0, 8);
        EXPECT_EQ(L.map_y0, 28);
    }
}

TEST(Quicklook, MapShowsSeaInColourLandInGreyTheCoastAndTheGauge) {
    scene sc;
    quicklook_layout L;
    const std::vector<uint8_t> img = render_quicklook(sc.in, L);
    ASSERT_EQ(img.size(), static_cast<size_t>(L.width) * L.height * 3);
    const int z = static_cast<int>(L.px_per_node);
    ASSERT_EQ(z, 8);
    auto at_node = [&](double c, double r) {  // pixel over node (c, r), north up
        return pixel(img, L, L.map_x0 + static_cast<int>((c + 0.5) * z),
                     L.map_y0 + static_cast<int>((scene::ny - r - 0.5) * z));
    };
    // Land is grey; the sea is coloured, high (dark red) in the north, low
    // (blue) in the south.
    EXPECT_TRUE(is_grey(at_node(30, 5)));
    EXPECT_TRUE(is_grey(at_node(35, 25)));
    const px north = at_node(3, 27), south = at_node(3, 3);
    EXPECT_FALSE(is_grey(north));
    EXPECT_FALSE(is_grey(south));
    EXPECT_GT(north.r, north.b + 50);
    EXPECT_GT(south.b, south.r + 50);
    // Every map row crosses the coast through a black pixel between the two.
    for (int y = L.map_y0; y < L.map_y0 + L.map_h; y += 7) {
        bool coast = false;
        for (int x = L.map_x0 + 18 * z; x < L.map_x0 + 22 * z; ++x) {
            const px p = pixel(img, L, x, y);
            coast = coast || (p.r == 0 && p.g == 0 && p.b == 0);
        }
        EXPECT_TRUE(coast) << y;
    }
    // The gauge: a white dot ringed in black.
    const px dot = at_node(10, 15);
    EXPECT_EQ(dot.r + dot.g + dot.b, 3 * 255);
    // Text in the title band.
    int ink = 0;
    for (int y = 0; y < L.map_y0 - 2; ++y)
        for (int x = 0; x < L.width; ++x) ink += pixel(img, L, x, y).r < 100;
    EXPECT_GT(ink, 100);
}

TEST(Quicklook, WritesAPngOfTheLayoutSize) {
    testutil::temp_dir d;
    scene sc;
    const std::string path = d.file("q.png");
    ASSERT_EQ(write_quicklook(path, sc.in), 0);
    const std::string bytes = testutil::read_file(path);
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    auto be32 = [&](size_t o) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[o])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 2])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[o + 3]));
    };
    const quicklook_layout L = quicklook_size(scene::nx, scene::ny);
    EXPECT_EQ(be32(16), static_cast<uint32_t>(L.width));
    EXPECT_EQ(be32(20), static_cast<uint32_t>(L.height));
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 2);  // RGB

    // The whole file decodes (chunk CRCs, compressed data) to the picture.
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, decoded.data(), 0, nullptr)) << img.message;
    quicklook_layout L2;
    EXPECT_EQ(decoded, render_quicklook(sc.in, L2));
}

TEST(Quicklook, RefusesWhatItCannotWrite) {
    testutil::temp_dir d;
    scene sc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_quicklook(d.file("no/such/dir/q.png"), sc.in), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    sc.in.win = out_window{0, scene::nx + 1, 0, scene::ny, 0, 0};  // wider than the level
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_quicklook(d.file("q.png"), sc.in), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(testutil::file_exists(d.file("q.png")));
}

// The depth given band by band (as a split run's process 0 gathers it) draws
// the picture the whole level draws, over windows that take several bands:
// enlarged, one pixel per node, reduced, and a window inside the level. The
// bands come from the north, each once per sweep, in the announced order.
TEST(Quicklook, DepthFromBandsDrawsTheWholeLevelsPicture) {
    struct window_case {
        int nx, ny;
        out_window win;
    };
    const window_case cases[] = {
        {60, 150, out_window{0, 60, 0, 150, 0, 0}},        // enlarged 3x
        {700, 200, out_window{0, 700, 0, 200, 0, 0}},      // one pixel per node
        {2100, 140, out_window{0, 2100, 0, 140, 0, 0}},    // reduced
        {300, 260, out_window{37, 251, 19, 230, 0, 0}},    // inside the level
    };
    for (const window_case& k : cases) {
        SCOPED_TRACE(k.nx);
        const std::size_t nm = static_cast<std::size_t>(k.nx) * k.ny;
        std::vector<float> wmax(nm, 0.0f);
        std::vector<double> bat(nm);
        // Sea in the west with a wave over it, a wavy coast, hills inland.
        for (int r = 0; r < k.ny; ++r)
            for (int c = 0; c < k.nx; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * k.nx + c;
                bat[i] = 40.0 * (0.6 * k.nx - c) / k.nx + 6 * std::sin(r * 0.11) + 3 * std::cos(c * 0.07);
                if (bat[i] >= 0) wmax[i] = static_cast<float>(0.5 + 0.4 * std::sin(r * 0.05 + c * 0.03));
            }
        quicklook_input in;
        in.wmax = wmax.data();
        in.bat = bat.data();
        in.nx = k.nx, in.ny = k.ny;
        in.x_inc = in.y_inc = 100;
        in.win = k.win;
        quicklook_layout whole_layout, band_layout;
        const std::vector<uint8_t> whole = render_quicklook(in, whole_layout);

        const int ww = k.win.width();
        std::vector<std::pair<int, int>> asked;
        in.bat = nullptr;
        in.bat_rows = [&](int first, int end, double* out) {
            asked.emplace_back(first, end);
            for (int r = first; r < end; ++r)
                for (int c = 0; c < ww; ++c)
                    *out++ = bat[static_cast<std::size_t>(r + k.win.win_row0) * k.nx + c + k.win.win_col0];
        };
        const std::vector<uint8_t> banded = render_quicklook(in, band_layout);
        EXPECT_TRUE(whole == banded);

        std::vector<std::pair<int, int>> bands = quicklook_depth_bands(ww, k.win.height());
        ASSERT_GT(bands.size(), 1u);
        EXPECT_EQ(bands.front().second, k.win.height());
        EXPECT_EQ(bands.back().first, 0);
        for (std::size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].second, bands[i - 1].first);
        const std::size_t n = bands.size();
        for (int s = 1; s < quicklook_depth_sweeps; ++s)
            for (std::size_t i = 0; i < n; ++i) bands.push_back(bands[i]);
        EXPECT_EQ(asked, bands);
    }
}
