#include "solver/kernels/dispersion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver/constants.h"
#include "solver/parallel/parallel.h"

namespace pelago {

namespace {

using constants::earth_radius;
using constants::flux_wet_depth;
using constants::g;
using constants::inactive_land;
using constants::pi;

// Thresholds of the weight (see dispersion.h).
constexpr double shallow_off = 0.05, shallow_full = 0.1;  // h / dx_min
constexpr double rise_off = 0.65, rise_full = 0.35;       // d(eta)/dt / sqrt(g H)
constexpr double height_off = 1.2, height_full = 0.9;     // eta / h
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
    bool first;  // the other direction's increments are taken as 0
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
// of the distance to the wet/dry front into dn (used as work space here).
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
                d.dn[k] = 0.0;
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
            d.dn[k] = ramp(dist, front_off, front_off + front_ramp);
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
            d.tmp[k] = std::min(sum / n, d.dn[k]);
        }
    }
}

// Face couplings a = alpha / dx^2 (x faces) and alpha / dy^2 (y faces) from
// the water depth of the new time level (the still depth plus the surface:
// the crest of a steep wave disperses as the depth under it does) and the
// final weights; 0 wherever a weight is.
void couplings(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* depth = s.htotal_d[L].data();
    const double* w = d.tmp.data();
    const double fy = 1.0 / (3.0 * j.dy * j.dy);
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double fx = 1.0 / (3.0 * d.dxm[r] * d.dxm[r]);
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            double ex = 0, ey = 0;
            if (c < nx - 1) {
                const double wf = std::min(w[k], w[k + 1]);
                if (wf > 0) {
                    const double h = 0.5 * (depth[k] + depth[k + 1]);
                    ex = wf * h * h * fx;
                }
            }
            if (r < ny - 1) {
                const double wf = std::min(w[k], w[k + nx]);
                if (wf > 0) {
                    const double h = 0.5 * (depth[k] + depth[k + nx]);
                    ey = wf * h * h * fy;
                }
            }
            d.ex[k] = ex;
            d.ey[k] = ey;
        }
    }
}

// Thomas factors of the x-face systems along every row: face k has the
// equation (1 + 2 a_k) dM_k - a_k (dM_{k-1} + dM_{k+1}) = right-hand side.
// 1/pivot into dinv, a_k/pivot into cp. Also whether the row couples at all.
void factors_x(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx;
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* ex = d.ex.data() + row;
        const double* ey = d.ey.data() + row;
        const double* eys = r > 0 ? ey - nx : ey;  // the y faces south of the row
        bool on = false;
        for (int c = 0; c < nx; ++c)
            if (ex[c] != 0 || ey[c] != 0 || eys[c] != 0) {
                on = true;
                break;
            }
        d.row_on[r] = on;
        double* cp = d.cp.data() + row;
        double* dinv = d.dinv.data() + row;
        double prev = 0;  // cp of the face before
        for (int c = 0; c < nx - 1; ++c) {
            const double a = ex[c];
            const double m = 1.0 / (1.0 + 2.0 * a - a * prev);
            dinv[c] = m;
            cp[c] = a * m;
            prev = cp[c];
        }
    }
}

// Thomas factors of the y-face systems along every column of the band (a
// band of columns): face k of row r has the equation
//   (1 + b_k (q_r + p_r)) dN_k - b_k (p_{r+1} dN_{k+nx} + q_{r-1} dN_{k-nx}) = ...
// with p_r = cos(face r)/cos(node r), q_r = cos(face r)/cos(node r+1) (1 on
// Cartesian grids). 1/pivot into w, the upper factor over the pivot into tmp.
void factors_y(void* ctx, int, int c0, int c1) {
    job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    for (int r = 0; r < ny - 1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double p = d.p[r], q = d.q[r], pn = d.p[r + 1];
        const double qs = r > 0 ? d.q[r - 1] : 0.0;
        const double* ey = d.ey.data() + row;
        double* m = d.w.data() + row;
        double* cy = d.tmp.data() + row;
        const double* cys = r > 0 ? cy - nx : nullptr;
        for (int c = c0; c < c1; ++c) {
            const double b = ey[c];
            const double low = r > 0 ? b * qs * cys[c] : 0.0;
            m[c] = 1.0 / (1.0 + b * (q + p) - low);
            cy[c] = b * pn * m[c];
        }
    }
}

// The x-face increments dM along every row of the band, with the y-face
// increments dN as they stand (0 on the first solve):
//   dM_k - (alpha_k / dx) (D_{k+1} - D_k) = R_k,
// D the divergence of the increments at the nodes, R = fluxm_d - fluxm_a.
void solve_x(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx;
    const double* ma = s.fluxm_a[L].data();
    const double* md = s.fluxm_d[L].data();
    const double inv_dy = 1.0 / j.dy;
    for (int r = r0; r < r1; ++r) {
        if (!d.row_on[r]) continue;
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* ex = d.ex.data() + row;
        const double* cp = d.cp.data() + row;
        const double* dinv = d.dinv.data() + row;
        const double* dn = d.dn.data() + row;
        const double* dns = r > 0 ? dn - nx : nullptr;
        double* dm = d.dm.data() + row;
        const double dx = d.dxm[r];
        const double p = d.p[r] * inv_dy, qs = r > 0 ? d.q[r - 1] * inv_dy : 0.0;
        // y part of the divergence at node c
        auto ydiv = [&](int c) { return p * dn[c] - (dns ? qs * dns[c] : 0.0); };
        double prev = 0, y_here = j.first ? 0.0 : ydiv(0);
        for (int c = 0; c < nx - 1; ++c) {
            double v = md[row + c] - ma[row + c];
            if (!j.first) {
                const double y_next = ydiv(c + 1);
                v += ex[c] * dx * (y_next - y_here);
                y_here = y_next;
            }
            prev = (v + ex[c] * prev) * dinv[c];
            dm[c] = prev;
        }
        dm[nx - 1] = 0.0;
        for (int c = nx - 3; c >= 0; --c) dm[c] += cp[c] * dm[c + 1];
    }
}

