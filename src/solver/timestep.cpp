/*
 * Sets and checks the time steps of nested grids from header values alone, the smaller spacing and
 * the deepest point. Level 0 is only checked against its limit, while a nested level gets its
 * parent's dt divided by a whole number. Levels must be set in order from level 1, since dt[L-1]
 * is read, and the sub-step count is recovered later from the stored steps.
 */
#include "solver/timestep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelago {

namespace {
constexpr double g_courant = 9.8;            // the level-0 check uses 9.8
constexpr double g_solver = 9.806199203;
constexpr double metres_per_degree = 111000.0;

double min_spacing_m(const level_header& h, int geographic) {
    double s = std::min(h.x_inc, h.y_inc);
    return geographic ? s * metres_per_degree : s;
}
}  // namespace

int courant_limit(const level_header& h, int geographic, double& dtCFL) {
    // The negated test also refuses a NaN z_min.
    if (!(h.z_min < 0)) {
        std::fprintf(stderr,
                     "PELAGO: the bathymetry of level 0 has no point below the datum (z_min = %g); "
                     "there is no sea to propagate a wave in.\n",
                     h.z_min);
        return -1;
    }
    // A spacing of 1000 m and a z_min of -4000 give 1000 / sqrt(39200), about 5.05 s.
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
    if (dt > 1.1 * dtCFL / 2)
        std::fprintf(stderr,
                     "PELAGO: Warning: dt > dtCFL / 2 is normaly not good enough. This may cause "
                     "troubles. Consider using ~ %.3f\n",
                     dtCFL / 2);
    return 0;
}

int nested_time_step(nest_state& s, int geographic, int L) {
    const level_header& h = s.hdr[L];
    if (!(h.z_min < 0)) {
        std::fprintf(stderr,
                     "PELAGO: the bathymetry of nested level %d has no point below the datum "
                     "(z_min = %g); its time step cannot be derived.\n",
                     L, h.z_min);
        return -1;
    }
    double t_L = 0.5 * min_spacing_m(h, geographic) / std::sqrt(std::fabs(h.z_min) * g_solver);
    double m = std::ceil(s.dt[L - 1] / t_L);
    // A parent step of 0 would make m zero, and the division below needs at least 1.
    if (m < 1) m = 1;
    s.dt[L] = s.dt[L - 1] / m;
    return 0;
}

int substeps(const nest_state& s, int L) {
    return static_cast<int>(std::floor(s.dt[L - 1] / s.dt[L] + 0.5));
}

}  // namespace pelago
