#include "solver/dispersion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver/constants.h"
#include "solver/parallel.h"

namespace pelago {

namespace {

using constants::earth_radius;
using constants::flux_wet_depth;
using constants::g;
using constants::inactive_land;
using constants::pi;

// Thresholds of the weight (see dispersion.h).
constexpr double shallow_off = 0.05, shallow_full = 0.1;  // h / dx_min
constexpr double rise_off = 0.6, rise_full = 0.3;         // d(eta)/dt / sqrt(g H)
constexpr double height_off = 0.8, height_full = 0.5;     // eta / h
constexpr double slope_off = 0.5, slope_full = 0.3;       // |grad h|
constexpr int edge_off = 2, edge_ramp = 4;                // cells from the level's edge
constexpr int front_off = 2, front_ramp = 3;              // cells from a dry node
constexpr int front_reach = front_off + front_ramp;       // beyond: no dry node matters

// 0 at `off`, 1 at `full`, linear between (either order).
inline double ramp(double x, double off, double full) {
    const double t = (x - off) / (full - off);
    return t <= 0 ? 0.0 : (t >= 1 ? 1.0 : t);
}

struct job {
    nest_state* s;
    dispersion_level* d;
    int L;
    int nx, ny;
    double dy;  // y spacing in metres
    bool first;  // the first solve (phi = 0 before it)
};

inline bool dry_node(const nest_state& s, int L, std::size_t k) {
    return s.bat[L][k] > inactive_land &&
           (s.htotal_d[L][k] <= flux_wet_depth || s.htotal_a[L][k] <= flux_wet_depth);
}

// Raw weight of every node (negative on inactive land, which takes no part
// in the smoothing) into tmp, and the distance along the row to the nearest
// dry node (front_reach + 1 when none is that close) into cp.
void weights_raw(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* bat = s.bat[L].data();
    const double* ea = s.etaa[L].data();
    const double* ed = s.etad[L].data();
    const double* hd = s.htotal_d[L].data();
    const double dt = s.dt[L];
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double dx = d.dxm[r], dy = j.dy;
        const double dmin = std::min(dx, dy);
        // Distance to the west and east edges counts where the edge node of
        // the row is active; to the south and north ones per column below.
        const bool west = bat[row] > inactive_land, east = bat[row + nx - 1] > inactive_land;
        const double* south = bat;
        const double* north = bat + static_cast<std::size_t>(ny - 1) * nx;
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            const double h = bat[k];
            if (h <= inactive_land) {
                d.tmp[k] = -1.0;
                continue;
            }
            double w = ramp(h / dmin, shallow_off, shallow_full);
            int e = nx + ny;
            if (west) e = std::min(e, c);
            if (east) e = std::min(e, nx - 1 - c);
            if (south[c] > inactive_land) e = std::min(e, r);
            if (north[c] > inactive_land) e = std::min(e, ny - 1 - r);
            w = std::min(w, ramp(static_cast<double>(e), edge_off, edge_off + edge_ramp));
            const double H = hd[k];
            if (w > 0 && H > 0) {
                const double rise = (ed[k] - ea[k]) / dt / std::sqrt(g * H);
                w = std::min(w, ramp(rise, rise_off, rise_full));
                w = std::min(w, ramp(ed[k] / h, height_off, height_full));
            }
            if (w > 0) {
                // Largest one-sided difference on each axis, over the active
                // neighbours: a single-node spike is seen from both sides.
                auto diff = [&](std::size_t kk, bool inside) {
                    return inside && bat[kk] > inactive_land ? std::fabs(bat[kk] - h) : 0.0;
                };
                const double sx = std::max(diff(k - 1, c > 0), diff(k + 1, c < nx - 1)) / dx;
                const double sy = std::max(diff(k - nx, r > 0), diff(k + nx, r < ny - 1)) / dy;
                w = std::min(w, ramp(std::sqrt(sx * sx + sy * sy), slope_off, slope_full));
            }
            d.tmp[k] = w;
        }
        // Distance to the nearest dry node along the row: two passes.
        double* dist = d.cp.data() + row;
        double last = -1e9;
        for (int c = 0; c < nx; ++c) {
            if (dry_node(s, L, row + c)) last = c;
            dist[c] = std::min(c - last, static_cast<double>(front_reach + 1));
        }
        last = 1e9;
        for (int c = nx - 1; c >= 0; --c) {
            if (dry_node(s, L, row + c)) last = c;
            dist[c] = std::min(dist[c], last - c);
        }
    }
}

