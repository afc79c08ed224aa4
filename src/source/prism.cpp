#include "source/prism.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace pelago {

namespace {

// Nearest integer, halves upwards; kept as a double so that limits far
// outside the grid cannot overflow an integer before they are clipped.
double round_half_up(double v) { return std::floor(v + 0.5); }

}  // namespace

std::array<double, 4> prism_box_at(const prism_spec& p, int k) {
    const int cols = std::max(p.prism_cols, 1);
    k = std::max(k, 0);
    const int row = k / cols, col = k % cols;
    const double sx = col * p.prism_dx, sy = row * p.prism_dy;
    std::array<double, 4> box = p.prism_box;
    if (p.prism_mode == 2) {
        box[0] += sx;
        box[1] += sy;
    } else {
        box[0] += sx;
        box[1] += sx;
        box[2] += sy;
        box[3] += sy;
    }
    return box;
}

int build_prism(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc, double a,
                double b, double c, double d, int mode, std::span<double> out) {
    if (mode != 1 && mode != 2) {
        std::fprintf(stderr, "PELAGO: unknown prism form %d (1 box, 2 centred)\n", mode);
        return -1;
    }
    if (nx < 1 || ny < 1 || !(x_inc > 0) || !(y_inc > 0) || !std::isfinite(x_inc) ||
        !std::isfinite(y_inc) || !std::isfinite(x_min) || !std::isfinite(y_min)) {
        std::fprintf(stderr,
                     "PELAGO: cannot build a prism on a grid of %d x %d nodes with spacing "
                     "%g x %g\n",
                     nx, ny, x_inc, y_inc);
        return -1;
    }
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) {
        std::fprintf(stderr, "PELAGO: the prism %g/%g/%g/%g is not made of finite numbers\n", a,
                     b, c, d);
        return -1;
    }
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (out.size() < nm) {
        std::fprintf(stderr,
                     "PELAGO: the prism surface needs %zu values but its destination holds "
                     "%zu\n",
                     nm, out.size());
        return -1;
    }

    // Column and row range of the prism, both ends inclusive.
    double c0, c1, r0, r1;
    if (mode == 1) {
        c0 = round_half_up((a - x_min) / x_inc) + 1;
        c1 = round_half_up((b - x_min) / x_inc);
        r0 = round_half_up((c - y_min) / y_inc) + 1;
        r1 = round_half_up((d - y_min) / y_inc);
    } else {
        const double ic = round_half_up((a - x_min) / x_inc);
        const double jc = round_half_up((b - y_min) / y_inc);
        const double hx = std::trunc(c), hy = std::trunc(d);
        c0 = ic - hx;
        c1 = ic + hx;
        r0 = jc - hy;
        r1 = jc + hy;
    }

    const bool finite = std::isfinite(c0) && std::isfinite(c1) && std::isfinite(r0) &&
                        std::isfinite(r1);
    // A box that lies wholly beyond the grid's extent is refused even when
    // it holds no node: the run would silently start from a flat sea.
    const bool box_outside =
        mode == 1 && (b < x_min || a > x_min + (nx - 1) * x_inc || d < y_min ||
                      c > y_min + (ny - 1) * y_inc);
    if (finite && !box_outside && (c0 > c1 || r0 > r1)) {
        // No node between the limits: a flat surface, which the run would
        // otherwise take for the response to the prism it was given.
        std::fprintf(stderr,
                     "PELAGO: Warning, the prism %g/%g/%g/%g holds no node of the grid (0 of 0 "
                     "nodes): the sea starts flat.\n",
                     a, b, c, d);
        std::fill_n(out.begin(), nm, 0.0);
        return 0;
    }
    if (!finite || box_outside || c1 < 0 || c0 > nx - 1 || r1 < 0 || r0 > ny - 1) {
        std::fprintf(stderr, "PELAGO: the prism %g/%g/%g/%g lies wholly outside the grid\n", a, b,
                     c, d);
        return -1;
    }

    // Clipped to the grid; the bounds now fit an int.
    const int col0 = static_cast<int>(std::max(c0, 0.0));
    const int col1 = static_cast<int>(std::min(c1, static_cast<double>(nx - 1)));
    const int row0 = static_cast<int>(std::max(r0, 0.0));
    const int row1 = static_cast<int>(std::min(r1, static_cast<double>(ny - 1)));

    if (col0 != c0 || col1 != c1 || row0 != r0 || row1 != r1) {
        // Part of the prism lies beyond the grid: its response is that of
        // the smaller prism that is kept.
        const double asked = (c1 - c0 + 1) * (r1 - r0 + 1);
        const double kept = static_cast<double>(col1 - col0 + 1) * (row1 - row0 + 1);
        std::fprintf(stderr,
                     "PELAGO: Warning, the prism %g/%g/%g/%g reaches outside the grid: %.0f of "
                     "its %.0f nodes are kept.\n",
                     a, b, c, d, kept, asked);
    }
    std::fill_n(out.begin(), nm, 0.0);
    for (int r = row0; r <= row1; ++r) {
        double* row = out.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        std::fill(row + col0, row + col1 + 1, 1.0);
    }
    return 0;
}

int build_prism(const grid_header& hdr, double x_inc, double y_inc, double a, double b, double c,
                double d, int mode, std::span<double> out) {
    return build_prism(hdr.nx, hdr.ny, hdr.x_min, hdr.y_min, x_inc, y_inc, a, b, c, d, mode, out);
}

int build_prism(const level_header& hdr, double x_inc, double y_inc, double a, double b,
                double c, double d, int mode, std::span<double> out) {
    return build_prism(hdr.nx, hdr.ny, hdr.x_min, hdr.y_min, x_inc, y_inc, a, b, c, d, mode, out);
}

}  // namespace pelago
