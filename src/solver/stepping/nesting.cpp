#include "solver/stepping/nesting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "solver/constants.h"
#include "solver/diagnostics/arrival.h"
#include "solver/diagnostics/maxima.h"
#include "solver/intp_lin.h"
#include "solver/stepping/level_step.h"
#include "solver/stepping/timestep.h"

namespace pelago {

namespace {

constexpr double dry_depth = 1e-5;  // bat + eta at or below this is a dry node

bool level_in_use(const nest_state& s, int L) {
    return L >= 0 && L < MAX_LEVELS && s.level_id[L] >= 0;
}

template <class V>
bool has(const V& v, std::size_t n) {
    return v.size() >= n;
}

// Every array the exchange and the steps of child L touch, on both levels.
bool arrays_ready(const nest_state& s, int L) {
    const std::size_t nmp = s.hdr[L - 1].nm, nmc = s.hdr[L].nm;
    for (const auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d,
                          &s.htotal_a, &s.htotal_d}) {
        if (!has((*a)[L - 1], nmp) || !has((*a)[L], nmc)) return false;
    }
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t ny = static_cast<std::size_t>(s.hdr[L].ny);
    const std::size_t pc = static_cast<std::size_t>(s.lr_col[L] - s.ll_col[L] + 1);
    const std::size_t pr = static_cast<std::size_t>(s.ul_row[L] - s.ll_row[L] + 1);
    return has(s.child_x[L], nx) && has(s.child_x_val[L], nx) && has(s.child_y[L], ny) &&
           has(s.child_y_val[L], ny) && has(s.parent_x[L], pc) && has(s.parent_x_val[L], pc) &&
           has(s.parent_y[L], pr) && has(s.parent_y_val[L], pr);
}

// Keys' cubic convolution weights (parameter -0.5) of the offsets -1, 0, +1, +2
// for a fraction t in [0, 1).
void keys_weights(double t, double w[4]) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = -0.5 * t * (1 - t) * (1 - t);
    w[1] = 1 - 2.5 * t2 + 1.5 * t3;
    w[2] = 0.5 * t + 2 * t2 - 1.5 * t3;
    w[3] = -0.5 * t2 * (1 - t);
}

// Stencil of one child coordinate on a parent axis of n nodes: the four node
// indices (clamped to 0 .. n-1) and their weights.
struct stencil {
    int idx[4];
    double w[4];
};

stencil make_stencil(double u, int n) {
    stencil st{};
    double f = std::floor(u);
    double t = u - f;
    if (!std::isfinite(u)) f = 0, t = 0;
    // Keep the integer conversion defined however far outside the parent the
    // point lies; the indices are clamped to the grid below anyway.
    f = std::clamp(f, -2.0, static_cast<double>(n) + 1.0);
    const int c0 = static_cast<int>(f);
    keys_weights(t, st.w);
    for (int p = 0; p < 4; ++p) st.idx[p] = std::clamp(c0 - 1 + p, 0, n - 1);
    return st;
}

// The corner nodes of child L lie on its parent's grid, at least one parent
// cell apart, and the child has two rows and columns: what the exchange needs
// to stay inside both levels' arrays.
bool corners_inside(const nest_state& s, int L) {
    if (L < 1 || L >= MAX_LEVELS) return false;
    const level_header& p = s.hdr[L - 1];
    const level_header& c = s.hdr[L];
    return c.nx >= 2 && c.ny >= 2 && s.ll_row[L] >= 0 && s.ll_col[L] >= 0 &&
           s.ul_row[L] <= p.ny - 1 && s.lr_col[L] <= p.nx - 1 && s.ul_row[L] > s.ll_row[L] &&
           s.lr_col[L] > s.ll_col[L];
}

}  // namespace

