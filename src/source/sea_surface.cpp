#include "source/sea_surface.h"

#include <cmath>
#include <cstddef>

namespace pelago {

namespace {
constexpr double deg2rad = 0.017453292519943295;
constexpr double earth_radius = 6371000.0;
}  // namespace

void add_horizontal_term(int nx, int ny, double y_min, double x_inc, double y_inc, int geographic,
                         std::span<const double> bat, std::span<const double> ue,
                         std::span<const double> un, std::span<double> out) {
    if (nx <= 0 || ny <= 0) return;
    const double dy = geographic ? y_inc * deg2rad * earth_radius : y_inc;
    for (int r = 0; r < ny; ++r) {
        const double dx = geographic ? x_inc * deg2rad * earth_radius *
                                           std::cos((y_min + r * y_inc) * deg2rad)
                                     : x_inc;
        const int r0 = r > 0 ? r - 1 : r, r1 = r < ny - 1 ? r + 1 : r;
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            if (!(bat[k] > 0)) continue;
            const int c0 = c > 0 ? c - 1 : c, c1 = c < nx - 1 ? c + 1 : c;
            double hx = 0, hy = 0;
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
