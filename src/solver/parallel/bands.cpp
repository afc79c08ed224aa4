#include "solver/parallel/bands.h"

#include <algorithm>
#include <cmath>

#include "solver/constants.h"

namespace pelago {

row_range intersect(const row_range& a, const row_range& b) {
    row_range r{std::max(a.first, b.first), std::min(a.end, b.end)};
    if (r.empty()) r = row_range{};
    return r;
}

row_range level_partition::owned(int p) const {
    if (p < 0 || p >= bands()) return {};
    return {cut[static_cast<std::size_t>(p)], cut[static_cast<std::size_t>(p) + 1]};
}

row_range level_partition::held(int p, int halo) const {
    const row_range o = owned(p);
    if (o.empty()) return {};
    return {std::max(o.first - halo, 0), std::min(o.end + halo, ny)};
}

std::vector<std::int64_t> row_work(const double* bat, int nx, int ny) {
    std::vector<std::int64_t> w(static_cast<std::size_t>(std::max(ny, 0)), 0);
    const std::int64_t row_cost = nx / 8 + 1;
    for (int r = 0; r < ny; ++r) {
        std::int64_t active = 0;
        const double* b = bat + static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        for (int c = 0; c < nx; ++c) active += b[c] > constants::inactive_land;
        w[static_cast<std::size_t>(r)] = active + row_cost;
    }
    return w;
}

namespace {

// Units of rows between the allowed cut positions: unit i is rows
// start[i] .. start[i+1]-1.
std::vector<int> unit_starts(int ny, int align, int origin) {
    std::vector<int> start{0};
    // The first allowed cut above 0.
    int c = origin % align;
    if (c < 0) c += align;
    if (c == 0) c = align;
    for (; c < ny; c += align) start.push_back(c);
    start.push_back(ny);
    return start;
}

// Tries to cut the units into m non-empty bands of at least min_rows rows
// each, balanced by work; false when the units do not allow it.
bool cut_units(const std::vector<int>& start, const std::vector<std::int64_t>& prefix, int m,
               int min_rows, std::vector<int>& cuts) {
    const int n_units = static_cast<int>(start.size()) - 1;
    const int ny = start.back();
    const std::int64_t total = prefix.back();
    cuts.assign(1, 0);
    int u = 0;  // unit index of the last cut
    for (int k = 1; k < m; ++k) {
        // Bounds: this band has min_rows rows at least, and so can each of
        // the m - k bands after it.
        const int lo_row = start[static_cast<std::size_t>(u)] + min_rows;
        const int hi_row = ny - (m - k) * min_rows;
        if (lo_row > hi_row) return false;
        // The unit boundary nearest to k/m of the work.
        const std::int64_t target = total * k / m;
        int best = -1;
        std::int64_t best_gap = 0;
        for (int j = u + 1; j < n_units; ++j) {
            const int row = start[static_cast<std::size_t>(j)];
            if (row < lo_row) continue;
            if (row > hi_row) break;
            const std::int64_t at = prefix[static_cast<std::size_t>(row)];
            const std::int64_t gap = at > target ? at - target : target - at;
            if (best < 0 || gap < best_gap) best = j, best_gap = gap;
            if (at >= target) break;  // later boundaries only get farther
        }
        if (best < 0) return false;
        u = best;
        cuts.push_back(start[static_cast<std::size_t>(u)]);
    }
    if (ny - cuts.back() < min_rows) return false;
    cuts.push_back(ny);
    return true;
}

}  // namespace

level_partition balance_rows(const std::vector<std::int64_t>& work, int n, int align, int origin,
                             int min_rows) {
    level_partition part;
    part.ny = static_cast<int>(work.size());
    n = std::max(n, 1);
    align = std::max(align, 1);
    min_rows = std::max(min_rows, 1);
    const int ny = part.ny;
    std::vector<std::int64_t> prefix(static_cast<std::size_t>(ny) + 1, 0);
    for (int r = 0; r < ny; ++r)
        prefix[static_cast<std::size_t>(r) + 1] =
            prefix[static_cast<std::size_t>(r)] + std::max<std::int64_t>(work[static_cast<std::size_t>(r)], 0);
    const std::vector<int> start = unit_starts(ny, align, origin);
    std::vector<int> cuts;
    int m = std::min(n, std::max(1, ny / min_rows));
    while (m > 1 && !cut_units(start, prefix, m, min_rows, cuts)) --m;
    if (m <= 1) cuts = {0, ny};
    // Bands m .. n-1 are empty, at the end of the level.
    while (static_cast<int>(cuts.size()) < n + 1) cuts.push_back(ny);
    part.cut = cuts;
    return part;
}

int owner_of_row(const level_partition& part, int r) {
    // The last band whose first row is at or before r and that is not empty.
    const auto it = std::upper_bound(part.cut.begin(), part.cut.end() - 1, r);
    int p = static_cast<int>(it - part.cut.begin()) - 1;
    while (p > 0 && part.owned(p).empty()) --p;
    return std::clamp(p, 0, std::max(part.bands() - 1, 0));
}

row_plan route_rows(const std::vector<row_range>& produced,
                    const std::vector<std::vector<row_range>>& needed, int me) {
    row_plan plan;
    const int n = static_cast<int>(produced.size());
    if (me < 0 || me >= n) return plan;
    for (int q = 0; q < n; ++q) {
        if (q == me) continue;
        // Rows me produces that q needs.
        if (q < static_cast<int>(needed.size()))
            for (const row_range& want : needed[static_cast<std::size_t>(q)]) {
                const row_range r = intersect(want, produced[static_cast<std::size_t>(me)]);
                if (!r.empty()) plan.send.push_back({q, r});
            }
        // Rows q produces that me needs.
        if (me < static_cast<int>(needed.size()))
            for (const row_range& want : needed[static_cast<std::size_t>(me)]) {
                const row_range r = intersect(want, produced[static_cast<std::size_t>(q)]);
                if (!r.empty()) plan.recv.push_back({q, r});
            }
    }
    return plan;
}

row_plan halo_plan_of(const level_partition& part, int me, int halo) {
    const int n = part.bands();
    std::vector<row_range> produced(static_cast<std::size_t>(n));
    std::vector<std::vector<row_range>> needed(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) {
        produced[static_cast<std::size_t>(q)] = part.owned(q);
        const row_range o = part.owned(q), h = part.held(q, halo);
        if (o.empty()) continue;
        // The halo below and above the band (the band itself stays).
        needed[static_cast<std::size_t>(q)] = {{h.first, o.first}, {o.end, h.end}};
    }
    return route_rows(produced, needed, me);
}

row_range mass_rows(const level_partition& part, int p) {
    const row_range o = part.owned(p);
    if (o.empty()) return {};
    return {std::max(o.first - 1, 0), std::min(o.end + 2, part.ny)};
}

nest_frame nest_frame_of(const nest_state& s, int L) {
    nest_frame f;
    if (L < 1 || L >= MAX_LEVELS) return f;
    f.ll_row = s.ll_row[L], f.ul_row = s.ul_row[L];
    f.ll_col = s.ll_col[L], f.lr_col = s.lr_col[L];
    f.ratio = std::max(s.ratio[L], 1);
    f.child_nx = s.hdr[L].nx, f.child_ny = s.hdr[L].ny;
    f.parent_ny = s.hdr[L - 1].ny;
    f.child_y_min = s.hdr[L].y_min, f.child_y_inc = s.hdr[L].y_inc;
    f.parent_y_min = s.hdr[L - 1].y_min, f.parent_y_inc = s.hdr[L - 1].y_inc;
    return f;
}

namespace {

// Parent row of the cell holding child row j (floor of its parent
// coordinate), kept within a range the integer conversion can hold.
int parent_cell_row(const nest_frame& f, int j) {
    const double y = f.child_y_min + static_cast<double>(j) * f.child_y_inc;
    double u = std::floor((y - f.parent_y_min) / f.parent_y_inc);
    if (!std::isfinite(u)) u = 0;
    u = std::clamp(u, -4.0, static_cast<double>(f.parent_ny) + 4.0);
    return static_cast<int>(u);
}

row_range clip(int first, int end, int lo, int hi) {
    row_range r{std::max(first, lo), std::min(end, hi)};
    if (r.empty()) r = row_range{};
    return r;
}

}  // namespace

row_range frame_rows_x(const nest_frame& f, const row_range& child) {
    const row_range c = intersect(child, {0, f.child_ny});
    if (c.empty()) return {};
    // The interval of the frame vector that brackets a child row, and the
    // bilinear corners of the letting-out correction, are the parent cell of
    // the row and the row above; one more row on each side absorbs the
    // rounding of the two ways those positions are computed.
    const int lo = parent_cell_row(f, c.first) - 1;
    const int hi = parent_cell_row(f, c.end - 1) + 3;
    return clip(lo, hi, f.ll_row, f.ul_row + 1);
}

std::vector<row_range> frame_rows_y(const nest_frame& f, const row_range& child) {
    std::vector<row_range> out;
    const int lo = std::max(f.ll_row, 0), hi = std::min(f.ul_row + 1, f.parent_ny);
    // South edge: the frame row, the next one (the flux across the edge is
    // interpolated between them) and the rows around child row 1.
    if (child.contains(0)) out.push_back(clip(f.ll_row, f.ll_row + 4, lo, hi));
    // North edge: the face row below the frame row, the frame row, and the
    // rows around the last child row.
    if (child.contains(f.child_ny - 1)) {
        row_range n = clip(f.ul_row - 2, f.ul_row + 1, lo, hi);
        if (!out.empty() && n.first <= out.back().end)
            out.back().end = std::max(out.back().end, n.end);
        else
            out.push_back(n);
    }
    return out;
}

row_range feedback_parent_rows(const nest_frame& f, const row_range& child) {
    const int r = f.ratio;
    const row_range c = intersect(child, {0, f.child_ny});
    if (c.empty() || r < 1) return {};
    // Block bp covers child rows bp*r .. bp*r + r - 1.
    const int bp_first = (c.first + r - 1) / r;
    const int bp_end = std::min(c.end, f.child_ny) / r;  // blocks ending at or before c.end
    return clip(f.ll_row + 1 + bp_first, f.ll_row + 1 + bp_end, f.ll_row + 2, f.ul_row - 1);
}

row_range feedback_child_rows(const nest_frame& f, const row_range& parent) {
    const row_range p = intersect(parent, {f.ll_row + 2, f.ul_row - 1});
    if (p.empty()) return {};
    const int r = f.ratio;
    return clip((p.first - f.ll_row - 1) * r, (p.end - f.ll_row - 1) * r, 0, f.child_ny);
}

row_range interp_parent_rows(const nest_frame& f, const row_range& child) {
    const row_range c = intersect(child, {0, f.child_ny});
    if (c.empty() || f.parent_ny < 1) return {};
    const int lo = parent_cell_row(f, c.first) - 1;
    const int hi = parent_cell_row(f, c.end - 1) + 3;
    // The stencil indices are clamped to the parent: rows beyond its edges
    // stand for its edge rows.
    return clip(std::min(lo, f.parent_ny - 1), std::max(hi, 1), 0, f.parent_ny);
}

std::vector<row_transfer> pieces_of(const level_partition& part, const row_range& rows) {
    std::vector<row_transfer> out;
    for (int p = 0; p < part.bands(); ++p) {
        const row_range r = intersect(part.owned(p), rows);
        if (!r.empty()) out.push_back({p, r});
    }
    return out;
}

}  // namespace pelago