int check_nest_inside(const nest_state& s, int L) {
    if (L < 1 || L >= MAX_LEVELS || !level_in_use(s, L - 1)) {
        std::fprintf(stderr, "PELAGO: nested grid %d has no outer grid to take its boundary from.\n",
                     L);
        return -1;
    }
    const level_header& p = s.hdr[L - 1];
    const level_header& c = s.hdr[L];
    if (c.nx < 2 || c.ny < 2) {
        std::fprintf(stderr, "PELAGO: nested grid %d must have at least two rows and columns.\n", L);
        return -1;
    }
    // The boundary exchange reads the parent on the corner rows and columns,
    // so the four corner nodes must be parent nodes, with at least one parent
    // cell between them.
    if (!corners_inside(s, L)) {
        std::fprintf(stderr,
                     "PELAGO: nested grid %d does not fit inside grid %d: its corner nodes (rows %d "
                     "to %d, columns %d to %d) must lie within rows 0 to %d and columns 0 to %d.\n",
                     L, L - 1, s.ll_row[L], s.ul_row[L], s.ll_col[L], s.lr_col[L], p.ny - 1,
                     p.nx - 1);
        return -1;
    }
    return 0;
}

int prepare_nest_level(nest_state& s, int L) {
    if (check_nest_inside(s, L) != 0) return -1;
    const level_header& p = s.hdr[L - 1];
    const level_header& c = s.hdr[L];
    const std::size_t nx = static_cast<std::size_t>(c.nx), ny = static_cast<std::size_t>(c.ny);
    const std::size_t pc = static_cast<std::size_t>(s.lr_col[L] - s.ll_col[L] + 1);
    const std::size_t pr = static_cast<std::size_t>(s.ul_row[L] - s.ll_row[L] + 1);
    auto sized = [](std::vector<double>& v, std::size_t n, const char* label) {
        return v.size() == n ? 0 : alloc_array(v, n, label);
    };
    if (sized(s.child_x[L], nx, "(child_x)") || sized(s.child_x_val[L], nx, "(child_x_val)") ||
        sized(s.child_y[L], ny, "(child_y)") || sized(s.child_y_val[L], ny, "(child_y_val)") ||
        sized(s.parent_x[L], pc, "(parent_x)") ||
        sized(s.parent_x_val[L], pc, "(parent_x_val)") ||
        sized(s.parent_y[L], pr, "(parent_y)") || sized(s.parent_y_val[L], pr, "(parent_y_val)"))
        return -1;
    if (s.old_nest_transfer) {
        // Earlier releases: child_x[i] half a child cell east of child node i,
        // parent_x[0] on the child's western edge and parent_x[i] i parent
        // cells east of it -- each half a cell east of where the flux it
        // stands for lies.
        for (std::size_t i = 0; i < nx; ++i) s.child_x[L][i] = c.x_min + (i + 0.5) * c.x_inc;
        for (std::size_t i = 0; i < ny; ++i) s.child_y[L][i] = c.y_min + (i + 0.5) * c.y_inc;
        for (std::size_t i = 0; i < pc; ++i)
            s.parent_x[L][i] = s.ll_x[L] + p.x_inc / 2 + static_cast<double>(i) * p.x_inc;
        for (std::size_t i = 0; i < pr; ++i)
            s.parent_y[L][i] = s.ll_y[L] + p.y_inc / 2 + static_cast<double>(i) * p.y_inc;
        return 0;
    }
    // Along an edge a flux lies at the position of its node on both levels:
    // an x flux of row r at y = y_min + r*y_inc, a y flux of column c at
    // x = x_min + c*x_inc. The parent corner node ll sits at (ll_x, ll_y).
    for (std::size_t i = 0; i < nx; ++i) s.child_x[L][i] = c.x_min + static_cast<double>(i) * c.x_inc;
    for (std::size_t i = 0; i < ny; ++i) s.child_y[L][i] = c.y_min + static_cast<double>(i) * c.y_inc;
    for (std::size_t i = 0; i < pc; ++i)
        s.parent_x[L][i] = s.ll_x[L] + static_cast<double>(i) * p.x_inc;
    for (std::size_t i = 0; i < pr; ++i)
        s.parent_y[L][i] = s.ll_y[L] + static_cast<double>(i) * p.y_inc;
    return 0;
}

