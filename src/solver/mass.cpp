// Mass conservation: one explicit step of the continuity equation
//
//     d(eta)/dt + d(M)/dx + d(N)/dy = 0
//
// on the staggered grid of one level. For node (c, r), element k = r*nx + c:
//
//                  N(r)   = fluxn_a[k]        (face north of the node)
//                    ^
//   M(c-1) --> [ eta[k], bat[k] ] --> M(c)    M(c) = fluxm_a[k]
//   fluxm_a[k-1]     ^
//                  N(r-1) = fluxn_a[k-nx]     (face south of the node)
//
// Column 0 and row 0 take their western / southern face equal to their own
// eastern / northern one, so nothing flows through the outer faces of the
// first column and row. Nodes with bat <= -50 are inactive high land: their
// surface is the ground and nothing else is touched.
//
// Each call covers rows first_row .. end_row-1 and writes only those rows of
// etad, htotal_d and the beach masks, so bands may run concurrently.
#include "solver/mass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pelago {

namespace {

constexpr double inactive_land = -50.0;  // bat at or below this never gets water
constexpr double wet_depth = 1.0e-10;    // total depth that still counts as water
constexpr double beach_depth = 0.1;      // depth that marks a beach cell

// The arrays a mass step reads and writes all hold nm elements (and the
// spherical rows ny); a level that is not allocated is left alone.
bool level_ready(const nest_state& s, int L, bool geographic) {
    const level_header& h = s.hdr[L];
    if (h.nx <= 0 || h.ny <= 0) return false;
    const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const std::size_t ny = static_cast<std::size_t>(h.ny);
    if (s.bat[L].size() < nm || s.etaa[L].size() < nm || s.etad[L].size() < nm ||
        s.fluxm_a[L].size() < nm || s.fluxn_a[L].size() < nm || s.htotal_d[L].size() < nm)
        return false;
    if (geographic &&
        (s.r1n[L].size() < ny || s.r2m[L].size() < ny || s.r2n[L].size() < ny))
        return false;
    return true;
}

// A beach mask is kept only on the save level, and only when it was asked for.
int16_t* mask_of(nest_state& s, per_level<int16_t>& mask, int wanted, int L, std::size_t nm) {
    if (L != s.save_level || !wanted || mask[L].size() < nm) return nullptr;
    return mask[L].data();
}

template <bool Geographic>
void mass_step(nest_state& s, int L, int first_row, int end_row, int first_col, int end_col) {
    if (L < 0 || L >= MAX_LEVELS || !level_ready(s, L, Geographic)) return;
    const level_header& h = s.hdr[L];
    const int nx = h.nx;
    first_row = std::max(first_row, 0);
    end_row = std::min(end_row, h.ny);
    first_col = std::max(first_col, 0);
    end_col = std::min(end_col, nx);
    if (first_row >= end_row || first_col >= end_col) return;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(h.ny);

    const double* bat = s.bat[L].data();
    const double* etaa = s.etaa[L].data();
    const double* fluxm = s.fluxm_a[L].data();
    const double* fluxn = s.fluxn_a[L].data();
    double* etad = s.etad[L].data();
    double* htotal = s.htotal_d[L].data();
    int16_t* long_beach = mask_of(s, s.long_beach, s.do_long_beach, L, nm);
    int16_t* short_beach = mask_of(s, s.short_beach, s.do_short_beach, L, nm);

    // Cartesian factors, the same on every row.
    const double dtdx = s.dt[L] / h.x_inc;
    const double dtdy = s.dt[L] / h.y_inc;

    for (int r = first_row; r < end_row; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        const double* b = bat + row;
        const double* eta = etaa + row;
        const double* M = fluxm + row;
        const double* N = fluxn + row;
        const double* Ns = r > 0 ? N - nx : N;  // south faces; row 0 uses its own
        double* eta_new_row = etad + row;
        double* h_row = htotal + row;

        // Spherical metric of this row: r2m = dt/(R cos(phi_r) dlambda),
        // r2n = dt/(R cos(phi_r+1/2) dphi), r1n = cos(phi_r+1/2) on the
        // north face and the row below's on the south face.
        double a_m = 0, a_n = 0, cos_n = 0, cos_s = 0;
        if constexpr (Geographic) {
            a_m = s.r2m[L][r];
            a_n = s.r2n[L][r];
            cos_n = s.r1n[L][r];
            cos_s = s.r1n[L][r > 0 ? r - 1 : 0];
        }

        for (int c = first_col; c < end_col; ++c) {
            const double depth = b[c];
            if (depth <= inactive_land) {
                eta_new_row[c] = -depth;
                continue;
            }
            const double Mw = c > 0 ? M[c - 1] : M[c];  // west face; column 0 uses its own

            double eta_new;
            if constexpr (Geographic) {
                eta_new = eta[c] - a_m * (M[c] - Mw) - a_n * (cos_n * N[c] - cos_s * Ns[c]);
                if (std::fabs(eta_new) < wet_depth) eta_new = 0.0;
            } else {
                eta_new = eta[c] - dtdx * (M[c] - Mw) - dtdy * (N[c] - Ns[c]);
            }

            const double hn = depth + eta_new;
            const bool wet = Geographic ? hn >= wet_depth : hn > wet_depth;
            if (wet) {
                h_row[c] = hn;
                eta_new_row[c] = eta_new;
            } else {
                h_row[c] = 0.0;
                eta_new_row[c] = -depth;  // the surface rests on the ground
            }

            // Maximum retreat (sea that fell dry) and run-in extent (land
            // under water); marks are never cleared.
            if (long_beach && depth > 0 && hn < beach_depth) long_beach[row + c] = 1;
            if (short_beach && depth < 0 && hn > beach_depth) short_beach[row + c] = 1;
        }
    }
}

}  // namespace

void mass_cartesian(nest_state& s, int level, int first_row, int end_row) {
    mass_step<false>(s, level, first_row, end_row, 0, 1 << 30);
}

void mass_geographic(nest_state& s, int level, int first_row, int end_row) {
    mass_step<true>(s, level, first_row, end_row, 0, 1 << 30);
}

void mass_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                         int first_col, int end_col) {
    mass_step<false>(s, level, first_row, end_row, first_col, end_col);
}

void mass_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                          int first_col, int end_col) {
    mass_step<true>(s, level, first_row, end_row, first_col, end_col);
}

}  // namespace pelago