// Smallest raw weight over each node and its neighbours into w; the weight
// of the distance to the wet/dry front into phi (used as work space here).
void weights_min(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const int ra = std::max(r - 1, 0), rb = std::min(r + 1, ny - 1);
        const int fa = std::max(r - front_reach, 0), fb = std::min(r + front_reach, ny - 1);
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            if (d.tmp[k] < 0) {
                d.w[k] = -1.0;
                d.phi[k] = 0.0;
                continue;
            }
            double m = 1.0;
            const int ca = std::max(c - 1, 0), cb = std::min(c + 1, nx - 1);
            for (int rr = ra; rr <= rb; ++rr)
                for (int cc = ca; cc <= cb; ++cc) {
                    const double v = d.tmp[static_cast<std::size_t>(rr) * nx + cc];
                    if (v >= 0) m = std::min(m, v);
                }
            d.w[k] = m;
            double dist = front_reach + 1;
            for (int rr = fa; rr <= fb; ++rr) {
                const double v = std::max(static_cast<double>(std::abs(rr - r)),
                                          d.cp[static_cast<std::size_t>(rr) * nx + c]);
                dist = std::min(dist, v);
            }
            d.phi[k] = ramp(dist, front_off, front_off + front_ramp);
        }
    }
}

// Final weight: the mean of w over the node and its active neighbours, never
// above the front's weight; 0 on inactive land. Into tmp.
void weights_smooth(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const int ra = std::max(r - 1, 0), rb = std::min(r + 1, ny - 1);
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            if (d.w[k] < 0) {
                d.tmp[k] = 0.0;
                continue;
            }
            double sum = 0;
            int n = 0;
            const int ca = std::max(c - 1, 0), cb = std::min(c + 1, nx - 1);
            for (int rr = ra; rr <= rb; ++rr)
                for (int cc = ca; cc <= cb; ++cc) {
                    const double v = d.w[static_cast<std::size_t>(rr) * nx + cc];
                    if (v >= 0) sum += v, ++n;
                }
            d.tmp[k] = std::min(sum / n, d.phi[k]);
        }
    }
}

// Face couplings from the still depth and the final weights.
void couplings(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* bat = s.bat[L].data();
    const double* w = d.tmp.data();
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double fx = 1.0 / (3.0 * d.dxm[r] * d.dxm[r]);
        const double fy = d.cos_h[r] / (3.0 * j.dy * j.dy);
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            double ex = 0, ey = 0;
            if (c < nx - 1) {
                const double wf = std::min(w[k], w[k + 1]);
                if (wf > 0) {
                    const double h = 0.5 * (bat[k] + bat[k + 1]);
                    ex = wf * h * h * fx;
                }
            }
            if (r < ny - 1) {
                const double wf = std::min(w[k], w[k + nx]);
                if (wf > 0) {
                    const double h = 0.5 * (bat[k] + bat[k + nx]);
                    ey = wf * h * h * fy;
                }
            }
            d.ex[k] = ex;
            d.ey[k] = ey;
        }
    }
}

// Right-hand side Div(Q* - Q^n), the Thomas factors of each row's system
// (I + Sx) along x, and whether the row couples at all.
void factors_x(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx;
    const double* ma = s.fluxm_a[L].data();
    const double* md = s.fluxm_d[L].data();
    const double* na = s.fluxn_a[L].data();
    const double* nd = s.fluxn_d[L].data();
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* ex = d.ex.data() + row;
        const double* ey = d.ey.data() + row;
        const double* eys = r > 0 ? ey - nx : nullptr;
        bool on = false;
        for (int c = 0; c < nx; ++c)
            if (ex[c] != 0 || ey[c] != 0 || (eys && eys[c] != 0)) {
                on = true;
                break;
            }
        d.row_on[r] = on;
        const double inv_cos = 1.0 / d.cos_r[r];
        const double ax = 1.0 / d.dxm[r];
        const double an = d.cos_h[r] * inv_cos / j.dy;
        const double as = r > 0 ? d.cos_h[r - 1] * inv_cos / j.dy : 0.0;
        double* rhs = d.rhs.data() + row;
        double* cp = d.cp.data() + row;
        double* dinv = d.dinv.data() + row;
        if (!on) {
            for (int c = 0; c < nx; ++c) rhs[c] = 0.0, cp[c] = 0.0, dinv[c] = 1.0;
            continue;
        }
        double prev = 0;  // cp of the column before
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            const double rm = md[k] - ma[k];
            const double rmw = c > 0 ? md[k - 1] - ma[k - 1] : 0.0;
            const double rn = nd[k] - na[k];
            const double rns = r > 0 ? nd[k - nx] - na[k - nx] : 0.0;
            rhs[c] = ax * (rm - rmw) + an * rn - as * rns;
            const double exw = c > 0 ? ex[c - 1] : 0.0;
            const double m = 1.0 / (1.0 + ex[c] + exw - exw * prev);
            dinv[c] = m;
            cp[c] = ex[c] * m;
            prev = cp[c];
        }
    }
}

