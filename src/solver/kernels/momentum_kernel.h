// The momentum kernel shared by the scalar sweep (momentum.cpp) and the vector
// sweeps (momentum_simd.cpp): the wet/dry variants, the set-up of a level and
// of a row, and the step of one face. Internal to the solver.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver/constants.h"
#include "solver/kernels/friction_power.h"
#include "solver/kernels/momentum.h"
#include "solver/state.h"

namespace pelago::momentum_kernel {

using constants::g;
constexpr double tau = constants::flux_wet_depth;
constexpr double h_upwind = 0.001;          // least averaged depth of most upwind corrections
constexpr double discharge_limit = 20.0;    // largest face speed (flux over flux depth), m/s
constexpr double round_off = 1.0e-10;       // smaller new fluxes are stored as 0
using constants::inactive_land;
constexpr double velocity_depth = 0.001;    // least flux depth for a stored velocity

// One-sided wet/dry tests. "first" is the left (x) or lower (y) node of the
// face, "second" the right or upper one; H are new total depths, Z new surfaces.
struct x_geographic {
    static constexpr bool geographic = true;
    static constexpr bool along_x = true;
    static bool first_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 >= tau && H2 < tau && Z1 > Z2;
    }
    static bool second_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 < tau && H2 >= tau && Z2 > Z1;
    }
};

struct y_geographic {
    static constexpr bool geographic = true;
    static constexpr bool along_x = false;
    static bool first_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 > tau && H2 <= tau && Z1 > Z2;
    }
    static bool second_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 <= tau && H2 > tau && Z2 > Z1;
    }
};

struct x_cartesian {
    static constexpr bool geographic = false;
    static constexpr bool along_x = true;
    static bool first_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 > tau && H2 < tau && Z1 >= Z2;
    }
    static bool second_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 < tau && H2 > tau && Z2 >= Z1;
    }
};

struct y_cartesian {
    static constexpr bool geographic = false;
    static constexpr bool along_x = false;
    static bool first_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 > tau && H2 < tau && Z1 > Z2;
    }
    static bool second_wet_only(double H1, double H2, double Z1, double Z2) {
        return H1 < tau && H2 > tau && Z2 > Z1;
    }
};

// Upwind corrections: the own-direction correction against the flow uses
// 0.001 in x but tau in y; the cross term uses tau in x but 0.001 in y.
template <class V>
constexpr double own_back_min_of = h_upwind;
template <class V>
constexpr double own_fwd_min_of = V::along_x ? h_upwind : tau;
template <class V>
constexpr double cross_min_of = V::along_x ? tau : h_upwind;

// Depth of a face between first node 1 and second node 2: the flux depth D,
// the friction depth Df and whether a velocity may be derived (v). Returns
// false when the face carries no flux (both dry, or the wet side lower).
template <class V>
inline bool face_depth(double H1, double H2, double Z1, double Z2, double B1, double B2,
                       double H4, double& D, double& Df, bool& v) {
    if (H1 > tau && H2 > tau) {
        if (Z1 > -B2 && Z2 > -B1) {  // each surface above the other node's ground
            D = (H1 + H2) / 2;
            if (D < tau) D = 0;
            Df = H4;
        } else if (Z1 > -B2) {       // the second surface lies below the first ground
            D = Df = H1;
            v = false;
        } else {                     // the first surface lies below the second ground
            D = Df = H2;
            v = false;
        }
        return true;
    }
    if (V::first_wet_only(H1, H2, Z1, Z2)) {
        D = Df = B1 > B2 ? Z1 - Z2 : H1;
        return true;
    }
    if (V::second_wet_only(H1, H2, Z1, Z2)) {
        D = Df = B1 <= B2 ? Z2 - Z1 : H2;
        return true;
    }
    return false;
}

// Four-value averages of a depth or a flux over two nodes (or faces) i and
// i+o, written in the order the scheme sums them.
inline double node_pair_depth(const double* Hd, const double* Ha, std::ptrdiff_t i,
                              std::ptrdiff_t o) {
    return (Hd[i] + Ha[i] + Hd[i + o] + Ha[i + o]) / 4;
}

