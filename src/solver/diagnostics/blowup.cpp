#include "solver/diagnostics/blowup.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <new>

#include "solver/constants.h"
#include "solver/parallel/rest.h"

namespace pelago {

namespace {

using constants::g;

// Least |surface| of the last scan that offenders are compared with, so that
// a run without water still ranks them by their present surface.
constexpr double GROWTH_REFERENCE_FLOOR = 1e-6;  // m

// Rows and columns of level L that a scan reads: the whole level, or on level
// 0 with skipping of water at rest what was swept since the last sound scan.
// False when the level is not allocated or nothing is to be read.
// Nodes of level L, 0 when its arrays are not allocated.
std::size_t allocated_nodes(const nest_state& s, int L) {
    const level_header& h = s.hdr[L];
    if (h.nx < 1 || h.ny < 1) return 0;
    const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    if (s.etaa[L].size() < nm || s.htotal_a[L].size() < nm || s.fluxm_a[L].size() < nm ||
        s.fluxn_a[L].size() < nm)
        return 0;
    return nm;
}

bool scan_rect(const nest_state& s, int L, const level_rows& rows, node_rect& r) {
    if (allocated_nodes(s, L) == 0) return false;
    const level_header& h = s.hdr[L];
    r = full_rect(h);
    if (L == 0 && s.rest[0].on) {
        const node_rect& a = s.rest[0].since_check;
        r.r0 = std::max(a.r0, 0), r.r1 = std::min(a.r1, h.ny);
        r.c0 = std::max(a.c0, 0), r.c1 = std::min(a.c1, h.nx);
    }
    r.r0 = std::max(r.r0, rows[L].first), r.r1 = std::min(r.r1, rows[L].end);
    return !r.empty();
}

// |v| in single precision; beyond its range (dry land of any height is
// sound) the largest float.
inline float abs_as_float(double v) { return static_cast<float>(std::min(std::fabs(v), double(FLT_MAX))); }

// True when every node of the row is sound; then, when last is not null, the
// row's |surface| is recorded there. Written without early exits so that the
// compiler can keep the whole row in vector registers: x - x is 0 exactly for
// finite x and NaN otherwise, and a comparison with NaN is false.
bool row_sound(const double* eta, const double* h, const double* fm, const double* fn, int n,
               double bound, float* last) {
    bool ok = true;
    for (int c = 0; c < n; ++c) {
        const double b = h[c] > 0 ? bound : DBL_MAX;
        ok &= std::fabs(eta[c]) <= b;
        ok &= fm[c] - fm[c] == 0.0;
        ok &= fn[c] - fn[c] == 0.0;
    }
    if (ok && last)
        for (int c = 0; c < n; ++c) last[c] = abs_as_float(eta[c]);
    return ok;
}

bool values_finite(double eta, double fm, double fn) {
    return std::isfinite(eta) && std::isfinite(fm) && std::isfinite(fn);
}

void name_node(const nest_state& s, const blowup_watch& w, int L, int c, int r, blowup_site& where) {
    const level_header& h = s.hdr[L];
    const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(h.nx) +
                          static_cast<std::size_t>(c);
    where.level = L;
    where.col = c;
    where.row = r;
    where.x = h.x_min + c * h.x_inc;
    where.y = h.y_min + r * h.y_inc;
    where.eta = s.etaa[L][k];
    where.fluxm = s.fluxm_a[L][k];
    where.fluxn = s.fluxn_a[L][k];
    where.last_eta = w.last_abs_eta[L].size() > k ? w.last_abs_eta[L][k] : 0.0;
    where.finite = values_finite(where.eta, where.fluxm, where.fluxn);
}

}  // namespace

level_rows all_rows(const nest_state& s) {
    level_rows rows{};
    for (int L = 0; L < MAX_LEVELS; ++L) rows[L] = {0, std::max(s.hdr[L].ny, 0)};
    return rows;
}

blowup_nonfinite nonfinite_stats(const nest_state& s, int last_level, const level_rows& rows) {
    blowup_nonfinite st;
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        node_rect a;
        if (!scan_rect(s, L, rows, a)) continue;
        const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
        for (int r = a.r0; r < a.r1; ++r)
            for (int c = a.c0; c < a.c1; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
                if (values_finite(s.etaa[L][k], s.fluxm_a[L][k], s.fluxn_a[L][k])) continue;
                st.sum_c[L] += c, st.sum_r[L] += r, st.count[L] += 1;
            }
    }
    return st;
}

