/*
 * Turns a sea-floor displacement into a sea-surface one on a regular grid, in two separate steps
 * that share the storage order r*nx + c and the conversion of degrees to metres. The first adds
 * the rise caused by moving a slope sideways, node by node. The second filters the uplift by the
 * water depth: it picks a short list of depths and row spacings, transforms the padded uplift once
 * and blends filtered inverse transforms at each wet node. Both work in the caller's array, and
 * the filter writes there only after its last transform.
 */
#include "source/sea_surface.h"

#include <cmath>
#include <cstddef>

#include "solver/constants.h"

namespace pelago {

namespace {
using constants::deg2rad;
using constants::earth_radius;
}  // namespace

// Slopes come from bat alone, and neighbours are not tested for being wet, so a node at the shore
// uses the land's value too. The result is added, so out must already hold the vertical part or
// zeros.
void add_horizontal_term(int nx, int ny, double y_min, double x_inc, double y_inc, int geographic,
                         std::span<const double> bat, std::span<const double> ue,
                         std::span<const double> un, std::span<double> out) {
    if (nx <= 0 || ny <= 0) return;
    const double dy = geographic ? y_inc * deg2rad * earth_radius : y_inc;
    for (int r = 0; r < ny; ++r) {
        const double dx = geographic ? x_inc * deg2rad * earth_radius *
                                           std::cos((y_min + r * y_inc) * deg2rad)
                                     : x_inc;
        // Clamping the neighbours to the grid gives the one-sided slope on an edge row; with a
        // single row r0 equals r1 and the slope stays 0.
        const int r0 = r > 0 ? r - 1 : r, r1 = r < ny - 1 ? r + 1 : r;
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            // The negated comparison also skips a depth that is NaN.
            if (!(bat[k] > 0)) continue;
            const int c0 = c > 0 ? c - 1 : c, c1 = c < nx - 1 ? c + 1 : c;
            double hx = 0, hy = 0;
            // Dividing by (c1 - c0) * dx covers both cases: two steps inside the grid, one on an
            // edge. The test on dx leaves the x slope at 0 where the cosine of the latitude is not
            // positive.
            if (c1 > c0 && dx > 0)
                hx = (bat[static_cast<std::size_t>(r) * nx + c1] -
                      bat[static_cast<std::size_t>(r) * nx + c0]) /
                     ((c1 - c0) * dx);
            if (r1 > r0)
                hy = (bat[static_cast<std::size_t>(r1) * nx + c] -
                      bat[static_cast<std::size_t>(r0) * nx + c]) /
                     ((r1 - r0) * dy);
            out[k] += ue[k] * hx + un[k] * hy;
        }
    }
}

}  // namespace pelago

// ---- the water-column filter -------------------------------------------------

#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pelago {

namespace {

// FFTW buffers and plans released on every path.
struct fftw_buffer {
    void* p = nullptr;
    // Memory from fftw_malloc has the alignment FFTW wants and must go back through fftw_free; a
    // failed allocation leaves p null, which the user of the buffer has to test.
    explicit fftw_buffer(std::size_t bytes) : p(fftw_malloc(bytes)) {}
    ~fftw_buffer() { fftw_free(p); }
    fftw_buffer(const fftw_buffer&) = delete;
    fftw_buffer& operator=(const fftw_buffer&) = delete;
};
struct fftw_plan_guard {
    fftw_plan p = nullptr;
    ~fftw_plan_guard() {
        if (p) fftw_destroy_plan(p);
    }
};

// Geometric steps from lo to hi (both included) with a ratio of at most r.
std::vector<double> geometric_levels(double lo, double hi, double r) {
    std::vector<double> v{lo};
    if (hi > lo * (1 + 1e-12)) {
        // Rounding the number of steps up keeps the real ratio at or below r. From 100 to 200 with
        // r = 1.1, log 2 / log 1.1 = 7.27 gives 8 steps of ratio 1.0905, hence 9 levels.
        const int n = static_cast<int>(std::ceil(std::log(hi / lo) / std::log(r)));
        for (int i = 1; i < n; ++i) v.push_back(lo * std::pow(hi / lo, static_cast<double>(i) / n));
        // The last level is hi itself, not a computed power, so rounding cannot leave the greatest
        // value outside the list.
        v.push_back(hi);
    }
    return v;
}

// The bracket of x in levels: index i and weight w of levels[i + 1].
void bracket(const std::vector<double>& levels, double x, std::size_t& i, double& w) {
    if (levels.size() == 1 || x <= levels.front()) {
        i = 0, w = 0;
        return;
    }
    if (x >= levels.back()) {
        // Index size - 2 with weight 1 puts everything on the last level while i + 1 stays a valid
        // index.
        i = levels.size() - 2, w = 1;
        return;
    }
    // Here x lies strictly between the ends, so upper_bound finds neither the first element nor
    // the end. With levels 0 and 20, x = 5 gives i = 0 and w = 0.25.
    i = static_cast<std::size_t>(std::upper_bound(levels.begin(), levels.end(), x) -
                                 levels.begin()) - 1;
    w = (x - levels[i]) / (levels[i + 1] - levels[i]);
}

}  // namespace

