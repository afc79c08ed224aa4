#include "output/quicklook.h"
#include <cerrno>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "io/staged_file.h"
#include "solver/constants.h"

namespace pelago {

namespace {

// Land under less water than this shows as dry (the depth of the products).
constexpr float wet_depth = static_cast<float>(constants::product_wet_depth);

// ---- layout -----------------------------------------------------------------

constexpr int title_band = 28;
constexpr int margin = 8;
constexpr int legend_band = 96;
constexpr int min_map_area = 200;  // the legend needs this height
constexpr int small_map = 480;     // small windows are enlarged to about this
constexpr int large_map = 1600;    // larger windows are reduced to this
constexpr int max_zoom = 8;

// ---- colours ------------------------------------------------------------------

struct rgb {
    uint8_t r, g, b;
};

constexpr rgb black{0, 0, 0}, white{255, 255, 255}, paper{248, 248, 246}, ink{30, 30, 30};

// A rainbow running from dark blue through green and yellow to dark red,
// sampled at eleven evenly spaced points and interpolated linearly between
// them; its lightness rises and falls smoothly, so that no false edge shows.
constexpr std::array<rgb, 11> scale_points{{{48, 18, 59},
                                            {70, 98, 216},
                                            {62, 155, 254},
                                            {24, 214, 203},
                                            {70, 247, 131},
                                            {162, 252, 60},
                                            {225, 221, 55},
                                            {254, 165, 49},
                                            {243, 99, 21},
                                            {199, 45, 6},
                                            {122, 4, 3}}};

rgb scale_colour(double f) {
    if (!(f > 0)) f = 0;  // NaN too
    if (f > 1) f = 1;
    const double x = f * (scale_points.size() - 1);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(x), scale_points.size() - 2);
    const double t = x - static_cast<double>(i);
    const rgb a = scale_points[i], b = scale_points[i + 1];
    auto mix = [t](uint8_t p, uint8_t q) {
        return static_cast<uint8_t>(std::lround(p + (q - p) * t));
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// ---- a 5 x 7 pixel font -------------------------------------------------------

struct glyph {
    char c;
    const char* rows[7];
};

constexpr glyph font[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
};

const glyph* find_glyph(char c) {
    for (const glyph& g : font)
        if (g.c == c) return &g;
    // Lower-case letters without a glyph of their own use the capital.
    if (c >= 'a' && c <= 'z') return find_glyph(static_cast<char>(c - 'a' + 'A'));
    return nullptr;
}

// ---- the canvas ---------------------------------------------------------------

struct canvas {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    void set(int x, int y, rgb c) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
    void fill(int x0, int y0, int x1, int y1, rgb c) {  // [x0, x1) x [y0, y1)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) set(x, y, c);
    }
    void frame(int x0, int y0, int x1, int y1, rgb c) {  // outline of [x0, x1) x [y0, y1)
        for (int x = x0; x < x1; ++x) set(x, y0, c), set(x, y1 - 1, c);
        for (int y = y0; y < y1; ++y) set(x0, y, c), set(x1 - 1, y, c);
    }
    // Text whose top-left corner is (x, y), each font pixel z x z.
    void text(int x, int y, const std::string& s, rgb c, int z = 1) {
        for (char ch : s) {
            if (const glyph* g = find_glyph(ch))
                for (int r = 0; r < 7; ++r)
                    for (int k = 0; k < 5; ++k)
                        if (g->rows[r][k] == '#') fill(x + k * z, y + r * z, x + (k + 1) * z, y + (r + 1) * z, c);
            x += 6 * z;
        }
    }
    // The same with a one-pixel halo, readable on any background.
    void text_halo(int x, int y, const std::string& s, rgb c, rgb halo) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy) text(x + dx, y + dy, s, halo);
        text(x, y, s, c);
    }
};

// ---- the colour scale ---------------------------------------------------------

// A step of 1, 2, 2.5 or 5 times a power of ten giving about five intervals
// up to `top`; the scale then ends at the first multiple of it at or above top.
struct value_scale {
    double step = 0.2, top = 1.0;
    int decimals = 1;
};

value_scale make_scale(double top) {
    value_scale v;
    if (!(top > 0) || !std::isfinite(top)) return v;
    const double raw = top / 5;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * p;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * p >= raw * 0.999) {
            step = m * p;
            break;
        }
    v.step = step;
    v.top = std::ceil(top / step - 1e-9) * step;
    int dec = static_cast<int>(std::max(0.0, -std::floor(std::log10(step) + 1e-9)));
    if (std::fabs(step / std::pow(10.0, -dec) - std::round(step / std::pow(10.0, -dec))) > 1e-6) ++dec;
    v.decimals = dec;
    return v;
}

