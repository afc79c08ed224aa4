// Momentum conservation: one explicit, staggered, upwind step of the flux form
// of the shallow-water momentum equations on one level,
//
//   dM/dt + d(M^2/H)/dx + d(MN/H)/dy + g H d(eta)/dx + friction - f N = 0
//   dN/dt + d(MN/H)/dx + d(N^2/H)/dy + g H d(eta)/dy + friction + f M = 0
//
// The x flux fluxm[k] lives on the face between nodes k and k+1, the y flux
// fluxn[k] on the face between k and k+nx:
//
//      k+nx         k+nx+1
//        o            o
//        |            |
//    fluxn[k]    fluxn[k+1]
//        |            |
//        o--fluxm[k]--o
//        k            k+1
//
// Both directions share one kernel written along the flux ("own") direction:
// o is the offset to the next node along the flux (1 for x, nx for y) and x
// the offset across it (nx for x, 1 for y). The x step reads the y flux
// averaged onto its face (N bar) and the y step the x flux (M bar). What the
// four variants do differently -- the one-sided wet/dry tests, the depth
// thresholds, the metric coefficients and the Coriolis sign -- is spelled out
// in the variant records and at the places where it is used.
//
// A call covers rows first_row .. end_row-1 and writes only those rows of the
// new flux (and of the velocity on the save level); every array it reads is
// left unchanged by every band of the same step.
#include "solver/kernels/momentum.h"

#include <algorithm>

#include "solver/kernels/momentum_kernel.h"

namespace pelago {

namespace {

using namespace momentum_kernel;

template <class V>
void momentum_step(nest_state& s, const momentum_sweep& sw, int L, int first_row, int end_row,
                   int first_col, int end_col) {
    level_step k;
    if (!prepare<V>(s, sw, L, first_row, end_row, first_col, end_col, k)) return;
    for (int r = k.first_row; r < k.end_row; ++r) {
        const row_step w = row_of<V>(k, r);
        for (int c = k.c_first; c <= k.c_last; ++c) face<V>(k, w, c);
    }
}

}  // namespace

momentum_sweep momentum_sweep_of(const nest_state& s, int L) {
    momentum_sweep sw;
    sw.x_first_col = L > 0 ? 1 : 0;
    sw.y_col_margin = L == 0 ? 1 : 0;
    sw.adv_margin = L == 0 ? 10 : 0;
    sw.advection = !s.linear;
    const int ny = s.hdr[L].ny;
    sw.rows_x = L == 0 ? ny - 1 : ny;
    sw.rows_y = ny - 1;
    return sw;
}

void momentum_x_cartesian(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row) {
    momentum_step<x_cartesian>(s, sw, level, first_row, end_row, 0, 1 << 30);
}

void momentum_x_cartesian_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row, int first_col, int end_col) {
    momentum_step<x_cartesian>(s, sw, level, first_row, end_row, first_col, end_col);
}

void momentum_x_geographic(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row) {
    momentum_step<x_geographic>(s, sw, level, first_row, end_row, 0, 1 << 30);
}

void momentum_x_geographic_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row, int first_col, int end_col) {
    momentum_step<x_geographic>(s, sw, level, first_row, end_row, first_col, end_col);
}

void momentum_y_cartesian(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row) {
    momentum_step<y_cartesian>(s, sw, level, first_row, end_row, 0, 1 << 30);
}

void momentum_y_cartesian_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row, int first_col, int end_col) {
    momentum_step<y_cartesian>(s, sw, level, first_row, end_row, first_col, end_col);
}

void momentum_y_geographic(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row) {
    momentum_step<y_geographic>(s, sw, level, first_row, end_row, 0, 1 << 30);
}

void momentum_y_geographic_cols(nest_state& s, const momentum_sweep& sw, int level, int first_row,
                  int end_row, int first_col, int end_col) {
    momentum_step<y_geographic>(s, sw, level, first_row, end_row, first_col, end_col);
}

}  // namespace pelago
