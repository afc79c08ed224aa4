#include "solver/parallel/rest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelago {

namespace {

// Cycles swept whole at the start of a run: the first has no earlier step to
// compare with, and the second is the first with the open boundary acting.
constexpr int start_full_cycles = 2;

}  // namespace

bool rest_skipping_requested() {
    const char* v = std::getenv("PELAGO_SKIP_REST");
    if (!v || !*v || std::strcmp(v, "1") == 0) return true;
    if (std::strcmp(v, "0") == 0) return false;
    std::fprintf(stderr,
                 "PELAGO: PELAGO_SKIP_REST=%s is neither \"0\" nor \"1\"; skipping the water at "
                 "rest (the results are the same).\n",
                 v);
    return true;
}

node_rect full_rect(const level_header& h) {
    node_rect r;
    r.r0 = 0, r.r1 = std::max(h.ny, 0);
    r.c0 = 0, r.c1 = std::max(h.nx, 0);
    return r;
}

node_rect unite(const node_rect& a, const node_rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    node_rect u;
    u.r0 = std::min(a.r0, b.r0), u.r1 = std::max(a.r1, b.r1);
    u.c0 = std::min(a.c0, b.c0), u.c1 = std::max(a.c1, b.c1);
    return u;
}

node_rect grow(const node_rect& a, int n, const level_header& h) {
    if (a.empty()) return a;
    node_rect g;
    g.r0 = std::max(a.r0 - n, 0), g.r1 = std::min(a.r1 + n, h.ny);
    g.c0 = std::max(a.c0 - n, 0), g.c1 = std::min(a.c1 + n, h.nx);
    return g;
}

namespace {

void start_level(nest_state& s, int L, bool on) {
    rest_tracking& t = s.rest[L];
    t.on = on;
    t.n_extra = 0;
    t.full_cycles = start_full_cycles;
    t.changed = full_rect(s.hdr[L]);
    t.sweep = full_rect(s.hdr[L]);
    t.since_check = full_rect(s.hdr[L]);
}

// Footprint on level L of its child L+1: the parent nodes it covers.
node_rect child_footprint(const nest_state& s, int L) {
    const int c = L + 1;
    node_rect f;
    f.r0 = std::min(s.ll_row[c], s.lr_row[c]), f.r1 = std::max(s.ul_row[c], s.ur_row[c]) + 1;
    f.c0 = std::min(s.ll_col[c], s.ul_col[c]), f.c1 = std::max(s.lr_col[c], s.ur_col[c]) + 1;
    return grow(f, rest_reach, s.hdr[L]);
}

}  // namespace

namespace {

int all_parts(const nest_state& s, int L, node_rect parts[5]) {
    const rest_tracking& t = s.rest[L];
    if (!t.on) {
        parts[0] = full_rect(s.hdr[L]);
        return 1;
    }
    int n = 0;
    if (!t.sweep.empty()) parts[n++] = t.sweep;
    for (int i = 0; i < t.n_extra && i < 4; ++i)
        if (!t.extra[i].empty()) parts[n++] = t.extra[i];
    return n;
}

}  // namespace

int step_parts(const nest_state& s, int L, node_rect parts[5]) {
    const int n = all_parts(s, L, parts);
    if (!s.decomposed) return n;
    // A process of a decomposed run: the rows it holds only.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        node_rect p = parts[i];
        p.r0 = std::max(p.r0, s.held_first[L]);
        p.r1 = std::min(p.r1, s.held_end[L]);
        if (!p.empty()) parts[kept++] = p;
    }
    return kept;
}

void start_rest_tracking(nest_state& s, bool on) {
    for (int L = 0; L < MAX_LEVELS; ++L) start_level(s, L, on && s.level_id[L] >= 0);
}

void plan_nested_sweep(nest_state& s, int L, bool has_child) {
    const level_header& h = s.hdr[L];
    rest_tracking& t = s.rest[L];
    t.n_extra = 0;
    if (t.full_cycles > 0) {
        t.sweep = full_rect(h);
        return;
    }
    // The parent sets the fluxes of the outer faces at every sub-step and the
    // edge surfaces follow their neighbours: the frame of edge nodes and of
    // the nodes whose step reads them is swept as four strips.
    const int w = 1 + rest_reach;
    node_rect inner = full_rect(h);
    inner.r0 += w, inner.r1 -= w;
    inner.c0 += w, inner.c1 -= w;
    if (inner.empty()) {
        t.sweep = full_rect(h);
        return;
    }
    node_rect sweep = grow(t.changed, rest_reach, h);
    if (has_child && s.level_id[L + 1] >= 0) sweep = unite(sweep, child_footprint(s, L));
    t.sweep = sweep;
    node_rect south = full_rect(h), north = full_rect(h), west = inner, east = inner;
    south.r1 = inner.r0, north.r0 = inner.r1;
    west.c0 = 0, west.c1 = inner.c0;
    east.c0 = inner.c1, east.c1 = h.nx;
    t.extra = {south, north, west, east};
    t.n_extra = 4;
}

void plan_rest_sweep(nest_state& s, bool forced_edge, bool nested) {
    const level_header& h = s.hdr[0];
    rest_tracking& t = s.rest[0];
    if (t.full_cycles > 0) {
        t.sweep = full_rect(h);
        t.since_check = t.sweep;
        return;
    }
    node_rect sweep = grow(t.changed, rest_reach, h);
    if (forced_edge) {
        // The forced edge takes new values every cycle; the nodes whose step
        // reads them are swept with it.
        node_rect e = full_rect(h);
        if (s.bc_west)
            e.c1 = 1;
        else if (s.bc_east)
            e.c0 = h.nx - 1;
        else if (s.bc_south)
            e.r1 = 1;
        else
            e.r0 = h.ny - 1;
        sweep = unite(sweep, grow(e, rest_reach, h));
    }
    // Level 1 feeds its surface back into the nodes it covers.
    if (nested && s.level_id[1] >= 0) sweep = unite(sweep, child_footprint(s, 0));
    t.sweep = sweep;
    t.since_check = unite(t.since_check, sweep);
}

void mark_sound(nest_state& s) { s.rest[0].since_check = node_rect{}; }

void sweep_whole_next_cycle(nest_state& s) {
    // The count drops by one at the end of the current cycle.
    s.rest[0].full_cycles = std::max(s.rest[0].full_cycles, 2);
}

void note_received_rows(nest_state& s, int L, int r0, int r1) {
    node_rect rows = full_rect(s.hdr[L]);
    rows.r0 = std::max(r0, 0), rows.r1 = std::min(r1, s.hdr[L].ny);
    if (rows.empty()) return;
    s.rest[L].changed = unite(s.rest[L].changed, rows);
    // What a blow-up scan of level 0 reads since the last sound scan.
    if (L == 0) s.rest[0].since_check = unite(s.rest[0].since_check, rows);
}

void end_rest_cycle(nest_state& s, int L) {
    if (s.rest[L].full_cycles > 0) --s.rest[L].full_cycles;
}

}  // namespace pelago