// The depth of the window's rows, from the level when it is whole, else
// held two bands at a time: the band last asked for and the one north of it. The renderer walks the rows from the
// north and reads no further than a band north of the lowest row it asked
// for, so each band is asked for once per sweep.
struct depth_rows {
    const quicklook_input& in;
    int ww = 0;
    std::vector<std::pair<int, int>> bands;
    std::size_t next = 0;      // the band asked for next
    std::vector<double> lower, upper;
    int lo = 0, mid = 0;  // lower holds rows [lo, mid), upper the band north of it

    depth_rows(const quicklook_input& q, int w, int h)
        : in(q), ww(w), bands(quicklook_depth_bands(w, h)), lo(h), mid(h) {}

    void fetch() {
        const auto [first, end] = bands[next++];
        std::swap(lower, upper);
        lower.resize(static_cast<std::size_t>(end - first) * static_cast<std::size_t>(ww));
        in.bat_rows(first, end, lower.data());
        lo = first, mid = end;
    }
    // Window node (c, r), both inside the window: from the level when it is
    // given whole.
    double at(int c, int r) {
        if (!in.bat_rows)
            return in.bat[static_cast<std::size_t>(r + in.win.win_row0) * in.nx + (c + in.win.win_col0)];
        while (r < lo && next < bands.size()) fetch();
        const std::size_t cc = static_cast<std::size_t>(c);
        if (r < mid) return lower[static_cast<std::size_t>(r - lo) * ww + cc];
        return upper[static_cast<std::size_t>(r - mid) * ww + cc];
    }
    // The bands the sweep has not asked for yet.
    void finish() {
        while (in.bat_rows && next < bands.size()) fetch();
    }
};

// Floats as unsigned keys in the order of their values (-0 just below +0).
std::uint32_t order_key(float x) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

float from_order_key(std::uint32_t k) {
    return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// Upper end of the colour scale: the 99.5th percentile of the maximum over
// the nodes that held water, so that one spike does not wash the map out;
// and the highest ground of the window. The percentile is selected by the
// high and then the low 16 bits of the values' keys, one sweep over the
// depth each, without a list of the values.
double robust_top(const quicklook_input& in, double& top_land) {
    const out_window& w = in.win;
    top_land = 0;
    std::vector<std::size_t> count(std::size_t{1} << 16, 0);
    std::size_t n = 0, rank = 0;
    std::uint32_t high = 0;
    // pass 0: the high halves and the highest ground; pass 1: the low
    // halves of the values in the bucket that holds the percentile.
    for (int pass = 0; pass < 2; ++pass) {
        depth_rows depth(in, w.width(), w.height());
        for (int r = w.height() - 1; r >= 0; --r)
            for (int c = 0; c < w.width(); ++c) {
                const std::size_t k =
                    static_cast<std::size_t>(r + w.win_row0) * in.nx + (c + w.win_col0);
                const float x = in.wmax[k];
                const double z = depth.at(c, r);
                if (pass == 0) top_land = std::max(top_land, -z);
                if (!std::isfinite(x) || !(z >= 0 || x > wet_depth)) continue;
                const std::uint32_t key = order_key(x);
                if (pass == 0) ++count[key >> 16], ++n;
                else if ((key >> 16) == high) ++count[key & 0xffffu];
            }
        depth.finish();
        if (n == 0) continue;
        if (pass == 0) rank = std::min(n - 1, static_cast<std::size_t>(0.995 * (n - 1)));
        // The bucket holding the value of that rank, and its rank within.
        std::size_t b = 0;
        while (rank >= count[b]) rank -= count[b++];
        if (pass == 0) {
            high = static_cast<std::uint32_t>(b);
            std::fill(count.begin(), count.end(), 0);
        } else {
            return from_order_key((high << 16) | static_cast<std::uint32_t>(b));
        }
    }
    return 0;
}

}  // namespace

