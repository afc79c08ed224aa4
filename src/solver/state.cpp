/*
 * Manages the storage of the nested grid levels, from defaults through allocation to release, and
 * turns the new time level into the current one. init_nest_state comes first because it wipes the
 * whole state; once the headers and options are filled in, alloc_level is called from level 0
 * upwards. Each step leaves its results in the _d arrays, and swap_time_levels or
 * exchange_time_levels then brings them into the _a arrays. On a process of a decomposed run,
 * held_first and held_end limit both the rows written at allocation and the rows swap_time_levels
 * copies.
 */
#include "solver/state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "solver/parallel/processors.h"
#include "solver/stepping/nesting.h"
#include "solver/stepping/nesting_rules.h"

namespace pelago {

double EPS4 = 1.0e-4;

void report_alloc_failure(const char* label, std::size_t n) {
    std::fprintf(stderr, "Fatal Error: %s could not allocate memory, n = %d\n", label,
                 static_cast<int>(n));
}

void init_nest_state(nest_state& s) {
    s = nest_state{};
    // The worker count defaults to NUMBER_OF_PROCESSORS when set, else to the
    // processors this process may run on.
    s.n_workers = processor_count();
    s.coriolis_lat = -100.0;
    s.manning_depth = 8000.0;
    // Level 0 is a valid id, so an unused level needs a negative one; alloc_level and
    // level_arrays_ready both test for < 0.
    s.level_id.fill(-1);
}

// Returns a range of node indices, not of row numbers: with nx = 100 and held rows 20 to 49
// (held_end 50) it gives {2000, 5000}. The end is clamped to no less than the first row, so a
// process holding nothing gets an empty range instead of a reversed one.
field_rows committed_rows(const nest_state& s, int L) {
    const level_header& h = s.hdr[L];
    const std::size_t nm = h.nm;
    if (!s.decomposed) return {0, nm};
    const std::size_t nx = static_cast<std::size_t>(std::max(h.nx, 0));
    const int ny = std::max(h.ny, 0);
    const int first = std::clamp(s.held_first[L], 0, ny);
    const int end = std::clamp(s.held_end[L], first, ny);
    return {static_cast<std::size_t>(first) * nx, std::min(nm, static_cast<std::size_t>(end) * nx)};
}

// Returns 0 on success and -1 after any refusal or failed allocation. The header, geographic,
// decomposed, save_level and the output flags must be final beforehand, since they decide which
// arrays are made and how large they are. Arrays obtained before a failure are not released here;
// free_levels does that.
int alloc_level(nest_state& s, int L) {
    if (L < 0 || L >= MAX_LEVELS) {
        std::fprintf(stderr, "PELAGO: at most %d grid levels can be nested; level %d refused.\n",
                     MAX_LEVELS, L);
        return -1;
    }
    level_header& h = s.hdr[L];
    if (L > 0) {
        if (s.level_id[L - 1] < 0) {
            std::fprintf(stderr, "PELAGO: level %d cannot be allocated before its parent.\n", L);
            return -1;
        }
        // Checked before level_id is set, so a level refused here still counts as unused.
        if (check_nest_spacing(s, L) != 0) return -1;
    }
    s.level_id[L] = L;
    const std::size_t nm = h.nm;
    const std::size_t ny = static_cast<std::size_t>(h.ny);

    // The values written at allocation: every node, or on a process of a
    // decomposed run the rows it holds (the others read as zeros, uncommitted).
    const field_rows w = committed_rows(s, L);
    const std::size_t f = w.first, e = w.end;
    // A bathymetry array that already exists is kept with its contents; only an empty one is
    // allocated.
    if (s.bat[L].empty() && alloc_array(s.bat[L], nm, "(bat)", f, e)) return -1;
    if (alloc_array(s.etaa[L], nm, "(etaa)", f, e) || alloc_array(s.etad[L], nm, "(etad)", f, e) ||
        alloc_array(s.fluxm_a[L], nm, "(fluxm_a)", f, e) ||
        alloc_array(s.fluxm_d[L], nm, "(fluxm_d)", f, e) ||
        alloc_array(s.fluxn_a[L], nm, "(fluxn_a)", f, e) ||
        alloc_array(s.fluxn_d[L], nm, "(fluxn_d)", f, e) ||
        alloc_array(s.htotal_a[L], nm, "(htotal_a)", f, e) ||
        alloc_array(s.htotal_d[L], nm, "(htotal_d)", f, e))
        return -1;

    // Output fields exist on the saved level only, and only those asked for.
    if (L == s.save_level) {
        if (s.do_long_beach && alloc_array(s.long_beach[L], nm, "(long_beach)", f, e)) return -1;
        if (s.do_short_beach && alloc_array(s.short_beach[L], nm, "(short_beach)", f, e)) return -1;
        if (s.want_vel_x && alloc_array(s.vex[L], nm, "(vex)", f, e)) return -1;
        if (s.want_vel_y && alloc_array(s.vey[L], nm, "(vey)", f, e)) return -1;
    }

    // These hold one value per row, not per node, and are made for all ny rows even in a
    // decomposed run.
    if (s.geographic) {
        if (alloc_array(s.r0[L], ny, "(r0)") || alloc_array(s.r1m[L], ny, "(r1m)") ||
            alloc_array(s.r1n[L], ny, "(r1n)") || alloc_array(s.r2m[L], ny, "(r2m)") ||
            alloc_array(s.r2n[L], ny, "(r2n)") || alloc_array(s.r3m[L], ny, "(r3m)") ||
            alloc_array(s.r3n[L], ny, "(r3n)"))
            return -1;
    }
    if (alloc_array(s.r4m[L], ny, "(r4m)") || alloc_array(s.r4n[L], ny, "(r4n)")) return -1;

    if (L > 0) {
        set_nest_corners(s, L);
        const std::size_t nx = static_cast<std::size_t>(h.nx);
        // Corner columns and rows are inclusive, hence the + 1: ll_col 10 and lr_col 14 span 5
        // parent columns. A count below 1 means the corners are reversed.
        const int pcols = s.lr_col[L] - s.ll_col[L] + 1;
        const int prows = s.ul_row[L] - s.ll_row[L] + 1;
        if (pcols < 1 || prows < 1) {
            std::fprintf(stderr, "PELAGO: nested level %d does not lie inside its parent.\n", L);
            return -1;
        }
        if (alloc_array(s.child_x[L], nx, "(child_x)") ||
            alloc_array(s.child_x_val[L], nx, "(child_x_val)") ||
            alloc_array(s.child_y[L], ny, "(child_y)") ||
            alloc_array(s.child_y_val[L], ny, "(child_y_val)") ||
            alloc_array(s.parent_x[L], static_cast<std::size_t>(pcols), "(parent_x)") ||
            alloc_array(s.parent_x_val[L], static_cast<std::size_t>(pcols), "(parent_x_val)") ||
            alloc_array(s.parent_y[L], static_cast<std::size_t>(prows), "(parent_y)") ||
            alloc_array(s.parent_y_val[L], static_cast<std::size_t>(prows), "(parent_y_val)"))
            return -1;
        // Edge coordinates of the parent-child exchange; refuses a child whose
        // corner nodes fall off its parent.
        if (prepare_nest_level(s, L) != 0) return -1;
        h.reserved = 0;
    }
    return 0;
}

namespace {
template <class T>
void release(std::vector<T>& v) {
    // Swapping with an empty temporary gives the memory back; clear() on a vector would keep its
    // capacity.
    std::vector<T>().swap(v);
}
template <class T>
void release(level_array<T>& v) {
    v.clear();
}
}  // namespace

// last_level is inclusive and capped at the last possible level. The boundary series and
// dispersive work arrays are dropped whatever its value, while headers and level_id stay as they
// were.
void free_levels(nest_state& s, int last_level) {
    last_level = std::min(last_level, MAX_LEVELS - 1);
    for (int L = 0; L <= last_level; ++L) {
        for (auto* a : {&s.bat, &s.vex, &s.vey, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d,
                        &s.fluxn_a, &s.fluxn_d, &s.htotal_a, &s.htotal_d})
            release((*a)[L]);
        for (auto* a : {&s.child_x, &s.child_x_val, &s.child_y, &s.child_y_val, &s.parent_x, &s.parent_x_val,
                        &s.parent_y, &s.parent_y_val, &s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n,
                        &s.r3m, &s.r3n, &s.r4m, &s.r4n})
            release((*a)[L]);
        release(s.long_beach[L]);
        release(s.short_beach[L]);
    }
    s.bc = bc_series{};
    s.disp.reset();  // work arrays of the dispersive correction
}

// Checks sizes as well as level_id, because alloc_level sets the id before its arrays exist.
bool level_arrays_ready(const nest_state& s, int L) {
    if (L < 0 || L >= MAX_LEVELS || s.level_id[L] < 0) return false;
    const level_header& h = s.hdr[L];
    if (h.nx < 1 || h.ny < 1) return false;
    // Widened before multiplying, so a large grid cannot overflow int.
    const std::size_t nm = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    const std::size_t ny = static_cast<std::size_t>(h.ny);
    if (h.nm != nm) return false;
    for (const auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a,
                          &s.fluxn_d, &s.htotal_a, &s.htotal_d})
        if ((*a)[L].size() < nm) return false;
    if (s.geographic)
        for (const auto* a : {&s.r0, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n})
            if ((*a)[L].size() < ny) return false;
    if (s.coriolis && (s.r4m[L].size() < ny || s.r4n[L].size() < ny))
        return false;
    return true;
}

