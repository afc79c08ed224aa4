#include "solver/stepping/nesting_rules.h"

#include <cmath>
#include <cstdio>

namespace pelago {

namespace {

// Integer ratio test of one direction; prints the three-line message on failure.
bool ratio_ok(double parent_inc, double child_inc, int L, const char* axis, int& ir) {
    double m = parent_inc / child_inc;
    // A zero, negative or non-finite spacing (a header with one column, or
    // reversed limits) has no ratio; converting it to int would be undefined.
    if (!(parent_inc > 0) || !(child_inc > 0) || !std::isfinite(m) || m > 1.0e6) {
        std::fprintf(stderr,
                     "PELAGO ERROR: %s increments of inner (%d) and outer (%d) grids are incompatible.\n",
                     axis, L, L - 1);
        std::fprintf(stderr, "\tinc(%d) = %g\t inc(%d) = %g: spacings must be positive numbers.\n",
                     L - 1, parent_inc, L, child_inc);
        return false;
    }
    ir = static_cast<int>(std::floor(m + 0.5));
    if (std::fabs(m - ir) > 1e-5) {
        std::fprintf(stderr,
                     "PELAGO ERROR: %s increments of inner (%d) and outer (%d) grids are incompatible.\n",
                     axis, L, L - 1);
        std::fprintf(stderr, "\tInteger ratio of parent (%d) to doughter (%d) %s increments = %d\n", L,
                     L - 1, axis, ir);
        std::fprintf(stderr,
                     "\tActual  ratio as a floating point = %f\n\tDifference between the two cannot "
                     "exceed 1e-5\n",
                     m);
        return false;
    }
    return true;
}

// Nearest parent node; a position that is not a number or lies absurdly far
// off the grid gives -1 (outside), which the nesting check then refuses.
int nearest_index(double v, double v0, double inc) {
    const double k = std::floor((v - v0) / inc + 0.5);
    if (!std::isfinite(k) || k < -1.0e9 || k > 1.0e9) return -1;
    return static_cast<int>(k);
}

}  // namespace

int check_nest_spacing(nest_state& s, int L) {
    const level_header& p = s.hdr[L - 1];
    const level_header& c = s.hdr[L];
    int ix = 0, iy = 0;
    if (!ratio_ok(p.x_inc, c.x_inc, L, "X", ix)) return -1;
    if (!ratio_ok(p.y_inc, c.y_inc, L, "Y", iy)) return -1;
    if (ix != iy) {
        std::fprintf(stderr,
                     "PELAGO ERROR: X/Y increments of inner (%d) and outer (%d) grid do not divide "
                     "equaly.\n",
                     L, L - 1);
        std::fprintf(stderr, "\tinc_x(%d) = %f\t inc_x(%d) = %f.\n", L - 1, p.x_inc, L, c.x_inc);
        std::fprintf(stderr, "\tinc_y(%d) = %f\t inc_y(%d) = %f.\n", L - 1, p.y_inc, L, c.y_inc);
        std::fprintf(stderr, "\tRatio of X increments (round(inc_x(%d) / inc_x(%d)) = %d.\n", L - 1, L,
                     ix);
        std::fprintf(stderr, "\tRatio of Y increments (round(inc_y(%d) / inc_y(%d)) = %d.\n", L - 1, L,
                     iy);
        return -1;
    }
    if (ix < 1) {
        std::fprintf(stderr,
                     "PELAGO ERROR: inner grid (%d) is coarser than its outer grid (%d); a nested "
                     "grid must refine its parent.\n",
                     L, L - 1);
        return -1;
    }
    s.ratio[L] = ix;
    return 0;
}

void set_nest_corners(nest_state& s, int L) {
    const level_header& p = s.hdr[L - 1];
    const level_header& c = s.hdr[L];
    double west = c.x_min - c.x_inc / 2 - p.x_inc / 2;
    double east = c.x_max + c.x_inc / 2 + p.x_inc / 2;
    double south = c.y_min - c.y_inc / 2 - p.y_inc / 2;
    double north = c.y_max + c.y_inc / 2 + p.y_inc / 2;
    s.ll_x[L] = west, s.ll_y[L] = south;
    s.ul_x[L] = west, s.ul_y[L] = north;
    s.ur_x[L] = east, s.ur_y[L] = north;
    s.lr_x[L] = east, s.lr_y[L] = south;
    s.ll_row[L] = s.lr_row[L] = nearest_index(south, p.y_min, p.y_inc);
    s.ul_row[L] = s.ur_row[L] = nearest_index(north, p.y_min, p.y_inc);
    s.ll_col[L] = s.ul_col[L] = nearest_index(west, p.x_min, p.x_inc);
    s.ur_col[L] = s.lr_col[L] = nearest_index(east, p.x_min, p.x_inc);
}

int check_nest_corners(const level_header& p, const level_header& c) {
    // A child's west/south outer cell edge must lie on a parent cell edge, i.e.
    // child first node = parent node + half a parent spacing + half a child
    // spacing; the east/north edge: parent node + half parent - half child.
    // The reference parent node is the one nearest to the ideal position.
    auto expected_low = [](double v, double v0, double pinc, double cinc) {
        double k = std::floor((v - cinc / 2 - pinc / 2 - v0) / pinc + 0.5);
        return v0 + k * pinc + pinc / 2 + cinc / 2;
    };
    auto expected_high = [](double v, double v0, double pinc, double cinc) {
        double k = std::floor((v + cinc / 2 - pinc / 2 - v0) / pinc + 0.5);
        return v0 + k * pinc + pinc / 2 - cinc / 2;
    };
    int bad = 0;
    double ex = expected_low(c.x_min, p.x_min, p.x_inc, c.x_inc);
    double ey = expected_low(c.y_min, p.y_min, p.y_inc, c.y_inc);
    if (std::fabs(c.x_min - ex) > p.x_inc / 4) {
        std::fprintf(stderr,
                     "Lower left corner of doughter grid does not obey to the nesting rules.\nX_MIN "
                     "should be (in grid registration):\n\t%f\n",
                     ex);
        bad = 1;
    }
    if (std::fabs(c.y_min - ey) > p.y_inc / 4) {
        std::fprintf(stderr,
                     "Lower left corner of doughter grid does not obey to the nesting rules.\nY_MIN "
                     "should be (in grid registration):\n\t%f\n",
                     ey);
        bad = 1;
    }
    double fx = expected_high(c.x_max, p.x_min, p.x_inc, c.x_inc);
    double fy = expected_high(c.y_max, p.y_min, p.y_inc, c.y_inc);
    if (std::fabs(c.x_max - fx) > p.x_inc / 4) {
        std::fprintf(stderr,
                     "Upper right corner of doughter grid does not obey to the nesting rules.\nX_MAX "
                     "should be (in grid registration):\n\t%f\n",
                     fx);
        bad = 1;
    }
    if (std::fabs(c.y_max - fy) > p.y_inc / 4) {
        std::fprintf(stderr,
                     "Upper right corner of doughter grid does not obey to the nesting rules.\nY_MAX "
                     "should be (in grid registration):\n\t%f\n",
                     fy);
        bad = 1;
    }
    return bad ? -1 : 0;
}

}  // namespace pelago
