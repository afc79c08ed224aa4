// Vertical sea-floor displacement of one rectangular fault in an elastic
// half-space (closed-form surface solution, Poisson solid), used as the
// initial water surface of the outermost grid.
//
// Fault geometry (metres; depths positive down, the sea floor at x3 = 0):
// the upper edge lies at depth h below the point (x_epic, y_epic) and runs
// L metres along the strike (azimuth theta, clockwise from north = +y); the
// plane dips towards the right of the strike (azimuth theta + 90) and reaches
// depth h + W sin(dip) at a horizontal distance W cos(dip) from the upper edge.
//
// Kernel coordinates: x1 along strike from the middle of the fault, x2 across
// strike from the line where the fault plane, extended upwards, would meet the
// sea floor; p is the down-dip distance from that line. The fault occupies
// -L/2 <= xi <= L/2 and h/sin(dip) <= p <= h/sin(dip) + W.
#pragma once

#include <span>

#include "solver/state.h"

namespace pelago {

// The nine numbers of -Fdip/strike/rake/slip/length/width/topDepth/x_epic/y_epic,
// in internal units: angles in degrees, slip, length, width and topDepth in
// metres (the command line gives the last three in km), x_epic and y_epic in
// grid units (metres, or degrees on a geographic grid).
struct fault_params {
    double dip = 0;       // dip angle of the fault plane
    double strike = 0;    // azimuth of the strike, clockwise from north
    double rake = 0;      // slip direction within the plane (90 = thrust)
    double slip = 0;      // slip magnitude
    double length = 0;    // along strike
    double width = 0;     // down dip
    double topDepth = 0;  // depth of the upper edge below the sea floor
    double x_epic = 0;    // start of the fault trace
    double y_epic = 0;
};

// Transverse Mercator coordinates, metres.
struct tm_point {
    double xs = 0;
    double ys = 0;
};

// Length of the meridian arc from the equator to latitude lat (degrees), metres.
double meridian_arc(double lat);

// Transverse Mercator series, scale factor 1, central meridian lon0, northing
// origin y0 (metres, usually meridian_arc of the origin's latitude).
// Nodes within 1e-8 degrees of a pole are not projected: they get xs = 0 and
// ys = the quarter meridian, with no origin subtracted.
tm_point tm_project(double lon, double lat, double lon0, double y0);

// Surface kernels of a fault edge at down-dip distance p and along-strike
// position xi, observed at (x1, x2, x3); delta is the dip in radians.
double dip_slip_kernel(double x1, double x2, double x3, double xi, double p, double delta);
double strike_slip_kernel(double x1, double x2, double x3, double xi, double p, double delta);

// 0 when a destination of `have` values holds the nm nodes of a grid; -1
// after one message otherwise (the vertical field, and both horizontal ones).
int check_deformation_room(std::size_t nm, std::size_t have);
int check_horizontal_room(std::size_t nm, std::size_t have_e, std::size_t have_n);

// Fills out[r*nx + c] (row 0 at y_min) with the vertical displacement, metres
// positive up, at node x = x_min + c*x_inc, y = y_min + r*y_inc. On a
// geographic grid every node is first projected around an origin half a cell
// north-east of (x_epic, y_epic).
// Refuses, with one "PELAGO: ..." line and -1, before the run uses it:
// non-finite parameters, a horizontal or vertical fault plane (the closed
// form divides by sin(dip) and cos(dip)), a destination smaller than nx*ny,
// and a node where the solution is not finite (a node on the trace of a fault
// whose upper edge reaches the sea floor); values already written are finite.
// Nodes of a buried fault where single terms of the closed form are singular
// although the field is smooth (abreast an end of the fault, on the line where
// the plane extended upwards meets the sea floor) get the mean of two
// evaluations just to either side. 0 on success.
int okada_surface(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                  int geographic, const fault_params& f, std::span<double> out);

// The same with the projection origin of a geographic grid chosen:
// half_cell_origin true is okada_surface's convention, false places the
// origin at (x_epic, y_epic) itself (the subfaults of a fault file).
int okada_field(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                int geographic, const fault_params& f, bool half_cell_origin,
                std::span<double> out);

// Surface displacement of a rectangular fault in Okada's (1985) frame, for a
// Poisson solid (lambda = mu): x along the strike, y to its left (the plane
// dips towards -y), z up; the lower edge runs from (0, 0, -d) to (L, 0, -d)
// and the plane rises W up-dip from it. U1 is the strike slip, U2 the dip
// slip (positive: the hanging wall moves up-dip). Displacements in the
// slip's unit.
struct okada_disp {
    double ux = 0, uy = 0, uz = 0;
};
okada_disp okada85_surface(double x, double y, double d, double delta, double L, double W,
                           double U1, double U2);

// Horizontal displacements of the fault f at the nodes of a grid, from the
// same closed form: ue towards +x (east), un towards +y (north), metres.
// Geometry, projection and origin as for okada_field (half_cell_origin);
// nodes where single terms are singular get the mean of two evaluations to
// either side across the strike, a node where that is not finite is refused.
// 0, or -1 after one "PELAGO: ..." line.
int okada_horizontal_field(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                           int geographic, const fault_params& f, bool half_cell_origin,
                           std::span<double> ue, std::span<double> un);

// The same, taking nx, ny, x_min and y_min from a level header.
int okada_surface(const level_header& hdr, double x_inc, double y_inc, int geographic,
                  const fault_params& f, std::span<double> out);

}  // namespace pelago