// Copies whole rows from _d to _a and leaves _d intact. With nx = 100, rows 3 to 4 (end_row 5) are
// 200 values from index 300 in each array. Calls on disjoint row ranges touch disjoint memory, so
// bands may run at the same time.
void copy_time_level_rows(nest_state& s, int L, int first_row, int end_row) {
    if (first_row >= end_row) return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t a = static_cast<std::size_t>(first_row) * nx;
    const std::size_t n = static_cast<std::size_t>(end_row - first_row) * nx;
    std::copy_n(s.etad[L].data() + a, n, s.etaa[L].data() + a);
    std::copy_n(s.fluxm_d[L].data() + a, n, s.fluxm_a[L].data() + a);
    std::copy_n(s.fluxn_d[L].data() + a, n, s.fluxn_a[L].data() + a);
    std::copy_n(s.htotal_d[L].data() + a, n, s.htotal_a[L].data() + a);
}

// Despite the name this is a copy: afterwards both time levels hold the new values in the copied
// rows.
void swap_time_levels(nest_state& s, int L) {
    if (s.decomposed)
        copy_time_level_rows(s, L, std::clamp(s.held_first[L], 0, s.hdr[L].ny),
                             std::clamp(s.held_end[L], 0, s.hdr[L].ny));
    else
        copy_time_level_rows(s, L, 0, s.hdr[L].ny);
}

// Unlike swap_time_levels, this leaves the former current values in _d, so whatever runs next must
// not expect the new values there. It exchanges whole arrays, regardless of held rows.
void exchange_time_levels(nest_state& s, int L) {
    s.etaa[L].swap(s.etad[L]);
    s.fluxm_a[L].swap(s.fluxm_d[L]);
    s.fluxn_a[L].swap(s.fluxn_d[L]);
    s.htotal_a[L].swap(s.htotal_d[L]);
}

}  // namespace pelago