// Thomas factors of each column's system (I + Sy) along y, over the columns
// of the band (a band of columns, not of rows): 1/pivot into w, the upper
// factor into tmp. Rows are visited in order, columns side by side.
void factors_y(void* ctx, int, int c0, int c1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    for (int r = 0; r < ny; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double inv_cos = 1.0 / d.cos_r[r];
        const double* ey = d.ey.data() + row;
        double* m = d.w.data() + row;
        double* cy = d.tmp.data() + row;
        if (r == 0) {
            for (int c = c0; c < c1; ++c) {
                const double a = ey[c] * inv_cos;
                m[c] = 1.0 / (1.0 + a);
                cy[c] = a * m[c];
            }
            continue;
        }
        const double* eys = ey - nx;
        const double* cys = cy - nx;
        const bool last = r == ny - 1;
        for (int c = c0; c < c1; ++c) {
            const double up = last ? 0.0 : ey[c] * inv_cos;
            const double dn = eys[c] * inv_cos;
            m[c] = 1.0 / (1.0 + up + dn - dn * cys[c]);
            cy[c] = up * m[c];
        }
    }
}

// u = (I + Sx)^-1 v along every row of the band: v is rhs on the first
// solve; on a correction it is the residual rhs - A phi, computed here.
void solve_x(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        double* u = d.u.data() + row;
        if (!d.row_on[r]) {
            for (int c = 0; c < nx; ++c) u[c] = 0.0;
            continue;
        }
        const double* ex = d.ex.data() + row;
        const double* ey = d.ey.data() + row;
        const double* eys = r > 0 ? ey - nx : nullptr;
        const double* rhs = d.rhs.data() + row;
        const double* cp = d.cp.data() + row;
        const double* dinv = d.dinv.data() + row;
        const double* phi = d.phi.data() + row;
        const double* ps = r > 0 ? phi - nx : nullptr;
        const double* pn = r < ny - 1 ? phi + nx : nullptr;
        const double inv_cos = 1.0 / d.cos_r[r];
        double prev = 0;
        for (int c = 0; c < nx; ++c) {
            double v = rhs[c];
            const double exw = c > 0 ? ex[c - 1] : 0.0;
            if (!j.first) {
                // Residual of A phi = phi - Div(alpha Grad phi).
                double ap = phi[c];
                if (c < nx - 1) ap -= ex[c] * (phi[c + 1] - phi[c]);
                if (c > 0) ap += exw * (phi[c] - phi[c - 1]);
                double y = 0;
                if (pn) y += ey[c] * (pn[c] - phi[c]);
                if (ps) y -= eys[c] * (phi[c] - ps[c]);
                ap -= y * inv_cos;
                v -= ap;
            }
            prev = (v + exw * prev) * dinv[c];
            u[c] = prev;
        }
        for (int c = nx - 2; c >= 0; --c) u[c] += cp[c] * u[c + 1];
    }
}

// phi = (I + Sy)^-1 u (first solve) or phi += (I + Sy)^-1 u (a correction),
// along every column of the band (a band of columns).
void solve_y(void* ctx, int, int c0, int c1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    double* u = d.u.data();
    // Forward: u becomes the eliminated right-hand side.
    for (int r = 0; r < ny; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* m = d.w.data() + row;
        double* ur = u + row;
        if (r == 0) {
            for (int c = c0; c < c1; ++c) ur[c] *= m[c];
            continue;
        }
        const double inv_cos = 1.0 / d.cos_r[r];
        const double* eys = d.ey.data() + row - nx;
        const double* us = ur - nx;
        for (int c = c0; c < c1; ++c) ur[c] = (ur[c] + eys[c] * inv_cos * us[c]) * m[c];
    }
    // Backward, into phi.
    double* phi = d.phi.data();
    for (int r = ny - 1; r >= 0; --r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        double* ur = u + row;
        if (r < ny - 1) {
            const double* cy = d.tmp.data() + row;
            const double* un = ur + nx;
            for (int c = c0; c < c1; ++c) ur[c] += cy[c] * un[c];
        }
        double* pr = phi + row;
        if (j.first)
            for (int c = c0; c < c1; ++c) pr[c] = ur[c];
        else
            for (int c = c0; c < c1; ++c) pr[c] += ur[c];
    }
}