namespace {

using constants::g;

enum class edge { west, east, south, north };

// The flux of child L's faces on edge e is the parent's; what the child
// radiates outwards through them would be reflected. Adding the long-wave
// speed times the excess of the child's surface over the parent's, just
// inside the edge, lets it out (a wave leaving through the edge carries the
// flux sqrt(g h) eta outwards): q = q_parent +- sqrt(g h) (eta_child -
// eta_parent), + on the east and north edges, - on the west and south ones.
// The parent's surface is taken at the time of the child's current one,
// sub_time parent steps after the parent's current surface (etaa, towards
// its new surface etad), interpolated bilinearly to the child's node from
// the four parent nodes around it. Where one of those with a weight is land
// or dry, or the child's node or face is, or the parent nodes just outside
// the edge beside it are (a coast along the edge), the face keeps the
// parent's flux: the surface of the ground is no water level to compare with.
void let_out(nest_state& s, int L, edge e, std::span<double> child_flux, double sub_time) {
    const level_header& P = s.hdr[L - 1];
    const level_header& C = s.hdr[L];
    const std::size_t nx = static_cast<std::size_t>(C.nx), ny = static_cast<std::size_t>(C.ny);
    const std::size_t nxp = static_cast<std::size_t>(P.nx);
    const bool along_y = e == edge::west || e == edge::east;
    // The child's node just inside the edge face, and the face's own element.
    const std::size_t inner = e == edge::west || e == edge::south ? 1 : (along_y ? nx - 1 : ny - 1);
    const std::size_t face = e == edge::west || e == edge::south ? 0 : (along_y ? nx - 1 : ny - 1);
    const double sign = e == edge::east || e == edge::north ? 1.0 : -1.0;
    // The parent column (row) of the corner nodes, just outside this edge.
    const std::size_t outer = static_cast<std::size_t>(e == edge::west    ? s.ll_col[L]
                                                       : e == edge::east  ? s.lr_col[L]
                                                       : e == edge::south ? s.ll_row[L]
                                                                          : s.ul_row[L]);
    const double* bat_p = s.bat[L - 1].data();
    const double* e0 = s.etaa[L - 1].data();
    const double* e1 = s.etad[L - 1].data();
    const double* bat = s.bat[L].data();
    const double* eta = s.etaa[L].data();
    auto parent_wet = [&](std::size_t k) {
        return bat_p[k] > 0 && bat_p[k] + e0[k] > dry_depth && bat_p[k] + e1[k] > dry_depth;
    };
    // Parent index and weight of a coordinate on an axis of n nodes.
    auto locate = [](double pos, double lo, double inc, int n, std::size_t& i, double& w) {
        const double u = (pos - lo) / inc;
        const int k = std::clamp(static_cast<int>(std::floor(u)), 0, n - 2);
        i = static_cast<std::size_t>(k);
        w = std::clamp(u - k, 0.0, 1.0);
    };
    std::size_t ic = 0, ir = 0;
    double wc = 0, wr = 0;
    if (along_y)
        locate(C.x_min + static_cast<double>(inner) * C.x_inc, P.x_min, P.x_inc, P.nx, ic, wc);
    else
        locate(C.y_min + static_cast<double>(inner) * C.y_inc, P.y_min, P.y_inc, P.ny, ir, wr);
    const std::size_t m = along_y ? ny : nx;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t k = along_y ? j * nx + face : face * nx + j;
        const std::size_t kin = along_y ? j * nx + inner : inner * nx + j;
        if (!(bat[k] + eta[k] > dry_depth) || !(bat[kin] > 0) || !(bat[kin] + eta[kin] > dry_depth))
            continue;
        if (along_y)
            locate(C.y_min + static_cast<double>(j) * C.y_inc, P.y_min, P.y_inc, P.ny, ir, wr);
        else
            locate(C.x_min + static_cast<double>(j) * C.x_inc, P.x_min, P.x_inc, P.nx, ic, wc);
        const std::size_t k00 = ir * nxp + ic;
        const std::size_t corner[4] = {k00, k00 + 1, k00 + nxp, k00 + nxp + 1};
        const double w[4] = {(1 - wc) * (1 - wr), wc * (1 - wr), (1 - wc) * wr, wc * wr};
        // The parent nodes just outside the child beside this node: a coast
        // there closes the edge, and nothing passes out through it.
        const double wa = along_y ? wr : wc;
        const std::size_t o0 = along_y ? ir * nxp + outer : outer * nxp + ic;
        const std::size_t o1 = o0 + (along_y ? nxp : 1);
        bool ok = parent_wet(o0) && (wa == 0 || parent_wet(o1));
        double now = 0, next = 0;
        for (int q = 0; q < 4 && ok; ++q) {
            if (w[q] == 0) continue;
            ok = parent_wet(corner[q]);
            now += w[q] * e0[corner[q]];
            next += w[q] * e1[corner[q]];
        }
        if (!ok) continue;
        const double parent_eta = now + sub_time * (next - now);
        child_flux[k] += sign * std::sqrt(g * bat[kin]) * (eta[kin] - parent_eta);
    }
}

}  // namespace