quicklook_layout quicklook_size(int w, int h) {
    quicklook_layout L;
    w = std::max(w, 1), h = std::max(h, 1);
    const int longest = std::max(w, h);
    if (longest < small_map)
        L.px_per_node = std::min(max_zoom, (small_map + longest - 1) / longest);
    else if (longest > large_map)
        L.px_per_node = static_cast<double>(large_map) / longest;
    L.map_w = std::max(1, static_cast<int>(std::lround(w * L.px_per_node)));
    L.map_h = std::max(1, static_cast<int>(std::lround(h * L.px_per_node)));
    L.map_x0 = margin;
    L.map_y0 = title_band;
    L.width = margin + L.map_w + legend_band;
    L.height = title_band + std::max(L.map_h, min_map_area) + margin;
    return L;
}

std::vector<std::pair<int, int>> quicklook_depth_bands(int w, int h) {
    // A map row reads the depth within a node and a half of its own and of
    // the next map row south: a band covers that reach.
    const quicklook_layout L = quicklook_size(w, h);
    const int reach = static_cast<int>(std::ceil(1.0 / L.px_per_node)) + 4;
    const int rows = std::max(64, reach);
    std::vector<std::pair<int, int>> bands;
    for (int end = std::max(h, 0); end > 0; end -= rows) bands.emplace_back(std::max(0, end - rows), end);
    return bands;
}