// What a step of one level reads and writes, and its constants.
struct level_step {
    const nest_state* s = nullptr;
    int L = 0;
    int nx = 0, ny = 0;
    // The faces stepped: columns c_first .. c_last of rows first_row .. end_row-1.
    int c_first = 0, c_last = -1, first_row = 0, end_row = 0;
    std::ptrdiff_t o = 0;  // next node along the flux
    std::ptrdiff_t x = 0;  // next node across the flux
    int n_own = 0;         // nodes along the flux direction
    int n_cross = 0;       // nodes across it
    const double* F = nullptr;  // own flux
    const double* G = nullptr;  // cross flux
    const double* Hd = nullptr;
    const double* Ha = nullptr;
    const double* Z = nullptr;
    const double* bat = nullptr;
    double* out = nullptr;
    double* vel = nullptr;  // velocity of the save level, when asked for
    double min_flux_depth = 0, min_friction_depth = 0, min_advection_depth = 0;
    double fric = 0;
    bool friction_on = false;
    double manning_depth = 0;
    bool coriolis = false;
    int margin = 0;
    bool plain_limit = false;
    int adv_c_first = 0, adv_c_last = 0;
    double cart_P = 0, cart_A = 0, cart_B = 0;
};

// The constants of one row.
struct row_step {
    int r = 0;
    std::ptrdiff_t row = 0;  // r nx
    double P = 0, A = 0, B = 0;
    double cor2 = 0;
    bool adv_row = false;
    double speed_cap = 0;
};

// Sets up the step of level L over rows first_row .. end_row-1 and columns
// first_col .. end_col-1 within the sweep; false when there is nothing to do.
template <class V>
bool prepare(nest_state& s, const momentum_sweep& sw, int L, int first_row, int end_row,
             int first_col, int end_col, level_step& k) {
    constexpr bool along_x = V::along_x;
    if (L < 0 || L >= MAX_LEVELS || s.hdr[L].nx <= 0 || s.hdr[L].ny <= 0) return false;
    const level_header& h = s.hdr[L];
    const int nx = h.nx;
    const int ny = h.ny;

    // Sweep. x: columns x_first_col .. nx-2 (the face east of the last column
    // is outside the level), any row. y: columns 0 .. nx-1-y_col_margin, rows
    // up to ny-2 (the face north of the last row is outside the level). The
    // fan-out hands out the rows of sw.rows_x / sw.rows_y.
    int c_first = 0, c_last = 0, r_limit = 0;
    if constexpr (along_x) {
        c_first = std::max(sw.x_first_col, 0);
        c_last = nx - 2;
        r_limit = ny;
    } else {
        c_first = 0;
        c_last = std::min(nx - 1 - sw.y_col_margin, nx - 1);
        r_limit = ny - 1;
    }
    c_first = std::max(c_first, first_col);
    c_last = std::min(c_last, end_col - 1);
    first_row = std::max(first_row, 0);
    end_row = std::min(end_row, r_limit);
    if (first_row >= end_row || c_first > c_last) return false;

    k.s = &s;
    k.L = L;
    k.nx = nx;
    k.ny = ny;
    k.c_first = c_first;
    k.c_last = c_last;
    k.first_row = first_row;
    k.end_row = end_row;
    const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    k.o = along_x ? 1 : nx;
    k.x = along_x ? nx : 1;
    k.n_own = along_x ? nx : ny;
    k.n_cross = along_x ? ny : nx;

    k.F = (along_x ? s.fluxm_a[L] : s.fluxn_a[L]).data();
    k.G = (along_x ? s.fluxn_a[L] : s.fluxm_a[L]).data();
    k.Hd = s.htotal_d[L].data();
    k.Ha = s.htotal_a[L].data();
    k.Z = s.etad[L].data();
    k.bat = s.bat[L].data();
    k.out = (along_x ? s.fluxm_d[L] : s.fluxn_d[L]).data();
    k.vel = nullptr;
    {
        const int want = along_x ? s.want_vel_x : s.want_vel_y;
        level_array<double>& v = along_x ? s.vex[L] : s.vey[L];
        if (want && L == s.save_level && v.size() >= nm) k.vel = v.data();
    }

    // Thresholds: the geographical steps use the fixed depths, the Cartesian
    // ones the run's EPS4 for the flux depth, the friction-depth floor and
    // the depth below which advection is left out.
    k.min_flux_depth = V::geographic ? tau : EPS4;
    k.min_friction_depth = V::geographic ? h_upwind : EPS4;
    k.min_advection_depth = V::geographic ? h_upwind : EPS4;

    const double dt = s.dt[L];
    k.fric = dt * s.manning[L];  // manning holds 4.9 n^2
    k.friction_on = k.fric != 0;
    k.manning_depth = s.manning_depth;
    k.coriolis = s.coriolis != 0;
    // Without advection (the linear form) no face is within the margin.
    k.margin = sw.advection ? sw.adv_margin : std::max(nx, ny);
    k.plain_limit = s.plain_discharge_limit != 0;
    k.adv_c_first = k.margin;
    k.adv_c_last = nx - 1 - k.margin;

    // Cartesian metric, the same on every row: pressure P = g dt/dx_own,
    // own advection A = dt/dx_own, cross advection B = dt/dx_cross.
    const double own_inc = along_x ? h.x_inc : h.y_inc;
    const double cross_inc = along_x ? h.y_inc : h.x_inc;
    k.cart_P = g * dt / own_inc;
    k.cart_A = dt / own_inc;
    k.cart_B = dt / cross_inc;
    return true;
}