void transfer_boundary(nest_state& s, std::span<const double> parent_flux,
                       std::span<double> child_flux, nest_axis dir, int L, double sub_time) {
    if (!corners_inside(s, L) || !arrays_ready(s, L) || parent_flux.size() < s.hdr[L - 1].nm ||
        child_flux.size() < s.hdr[L].nm)
        return;  // step_nested reports such a level
    const std::size_t nxp = static_cast<std::size_t>(s.hdr[L - 1].nx);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t ny = static_cast<std::size_t>(s.hdr[L].ny);
    const double* bat = s.bat[L].data();
    const double* eta = s.etaa[L].data();
    const std::size_t ll_row = static_cast<std::size_t>(s.ll_row[L]);
    const std::size_t ll_col = static_cast<std::size_t>(s.ll_col[L]);
    const std::size_t ul_row = static_cast<std::size_t>(s.ul_row[L]);
    const std::size_t lr_col = static_cast<std::size_t>(s.lr_col[L]);
    auto wet = [&](std::size_t k) { return bat[k] + eta[k] > dry_depth; };
    const double* bat_p = s.bat[L - 1].data();
    const double* eta_p = s.etaa[L - 1].data();
    auto parent_wet = [&](std::size_t k) { return bat_p[k] + eta_p[k] > dry_depth; };

    // The child's first x face (column 0) lies at x_min + x_inc/2, one child
    // cell east of its western edge, where the parent's face of column ll_col
    // lies; its first y face likewise one child cell north of the southern
    // edge. Those take the parent fluxes interpolated linearly across the
    // edge, between the edge face and the next parent face inwards, at the
    // fraction child spacing / parent spacing. Where the parent node outside
    // the child is land or dry, the edge face is a coast that closes the
    // child there: its flux (0) is taken as it is, and the halo column or row
    // stays outside the water. The east and north faces of the child lie on
    // parent faces. Earlier releases took the edge face as it is.
    const bool across = !s.old_nest_transfer;
    const bool absorbs = s.nest_edge_absorbs && !s.old_nest_transfer;
    const double wx = s.hdr[L].x_inc / s.hdr[L - 1].x_inc;
    const double wy = s.hdr[L].y_inc / s.hdr[L - 1].y_inc;

    // The child rows this process holds (every row but in a decomposed run).
    const field_rows held = committed_rows(s, L);
    const std::size_t r_first = held.first / nx, r_end = std::min(ny, (held.end + nx - 1) / nx);

    if (dir == nest_axis::x) {
        // x fluxes along the parent faces of the child's west and east edges,
        // interpolated along y onto the child's rows.
        const int n = static_cast<int>(ul_row - ll_row + 1);
        double* pv = s.parent_y_val[L].data();
        double* cv = s.child_y_val[L].data();
        for (std::size_t i = 0; i <= ul_row - ll_row; ++i) {
            const std::size_t kp = (ll_row + i) * nxp + ll_col;
            const double* f = &parent_flux[kp];
            pv[i] = across && parent_wet(kp) ? f[0] + wx * (f[1] - f[0]) : f[0];
        }
        intp_lin(s.parent_y[L].data(), pv, n, static_cast<int>(ny), s.child_y[L].data(), cv);
        for (std::size_t r = r_first; r < r_end; ++r) {
            const std::size_t k = r * nx;
            child_flux[k] = wet(k) ? cv[r] : 0.0;
        }
        if (absorbs) let_out(s, L, edge::west, child_flux, sub_time);
        for (std::size_t i = 0; i <= ul_row - ll_row; ++i)
            pv[i] = parent_flux[(ll_row + i) * nxp + lr_col - 1];
        intp_lin(s.parent_y[L].data(), pv, n, static_cast<int>(ny), s.child_y[L].data(), cv);
        for (std::size_t r = r_first; r < r_end; ++r) {
            const std::size_t k = r * nx + nx - 1;
            child_flux[k] = wet(k) ? cv[r] : 0.0;
        }
        if (absorbs) let_out(s, L, edge::east, child_flux, sub_time);
    } else {
        // y fluxes along the parent faces of the child's south and north edges,
        // interpolated along x onto the child's columns.
        const int n = static_cast<int>(lr_col - ll_col + 1);
        double* pv = s.parent_x_val[L].data();
        double* cv = s.child_x_val[L].data();
        for (std::size_t i = 0; i <= lr_col - ll_col; ++i) {
            const std::size_t k = ll_row * nxp + ll_col + i;
            pv[i] = across && parent_wet(k)
                        ? parent_flux[k] + wy * (parent_flux[k + nxp] - parent_flux[k])
                        : parent_flux[k];
        }
        intp_lin(s.parent_x[L].data(), pv, n, static_cast<int>(nx), s.child_x[L].data(), cv);
        for (std::size_t c = 0; c < nx; ++c) child_flux[c] = wet(c) ? cv[c] : 0.0;
        if (absorbs) let_out(s, L, edge::south, child_flux, sub_time);
        for (std::size_t i = 0; i <= lr_col - ll_col; ++i)
            pv[i] = parent_flux[(ul_row - 1) * nxp + ll_col + i];
        intp_lin(s.parent_x[L].data(), pv, n, static_cast<int>(nx), s.child_x[L].data(), cv);
        const std::size_t top = (ny - 1) * nx;
        for (std::size_t c = 0; c < nx; ++c) child_flux[top + c] = wet(top + c) ? cv[c] : 0.0;
        if (absorbs) let_out(s, L, edge::north, child_flux, sub_time);
    }
}

