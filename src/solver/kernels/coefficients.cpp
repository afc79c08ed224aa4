/*
 * Turns each level's time step and grid geometry into per-row factors. fill_coefficient_rows walks
 * the levels from 0, has rows_ready confirm the arrays are large enough, then passes the level to
 * the spherical or the Cartesian filler, which writes rows 0 to ny-1 in place. Nearly every factor
 * has dt[L] multiplied in, so a changed time step makes the rows stale until they are filled
 * again.
 */
#include "solver/kernels/coefficients.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "solver/constants.h"

namespace pelago {

namespace {

using constants::earth_radius;
using constants::g;
using constants::omega;
using constants::pi;

// Both modes write r4m and r4n, so these are tested first; the other seven matter only on the
// sphere.
bool rows_ready(const nest_state& s, int L, bool all_nine) {
    const std::size_t ny = static_cast<std::size_t>(s.hdr[L].ny);
    if (s.r4m[L].size() < ny || s.r4n[L].size() < ny) return false;
    if (!all_nine) return true;
    for (const auto* rows : {&s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n})
        if ((*rows)[L].size() < ny) return false;
    return true;
}

void fill_geographic(nest_state& s, int L) {
    const level_header& h = s.hdr[L];
    const double dt = s.dt[L];
    const double a_x = dt / (h.x_inc * earth_radius * pi / 180.0);
    const double a_y = dt / (h.y_inc * earth_radius * pi / 180.0);
    for (int r = 0; r < h.ny; ++r) {
        const double phi_r = (h.y_min + r * h.y_inc) * pi / 180.0;
        // With y_min 10, y_inc 0.5 and r = 2, phi_r is 11 degrees and phi_h 11.25, both then in
        // radians.
        const double phi_h = (h.y_min + (r + 0.5) * h.y_inc) * pi / 180.0;
        s.r0[L][r] = a_y;
        s.r1m[L][r] = std::sin(phi_r);
        s.r1n[L][r] = std::cos(phi_h);
        s.r2m[L][r] = a_x / std::cos(phi_r);
        s.r2n[L][r] = a_y / std::cos(phi_h);
        s.r3m[L][r] = g * a_x / std::cos(phi_r);
        s.r3n[L][r] = g * a_y;
        s.r4m[L][r] = dt * omega * std::sin(phi_r);
        s.r4n[L][r] = dt * omega * std::sin(phi_h);
    }
}

void fill_cartesian_coriolis(nest_state& s, int L) {
    const level_header& h = s.hdr[L];
    const double dt = s.dt[L];
    const double theta0 = s.coriolis_lat;  // added to the angle as it stands
    for (int r = 0; r < h.ny; ++r) {
        // Distance north of this level's own southern row, turned into an
        // angle by pi/2e9.
        const double d = r * h.y_inc;
        s.r4m[L][r] = dt * omega * std::sin(d * pi / 2e9 + theta0);
        s.r4n[L][r] = dt * omega * std::sin((h.y_inc / 2 + d) * pi / 2e9 + theta0);
    }
}

}  // namespace

int fill_coefficient_rows(nest_state& s) {
    if (!s.geographic && !s.coriolis) return 0;
    // The first negative level_id ends the walk, so levels in use must be contiguous from 0. A
    // failure at level 2 leaves levels 0 and 1 already filled.
    for (int L = 0; L < MAX_LEVELS && s.level_id[L] >= 0; ++L) {
        if (!rows_ready(s, L, s.geographic != 0)) {
            std::fprintf(stderr,
                         "PELAGO: the coefficient rows of level %d are not allocated; "
                         "allocate the level before building them.\n",
                         L);
            return -1;
        }
        if (s.geographic)
            fill_geographic(s, L);
        else
            fill_cartesian_coriolis(s, L);
    }
    return 0;
}

}  // namespace pelago