template <class V>
row_step row_of(const level_step& k, int r) {
    constexpr bool along_x = V::along_x;
    const nest_state& s = *k.s;
    const int L = k.L;
    row_step w;
    w.r = r;
    // Per-row factors. Geographical: x uses r3m (g dt/(R cos(phi) dlambda)),
    // r2m and r0; y uses r3n (g dt/(R dphi)), r0 and r2n.
    w.P = k.cart_P, w.A = k.cart_A, w.B = k.cart_B;
    if constexpr (V::geographic) {
        if constexpr (along_x) {
            w.P = s.r3m[L][r];
            w.A = s.r2m[L][r];
            w.B = s.r0[L][r];
        } else {
            w.P = s.r3n[L][r];
            w.A = s.r0[L][r];
            w.B = s.r2n[L][r];
        }
    }
    // Coriolis: 2 dt Omega sin(phi) times the cross flux, added to M and
    // taken from N.
    w.cor2 = 0;
    if (k.coriolis) w.cor2 = 2 * (along_x ? s.r4m[L][r] : s.r4n[L][r]);
    w.adv_row = k.margin <= r && r <= k.ny - 1 - k.margin;
    w.row = static_cast<std::ptrdiff_t>(r) * k.nx;
    // Discharge limit: the face speed stays below 20 m/s and below one
    // cell per step in either direction of the row (A and B are dt over
    // the row's own and cross spacings), so that the upwind advection of
    // a thin film cannot outrun its cell and flip the flux from step to
    // step. Field grids have cells wide for their step (dx/dt >= 20 m/s)
    // and keep the plain 20 m/s.
    w.speed_cap =
        k.plain_limit ? discharge_limit : std::min(discharge_limit, 1 / std::max(w.A, w.B));
    return w;
}