std::vector<uint8_t> render_quicklook(const quicklook_input& in, quicklook_layout& L) {
    const out_window& win = in.win;
    const int ww = win.width(), wh = win.height();
    L = quicklook_size(ww, wh);
    canvas cv;
    cv.w = L.width, cv.h = L.height;
    cv.px.assign(static_cast<std::size_t>(cv.w) * cv.h * 3, 0);
    cv.fill(0, 0, cv.w, cv.h, paper);

    double top_land = 0;
    const value_scale vs = make_scale(robust_top(in, top_land));
    depth_rows depth_of(in, ww, wh);
    const double ppn = L.px_per_node;

    // Map pixel (px, py) -> window node coordinates (u east, v north), both
    // continuous, node centres at whole numbers.
    auto node_u = [&](int px) { return (px + 0.5) / ppn - 0.5; };
    auto node_v = [&](int py) { return (L.map_h - py - 0.5) / ppn - 0.5; };
    auto node_at = [&](int c, int r) {  // window node, clamped
        c = std::clamp(c, 0, ww - 1), r = std::clamp(r, 0, wh - 1);
        return static_cast<std::size_t>(r + win.win_row0) * in.nx + (c + win.win_col0);
    };
    auto bat_of = [&](int c, int r) {  // window node, clamped
        return depth_of.at(std::clamp(c, 0, ww - 1), std::clamp(r, 0, wh - 1));
    };
    auto bat_at = [&](double u, double v) {  // bilinear
        u = std::clamp(u, 0.0, static_cast<double>(ww - 1));
        v = std::clamp(v, 0.0, static_cast<double>(wh - 1));
        const int c = std::min(static_cast<int>(u), std::max(ww - 2, 0));
        const int r = std::min(static_cast<int>(v), std::max(wh - 2, 0));
        const double a = ww > 1 ? u - c : 0, b = wh > 1 ? v - r : 0;
        const double z00 = bat_of(c, r), z10 = bat_of(c + 1, r);
        const double z01 = bat_of(c, r + 1), z11 = bat_of(c + 1, r + 1);
        return (1 - b) * ((1 - a) * z00 + a * z10) + b * ((1 - a) * z01 + a * z11);
    };

    // Hill shading of the land: the ground lit from the north-west, 45 degrees
    // up, with the relief exaggerated five times, and darker with height up
    // to the highest ground of the window. Node spacings in metres.
    const double lat = in.y_min + (win.win_row0 + wh / 2.0) * in.y_inc;
    const double m_per_deg = 111195.0;
    const double dx_m = in.geographic ? in.x_inc * m_per_deg * std::cos(lat * std::numbers::pi / 180.0) : in.x_inc;
    const double dy_m = in.geographic ? in.y_inc * m_per_deg : in.y_inc;
    const double exaggeration = 5.0;
    const double lx = -std::sqrt(0.25), ly = std::sqrt(0.25), lz = std::sqrt(0.5);  // unit, NW and up
    auto shade = [&](double u, double v) {
        const double h = 0.5;
        const double zx = -(bat_at(u + h, v) - bat_at(u - h, v)) / (2 * h * dx_m) * exaggeration;
        const double zy = -(bat_at(u, v + h) - bat_at(u, v - h)) / (2 * h * dy_m) * exaggeration;
        const double n = std::sqrt(zx * zx + zy * zy + 1);
        return std::max(0.0, (-zx * lx - zy * ly + lz) / n);
    };

    // Depth at every map pixel (bilinear), for the coastline: each map row's
    // before the row north of it is drawn.
    std::vector<float> depth(static_cast<std::size_t>(L.map_w) * L.map_h);
    auto depth_row = [&](int py) {
        for (int px = 0; px < L.map_w; ++px)
            depth[static_cast<std::size_t>(py) * L.map_w + px] = static_cast<float>(bat_at(node_u(px), node_v(py)));
    };
    if (L.map_h > 0) depth_row(0);

    for (int py = 0; py < L.map_h; ++py) {
        if (py + 1 < L.map_h) depth_row(py + 1);
        for (int px = 0; px < L.map_w; ++px) {
            const double u = node_u(px), v = node_v(py);
            const int nc = std::clamp(static_cast<int>(std::lround(u)), 0, ww - 1);
            const int nr = std::clamp(static_cast<int>(std::lround(v)), 0, wh - 1);
            const std::size_t k = node_at(nc, nr);
            const float w = in.wmax[k];
            rgb c;
            if (bat_of(nc, nr) >= 0 || (std::isfinite(w) && w > wet_depth)) {
                c = scale_colour(w / vs.top);
            } else {
                const double s = shade(u, v);
                const double height = top_land > 0 ? std::clamp(-bat_at(u, v) / top_land, 0.0, 1.0) : 0.0;
                const uint8_t g = static_cast<uint8_t>(std::clamp((90.0 + 150.0 * s) * (1 - 0.3 * height), 0.0, 255.0));
                c = {g, g, static_cast<uint8_t>(g * 0.94)};
            }
            // Coastline: the depth changes sign towards the next pixel east or south.
            const float d = depth[static_cast<std::size_t>(py) * L.map_w + px];
            const bool sea = d >= 0;
            if ((px + 1 < L.map_w && (depth[static_cast<std::size_t>(py) * L.map_w + px + 1] >= 0) != sea) ||
                (py + 1 < L.map_h && (depth[static_cast<std::size_t>(py + 1) * L.map_w + px] >= 0) != sea))
                c = black;
            cv.set(L.map_x0 + px, L.map_y0 + py, c);
        }
    }
    depth_of.finish();
    cv.frame(L.map_x0 - 1, L.map_y0 - 1, L.map_x0 + L.map_w + 1, L.map_y0 + L.map_h + 1, ink);

    // Maregraphs: a white dot ringed in black, numbered as in the gauge file
    // order of the save level.
    for (std::size_t g = 0; g < in.gauges.size(); ++g) {
        const int cell = in.gauges[g];
        if (cell < 0 || in.nx <= 0) continue;
        const int c = cell % in.nx - win.win_col0, r = cell / in.nx - win.win_row0;
        if (c < 0 || r < 0 || c >= ww || r >= wh) continue;
        const int px = L.map_x0 + static_cast<int>(std::lround((c + 0.5) * ppn - 0.5));
        const int py = L.map_y0 + static_cast<int>(std::lround((wh - r - 0.5) * ppn - 0.5));
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int q = dx * dx + dy * dy;
                if (q <= 6) cv.set(px + dx, py + dy, white);
                else if (q <= 18) cv.set(px + dx, py + dy, black);
            }
        cv.text_halo(px + 6, py - 10, std::to_string(g + 1), black, white);
    }

    // Title.
    cv.text(margin, 7, in.title, ink, 2);

    // Legend: the colour bar with its ticks, then the land, coast and gauge keys.
    const int area_h = std::max(L.map_h, min_map_area);
    const int bar_x = L.map_x0 + L.map_w + 14, bar_w = 16;
    const int bar_y0 = L.map_y0 + 6;
    const int bar_h = std::clamp(area_h - 70, 60, 360);
    for (int y = 0; y < bar_h; ++y) {
        const rgb c = scale_colour(1.0 - (y + 0.5) / bar_h);
        cv.fill(bar_x, bar_y0 + y, bar_x + bar_w, bar_y0 + y + 1, c);
    }
    cv.frame(bar_x - 1, bar_y0 - 1, bar_x + bar_w + 1, bar_y0 + bar_h + 1, ink);
    const int n_ticks = static_cast<int>(std::lround(vs.top / vs.step));
    for (int i = 0; i <= n_ticks; ++i) {
        const double value = i * vs.step;
        const int y = bar_y0 + bar_h - static_cast<int>(std::lround(value / vs.top * bar_h));
        cv.fill(bar_x + bar_w, y, bar_x + bar_w + 4, y + 1, ink);
        char label[32];
        std::snprintf(label, sizeof label, "%.*f%s", vs.decimals, value, i == n_ticks ? "+" : "");
        cv.text(bar_x + bar_w + 6, y - 3, label, ink);
    }
    int ky = bar_y0 + bar_h + 14;
    const rgb land_key{196, 196, 184};
    cv.fill(bar_x, ky, bar_x + bar_w, ky + 9, land_key);
    cv.frame(bar_x - 1, ky - 1, bar_x + bar_w + 1, ky + 10, ink);
    cv.text(bar_x + bar_w + 6, ky + 1, "LAND", ink);
    ky += 16;
    cv.fill(bar_x, ky + 4, bar_x + bar_w, ky + 5, black);
    cv.text(bar_x + bar_w + 6, ky + 1, "COAST", ink);
    ky += 16;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            const int q = dx * dx + dy * dy;
            if (q <= 6) cv.set(bar_x + 8 + dx, ky + 4 + dy, white);
            else if (q <= 18) cv.set(bar_x + 8 + dx, ky + 4 + dy, black);
        }
    cv.text(bar_x + bar_w + 6, ky + 1, "GAUGE", ink);
    return std::move(cv.px);
}