blowup_candidate nearest_nonfinite(const nest_state& s, int L, const level_rows& rows, double mc,
                                   double mr) {
    blowup_candidate best;
    node_rect a;
    if (L < 0 || L >= MAX_LEVELS || !scan_rect(s, L, rows, a)) return best;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    double d_best = DBL_MAX;
    for (int r = a.r0; r < a.r1; ++r)
        for (int c = a.c0; c < a.c1; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
            if (values_finite(s.etaa[L][k], s.fluxm_a[L][k], s.fluxn_a[L][k])) continue;
            const double d = (c - mc) * (c - mc) + (r - mr) * (r - mr);
            if (d < d_best) d_best = d, best = blowup_candidate{true, L, r, c, d, 0};
        }
    return best;
}

blowup_candidate largest_growth(const nest_state& s, int last_level, const blowup_watch& w,
                                const level_rows& rows) {
    // The surface at the last sound scan counts from the amplitude of the
    // run up (below it, it is the waves', which tell nothing).
    const double floor = std::max({w.amplitude, w.bound / BLOWUP_AMPLITUDE_FACTOR, GROWTH_REFERENCE_FLOOR});
    blowup_candidate best;
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        node_rect a;
        if (!scan_rect(s, L, rows, a)) continue;
        const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
        const level_array<float>& last = w.last_abs_eta[L];
        for (int r = a.r0; r < a.r1; ++r)
            for (int c = a.c0; c < a.c1; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
                if (!(s.htotal_a[L][k] > 0)) continue;
                const double e = std::fabs(s.etaa[L][k]);
                if (!(e > w.bound)) continue;
                const double then = last.size() > k ? last[k] : 0.0;
                const double before = then > floor ? then : floor;
                const blowup_candidate here{true, L, r, c, e * before, e};
                if (first_wins(here, best, false)) best = here;
            }
    }
    return best;
}

bool first_wins(const blowup_candidate& a, const blowup_candidate& b, bool nonfinite) {
    if (!a.found || !b.found) return a.found;
    if (nonfinite) {
        if (a.key != b.key) return a.key < b.key;  // nearer the middle
    } else {
        if (a.key != b.key) return a.key > b.key;  // larger growth
        if (a.now != b.now) return a.now > b.now;  // then the larger surface now
    }
    // The first in the order of a scan: level, row, column.
    if (a.level != b.level) return a.level < b.level;
    if (a.row != b.row) return a.row < b.row;
    return a.col < b.col;
}

void name_blowup_node(const nest_state& s, const blowup_watch& w, int L, int c, int r,
                      blowup_site& where) {
    name_node(s, w, L, c, r, where);
}

namespace {

// The offending node where the instability started, once a scan has found
// that some node offends (see find_blowup): where values are not finite,
// the lowest level holding them and the node nearest their middle;
// otherwise the offender of the largest growth.
void locate(const nest_state& s, int last_level, const blowup_watch& w, blowup_site& where) {
    const level_rows rows = all_rows(s);
    const blowup_nonfinite st = nonfinite_stats(s, last_level, rows);
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        if (st.count[L] == 0) continue;
        const blowup_candidate n =
            nearest_nonfinite(s, L, rows, st.sum_c[L] / st.count[L], st.sum_r[L] / st.count[L]);
        if (n.found) name_node(s, w, L, n.col, n.row, where);
        return;
    }
    const blowup_candidate g = largest_growth(s, last_level, w, rows);
    if (g.found) name_node(s, w, g.level, g.col, g.row, where);
}

}  // namespace

double blowup_bound(double amplitude, double depth) {
    const double scaled = std::max(BLOWUP_AMPLITUDE_FACTOR * amplitude, BLOWUP_DEPTH_FRACTION * depth);
    return std::min(MAX_WET_SURFACE, scaled);
}