// The step of the face east (x) or north (y) of node (c, r).
template <class V>
inline void face(const level_step& st, const row_step& w, int c) {
    constexpr bool along_x = V::along_x;
    constexpr double own_back_min = own_back_min_of<V>;
    constexpr double own_fwd_min = own_fwd_min_of<V>;
    constexpr double cross_min = cross_min_of<V>;
    const int r = w.r;
    const std::ptrdiff_t o = st.o, x = st.x;
    const int n_own = st.n_own, n_cross = st.n_cross;
    const double* F = st.F;
    const double* G = st.G;
    const double* Hd = st.Hd;
    const double* Ha = st.Ha;
    const double* Z = st.Z;
    const double* bat = st.bat;
    double* out = st.out;
    double* vel = st.vel;
    const double P = w.P, A = w.A, B = w.B, cor2 = w.cor2, speed_cap = w.speed_cap;
    const double fric = st.fric, manning_depth = st.manning_depth;
    const bool friction_on = st.friction_on, coriolis = st.coriolis;
    const double min_flux_depth = st.min_flux_depth, min_friction_depth = st.min_friction_depth,
                 min_advection_depth = st.min_advection_depth;
    const std::ptrdiff_t k = w.row + c;
    const double B1 = bat[k];
    if (B1 <= inactive_land) return;  // no flux, no velocity
    const double B2 = bat[k + o];
    const double H1 = Hd[k], H2 = Hd[k + o];
    const double Z1 = Z[k], Z2 = Z[k + o];

    double H4 = (Ha[k] + H1 + H2 + Ha[k + o]) / 4;
    if (H4 <= tau) H4 = 0;

    double D = 0, Df = 0;
    bool v = true;
    if (!face_depth<V>(H1, H2, Z1, Z2, B1, B2, H4, D, Df, v) || D < min_flux_depth) {
        out[k] = 0;
        if (vel) vel[k] = 0;
        return;
    }
    Df = std::max(Df, min_friction_depth);

    // Position along and across the flux, for the edge rules below.
    const int pos_own = along_x ? c : r;
    const int pos_cross = along_x ? r : c;
    // Face behind this one across the flow (x: s, row below; y: w,
    // column to the west); on the first row / column the face itself.
    const std::ptrdiff_t cb = pos_cross > 0 ? k - x : k;

    const double F0 = F[k];
    const double cross_bar = (G[k] + G[k + o] + G[cb] + G[cb + o]) / 4;

    // With no flux on or across the face the friction factor is exactly 0.
    // fric |F| Df^-2.333333, with the power of friction_power.h.
    double ff = 0;
    if (friction_on && B1 < manning_depth && (F0 != 0 || cross_bar != 0))
        ff = fric * std::sqrt(F0 * F0 + cross_bar * cross_bar) * friction_power(Df);

    double X = (1 - ff) * F0 - P * D * (Z2 - Z1);
    if (coriolis) {
        if constexpr (along_x)
            X = X + cor2 * cross_bar;
        else
            X = X - cor2 * cross_bar;
    }

    if (H4 >= min_advection_depth && w.adv_row && st.adv_c_first <= c && c <= st.adv_c_last) {
        // Along the flux, upwind on its sign.
        double a_own;
        if (F0 >= 0) {
            // x: p = k-1, y: s = k-nx; the face itself on the first column / row.
            const std::ptrdiff_t pb = pos_own > 0 ? k - o : k;
            a_own = A * (F0 * F0) / H4;
            const double Hb = (Hd[pb] + Ha[pb] + H1 + Ha[k]) / 4;
            if (Hb >= own_back_min && H1 >= tau) a_own = a_own - A * (F[pb] * F[pb]) / Hb;
        } else {
            // q = k+2o, or k+o on the last face before the edge.
            const std::ptrdiff_t q = pos_own < n_own - 2 ? k + 2 * o : k + o;
            a_own = -A * (F0 * F0) / H4;
            const double Hq = (Ha[k + o] + H2 + Hd[q] + Ha[q]) / 4;
            if (Hq >= own_fwd_min && H2 >= tau)
                a_own = a_own + A * (F[k + o] * F[k + o]) / Hq;
        }

        // Across the flux, upwind on the averaged cross flux.
        const double Gm = F0 * cross_bar / H4;
        double a_cross;
        if (cross_bar >= 0) {
            a_cross = B * Gm;
            const double Hc = node_pair_depth(Hd, Ha, cb, o);
            if (Hc >= cross_min && Hd[cb] >= tau && Hd[cb + o] >= tau) {
                // Two faces back across the flow, or the face itself near the edge.
                const std::ptrdiff_t t = pos_cross >= 2 ? k - 2 * x : k;
                a_cross = a_cross -
                          B * F[cb] * (G[cb + o] + G[cb] + G[t] + G[t + o]) / 4 / Hc;
            }
        } else {
            // x: u = k+nx, y: e = k+1; the face itself on the last row / column.
            const std::ptrdiff_t cf = pos_cross < n_cross - 1 ? k + x : k;
            a_cross = -B * Gm;
            const double Hc = node_pair_depth(Hd, Ha, cf, o);
            if (Hc >= cross_min && Hd[cf] >= tau && Hd[cf + o] >= tau)
                a_cross = a_cross +
                          B * F[cf] * (G[cf + o] + G[cf] + G[k] + G[k + o]) / 4 / Hc;
        }

        // The x step takes the own term first, the y step the cross term.
        if constexpr (along_x)
            X = X - a_own - a_cross;
        else
            X = X - a_cross - a_own;
    }

    X = X / (1 + ff);
    if (std::fabs(X) < round_off) {
        X = 0;
    } else {
        const double limit = speed_cap * D;
        if (X > limit)
            X = limit;
        else if (X < -limit)
            X = -limit;
    }
    out[k] = X;
    if (vel) vel[k] = (v && D > velocity_depth) ? X / Df : 0;
}

}  // namespace pelago::momentum_kernel
