// From sea-floor motion to the initial sea surface: the effect of the
// horizontal motion on a sloping sea floor, and the smoothing of the uplift
// by the water column.
#pragma once

#include <span>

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

}  // namespace pelago
