// Rows of every level split among the processes of a decomposed run.
//
// Each level's rows are cut into contiguous bands, one per process, balanced
// by the work of a row (its nodes that are not inactive land). A process
// owns its band and holds HALO_ROWS more rows on either side: with them one
// exchange per step is enough (the mass step is computed on the band and
// the rows just beside it, the momentum step and the time-level copy on the
// band only; see docs/distributed.md for the reach of each phase). Every
// process computes the same partitions from the same bathymetry, without
// messages.
//
// Everything here is plain arithmetic on rows: which process owns a row,
// which rows it holds, what it sends to and receives from whom for the halo
// exchange, and which rows of one level a transfer between a parent and its
// child reads, from the nesting geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/state.h"

namespace pelago {

// Rows beyond its band that a process holds on each side: the momentum step
// of a row reads the new surface and depth one row below and two rows above,
// which the mass step makes from current values one and two rows further.
constexpr int HALO_ROWS = 3;

// Rows first .. end-1; empty when end <= first.
struct row_range {
    int first = 0;
    int end = 0;
    bool empty() const { return end <= first; }
    int size() const { return empty() ? 0 : end - first; }
    bool contains(int r) const { return first <= r && r < end; }
};

row_range intersect(const row_range& a, const row_range& b);

// The rows of one level cut into bands: band p is rows cut[p] .. cut[p+1]-1.
// cut has one entry per band plus one, from 0 to ny, never decreasing; a
// band may be empty.
struct level_partition {
    int ny = 0;
    std::vector<int> cut;
    int bands() const { return static_cast<int>(cut.size()) - 1; }
    row_range owned(int p) const;
    // The band and `halo` rows on either side, within the level.
    row_range held(int p, int halo = HALO_ROWS) const;
};

// Work of each row of a level of nx columns: its nodes that are not inactive
// land, plus an eighth of a row for the row's own cost (a row of high land
// still costs its loop and its tests).
std::vector<std::int64_t> row_work(const double* bat, int nx, int ny);

// Cuts rows 0 .. work.size()-1 into n bands of about equal work. Cuts fall on
// rows origin + j*align (a nested level aligns its bands with its feedback
// blocks so that no block straddles two processes); every non-empty band has
// at least min_rows rows. When the level is too small for n such bands,
// fewer bands are filled and the last ones are empty. n >= 1, align >= 1.
level_partition balance_rows(const std::vector<std::int64_t>& work, int n, int align = 1,
                             int origin = 0, int min_rows = HALO_ROWS);

// The band that owns row r (0 <= r < ny); with empty bands, the one whose
// range holds it.
int owner_of_row(const level_partition& part, int r);

// Rows that travel between this process and one other.
struct row_transfer {
    int peer = 0;
    row_range rows;
};

// What one process sends and receives in one exchange, each list in the
// order of peers and rows (the same order on both sides of a pair).
struct row_plan {
    std::vector<row_transfer> send;
    std::vector<row_transfer> recv;
};

// Routes rows: process q produces the rows produced[q] (disjoint ranges) and
// needs the rows needed[q] (any ranges, own rows included, which stay). The
// plan of process me: the rows it produces that others need, and the rows
// others produce that it needs.
row_plan route_rows(const std::vector<row_range>& produced, const std::vector<std::vector<row_range>>& needed,
                    int me);

// The halo exchange of process me on a partitioned level: owners send the
// rows of their band that another process holds as halo.
row_plan halo_plan_of(const level_partition& part, int me, int halo = HALO_ROWS);

// Rows a process computes the mass step on: its band and the rows beside it
// that its momentum step reads the new surface of (one below, two above).
row_range mass_rows(const level_partition& part, int p);

// Geometry of child L on its parent, as the transfers between them need it.
struct nest_frame {
    int ll_row = 0, ul_row = 0, ll_col = 0, lr_col = 0;  // parent corner nodes
    int ratio = 1;
    int child_nx = 0, child_ny = 0;
    int parent_ny = 0;
    double child_y_min = 0, child_y_inc = 1;
    double parent_y_min = 0, parent_y_inc = 1;
};
nest_frame nest_frame_of(const nest_state& s, int L);

// First child row of the first feedback block (the origin of the child's
// band alignment): blocks start every ratio rows from row 0.
inline int feedback_origin(const nest_frame&) { return 0; }

// Parent rows the boundary transfer reads for the child rows `child`: the
// x fluxes along the west and east columns of the frame and the surfaces of
// the letting-out correction beside them, for the parent intervals that
// bracket those child rows, one row of margin on each side, within the frame
// rows ll_row .. ul_row.
row_range frame_rows_x(const nest_frame& f, const row_range& child);

// Parent rows the y transfer reads (fluxes across the south and north edges
// and the surfaces of the letting-out correction): the two frame rows of each
// edge and the rows around the child's first and last inner rows; empty when
// `child` holds neither child row 0 nor child row ny-1.
std::vector<row_range> frame_rows_y(const nest_frame& f, const row_range& child);

// Parent rows whose surface the feedback sets from the child rows `child`:
// rows p = ll_row+2 .. ul_row-2 whose block of child rows (p - ll_row - 1) *
// ratio .. + ratio - 1 lies wholly in `child`.
row_range feedback_parent_rows(const nest_frame& f, const row_range& child);

// The child rows the feedback of parent rows `parent` reads.
row_range feedback_child_rows(const nest_frame& f, const row_range& parent);

// Parent rows the cubic interpolation of child rows `child` reads (one row
// below and two above each child row's parent cell, within the parent).
row_range interp_parent_rows(const nest_frame& f, const row_range& child);

// The pieces of rows first .. end-1 of a partitioned level, in row order,
// each with the band that owns it (a product gathered band by band).
std::vector<row_transfer> pieces_of(const level_partition& part, const row_range& rows);

}  // namespace pelago
