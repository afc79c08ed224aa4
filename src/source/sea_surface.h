// From sea-floor motion to the initial sea surface: the effect of the
// horizontal motion on a sloping sea floor, and the smoothing of the uplift
// by the water column.
#pragma once

#include <span>
#include <vector>

namespace pelago {

// Adds u_e dh/dx + u_n dh/dy to out at every wet node (bat > 0), with bat the
// water depth (positive down) of an nx-by-ny grid (row 0 at y_min) and
// (u_e, u_n) the horizontal sea-floor displacement towards +x and +y: sea
// floor moving towards deeper water raises the surface. The slopes are
// centred differences (one-sided on the edges) over metric spacings: x_inc
// and y_inc on a Cartesian grid, on a geographic one x_inc cos(lat) and
// y_inc in degrees of a sphere of radius 6371000 m.
void add_horizontal_term(int nx, int ny, double y_min, double x_inc, double y_inc, int geographic,
                         std::span<const double> bat, std::span<const double> ue,
                         std::span<const double> un, std::span<double> out);

// Smooths the sea-floor uplift eta (nx-by-ny, row 0 at y_min) through the
// water column: at every wet node (bat > 0) the surface is the uplift with
// each wavenumber k attenuated by 1/cosh(k h), h the node's own depth; dry
// nodes keep the uplift. Method: one 2-D Fourier transform of the uplift,
// zero-padded by three times the greatest depth on every side (the uplift
// beyond the grid is taken as 0), then one filtered inverse transform per
// reference depth (geometric steps of at most 10 % between the shallowest
// and the deepest wet node; depths below a fiftieth of the node spacing are
// interpolated towards the unfiltered uplift) and, on a geographic grid, per
// band of the row's metric x spacing (steps of at most 2 %); each node takes
// the linear interpolation between the two reference depths (and the two
// bands) around its own. Exact at a reference depth, so on a flat ocean.
// 0, or -1 after one message (memory).
int kajiura_filter(int nx, int ny, double y_min, double x_inc, double y_inc, int geographic,
                   std::span<const double> bat, std::span<double> eta);

}  // namespace pelago
