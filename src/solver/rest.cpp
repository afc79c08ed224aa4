#include "solver/rest.h"

#include <algorithm>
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
    return !(v && std::strcmp(v, "0") == 0);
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

void start_rest_tracking(nest_state& s, bool on) {
    s.rest.on = on;
    s.rest.full_cycles = start_full_cycles;
    s.rest.changed = full_rect(s.hdr[0]);
    s.rest.sweep = full_rect(s.hdr[0]);
}

void plan_rest_sweep(nest_state& s, bool forced_edge, bool nested) {
    const level_header& h = s.hdr[0];
    if (s.rest.full_cycles > 0) {
        s.rest.sweep = full_rect(h);
        return;
    }
    node_rect sweep = grow(s.rest.changed, rest_reach, h);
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
    if (nested && s.level_id[1] >= 0) {
        // Level 1 feeds its surface back into the nodes it covers.
        node_rect f;
        f.r0 = std::min(s.ll_row[1], s.lr_row[1]), f.r1 = std::max(s.ul_row[1], s.ur_row[1]) + 1;
        f.c0 = std::min(s.ll_col[1], s.ul_col[1]), f.c1 = std::max(s.lr_col[1], s.ur_col[1]) + 1;
        sweep = unite(sweep, grow(f, rest_reach, h));
    }
    s.rest.sweep = sweep;
}

void sweep_whole_next_cycle(nest_state& s) {
    // The count drops by one at the end of the current cycle.
    s.rest.full_cycles = std::max(s.rest.full_cycles, 2);
}

void end_rest_cycle(nest_state& s) {
    if (s.rest.full_cycles > 0) --s.rest.full_cycles;
}

}  // namespace pelago