// The y-face increments dN along every column of the band (a band of
// columns), with dM as it stands (0 with `first`):
//   dN_k - (alpha_k / dy) (D_{k+nx} - D_k) = R_k,     R = fluxn_d - fluxn_a.
void solve_y(void* ctx, int, int c0, int c1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* na = s.fluxn_a[L].data();
    const double* nd = s.fluxn_d[L].data();
    double* dn = d.dn.data();
    const double* dm = d.dm.data();
    // Forward elimination, rows in order, the band's columns side by side.
    for (int r = 0; r < ny - 1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* ey = d.ey.data() + row;
        const double* m = d.w.data() + row;
        const double ix = 1.0 / d.dxm[r], ixn = 1.0 / d.dxm[r + 1];
        const double qs = r > 0 ? d.q[r - 1] : 0.0;
        double* dnr = dn + row;
        const double* dms = dm + row;       // x faces of row r
        const double* dmn = dm + row + nx;  // x faces of row r + 1
        const bool on = d.row_on[r] || d.row_on[r + 1];
        for (int c = c0; c < c1; ++c) {
            double v = nd[row + c] - na[row + c];
            if (!j.first && on && ey[c] != 0) {
                const double x_here = (dms[c] - (c > 0 ? dms[c - 1] : 0.0)) * ix;
                const double x_next = (dmn[c] - (c > 0 ? dmn[c - 1] : 0.0)) * ixn;
                v += ey[c] * j.dy * (x_next - x_here);
            }
            const double low = r > 0 ? ey[c] * qs * dnr[c - nx] : 0.0;
            dnr[c] = (v + low) * m[c];
        }
    }
    for (int c = c0; c < c1; ++c) dn[static_cast<std::size_t>(ny - 1) * nx + c] = 0.0;
    // Back substitution.
    for (int r = ny - 3; r >= 0; --r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* cy = d.tmp.data() + row;
        double* dnr = dn + row;
        for (int c = c0; c < c1; ++c) dnr[c] += cy[c] * dnr[c + nx];
    }
}

// Q^{n+1} = Q^n + dQ on every face that couples; the other faces keep the
// plain step's value. The velocities of the save level follow their fluxes.
void correct(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    double* md = s.fluxm_d[L].data();
    double* nd = s.fluxn_d[L].data();
    const double* ma = s.fluxm_a[L].data();
    const double* na = s.fluxn_a[L].data();
    const bool save = L == s.save_level;
    double* vex = save && s.want_vel_x && s.vex[L].size() >= s.hdr[L].nm ? s.vex[L].data() : nullptr;
    double* vey = save && s.want_vel_y && s.vey[L].size() >= s.hdr[L].nm ? s.vey[L].data() : nullptr;
    for (int r = r0; r < r1; ++r) {
        if (!d.row_on[r]) continue;
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            if (d.ex[k] != 0) {
                const double old = md[k];
                const double q = ma[k] + d.dm[k];
                md[k] = q;
                if (vex && old != 0) vex[k] *= q / old;
            }
            if (d.ey[k] != 0 && r < ny - 1) {
                const double old = nd[k];
                const double q = na[k] + d.dn[k];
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
    for (auto* v : {&d.ex, &d.ey, &d.w, &d.tmp, &d.dm, &d.dn, &d.cp, &d.dinv})
        if (alloc_array(*v, nm, "(dispersion)") != 0) return -1;
    if (alloc_array(d.dxm, ny, "(dispersion)") || alloc_array(d.p, ny, "(dispersion)") ||
        alloc_array(d.q, ny, "(dispersion)"))
        return -1;
    d.row_on.assign(ny, 0);
    auto cos_node = [&](double r) {
        return geographic ? std::cos((h.y_min + r * h.y_inc) * pi / 180.0) : 1.0;
    };
    for (std::size_t r = 0; r < ny; ++r) {
        const double rr = static_cast<double>(r);
        const double face = cos_node(rr + 0.5);
        d.p[r] = face / cos_node(rr);
        d.q[r] = face / cos_node(rr + 1.0);
        d.dxm[r] = geographic ? earth_radius * cos_node(rr) * h.x_inc * pi / 180.0 : h.x_inc;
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
    // x faces (with dN = 0), then (y faces, x faces) as many times as asked:
    // a symmetric order of block Gauss-Seidel.
    // Without passes, both directions once from 0 (block Jacobi).
    j.first = true;
    run_bands(s, ny, solve_x, &j);
    if (s.dispersion_passes == 0) run_bands(s, h.nx, solve_y, &j);
    j.first = false;
    for (int p = 0; p < s.dispersion_passes; ++p) {
        run_bands(s, h.nx, solve_y, &j);
        run_bands(s, ny, solve_x, &j);
    }
    run_bands(s, ny, correct, &j);
}

}  // namespace pelago