void copy_child_edges(nest_state& s, int L) {
    if (!level_in_use(s, L)) return;
    const std::size_t nx = static_cast<std::size_t>(std::max(s.hdr[L].nx, 0));
    const std::size_t ny = static_cast<std::size_t>(std::max(s.hdr[L].ny, 0));
    if (nx < 2 || ny < 2 || !has(s.bat[L], nx * ny) || !has(s.etad[L], nx * ny)) return;
    const double* bat = s.bat[L].data();
    double* eta = s.etad[L].data();
    // The rows this process holds (every row but in a decomposed run).
    const field_rows held = committed_rows(s, L);
    const std::size_t r_first = held.first / nx, r_end = std::min(ny, (held.end + nx - 1) / nx);
    for (std::size_t r = r_first; r < r_end; ++r)
        if (bat[r * nx] >= 0) eta[r * nx] = eta[r * nx + 1];
    if (r_first == 0 && r_end >= 2)
        for (std::size_t c = 0; c < nx; ++c)
            if (bat[c] >= 0) eta[c] = eta[nx + c];
}

void interpolate_children(nest_state& s, int count) {
    const int last = std::min(count, MAX_LEVELS - 1);
    for (int L = 1; L <= last; ++L)
        if (!interpolate_child(s, L)) break;
}