// Q^{n+1} = Q* + alpha Grad phi on every face that couples; the velocities
// of the save level follow their fluxes.
void correct(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    double* md = s.fluxm_d[L].data();
    double* nd = s.fluxn_d[L].data();
    const bool save = L == s.save_level;
    double* vex = save && s.want_vel_x && s.vex[L].size() >= s.hdr[L].nm ? s.vex[L].data() : nullptr;
    double* vey = save && s.want_vel_y && s.vey[L].size() >= s.hdr[L].nm ? s.vey[L].data() : nullptr;
    const double* phi = d.phi.data();
    for (int r = r0; r < r1; ++r) {
        if (!d.row_on[r]) continue;
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double gx = d.dxm[r];
        const double gy = j.dy / d.cos_h[r];
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            const double ex = d.ex[k], ey = d.ey[k];
            if (ex != 0) {
                const double old = md[k];
                const double q = old + ex * gx * (phi[k + 1] - phi[k]);
                md[k] = q;
                if (vex && old != 0) vex[k] *= q / old;
            }
            if (ey != 0 && r < ny - 1) {
                const double old = nd[k];
                const double q = old + ey * gy * (phi[k + nx] - phi[k]);
                nd[k] = q;
                if (vey && old != 0) vey[k] *= q / old;
            }
        }
    }
}

int prepare_level(nest_state& s, int geographic, int L) {
    const level_header& h = s.hdr[L];
    const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const std::size_t ny = static_cast<std::size_t>(h.ny);
    dispersion_level& d = s.disp->lev[L];
    if (d.ex.size() == nm && d.dxm.size() == ny) return 0;
    for (auto* v : {&d.ex, &d.ey, &d.w, &d.tmp, &d.rhs, &d.phi, &d.u, &d.cp, &d.dinv})
        if (alloc_array(*v, nm, "(dispersion)") != 0) return -1;
    if (alloc_array(d.dxm, ny, "(dispersion)") || alloc_array(d.cos_r, ny, "(dispersion)") ||
        alloc_array(d.cos_h, ny, "(dispersion)"))
        return -1;
    d.row_on.assign(ny, 0);
    for (std::size_t r = 0; r < ny; ++r) {
        if (geographic) {
            const double phi_r = (h.y_min + static_cast<double>(r) * h.y_inc) * pi / 180.0;
            const double phi_h = (h.y_min + (static_cast<double>(r) + 0.5) * h.y_inc) * pi / 180.0;
            d.cos_r[r] = std::cos(phi_r);
            d.cos_h[r] = std::cos(phi_h);
            d.dxm[r] = earth_radius * d.cos_r[r] * h.x_inc * pi / 180.0;
        } else {
            d.cos_r[r] = d.cos_h[r] = 1.0;
            d.dxm[r] = h.x_inc;
        }
    }
    return 0;
}

double y_spacing(const nest_state& s, int geographic, int L) {
    return geographic ? earth_radius * s.hdr[L].y_inc * pi / 180.0 : s.hdr[L].y_inc;
}

}  // namespace

int dispersion_prepare(nest_state& s, int geographic, int last_level) {
    if (!s.disp) s.disp = std::make_shared<dispersion_work>();
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L)
        if (prepare_level(s, geographic, L) != 0) return -1;
    return 0;
}

void dispersion_step(nest_state& s, int geographic, int level) {
    if (!s.dispersion || level < 0 || level >= MAX_LEVELS) return;
    if (!fanout_level_ready(s, level, "dispersion")) return;
    const level_header& h = s.hdr[level];
    if (h.nx < 2 || h.ny < 2) return;
    if (!s.disp) s.disp = std::make_shared<dispersion_work>();
    if (prepare_level(s, geographic, level) != 0) return;
    job j{&s, &s.disp->lev[level], level, h.nx, h.ny, y_spacing(s, geographic, level), false};
    const int ny = h.ny;
    run_bands(s, ny, weights_raw, &j);
    run_bands(s, ny, weights_min, &j);
    run_bands(s, ny, weights_smooth, &j);
    run_bands(s, ny, couplings, &j);
    run_bands(s, ny, factors_x, &j);
    run_bands(s, h.nx, factors_y, &j);
    // phi = Py Px rhs, then corrections phi += Py Px (rhs - A phi).
    j.first = true;
    run_bands(s, ny, solve_x, &j);
    run_bands(s, h.nx, solve_y, &j);
    j.first = false;
    for (int p = 0; p < s.dispersion_passes; ++p) {
        run_bands(s, ny, solve_x, &j);
        run_bands(s, h.nx, solve_y, &j);
    }
    run_bands(s, ny, correct, &j);
}

}  // namespace pelago