int kajiura_filter(int nx, int ny, double y_min, double x_inc, double y_inc, int geographic,
                   std::span<const double> bat, std::span<double> eta) {
    if (nx <= 0 || ny <= 0) return 0;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    double h_min = 0, h_max = 0;
    bool wet = false;
    for (std::size_t k = 0; k < nm; ++k) {
        if (!(bat[k] > 0)) continue;
        h_min = wet ? std::min(h_min, bat[k]) : bat[k];
        h_max = wet ? std::max(h_max, bat[k]) : bat[k];
        wet = true;
    }
    if (!wet) return 0;

    // Metric spacings: dy, and dx of every row.
    const double dy = geographic ? y_inc * deg2rad * earth_radius : y_inc;
    std::vector<double> row_dx(static_cast<std::size_t>(ny));
    for (int r = 0; r < ny; ++r)
        row_dx[static_cast<std::size_t>(r)] =
            geographic ? x_inc * deg2rad * earth_radius * std::cos((y_min + r * y_inc) * deg2rad)
                       : x_inc;
    const double dx_min = *std::min_element(row_dx.begin(), row_dx.end());
    const double dx_max = *std::max_element(row_dx.begin(), row_dx.end());
    if (!(dx_min > 0) || !(dy > 0)) {
        std::fprintf(stderr, "PELAGO: Error, -Fw option, the grid spacing must be positive.\n");
        return -1;
    }
    const std::vector<double> bands = geometric_levels(dx_min, dx_max, 1.02);

    // Reference depths; 0 stands for the unfiltered uplift.
    const double h_small = 0.02 * std::min(dx_min, dy);
    std::vector<double> depths;
    // Very shallow nodes would add many depths whose filter hardly differs from 1. With 1000 m
    // spacing h_small is 20 m, so depths from 5 to 4000 m need 58 levels instead of 72.
    if (h_min < h_small) {
        depths.push_back(0.0);
        for (double h : geometric_levels(std::min(h_small, h_max), h_max, 1.1)) depths.push_back(h);
    } else {
        depths = geometric_levels(h_min, h_max, 1.1);
    }

    // Padded transform sizes.
    const auto pad_of = [&](double d) {
        // The limit of 4096 cells is applied while the value is still a double, so the conversion
        // to int cannot overflow. A depth of 4000 m over 1000 m cells gives 12 cells.
        const double p = std::ceil(3.0 * h_max / d);
        return static_cast<int>(std::min(p, 4096.0));
    };
    // The transform treats the grid as periodic, and the zero margin keeps one side from leaking
    // into the other. The smallest dx gives the widest margin in cells, enough for the other bands
    // too.
    const int px = nx + 2 * pad_of(dx_min), py = ny + 2 * pad_of(dy);
    const int ox = (px - nx) / 2, oy = (py - ny) / 2;
    const int hx = px / 2 + 1;
    const std::size_t n_real = static_cast<std::size_t>(px) * static_cast<std::size_t>(py);
    const std::size_t n_cplx = static_cast<std::size_t>(hx) * static_cast<std::size_t>(py);

    fftw_buffer real_buf(n_real * sizeof(double));
    fftw_buffer spec_buf(n_cplx * sizeof(fftw_complex));
    fftw_buffer work_buf(n_cplx * sizeof(fftw_complex));
    if (!real_buf.p || !spec_buf.p || !work_buf.p) {
        std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n", "(kajiura)",
                     static_cast<int>(std::min<std::size_t>(n_real, 2147483647u)));
        return -1;
    }
    double* real = static_cast<double*>(real_buf.p);
    fftw_complex* spec = static_cast<fftw_complex*>(spec_buf.p);
    fftw_complex* work = static_cast<fftw_complex*>(work_buf.p);

    // Declared after the buffers, the plans are destroyed before the memory they refer to.
    fftw_plan_guard fwd, inv;
    fwd.p = fftw_plan_dft_r2c_2d(py, px, real, spec, FFTW_ESTIMATE);
    inv.p = fftw_plan_dft_c2r_2d(py, px, work, real, FFTW_ESTIMATE);
    if (!fwd.p || !inv.p) {
        std::fprintf(stderr, "PELAGO: Error, -Fw option, the Fourier transforms of a %d x %d grid "
                             "could not be planned.\n",
                     px, py);
        return -1;
    }
    std::fill(real, real + n_real, 0.0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c)
            real[static_cast<std::size_t>(r + oy) * px + (c + ox)] =
                eta[static_cast<std::size_t>(r) * nx + c];
    fftw_execute(fwd.p);

    // Each node's brackets in depth and band.
    std::vector<std::size_t> di(nm), bi(static_cast<std::size_t>(ny));
    std::vector<double> dw(nm), bw(static_cast<std::size_t>(ny));
    for (std::size_t k = 0; k < nm; ++k)
        if (bat[k] > 0) bracket(depths, bat[k], di[k], dw[k]);
    for (int r = 0; r < ny; ++r)
        bracket(bands, row_dx[static_cast<std::size_t>(r)], bi[static_cast<std::size_t>(r)],
                bw[static_cast<std::size_t>(r)]);

    std::vector<double> out(nm, 0.0);
    const double two_pi = 2.0 * 3.141592653589793;
    const double norm = 1.0 / static_cast<double>(n_real);
    // One inverse transform per pair of band and depth. A node draws on at most two bands and two
    // depths, with weights that add up to 1.
    for (std::size_t b = 0; b < bands.size(); ++b) {
        for (std::size_t j = 0; j < depths.size(); ++j) {
            // Weight of this (band, depth) at a node, 0 when it does not use it.
            auto weight = [&](int r, std::size_t k) {
                const std::size_t rr = static_cast<std::size_t>(r);
                double wb = 0;
                if (bands.size() == 1) wb = 1;
                else if (bi[rr] == b) wb = 1 - bw[rr];
                else if (bi[rr] + 1 == b) wb = bw[rr];
                double wd = 0;
                if (depths.size() == 1) wd = 1;
                else if (di[k] == j) wd = 1 - dw[k];
                else if (di[k] + 1 == j) wd = dw[k];
                return wb * wd;
            };
            bool used = false;
            for (int r = 0; r < ny && !used; ++r)
                for (int c = 0; c < nx && !used; ++c) {
                    const std::size_t k = static_cast<std::size_t>(r) * nx + c;
                    used = bat[k] > 0 && weight(r, k) != 0;
                }
            // A pair that no wet node uses is skipped, which saves its inverse transform.
            if (!used) continue;
            const double h = depths[j];
            const double kx_unit = two_pi / (px * bands[b]);
            const double ky_unit = two_pi / (py * dy);
            for (int m = 0; m < py; ++m) {
                // Rows past the middle hold the negative wavenumbers: with py = 8, m = 5 stands
                // for -3. Along x only the hx non-negative ones are stored, since the input is
                // real.
                const int mm = m <= py / 2 ? m : m - py;
                const double ky = mm * ky_unit;
                for (int i = 0; i < hx; ++i) {
                    const double kx = i * kx_unit;
                    // FFTW does not scale its transforms, so norm divides by the number of points.
                    // At wavenumber 0 or h = 0 the factor is norm alone, and where cosh overflows
                    // to infinity it becomes 0.
                    const double t = 1.0 / std::cosh(std::sqrt(kx * kx + ky * ky) * h) * norm;
                    const std::size_t q = static_cast<std::size_t>(m) * hx + i;
                    work[q][0] = spec[q][0] * t;
                    work[q][1] = spec[q][1] * t;
                }
            }
            // The complex-to-real transform destroys its input, which is why work is refilled from
            // spec for each pair and spec itself is left alone.
            fftw_execute(inv.p);
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c) {
                    const std::size_t k = static_cast<std::size_t>(r) * nx + c;
                    if (!(bat[k] > 0)) continue;
                    const double w = weight(r, k);
                    if (w != 0) out[k] += w * real[static_cast<std::size_t>(r + oy) * px + (c + ox)];
                }
        }
    }
    for (std::size_t k = 0; k < nm; ++k)
        if (bat[k] > 0) eta[k] = out[k];
    return 0;
}

}  // namespace pelago
