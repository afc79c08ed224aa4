/*
 * Derives the time steps of a nest of grid levels and tests them against Courant limits. Level 0
 * has its given dt checked against a one-dimensional limit, from the smaller spacing and the
 * greatest depth, and against a two-dimensional number computed row by row. A nested level gets
 * its parent's dt divided by a whole count, which the same row-by-row number may raise. Results
 * are kept in the shared nest_state, and since a level reads dt[L-1], levels must be handled from
 * parent to child.
 */
#include "solver/stepping/timestep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "solver/constants.h"

namespace pelago {

namespace {
using constants::earth_radius;
using constants::g_courant;  // the level-0 check uses 9.8
using constants::metres_per_degree;
using constants::pi;
constexpr double g_solver = constants::g;

double min_spacing_m(const level_header& h, int geographic) {
    double s = std::min(h.x_inc, h.y_inc);
    return geographic ? s * metres_per_degree : s;
}
}  // namespace

int courant_limit(const level_header& h, int geographic, double& dtCFL) {
    // Written as a negation so that a NaN z_min is refused too; dtCFL is not set on this path.
    if (!(h.z_min < 0)) {
        std::fprintf(stderr,
                     "PELAGO: the bathymetry of level 0 has no point below the datum (z_min = %g); "
                     "there is no sea to propagate a wave in.\n",
                     h.z_min);
        return -1;
    }
    dtCFL = min_spacing_m(h, geographic) / std::sqrt(g_courant * std::fabs(h.z_min));
    return 0;
}

int check_courant(double dt, double dtCFL) {
    if (dt > dtCFL) {
        std::fprintf(stderr,
                     "PELAGO: Error: dt is greater than dtCFL (%.3f). No way that this would work. "
                     "Stopping here.\n",
                     dtCFL);
        return -1;
    }
    // The warning allows ten percent above half the limit: for a dtCFL of 10 s it starts above 5.5
    // s and suggests 5 s.
    if (dt > 1.1 * dtCFL / 2)
        std::fprintf(stderr,
                     "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause "
                     "troubles. Consider using ~ %.3f\n",
                     dtCFL / 2);
    return 0;
}

double row_coordinate(const level_header& h, int r) { return h.y_min + r * h.y_inc; }

namespace {

// The number of every row from its deepest node, deepest(r).
template <class F>
courant_2d_result courant_2d_by_row(const level_header& h, int geographic, double dt, F deepest_of) {
    courant_2d_result out;
    const double rad = pi / 180.0;
    const double dy = geographic ? earth_radius * h.y_inc * rad : h.y_inc;
    for (int r = 0; r < h.ny; ++r) {
        const double deepest = deepest_of(r);
        // Rows without a wet node are skipped, so a level of land alone leaves row at -1, which
        // the callers test for.
        if (!(deepest > 0)) continue;
        const double dx = geographic
                              ? earth_radius * std::cos(row_coordinate(h, r) * rad) * h.x_inc * rad
                              : h.x_inc;
        // A row on a pole has no east-west extent: no time step is stable there.
        const double inv_dx2 = std::fabs(dx) > 0 ? 1.0 / (dx * dx) : HUGE_VAL;
        // Combines both directions: a square cell whose one-dimensional number is 0.5 gets 0.5
        // sqrt(2), about 0.707.
        const double number = std::sqrt(g_solver * deepest) * dt * std::sqrt(inv_dx2 + 1.0 / (dy * dy));
        if (out.row < 0 || number > out.number) out.number = number, out.row = r;
    }
    return out;
}

}  // namespace

courant_2d_result courant_2d(const level_header& h, const level_array<double>& bat, int geographic,
                             double dt) {
    const std::size_t nx = static_cast<std::size_t>(std::max(h.nx, 0));
    // A bat array too short for nx*ny nodes gives the same empty result as a level without water,
    // so the row pointers below stay inside it.
    if (nx == 0 || h.ny < 1 || bat.size() < nx * static_cast<std::size_t>(h.ny)) return {};
    return courant_2d_by_row(h, geographic, dt, [&](int r) {
        const double* row = bat.data() + static_cast<std::size_t>(r) * nx;
        // Depth is positive down, so starting from 0 makes land nodes drop out and a dry row yield
        // 0.
        double deepest = 0;
        for (std::size_t c = 0; c < nx; ++c) deepest = std::max(deepest, row[c]);
        return deepest;
    });
}

courant_2d_result courant_2d_of_rows(const level_header& h, const std::vector<double>& deepest,
                                     int geographic, double dt) {
    if (h.nx < 1 || h.ny < 1 || deepest.size() < static_cast<std::size_t>(h.ny)) return {};
    return courant_2d_by_row(h, geographic, dt,
                             [&](int r) { return deepest[static_cast<std::size_t>(r)]; });
}

void check_courant_2d(nest_state& s, const std::vector<double>* row_deepest) {
    const int geographic = s.geographic;
    const level_header& h = s.hdr[0];
    const courant_2d_result c = row_deepest
                                    ? courant_2d_of_rows(h, *row_deepest, geographic, s.dt[0])
                                    : courant_2d(h, s.bat[0], geographic, s.dt[0]);
    s.courant_2d[0] = c.number;
    s.courant_row[0] = c.row;
    if (c.row < 0 || !(c.number > COURANT_2D_LIMIT)) return;
    // The number grows in proportion to dt, so dt divided by it is the step at which it equals 1:
    // 2 s with a number of 1.25 gives 1.6 s.
    std::fprintf(stderr,
                 "PELAGO: Warning, the two-dimensional Courant number of level 0 reaches %.3f at "
                 "row %d (%s %.4f), with its east-west spacing of the row; above 1 the run is "
                 "unstable. The largest time step that keeps it at 1 is %.4f s.\n",
                 c.number, c.row, geographic ? "latitude" : "y =", row_coordinate(h, c.row),
                 s.dt[0] / c.number);
}

int nested_time_step(nest_state& s, int L, const std::vector<double>* row_deepest) {
    const int geographic = s.geographic;
    const level_header& h = s.hdr[L];
    if (!(h.z_min < 0)) {
        std::fprintf(stderr,
                     "PELAGO: the bathymetry of nested level %d has no point below the datum "
                     "(z_min = %g); its time step cannot be derived.\n",
                     L, h.z_min);
        return -1;
    }
    double t_L = 0.5 * min_spacing_m(h, geographic) / std::sqrt(std::fabs(h.z_min) * g_solver);
    // Rounding up keeps the child's step from exceeding t_L: a parent step of 2 s and a t_L of 0.6
    // s give m = 4 and a child step of 0.5 s.
    double m = std::ceil(s.dt[L - 1] / t_L);
    if (m < 1) m = 1;
    s.dt[L] = s.dt[L - 1] / m;
    // 0 marks that the rule's count stands; when the count is raised below, the rule's own count
    // is stored here instead.
    s.rule_substeps[L] = 0;

    // The rule above takes 111 km per degree for both spacings; at high
    // latitude the east-west spacing is cos(phi) of that and the child can
    // be unstable with the rule's count. Then the count is raised until the
    // child has the margin the rule gives a square cell at the equator.
    // (PELAGO_TEST_NESTED_RULE_ONLY keeps the rule's count, so that tests can
    // build an unstable child on purpose.)
    auto courant = [&](double dt) {
        return row_deepest ? courant_2d_of_rows(h, *row_deepest, geographic, dt)
                           : courant_2d(h, s.bat[L], geographic, dt);
    };
    courant_2d_result c = courant(s.dt[L]);
    const char* keep = std::getenv("PELAGO_TEST_NESTED_RULE_ONLY");
    // The count is raised only for a number above 1, but then until it is at most 0.707, so a
    // number between the two keeps the rule's count. With m = 4 and a number of 1.2, full is 4.8,
    // 4.8 / 0.707 rounds up to 7 and the number falls to about 0.686.
    if (c.row >= 0 && c.number > COURANT_2D_LIMIT && !(keep && keep[0] == '1')) {
        const double full = c.number * m;  // the Courant number of one sub-step per parent step
        double raised = std::max(m + 1, std::ceil(full / COURANT_2D_NESTED));
        while (courant(s.dt[L - 1] / raised).number > COURANT_2D_NESTED)
            raised += 1;
        s.rule_substeps[L] = static_cast<int>(m);
        s.rule_courant_2d[L] = c.number;
        s.dt[L] = s.dt[L - 1] / raised;
        c = courant(s.dt[L]);
    }
    s.courant_2d[L] = c.number;
    s.courant_row[L] = c.row;
    return 0;
}

int substeps(const nest_state& s, int L) {
    return static_cast<int>(std::floor(s.dt[L - 1] / s.dt[L] + 0.5));
}

}  // namespace pelago