int write_quicklook(const std::string& path, const quicklook_input& in) {
    const out_window& w = in.win;
    if (!in.wmax || (!in.bat && !in.bat_rows) || in.nx <= 0 || in.ny <= 0 || w.win_col0 < 0 || w.win_row0 < 0 ||
        w.win_col1 > in.nx || w.win_row1 > in.ny || w.width() <= 0 || w.height() <= 0) {
        std::fprintf(stderr, "PELAGO: no maximum water level of the save grid to draw in %s\n",
                     path.c_str());
        return -1;
    }
    quicklook_layout L;
    const std::vector<uint8_t> pixels = render_quicklook(in, L);
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(L.width);
    img.height = static_cast<png_uint_32>(L.height);
    img.format = PNG_FORMAT_RGB;
    // Written beside its final name and renamed when complete.
    std::string tmp;
    const int fd = create_staged(path, tmp);
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!f) {
        const int err = errno;
        if (fd >= 0) close(fd), unlink(tmp.c_str());
        std::fprintf(stderr, "PELAGO: Unable to write the picture %s (%s)\n", path.c_str(),
                     std::strerror(err));
        return -1;
    }
    errno = 0;
    const bool drawn = png_image_write_to_stdio(&img, f, 0, pixels.data(), 0, nullptr) != 0;
    int err = drawn ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(f) != 0 && err == 0) err = errno;
    if (err == 0) err = commit_staged(tmp, path);
    if (err != 0) {
        unlink(tmp.c_str());
        std::fprintf(stderr, "PELAGO: Unable to write the picture %s (%s)\n", path.c_str(),
                     std::strerror(err));
        png_image_free(&img);
        return -1;
    }
    return 0;
}

}  // namespace pelago