bool interpolate_child(nest_state& s, int L) {
    if (L < 1 || L >= MAX_LEVELS) return false;
    std::vector<stencil> cols, rows;
    {
        if (!level_in_use(s, L) || !level_in_use(s, L - 1)) return false;
        const level_header& P = s.hdr[L - 1];
        const level_header& C = s.hdr[L];
        const std::size_t nxp = static_cast<std::size_t>(P.nx);
        const std::size_t nx = static_cast<std::size_t>(C.nx);
        const std::size_t ny = static_cast<std::size_t>(C.ny);
        const std::size_t nmp = P.nm, nmc = C.nm;
        if (nxp < 1 || P.ny < 1 || nx < 1 || !has(s.bat[L], nmc)) return true;

        // Each field of the child and the parent's field it comes from. The
        // parent's new fluxes are those of its current level: before its
        // momentum step the parent's new level holds no fluxes of its own
        // (after an exchange of its time levels, older ones).
        const std::pair<per_level_field<double>*, per_level_field<double>*> fields[] = {
            {&s.etaa, &s.etaa},       {&s.etad, &s.etad},       {&s.fluxm_a, &s.fluxm_a},
            {&s.fluxn_a, &s.fluxn_a}, {&s.fluxm_d, &s.fluxm_a}, {&s.fluxn_d, &s.fluxn_a},
            {&s.htotal_a, &s.htotal_a}, {&s.htotal_d, &s.htotal_d}};
        bool ready = true;
        for (const auto& [f, g] : fields) ready = ready && has((*g)[L - 1], nmp) && has((*f)[L], nmc);
        if (!ready) return true;

        // The stencil reads one parent node before and two after the point in
        // each direction. A child reaching to within one parent cell of the
        // parent's west or south edge, or two of its east or north edge, would
        // read outside the parent: the stencil indices are clamped to the
        // parent grid there (the edge node stands in for the missing ones).
        cols.resize(nx);
        rows.resize(ny);
        for (std::size_t c = 0; c < nx; ++c) {
            const double x = C.x_min + static_cast<double>(c) * C.x_inc;
            cols[c] = make_stencil((x - P.x_min) / P.x_inc, P.nx);
        }
        for (std::size_t r = 0; r < ny; ++r) {
            const double y = C.y_min + static_cast<double>(r) * C.y_inc;
            rows[r] = make_stencil((y - P.y_min) / P.y_inc, P.ny);
        }

        // The rows this process holds (every row but in a decomposed run).
        const field_rows held = committed_rows(s, L);
        const std::size_t r_first = held.first / nx, r_end = std::min(ny, (held.end + nx - 1) / nx);
        const double* bat = s.bat[L].data();
        for (std::size_t r = r_first; r < r_end; ++r) {
            const stencil& sr = rows[r];
            for (std::size_t c = 0; c < nx; ++c) {
                const std::size_t k = r * nx + c;
                if (bat[k] < 0) continue;  // land keeps its values
                const stencil& sc = cols[c];
                // The sixteen weight products and parent elements, shared by
                // the eight fields.
                double w[16];
                std::size_t at[16];
                double wsum = 0;
                for (int q = 0; q < 4; ++q)
                    for (int p = 0; p < 4; ++p) {
                        w[4 * q + p] = sr.w[q] * sc.w[p];
                        at[4 * q + p] = static_cast<std::size_t>(sr.idx[q]) * nxp +
                                        static_cast<std::size_t>(sc.idx[p]);
                        wsum += w[4 * q + p];
                    }
                for (const auto& [f, g] : fields) {
                    const double* F = (*g)[L - 1].data();
                    double v = 0;
                    if (wsum > 0) {
                        for (int i = 0; i < 16; ++i) v += w[i] * F[at[i]];
                        v /= wsum;
                    }
                    (*f)[L][k] = v;
                }
            }
        }
    }
    return true;
}

void feed_back(nest_state& s, std::span<double> E, int L, int n_sub) {
    if (!corners_inside(s, L) || !arrays_ready(s, L) || E.size() < s.hdr[L - 1].nm) return;
    const int r = s.ratio[L];
    if (r < 1) return;
    const int need = (2 * r * r) / 3;  // fewest wet child nodes that speak for a parent node
    const bool avg = n_sub % 2 == 0;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t ny = static_cast<std::size_t>(s.hdr[L].ny);
    const std::size_t nxp = static_cast<std::size_t>(s.hdr[L - 1].nx);
    const double* bat = s.bat[L].data();
    const double* etad = s.etad[L].data();
    const double* etaa = s.etaa[L].data();
    const double* bat_p = s.bat[L - 1].data();
    const std::size_t R = static_cast<std::size_t>(r);

    // On land the child surface speaks as the water thickness above the ground
    // (etad + bat). It is computed on the fly rather than by adding bat to
    // etad and subtracting it again, which would not restore etad exactly.
    for (int p = s.ll_row[L] + 2; p <= s.ul_row[L] - 2; ++p) {
        const std::size_t row0 = static_cast<std::size_t>(p - s.ll_row[L] - 1) * R;
        if (row0 + R > ny) break;  // a child shorter than its parent span
        for (int q = s.ll_col[L] + 2; q <= s.lr_col[L] - 2; ++q) {
            const std::size_t col0 = static_cast<std::size_t>(q - s.ll_col[L] - 1) * R;
            if (col0 + R > nx) break;
            double sum = 0;
            int count = 0;
            for (std::size_t rr = row0; rr < row0 + R; ++rr) {
                for (std::size_t cc = col0; cc < col0 + R; ++cc) {
                    const std::size_t k = rr * nx + cc;
                    const double e = bat[k] < 0 ? etad[k] + bat[k] : etad[k];
                    if (e + bat[k] > dry_depth) {
                        sum += avg ? (e + etaa[k]) / 2 : e;
                        ++count;
                    }
                }
            }
            if (sum != 0 && count >= need) {
                const std::size_t kp = static_cast<std::size_t>(p) * nxp + static_cast<std::size_t>(q);
                double m = sum / count;
                if (bat_p[kp] < 0) m -= bat_p[kp];
                E[kp] = m;
            }
        }
    }
}

