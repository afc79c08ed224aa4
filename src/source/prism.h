// Unit prism sources: an initial water surface 1 m high over a rectangle of
// nodes of the outermost grid and 0 everywhere else. A matrix of prisms, run
// one after the other, gives the unit responses (Green's functions) of the
// maregraphs to elementary uplifts.
//
// Node selection, with round(v) = floor(v + 0.5):
//   box form (w, e, s, n)
//     columns round((w - x_min)/x_inc) + 1 .. round((e - x_min)/x_inc)
//     rows    round((s - y_min)/y_inc) + 1 .. round((n - y_min)/y_inc)
//     i.e. the nodes with w < x <= e and s < y <= n when the limits fall on
//     nodes;
//   centred form (x, y, hx, hy)
//     the node (ic, jc) nearest (x, y), ic = round((x - x_min)/x_inc),
//     jc = round((y - y_min)/y_inc), and hx, hy (in cells, truncated towards
//     zero) on either side: columns ic - hx .. ic + hx, rows jc - hy .. jc + hy.
// The same arithmetic serves Cartesian grids (metres) and geographical ones
// (degrees).
#pragma once

#include <array>
#include <span>

#include "io/surfer.h"
#include "solver/state.h"

namespace pelago {

// What -Fk / -Fkc give: the form, the first prism and the matrix of prisms.
struct prism_spec {
    int prism_mode = 0;                  // 0 no prism, 1 box (-Fk), 2 centred (-Fkc)
    std::array<double, 4> prism_box{};   // box: w, e, s, n; centred: x, y, hx, hy
    int prism_rows = 1, prism_cols = 1;  // size of the matrix
    double prism_dx = 0, prism_dy = 0;   // step between neighbouring prisms
};

// The four numbers of prism k of the matrix (row-major, row 0 the southern
// row of prisms, column 0 the western one): the first prism shifted by
// col*prism_dx along x and row*prism_dy along y. In the box form all four
// limits move; in the centred form the centre moves and the half-widths stay.
std::array<double, 4> prism_box_at(const prism_spec& p, int k);

// Sets out[r*nx + c] to 1.0 on the nodes of the prism and 0.0 elsewhere.
// (a, b, c, d) are w, e, s, n in the box form (mode 1) and x, y, hx, hy in
// the centred form (mode 2). A prism that reaches outside the grid is clipped
// to it, with one warning giving the nodes kept of the nodes asked; an empty
// selection (first column after the last, or first row after the last)
// leaves the surface flat, with one warning. Refused with one "PELAGO: ..." line and
// -1, leaving out untouched: a prism lying wholly outside the grid, a mode
// other than 1 or 2, non-finite numbers, a grid without nodes or with a
// spacing that is not positive, and a destination smaller than nx*ny.
int build_prism(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc, double a,
                double b, double c, double d, int mode, std::span<double> out);

// The same, with nx, ny, x_min and y_min from a grid file header.
int build_prism(const grid_header& hdr, double x_inc, double y_inc, double a, double b, double c,
                double d, int mode, std::span<double> out);

// The same, with nx, ny, x_min and y_min from a level header.
int build_prism(const level_header& hdr, double x_inc, double y_inc, double a, double b,
                double c, double d, int mode, std::span<double> out);

}  // namespace pelago
