/*
 * Computes the surface displacement of a rectangular fault at the nodes of a regular grid. The
 * vertical and horizontal parts use separate formulas: okada_field sums dip-slip and strike-slip
 * edge terms in coordinates centred on the fault, while okada_horizontal_field calls
 * okada85_surface, whose frame starts at the lower edge. Both refuse a horizontal or vertical
 * plane before dividing by the sine or cosine of the dip, project geographic nodes with
 * tm_project, rotate them to the strike and add four signed corner terms. A node whose result is
 * not finite may be evaluated again just to either side before the call gives up with -1.
 */
#include "source/okada.h"

#include <cmath>
#include <cstdio>

#include "solver/constants.h"

namespace pelago {

namespace {

using constants::deg2rad;
using constants::pi;
constexpr double half_pi = 1.5707963267948966;
// Common divisor of both vertical kernels. The kernels return undivided values, so okada_field
// applies it once, after the four edges are summed.
constexpr double twelve_pi = 37.69911184307752;

// Ellipsoid and series constants of the projection.
constexpr double a_axis = 6378137.0;  // semi-major axis, metres
constexpr double A0 = 0.997844349342659;
constexpr double A2 = -0.003327591783964501;
constexpr double A4 = 0.0013524674300107193;
constexpr double A6 = -0.0003169868217308246;
constexpr double E = 0.006694303973012046;
constexpr double N0 = 0.9932943786705051;
constexpr double N2 = 1.1241339353644441e-05;

constexpr double inv6 = 0.16666666666666666;
constexpr double inv24 = 0.041666666666666664;
constexpr double inv120 = 0.008333333333333333;
constexpr double inv720 = 0.001388888888888889;

// sin, cos and tan of the dip, computed once per fault.
struct dip_trig {
    double s, c, t;
};

inline dip_trig trig_of(double delta) { return {std::sin(delta), std::cos(delta), std::tan(delta)}; }

// Origin of the transverse Mercator projection of a geographic grid: the
// start of the fault trace, or (the nine-number form) half a cell north-east
// of it.
void projection_origin(const fault_params& f, double x_inc, double y_inc, bool half_cell_origin,
                       double& lon0, double& y0) {
    // With a 0.5 degree cell and a trace starting at 140/35 the half-cell origin is 140.25/35.25.
    // lon0 stays in degrees while y0 becomes metres along the meridian.
    const double dx = half_cell_origin ? x_inc / 2.0 : 0.0;
    const double dy = half_cell_origin ? y_inc / 2.0 : 0.0;
    lon0 = f.x_epic + dx;
    y0 = meridian_arc(f.y_epic + dy);
}

// A horizontal plane makes h/sin(dip) unbounded, a vertical one h/tan(dip)
// and the 1/cos(dip) of the strike-slip terms: true (message printed) then.
bool plane_is_singular(const fault_params& f, double sin_dip, double cos_dip) {
    // Tests the computed sine and cosine, not the angle, because cos of 90 degrees comes out near
    // 6e-17 rather than 0. A NaN dip fails both comparisons and is reported as well.
    if (std::fabs(sin_dip) >= 1e-9 && std::fabs(cos_dip) >= 1e-9) return false;
    std::fprintf(stderr,
                 "PELAGO: Error, -F option, a dip of %g degrees makes the fault plane "
                 "horizontal or vertical, where the fault solution is singular; use a dip "
                 "strictly between 0 and 90 degrees.\n",
                 f.dip);
    return true;
}

// Distances from the observation point to the edge at (xi, p) and to its
// image above the free surface, and the rotated coordinates both kernels use.
struct edge_geometry {
    double d1;  // x1 - xi
    double R;   // to the edge
    double Q;   // to the image edge
    double a1, a2, a3, b1, b2;
};

inline edge_geometry geometry(const dip_trig& g, double x1, double x2, double x3, double xi,
                              double p) {
    edge_geometry e{};
    const double ps = p * g.s;
    const double pc = p * g.c;
    e.d1 = x1 - xi;
    const double d1sq = e.d1 * e.d1;
    const double across = x2 - pc;
    // R and Q differ only in the sign of ps, so at x3 = 0 they are equal and the two logarithms in
    // dip_slip_terms cancel.
    e.R = std::sqrt(d1sq + across * across + (x3 - ps) * (x3 - ps));
    e.Q = std::sqrt(d1sq + across * across + (x3 + ps) * (x3 + ps));
    // The same position turned by the dip. The identities Q*Q = d1*d1 + a1*a1 + a3*a3 and R*R =
    // d1*d1 + b1*b1 + (b2 - p)*(b2 - p) hold, and they decide where the denominators of the
    // kernels can reach zero.
    e.a1 = g.c * x3 + g.s * x2;
    e.a2 = g.s * x3 - g.c * x2;
    e.a3 = e.a2 + p;
    e.b1 = g.s * x2 - g.c * x3;
    e.b2 = g.s * x3 + g.c * x2;
    return e;
}

inline double dip_slip_terms(const dip_trig& g, const edge_geometry& e, double x2, double x3,
                             double p) {
    const double s = g.s, c = g.c;
    const double ps = p * s;
    const double d1 = e.d1, R = e.R, Q = e.Q;
    // Distance to the line of the image edge, so that Q*Q = H*H + d1*d1: H = 3 and d1 = 4 give Q =
    // 5.
    const double H = std::sqrt(e.a3 * e.a3 + e.a1 * e.a1);
    // R + d1 reaches zero when the observer lies on the line of the edge with d1 negative. The
    // quotients and log(R + d1) are then not finite, which okada_field detects from the final sum.
    const double R_Rd = R * (R + d1);
    const double Q_Qd = Q * (Q + d1);
    const double Q3_Qd2 = Q * Q * Q * (Q + d1) * (Q + d1);
    const double image_corr = 4.0 * ps * x3 * (x3 + ps) * (2.0 * Q + d1) / Q3_Qd2;

    // atan2 takes numerator and denominator apart, so a zero denominator needs no special case:
    // with x2 = x3 = 0, e.b1 is 0 and the third term is a plain quarter turn instead of a division
    // by zero.
    const double P1 = (x2 - p * c) *
                          (2.0 * (x3 - ps) / R_Rd + 4.0 * (x3 - ps) / Q_Qd - image_corr) -
                      6.0 * std::atan2((x2 - p * c) * d1, (x3 + ps + H) * (H + Q)) +
                      3.0 * std::atan2((c * x2 + s * x3 - p) * d1, e.b1 * R) -
                      6.0 * std::atan2(e.a3 * d1, e.a1 * Q);
    const double P2 = std::log(R + d1) - std::log(Q + d1) - 2.0 * (x3 - ps) * (x3 - ps) / R_Rd -
                      4.0 * ((x3 + ps) * (x3 + ps) - ps * x3) / Q_Qd -
                      image_corr * (x3 + ps);
    double result = s * P1 + c * P2;
    // Skipping it also matters numerically: P3 can be infinite where its denominators vanish, and
    // 0 times infinity would turn a finite result into NaN.
    if (x3 != 0.0) {  // the depth term vanishes on the sea floor
        const double P3 = c * s * (d1 / (Q * (e.a2 + Q + p)) + 2.0 * e.a3 / Q_Qd) -
                          (s * s - c * c) * e.a1 / Q_Qd;
        result += 6.0 * x3 * P3;
    }
    return result;
}

inline double strike_slip_terms(const dip_trig& g, const edge_geometry& e, double x2, double x3,
                                double p) {
    const double s = g.s, c = g.c, t = g.t;
    const double ps = p * s;
    const double R = e.R, Q = e.Q;
    const double a1 = e.a1, a2 = e.a2, b1 = e.b1;
    // Equals a3 + Q, hence not negative in exact arithmetic; it is zero only if d1 and a1 are zero
    // and a3 is not positive.
    const double aQp = a2 + Q + p;
    // Zero only if d1 and b1 are zero and b2 does not exceed p. On the sea floor that is a node at
    // x2 = 0 level with an end of the fault, where log(bRp) and Td below break down.
    const double bRp = e.b2 + R - p;
    const double Q3 = Q * Q * Q;
    const double lever = 2.0 * s * x2 + c * x3;

    const double Ta = c * ((1.0 + 3.0 * t * t) * std::log(aQp) + std::log(bRp) -
                           (3.0 * t / c) * std::log(Q + x3 + ps));
    const double Tb = 2.0 * b1 * s / R;
    const double Tc = 2.0 * s * lever / Q;
    const double Td = 2.0 * b1 * b1 * c / (bRp * R);
    // The first part of Te, and Tf and Tg entirely, carry a factor x3, so they drop out for the
    // sea-floor nodes of okada_field and count only for kernel calls at other depths.
    const double Te = (4.0 * a1 * x3 * s * s - 2.0 * (a2 * s + x3) * lever) / (aQp * Q);
    const double Tf = (x3 + ps - a2 * s) * 4.0 * a1 * x3 * s / Q3;
    const double Tg = 4.0 * a1 * a1 * a2 * x3 * c * s * (2.0 * Q + a2 + p) / (aQp * aQp * Q3);
    return Ta + Tb + Tc - Td + Te + Tf - Tg;
}

}  // namespace

double meridian_arc(double lat) {
    const double phi = lat * deg2rad;
    const double c2 = std::cos(2.0 * phi);
    // Odd in phi, so southern latitudes give negative lengths. At 90 degrees the sine is
    // practically zero and a_axis * A0 * pi / 2 remains, the value tm_project returns for a pole.
    return a_axis * (A0 * phi + std::sin(2.0 * phi) * (A2 + A4 * c2 + A6 * c2 * c2));
}

tm_point tm_project(double lon, double lat, double lon0, double y0) {
    // The series is singular at the poles; such nodes get a fixed value.
    if (std::fabs(std::fabs(lat) - 90.0) < 1e-8) return {0.0, A0 * a_axis * half_pi};

    const double phi = lat * deg2rad;
    // The tangent divides by cos(phi), so the pole test has to come first.
    const double s = std::sin(phi), c = std::cos(phi), t = s / c;

    double dlon = lon - lon0;
    // Two steps bring differences of up to 720 degrees into -180..180, so a grid may cross the
    // date line: lon = -170 with lon0 = 170 gives -340, then 20.
    if (std::fabs(dlon) > 360.0) dlon += (dlon > 0) ? -360.0 : 360.0;
    if (std::fabs(dlon) > 180.0) dlon += (dlon > 0) ? -360.0 : 360.0;

    const double N = a_axis / std::sqrt(N0 - N2 * s * s);
    const double T = t * t;
    const double G = E * c * c;
    // Longitude difference in radians, shrunk by cos(phi); both series below are expansions in it.
    const double A = dlon * pi / 180.0 * c;
    const double A2p = A * A, A3 = A2p * A, A4p = A2p * A2p, A5 = A4p * A, A6p = A4p * A2p;

    tm_point out;
    // Only odd powers of A: nodes equally far east and west of lon0 get opposite xs.
    out.xs = N * (A + (1.0 - T + G) * A3 * inv6 +
                  (5.0 - 18.0 * T + T * T + 72.0 * G - 58.0 * E) * A5 * inv120);
    // Only even powers of A: on the central meridian A is 0 and ys is just the arc length from the
    // origin.
    out.ys = meridian_arc(lat) - y0 +
             N * t *
                 (A2p * 0.5 + (5.0 - T + 9.0 * G + 4.0 * G * G) * A4p * inv24 +
                  (61.0 - 58.0 * T + T * T + 600.0 * G - 330.0 * E) * A6p * inv720);
    return out;
}

double dip_slip_kernel(double x1, double x2, double x3, double xi, double p, double delta) {
    // These two entry points recompute the trigonometry and geometry on each call; okada_field
    // calls the term functions directly so that both kernels share them.
    const dip_trig g = trig_of(delta);
    return dip_slip_terms(g, geometry(g, x1, x2, x3, xi, p), x2, x3, p);
}

double strike_slip_kernel(double x1, double x2, double x3, double xi, double p, double delta) {
    const dip_trig g = trig_of(delta);
    return strike_slip_terms(g, geometry(g, x1, x2, x3, xi, p), x2, x3, p);
}

int check_deformation_room(std::size_t nm, std::size_t have) {
    if (have >= nm) return 0;
    std::fprintf(stderr,
                 "PELAGO: Error, the fault deformation needs room for %zu nodes but its "
                 "destination holds %zu.\n",
                 nm, have);
    return -1;
}

int check_horizontal_room(std::size_t nm, std::size_t have_e, std::size_t have_n) {
    if (have_e >= nm && have_n >= nm) return 0;
    std::fprintf(stderr,
                 "PELAGO: Error, the horizontal fault displacement needs room for %zu nodes.\n", nm);
    return -1;
}

int okada_surface(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                  int geographic, const fault_params& f, std::span<double> out) {
    return okada_field(nx, ny, x_min, y_min, x_inc, y_inc, geographic, f, true, out);
}

int okada_field(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                int geographic, const fault_params& f, bool half_cell_origin,
                std::span<double> out) {
    const double values[] = {f.dip,   f.strike,   f.rake,   f.slip,  f.length,
                             f.width, f.topDepth, f.x_epic, f.y_epic};
    // Runs before the empty-grid return, so bad parameters are refused even when there is no node
    // to fill.
    for (double v : values) {
        if (!std::isfinite(v)) {
            std::fprintf(stderr, "PELAGO: Error, -F option, the fault parameters must be finite "
                                 "numbers.\n");
            return -1;
        }
    }
    if (nx <= 0 || ny <= 0) return 0;
    // Widened before multiplying, since nx * ny could overflow an int.
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (check_deformation_room(nm, out.size()) != 0) return -1;

    // Everything that does not depend on the node.
    const double delta = f.dip * deg2rad;
    const double theta = f.strike * deg2rad;
    const double lambda = f.rake * deg2rad;
    const dip_trig g = trig_of(delta);
    // Must precede the divisions by g.s and g.t below.
    if (plane_is_singular(f, g.s, g.c)) return -1;
    // Splits the slip by the rake: slip 2 at rake 90 gives Ud = 2 and Us near 0, rake 0 gives Ud =
    // 0 and Us = -2. The minus sign belongs to the strike-slip kernel's convention;
    // okada_horizontal_field uses the plain cosine.
    const double Ud = f.slip * std::sin(lambda);
    const double Us = -f.slip * std::cos(lambda);
    // Down-dip distances from the line where the extended plane meets the sea floor. With topDepth
    // 5000, dip 30 and width 20000, p_top is 10000 and p_bot 30000.
    const double p_top = f.topDepth / g.s;
    const double p_bot = p_top + f.width;
    // Horizontal distance from that line to the point above the upper edge, about 8660 in the same
    // example; added to x2 because node positions are measured from the trace.
    const double offset = f.topDepth / g.t;
    const double half_len = 0.5 * f.length;
    const double sin_t = std::sin(theta), cos_t = std::cos(theta);

    double lon0 = 0, y0 = 0;
    // lon0 and y0 are read only on a geographic grid, so their zeros do no harm otherwise.
    if (geographic) projection_origin(f, x_inc, y_inc, half_cell_origin, lon0, y0);

    // Displacement at kernel coordinates (x1, x2): the four edges of the
    // fault, each evaluated once for both kernels.
    auto displacement = [&](double x1, double x2) {
        double dip_sum = 0, strike_sum = 0;
        auto add_edge = [&](double sign, double xi, double p) {
            const edge_geometry e = geometry(g, x1, x2, 0.0, xi, p);
            dip_sum += sign * dip_slip_terms(g, e, x2, 0.0, p);
            strike_sum += sign * strike_slip_terms(g, e, x2, 0.0, p);
        };
        // Difference between the ends of the difference between bottom and top. The signs must
        // alternate like this for whatever the edges have in common to cancel.
        add_edge(+1.0, half_len, p_bot);
        add_edge(-1.0, half_len, p_top);
        add_edge(-1.0, -half_len, p_bot);
        add_edge(+1.0, -half_len, p_top);
        return dip_sum * Ud / twelve_pi + strike_sum * Us / twelve_pi;
    };
    // Single terms of the closed form are singular where the fault plane,
    // extended upwards, meets the sea floor level with an end of the fault
    // (x2 = 0 and |x1| >= L/2; for a buried fault also between the ends):
    // there log(0) and 0/0 of the two edges cancel and the field is finite.
    // Such a node gets the mean of two evaluations a hundred-thousandth of
    // the fault's down-dip extent to either side. On the trace of a fault
    // that breaks the sea floor the surface is truly discontinuous, and a
    // node there is refused.
    const double nudge = 1e-5 * (p_top + f.width);

    for (int r = 0; r < ny; ++r) {
        const double y = y_min + r * y_inc;
        double* row = out.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        for (int c = 0; c < nx; ++c) {
            const double x = x_min + c * x_inc;
            double xs, ys;
            if (geographic) {
                const tm_point pt = tm_project(x, y, lon0, y0);
                xs = pt.xs;
                ys = pt.ys;
            } else {
                xs = x - f.x_epic;
                ys = y - f.y_epic;
            }
            // Strike 0 gives x1 = ys - L/2 and x2 = xs + offset: the trace runs from x1 = -L/2 to
            // L/2, and nodes east of it, on the down-dip side, have the larger x2.
            const double x1 = xs * sin_t + ys * cos_t - half_len;
            const double x2 = xs * cos_t - ys * sin_t + offset;

            double uz = displacement(x1, x2);
            // The step is tiny against the fault: 0.3 m for p_top 10000 and width 20000. With
            // topDepth 0, a node between the ends skips this and is refused below, since a mean
            // would hide the jump across the trace.
            if (!std::isfinite(uz) && (f.topDepth > 0 || std::fabs(x1) >= half_len))
                uz = 0.5 * (displacement(x1, x2 + nudge) + displacement(x1, x2 - nudge));
            if (!std::isfinite(uz)) {
                std::fprintf(stderr,
                             "PELAGO: Error, the fault deformation is not finite at node (column "
                             "%d, row %d) x = %.6f y = %.6f, which lies on a singular line of the "
                             "fault; move the fault or its upper edge slightly.\n",
                             c, r, x, y);
                return -1;
            }
            row[c] = uz;
        }
    }
    return 0;
}

namespace {

// Okada's f(xi, eta) of the strike-slip (ss) and dip-slip (ds) surface
// displacements, with mu/(lambda + mu) = 1/2.
struct chinnery_terms {
    double ss_x, ss_y, ss_z, ds_x, ds_y, ds_z;
};

// Evaluates one corner; only the signed sum over four corners has a meaning. It divides by c
// throughout, so the caller must exclude a vertical plane.
chinnery_terms okada_terms(double xi, double eta, double q, double s, double c) {
    constexpr double mr = 0.5;  // mu / (lambda + mu), Poisson solid
    // Turns (eta, q) back out of the fault plane. For the corners used by okada85_surface, dtil is
    // the depth of the edge: d for the lower one, d - W sin(delta) for the upper.
    const double ytil = eta * c + q * s;
    const double dtil = eta * s - q * c;
    const double R = std::sqrt(xi * xi + eta * eta + q * q);
    const double X = std::sqrt(xi * xi + q * q);
    const double Rd = R + dtil;
    const double Rx = R + xi;
    // R + eta vanishes on the extension of the edge below the observer:
    // the terms over it vanish and ln(R + eta) becomes -ln(R - eta).
    const double Re = R + eta;
    // The tolerance grows with R, about 1e-8 at R = 10000, because rounding in R + eta does too.
    // The negated comparison also sends NaN down this branch.
    const bool re_zero = !(Re > 1e-12 * (R + 1.0));
    const double inv_Re = re_zero ? 0.0 : 1.0 / Re;
    const double ln_Re = re_zero ? -std::log(R - eta) : std::log(Re);
    // A point in the plane of the fault has q = 0 and the quotient would divide by zero; the term
    // is set to 0 there, as I5 is for xi = 0.
    const double theta = q != 0.0 ? std::atan(xi * eta / (q * R)) : 0.0;
    const double I5 = xi != 0.0 ? mr * 2.0 / c *
                                      std::atan((eta * (X + q * c) + X * (R + X) * s) /
                                                (xi * (R + X) * c))
                                : 0.0;
    // The order is fixed: I3 needs I4, I2 needs I3, and I1 needs I5.
    const double I4 = mr / c * (std::log(Rd) - s * ln_Re);
    const double I3 = mr * (ytil / (c * Rd) - ln_Re) + s / c * I4;
    const double I2 = -mr * ln_Re - I3;
    const double I1 = -mr * xi / (c * Rd) - s / c * I5;
    chinnery_terms t;
    t.ss_x = xi * q / R * inv_Re + theta + I1 * s;
    t.ss_y = ytil * q / R * inv_Re + q * c * inv_Re + I2 * s;
    t.ss_z = dtil * q / R * inv_Re + q * s * inv_Re + I4 * s;
    t.ds_x = q / R - I3 * s * c;
    // Rx has no guard like Re. With xi = -3 and eta = q = 0, R is 3 and Rx is 0, so ds_y and ds_z
    // become 0/0; okada_horizontal_field notices the NaN and evaluates beside the node.
    t.ds_y = ytil * q / (R * Rx) + c * theta - I1 * s * c;
    t.ds_z = dtil * q / (R * Rx) + s * theta - I5 * s * c;
    return t;
}

}  // namespace

okada_disp okada85_surface(double x, double y, double d, double delta, double L, double W,
                           double U1, double U2) {
    const double s = std::sin(delta), c = std::cos(delta);
    // Observer position along and normal to the fault plane, measured from the lower edge. The
    // upper edge is W further up-dip, hence p - W in the corner sum.
    const double p = y * c + d * s;
    const double q = y * s - d * c;
    chinnery_terms sum{};
    auto add = [&](double sign, double xi, double eta) {
        const chinnery_terms t = okada_terms(xi, eta, q, s, c);
        sum.ss_x += sign * t.ss_x, sum.ss_y += sign * t.ss_y, sum.ss_z += sign * t.ss_z;
        sum.ds_x += sign * t.ds_x, sum.ds_y += sign * t.ds_y, sum.ds_z += sign * t.ds_z;
    };
    // The corners pair xi = x and x - L with eta = p and p - W; the sign is negative where exactly
    // one of the two is shifted.
    add(+1.0, x, p);
    add(-1.0, x, p - W);
    add(-1.0, x - L, p);
    add(+1.0, x - L, p - W);
    const double k1 = -U1 / (2.0 * pi), k2 = -U2 / (2.0 * pi);
    return {k1 * sum.ss_x + k2 * sum.ds_x, k1 * sum.ss_y + k2 * sum.ds_y,
            k1 * sum.ss_z + k2 * sum.ds_z};
}

int okada_horizontal_field(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                           int geographic, const fault_params& f, bool half_cell_origin,
                           std::span<double> ue, std::span<double> un) {
    if (nx <= 0 || ny <= 0) return 0;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    if (check_horizontal_room(nm, ue.size(), un.size()) != 0) return -1;
    const double delta = f.dip * deg2rad;
    const double theta = f.strike * deg2rad;
    const double lambda = f.rake * deg2rad;
    const double sd = std::sin(delta), cd = std::cos(delta);
    if (plane_is_singular(f, sd, cd)) return -1;
    const double U1 = f.slip * std::cos(lambda);
    const double U2 = f.slip * std::sin(lambda);
    // okada85_surface measures from the lower edge, while f describes the upper one. With topDepth
    // 5000, width 20000 and dip 30 the depth is 15000 and bottom_across about 17320.
    const double depth = f.topDepth + f.width * sd;  // of the lower edge
    const double bottom_across = f.width * cd;       // lower edge, from the trace, down dip
    const double sin_t = std::sin(theta), cos_t = std::cos(theta);
    double lon0 = 0, y0 = 0;
    if (geographic) projection_origin(f, x_inc, y_inc, half_cell_origin, lon0, y0);
    const double nudge = 1e-5 * (f.topDepth / sd + f.width);
    for (int r = 0; r < ny; ++r) {
        const double y = y_min + r * y_inc;
        for (int c = 0; c < nx; ++c) {
            const double x = x_min + c * x_inc;
            double xs, ys;
            if (geographic) {
                const tm_point pt = tm_project(x, y, lon0, y0);
                xs = pt.xs, ys = pt.ys;
            } else {
                xs = x - f.x_epic, ys = y - f.y_epic;
            }
            // Zero at the start of the trace, not at the middle of the fault as x1 in okada_field.
            const double along = xs * sin_t + ys * cos_t;
            // Positive to the left of the strike and zero above the lower edge, so a node on the
            // trace has left = bottom_across.
            const double left = bottom_across - (xs * cos_t - ys * sin_t);
            okada_disp u = okada85_surface(along, left, depth, delta, f.length, f.width, U1, U2);
            // uz is not tested because only the horizontal components are stored.
            if (!std::isfinite(u.ux) || !std::isfinite(u.uy)) {
                const okada_disp a =
                    okada85_surface(along, left + nudge, depth, delta, f.length, f.width, U1, U2);
                const okada_disp b =
                    okada85_surface(along, left - nudge, depth, delta, f.length, f.width, U1, U2);
                // The two points lie on opposite sides across the strike, so terms that blow up
                // exactly on the line are avoided. If either side is still not finite, so is the
                // mean, and the node is refused next.
                u.ux = 0.5 * (a.ux + b.ux), u.uy = 0.5 * (a.uy + b.uy);
            }
            if (!std::isfinite(u.ux) || !std::isfinite(u.uy)) {
                std::fprintf(stderr,
                             "PELAGO: Error, the horizontal fault displacement is not finite at "
                             "node (column %d, row %d) x = %.6f y = %.6f, which lies on a "
                             "singular line of the fault; move the fault or its upper edge "
                             "slightly.\n",
                             c, r, x, y);
                return -1;
            }
            // Along the strike (sin, cos) and to its left (-cos, sin).
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            // Strike 0 gives ue = -uy and un = ux; strike 90 gives ue = ux and un = uy.
            ue[k] = u.ux * sin_t - u.uy * cos_t;
            un[k] = u.ux * cos_t + u.uy * sin_t;
        }
    }
    return 0;
}

int okada_surface(const level_header& hdr, double x_inc, double y_inc, int geographic,
                  const fault_params& f, std::span<double> out) {
    // Ends in the overload that uses the half-cell projection origin; for the other origin call
    // okada_field.
    return okada_surface(hdr.nx, hdr.ny, hdr.x_min, hdr.y_min, x_inc, y_inc, geographic, f, out);
}

}  // namespace pelago