namespace {

// The hooks of one sub-step of a nested level.
struct sub_step {
    int L = 0;
    int k = 0;             // sub-step 0 .. n_sub-1
    int n_sub = 1;
    int feedback_step = 0;
};

// Boundary fluxes from the parent's current fluxes, unchanged during the
// parent's step, at the sub-step's time.
void nest_inflow(nest_state& s, void* ctx) {
    const sub_step& u = *static_cast<const sub_step*>(ctx);
    const double sub_time = static_cast<double>(u.k) / u.n_sub;
    transfer_boundary(s, s.fluxm_a[u.L - 1], s.fluxm_a[u.L], nest_axis::x, u.L, sub_time);
    transfer_boundary(s, s.fluxn_a[u.L - 1], s.fluxn_a[u.L], nest_axis::y, u.L, sub_time);
}

// After the mass step of level L, the maxima of the save level: within its
// step when L is the save level or one of its children, otherwise (a coarser
// level) on its finished sub-step.
void nest_maxima(nest_state& s, void* ctx) {
    const bool finished = static_cast<const sub_step*>(ctx)->L < s.save_level;
    if (s.track_max_level) max_level_tracker(s, s.save_level, finished);
    if (s.track_max_speed) max_speed_tracker(s, s.save_level, finished);
}

void nest_after_momentum(nest_state& s, void* ctx) {
    const sub_step& u = *static_cast<const sub_step*>(ctx);
    const int L = u.L;
    copy_child_edges(s, L);
    // The edge copy gives the west column and the south row the values
    // the saved grids show: the level maximum takes them in too.
    if (s.track_max_level && s.save_level == L) max_level_edges(s, L);
    // Arrival times of a nested save level read the finished surface of
    // the sub-step, halo column and row included.
    track_arrival_substep(s, L);
    if (u.k == u.feedback_step && s.two_way) feed_back(s, s.etad[L - 1], L, u.n_sub);
}

}  // namespace

int step_nested(nest_state& s, const level_stepper& st, int count, int L) {
    // Delayed start: the nested levels stand still until the cycle that
    // begins at run_time_jump, which first takes them afresh from their parents.
    const nest_links* links = st.links;
    if (s.run_time_jump > 0) {
        if (s.run_time_jump > s.sim_time) return 0;
        for (int k = 1; k <= std::min(count, MAX_LEVELS - 1); ++k) {
            if (links && links->before_interpolation) links->before_interpolation(s, k, links->ctx);
            if (!interpolate_child(s, k)) break;
        }
        s.run_time_jump = 0;
    }
    if (!level_in_use(s, L)) {
        std::fprintf(stderr, "PELAGO: nested grid %d is not allocated and cannot be stepped.\n", L);
        return -1;
    }
    if (check_nest_inside(s, L) != 0) return -1;
    if (!arrays_ready(s, L)) {
        std::fprintf(stderr, "PELAGO: the arrays of nested grid %d are not allocated.\n", L);
        return -1;
    }
    if (!(s.dt[L] > 0) || !(s.dt[L - 1] / s.dt[L] < 1e6)) {
        std::fprintf(stderr, "PELAGO: nested grid %d has no usable time step (dt = %g).\n", L,
                     s.dt[L]);
        return -1;
    }
    sub_step u;
    u.L = L;
    u.n_sub = std::max(1, substeps(s, L));
    u.feedback_step = u.n_sub / 2;
    level_hooks h;
    h.ctx = &u;
    h.inflow = nest_inflow;
    h.after_mass = nest_maxima;
    h.after_momentum = nest_after_momentum;
    if (links && links->before_substeps) links->before_substeps(s, L, links->ctx);
    for (u.k = 0; u.k < u.n_sub; ++u.k) {
        if (step_level(s, st, L, count - 1, h) != 0) return -1;
        if (links && links->after_substep) links->after_substep(s, L, links->ctx);
        if (links && links->after_feedback && s.two_way && u.k == u.feedback_step)
            links->after_feedback(s, L, links->ctx);
    }
    return 0;
}

}  // namespace pelago
