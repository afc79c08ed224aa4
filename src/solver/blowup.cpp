/*
 * Searches the current surface, total depth and flux arrays level by level and turns the first
 * unsound node into an error line and a return code. Each row first goes through a test without
 * branches, and only a row that fails it is walked node by node to find the column. Both tests
 * must accept exactly the same values, so a change to one bound belongs in the other too.
 */
#include "solver/blowup.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace pelago {

namespace {

// True when every node of the row is sound. Written without early exits so
// that the compiler can keep the whole row in vector registers: x - x is 0
// exactly for finite x and NaN otherwise, and a comparison with NaN is false.
bool row_sound(const double* eta, const double* h, const double* fm, const double* fn, int nx) {
    bool ok = true;
    for (int c = 0; c < nx; ++c) {
        // A dry node may have a surface of any finite size, as only infinity and NaN fail against
        // DBL_MAX. A NaN depth compares false with 0 and so gets the dry bound.
        const double bound = h[c] > 0 ? MAX_WET_SURFACE : DBL_MAX;
        ok &= std::fabs(eta[c]) <= bound;
        // Relies on strict IEEE arithmetic: under finite-math compiler options x - x may be folded
        // to 0 and the test would pass everything.
        ok &= fm[c] - fm[c] == 0.0;
        ok &= fn[c] - fn[c] == 0.0;
    }
    return ok;
}

bool node_sound(double eta, double h, double fm, double fn) {
    const double bound = h > 0 ? MAX_WET_SURFACE : DBL_MAX;
    return std::fabs(eta) <= bound && std::isfinite(fm) && std::isfinite(fn);
}

}  // namespace

bool find_blowup(const nest_state& s, int last_level, blowup_site& where) {
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        const level_header& h = s.hdr[L];
        if (h.nx < 1 || h.ny < 1) continue;
        const std::size_t nx = static_cast<std::size_t>(h.nx);
        const std::size_t nm = nx * static_cast<std::size_t>(h.ny);
        if (s.etaa[L].size() < nm || s.htotal_a[L].size() < nm || s.fluxm_a[L].size() < nm ||
            s.fluxn_a[L].size() < nm)
            continue;
        int r0 = 0, r1 = h.ny, c0 = 0, c1 = h.nx;
        if (L == 0 && s.rest[0].on) {
            const node_rect& a = s.rest[0].since_check;
            // Clamped because the bounds become array offsets below; an empty row range simply
            // skips the loop.
            r0 = std::max(a.r0, 0), r1 = std::min(a.r1, h.ny);
            c0 = std::max(a.c0, 0), c1 = std::min(a.c1, h.nx);
            if (c0 >= c1) continue;
        }
        for (int r = r0; r < r1; ++r) {
            // The row pointers start at column c0, hence the c - c0 indices: with nx = 100, r = 2
            // and c0 = 10, k0 is 210 and column 13 is eta[3].
            const std::size_t k0 = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c0);
            const double* eta = s.etaa[L].data() + k0;
            const double* ht = s.htotal_a[L].data() + k0;
            const double* fm = s.fluxm_a[L].data() + k0;
            const double* fn = s.fluxn_a[L].data() + k0;
            if (row_sound(eta, ht, fm, fn, c1 - c0)) continue;
            for (int c = c0; c < c1; ++c) {
                if (node_sound(eta[c - c0], ht[c - c0], fm[c - c0], fn[c - c0])) continue;
                where.level = L;
                where.col = c;
                where.row = r;
                where.x = h.x_min + c * h.x_inc;
                where.y = h.y_min + r * h.y_inc;
                where.eta = eta[c - c0];
                where.fluxm = fm[c - c0];
                where.fluxn = fn[c - c0];
                return true;
            }
        }
    }
    return false;
}

int check_blowup(const nest_state& s, int last_level, int cycle, double t) {
    blowup_site w;
    // w is filled only on a hit.
    if (!find_blowup(s, last_level, w)) return 0;
    std::fprintf(stderr,
                 "PELAGO: Numerical instability after cycle %d (t = %g s): level %d, node x = %.10g "
                 "y = %.10g (column %d, row %d) has surface %g m and fluxes %g %g m^2/s. Stopping "
                 "the run; consider a smaller time step (-t).\n",
                 cycle, t, w.level, w.x, w.y, w.col, w.row, w.eta, w.fluxm, w.fluxn);
    return -1;
}

}  // namespace pelago