void start_blowup_watch(const nest_state& s, int last_level, blowup_watch& w) {
    double amp = 0, depth = 0;
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        w.last_abs_eta[L].clear();
        const std::size_t nm = allocated_nodes(s, L);
        if (nm == 0) continue;
        const bool have_bat = s.bat[L].size() >= nm;
        // The nodes this process holds (all of them but on a process of a
        // decomposed run, whose maxima the processes then share).
        const field_rows held = committed_rows(s, L);
        for (std::size_t k = held.first; k < std::min(held.end, nm); ++k) {
            if (have_bat && std::isfinite(s.bat[L][k])) depth = std::max(depth, s.bat[L][k]);
            // The total depth of the initial state (htotal is set by the
            // first mass step).
            const double h = have_bat ? s.bat[L][k] + s.etaa[L][k] : s.htotal_a[L][k];
            if (!(h > 0) || !std::isfinite(h)) continue;
            const double e = std::fabs(s.etaa[L][k]);
            if (std::isfinite(e)) amp = std::max(amp, e);
            // A flux M carries a long wave of height M / sqrt(g h).
            const double m = std::max(std::fabs(s.fluxm_a[L][k]), std::fabs(s.fluxn_a[L][k]));
            if (std::isfinite(m)) amp = std::max(amp, m / std::sqrt(g * h));
        }
        // The record of |surface| is a diagnostic: without the memory for it
        // the growth is measured from 0.
        if (!memory_allows(nm * sizeof(float))) continue;
        if (!w.last_abs_eta[L].allocate(nm, held.first, std::min(held.end, nm))) {
            w.last_abs_eta[L].clear();
            continue;
        }
        for (std::size_t k = held.first; k < std::min(held.end, nm); ++k)
            w.last_abs_eta[L][k] = abs_as_float(s.etaa[L][k]);
    }
    for (const std::vector<double>& rec : s.bc.rec)
        for (double v : rec)
            if (std::isfinite(v)) amp = std::max(amp, std::fabs(v));
    w.amplitude = amp;
    w.depth = depth;
    w.bound = blowup_bound(amp, depth);
    w.last_cycle = -1;
}

bool rows_offend(const nest_state& s, int last_level, blowup_watch& w, const level_rows& rows) {
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L) {
        node_rect a;
        if (!scan_rect(s, L, rows, a)) continue;
        const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
        const std::size_t nm = nx * static_cast<std::size_t>(s.hdr[L].ny);
        float* last = w.last_abs_eta[L].size() >= nm ? w.last_abs_eta[L].data() : nullptr;
        for (int r = a.r0; r < a.r1; ++r) {
            const std::size_t k0 = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(a.c0);
            // A row is recorded only once found sound, so every offender keeps
            // the |surface| of the last sound scan for the growth.
            if (row_sound(s.etaa[L].data() + k0, s.htotal_a[L].data() + k0, s.fluxm_a[L].data() + k0,
                          s.fluxn_a[L].data() + k0, a.c1 - a.c0, w.bound, last ? last + k0 : nullptr))
                continue;
            return true;
        }
    }
    return false;
}

bool find_blowup(const nest_state& s, int last_level, blowup_watch& w, blowup_site& where) {
    if (!rows_offend(s, last_level, w, all_rows(s))) return false;
    locate(s, last_level, w, where);
    return true;
}

int check_blowup(const nest_state& s, int last_level, blowup_watch& w, int cycle, double t) {
    blowup_site p;
    if (!find_blowup(s, last_level, w, p)) {
        w.last_cycle = cycle;
        return 0;
    }
    report_blowup(p, w, cycle, t);
    return -1;
}

void report_blowup(const blowup_site& p, const blowup_watch& w, int cycle, double t) {
    char why[192];
    if (!p.finite)
        std::snprintf(why, sizeof why, "not a finite number, amid the nodes that are not");
    else if (w.last_cycle >= 0)
        std::snprintf(why, sizeof why,
                      "grown from %g m at the sound scan of cycle %d; a wet surface beyond %g m is "
                      "unstable",
                      p.last_eta, w.last_cycle, w.bound);
    else
        std::snprintf(why, sizeof why,
                      "grown from %g m at the start; a wet surface beyond %g m is unstable",
                      p.last_eta, w.bound);
    std::fprintf(stderr,
                 "PELAGO: Numerical instability after cycle %d (t = %g s): level %d, node x = %.10g "
                 "y = %.10g (column %d, row %d) has surface %g m and fluxes %g %g m^2/s (%s). "
                 "Stopping the run; consider a smaller time step (-t).\n",
                 cycle, t, p.level, p.x, p.y, p.col, p.row, p.eta, p.fluxm, p.fluxn, why);
}

}  // namespace pelago
