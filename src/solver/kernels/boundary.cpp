#include "solver/kernels/boundary.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "solver/constants.h"

namespace pelago {

namespace {

using constants::g;
constexpr double dry_depth = constants::edge_dry_depth;  // m; shallower edge nodes are ground
constexpr double tiny_surface = 1.0e-5;  // m; radiated surfaces this small are noise
constexpr double wall_height_cap = -constants::inactive_land;  // m; land this high is inactive

// Surface that lets a long wave carrying the flux (a, b) leave through the edge
// without reflection: eta = |q| / sqrt(g h). It is negative when the flux
// points into the domain (the water is drawn in below still level), and is
// cleared to 0 when it is below the noise level where the edge asks for it.
inline double radiated_surface(double a, double b, double h, bool inward, bool clear_tiny) {
    double eta = std::sqrt(a * a + b * b) / std::sqrt(g * h);
    if (inward) eta = -eta;
    if (clear_tiny && std::fabs(eta) <= tiny_surface) eta = 0.0;
    return eta;
}

}  // namespace

// Layout of level 0 (nx columns, ny rows, k = r*nx + c):
//
//   NW (ny-1)*nx  --- north edge, row ny-1 ---  NE nx*ny-1
//        |                                          |
//   west edge, col 0                        east edge, col nx-1
//        |                                          |
//   SW 0 ----------- south edge, row 0 ---------  SE nx-1
//
// M[k] sits on the face east of node k, N[k] on the face north of it, so the
// flux crossing the east edge is M[k-1] and the one crossing the north edge is
// N[k-nx]; on the south and west edges it is the node's own N[k], M[k].
// The dry limits (strict or not) and the clearing of tiny values differ from
// edge to edge; each loop states its own.
void open_boundary_rect(const level_header& h, const double* bat, const double* M,
                        const double* N, double* etad, const nest_state& s,
                        const node_rect& area) {
    const std::ptrdiff_t nx = h.nx, ny = h.ny;
    if (nx < 2 || ny < 2) return;  // no distinct edges and corners to treat
    // Each edge node is written once, from bat and the fluxes alone, so the
    // edge may be treated a rectangle at a time: the edge nodes within the
    // area take what the treatment of the whole level gives them.
    const std::ptrdiff_t r0 = std::max(area.r0, 0), r1 = std::min<std::ptrdiff_t>(area.r1, ny);
    const std::ptrdiff_t c0 = std::max(area.c0, 0), c1 = std::min<std::ptrdiff_t>(area.c1, nx);
    if (r0 >= r1 || c0 >= c1) return;
    const bool south_row = r0 == 0, north_row = r1 == ny;
    const bool west_col = c0 == 0, east_col = c1 == nx;
    // Columns 1 .. nx-2 and rows 1 .. ny-2 of the area.
    const std::ptrdiff_t col_lo = std::max<std::ptrdiff_t>(c0, 1);
    const std::ptrdiff_t col_hi = std::min<std::ptrdiff_t>(c1 - 1, nx - 2);
    const std::ptrdiff_t row_lo = std::max<std::ptrdiff_t>(r0, 1);
    const std::ptrdiff_t row_hi = std::min<std::ptrdiff_t>(r1 - 1, ny - 2);

    // South edge, row 0: flux northwards (N > 0) enters the domain.
    for (std::ptrdiff_t k = col_lo; south_row && k <= col_hi; ++k) {
        const double d = bat[k];
        if (d < dry_depth) {
            etad[k] = -d;
            continue;
        }
        const double m_bar = 0.5 * (M[k - 1] + M[k]);
        etad[k] = radiated_surface(N[k], m_bar, d, N[k] > 0.0, false);
    }

    // North edge, row ny-1: flux southwards (N < 0) enters the domain.
    const std::ptrdiff_t north = (ny - 1) * nx;
    for (std::ptrdiff_t k = north + col_lo; north_row && k <= north + col_hi; ++k) {
        const double d = bat[k];
        if (d <= dry_depth) {
            etad[k] = -d;
            continue;
        }
        const double n_in = N[k - nx];
        const double m_bar = 0.5 * (M[k - 1] + M[k]);
        etad[k] = radiated_surface(n_in, m_bar, d, n_in < 0.0, true);
    }

    // West edge, column 0: flux eastwards (M > 0) enters the domain. Next to a
    // dry node below, only the node's own y flux is taken.
    for (std::ptrdiff_t r = row_lo; west_col && r <= row_hi; ++r) {
        const std::ptrdiff_t k = r * nx;
        const double d = bat[k];
        if (d < dry_depth) {
            etad[k] = -d;
            continue;
        }
        const double n_bar = (bat[k - nx] <= dry_depth) ? N[k] : 0.5 * (N[k - nx] + N[k]);
        etad[k] = radiated_surface(M[k], n_bar, d, M[k] > 0.0, true);
    }

    // East edge, column nx-1: flux westwards (M < 0) enters the domain.
    for (std::ptrdiff_t r = row_lo; east_col && r <= row_hi; ++r) {
        const std::ptrdiff_t k = r * nx + nx - 1;
        const double d = bat[k];
        if (d <= dry_depth) {
            etad[k] = -d;
            continue;
        }
        const double m_in = M[k - 1];
        const double n_bar = 0.5 * (N[k - nx] + N[k]);
        etad[k] = radiated_surface(m_in, n_bar, d, m_in < 0.0, false);
    }

    // Corners: both fluxes that cross the corner's two edges. The south-west
    // corner keeps the mass step's value once a south-edge series has run.
    auto corner = [&](std::ptrdiff_t k, double a, double b, bool inward, bool clear_tiny) {
        const double d = bat[k];
        etad[k] = (d <= dry_depth) ? -d : radiated_surface(a, b, d, inward, clear_tiny);
    };
    if (south_row && west_col && !s.bc_south)
        corner(0, M[0], N[0], M[0] > 0.0 || N[0] > 0.0, true);
    if (south_row && east_col) {
        const std::ptrdiff_t k = nx - 1;
        corner(k, M[k - 1], N[k], M[k - 1] < 0.0 || N[k] > 0.0, true);
    }
    if (north_row && west_col) {
        const std::ptrdiff_t k = north;
        corner(k, M[k], N[k - nx], M[k] > 0.0 || N[k - nx] < 0.0, true);
    }
    if (north_row && east_col) {
        const std::ptrdiff_t k = nx * ny - 1;
        corner(k, M[k - 1], N[k - nx], M[k - 1] < 0.0 || N[k - nx] < 0.0, false);
    }
}

void open_boundary(const level_header& h, const double* bat, const double* M, const double* N,
                   double* etad, const nest_state& s) {
    node_rect all;
    all.r0 = 0, all.r1 = h.ny, all.c0 = 0, all.c1 = h.nx;
    open_boundary_rect(h, bat, M, N, etad, s, all);
}

int force_edge(nest_state& s) {
    const level_header& h = s.hdr[0];
    const std::size_t nx = static_cast<std::size_t>(std::max(h.nx, 0));
    const std::size_t ny = static_cast<std::size_t>(std::max(h.ny, 0));
    const std::vector<double>& values = s.bc.bc_edge_values;
    const level_array<double>& bat = s.bat[0];
    level_array<double>& etad = s.etad[0];
    if (nx == 0 || ny == 0) return 0;

    // Start element and step between consecutive nodes of the forced edge.
    std::size_t first = 0, step = 1, count = nx;
    if (s.bc_west) {
        first = 0, step = nx, count = ny;
    } else if (s.bc_east) {
        first = nx - 1, step = nx, count = ny;
    } else if (s.bc_south) {
        first = 0, step = 1, count = nx;
    } else {
        first = (ny - 1) * nx, step = 1, count = nx;
    }
    if (values.size() < count || bat.size() < nx * ny || etad.size() < nx * ny) {
        std::fprintf(stderr,
                     "PELAGO: boundary condition holds %zu values for an edge of %zu nodes; "
                     "edge not forced.\n",
                     values.size(), count);
        return -1;
    }
    // The nodes this process holds: every node but in a decomposed run.
    const field_rows held = committed_rows(s, 0);
    for (std::size_t i = 0, k = first; i < count; ++i, k += step) {
        if (k < held.first || k >= held.end) continue;
        // Dry ground along the forced edge keeps its own height.
        etad[k] = (bat[k] < dry_depth) ? -bat[k] : values[i];
    }
    return 0;
}

void build_walls(nest_state& s) {
    if (!(s.bc_west || s.bc_east || s.bc_south || s.bc_north)) return;
    const level_header& h = s.hdr[0];
    const int nx = h.nx, ny = h.ny;
    level_array<double>& bat = s.bat[0];
    if (nx <= 0 || ny <= 0 || bat.size() < static_cast<std::size_t>(nx) * ny) return;
    // The walls stand as high as the highest ground of the grid, at most 50 m.
    // A grid without any land (z_max <= 0) would turn its "walls" into a strip
    // of water: they are then raised to inactive high land instead.
    double hw = std::min(h.z_max, wall_height_cap);
    if (!(hw > 0)) hw = wall_height_cap;

    // The nodes this process holds: every node but in a decomposed run.
    const field_rows held = committed_rows(s, 0);
    auto raise = [&](std::size_t k) {
        if (k >= held.first && k < held.end && bat[k] >= -wall_height_cap) bat[k] = -hw;
    };
    // Rows r0, r0+1 over the full width, clipped to the grid.
    auto row_strip = [&](int r0) {
        for (int r = std::max(r0, 0); r <= std::min(r0 + 1, ny - 1); ++r)
            for (int c = 0; c < nx; ++c) raise(static_cast<std::size_t>(r) * nx + c);
    };
    // Columns c0, c0+1 over the full height, clipped to the grid.
    auto col_strip = [&](int c0) {
        for (int r = 0; r < ny; ++r)
            for (int c = std::max(c0, 0); c <= std::min(c0 + 1, nx - 1); ++c)
                raise(static_cast<std::size_t>(r) * nx + c);
    };

    if (s.bc_west) {
        row_strip(ny - 2), row_strip(0), col_strip(nx - 2);
    } else if (s.bc_east) {
        row_strip(ny - 2), row_strip(0), col_strip(0);
    } else if (s.bc_south) {
        col_strip(0), col_strip(nx - 2), row_strip(ny - 2);
    } else {
        col_strip(0), row_strip(0), col_strip(nx - 2);
    }
}

}  // namespace pelago
