// Nesting geometry: spacing ratios, corner points and indices, corner check.
#include <gtest/gtest.h>

#include <string>

#include "solver/state.h"
#include "solver/stepping/nesting_rules.h"

using namespace pelago;

namespace {

// Node-registered header from the first node, spacing and node count.
level_header axis_header(double x_min, double x_inc, int nx, double y_min, double y_inc, int ny) {
    level_header h;
    h.nx = nx;
    h.ny = ny;
    h.nm = static_cast<uint32_t>(nx * ny);
    h.x_min = x_min;
    h.x_inc = x_inc;
    h.x_max = x_min + (nx - 1) * x_inc;
    h.y_min = y_min;
    h.y_inc = y_inc;
    h.y_max = y_min + (ny - 1) * y_inc;
    return h;
}

nest_state two_levels(double px_inc, double py_inc, double cx_inc, double cy_inc) {
    nest_state s;
    init_nest_state(s);
    s.hdr[0] = axis_header(0, px_inc, 40, 0, py_inc, 40);
    s.hdr[1] = axis_header(0.32, cx_inc, 20, 0.32, cy_inc, 20);
    return s;
}

}  // namespace

TEST(NestSpacing, RatiosAndMessages) {
    struct row {
        double px, py, cx, cy;
        int result, ratio;
        std::vector<std::string> lines;  // lines expected on standard error
    } rows[] = {
        // 0.03 / 0.0115 = 2.608696: rounded ratio 3 is not close enough.
        {0.03, 0.03, 0.0115, 0.0115, -1, 0,
         {"PELAGO ERROR: X increments of inner (1) and outer (0) grids are incompatible.\n"
          "\tInteger ratio of parent (1) to doughter (0) X increments = 3\n"
          "\tActual  ratio as a floating point = 2.608696\n"
          "\tDifference between the two cannot exceed 1e-5\n"}},
        // x passes, y fails: only the Y message.
        {0.03, 0.03, 0.01, 0.0115, -1, 0,
         {"PELAGO ERROR: Y increments of inner (1) and outer (0) grids are incompatible.\n"
          "\tInteger ratio of parent (1) to doughter (0) Y increments = 3\n"}},
        // Both integer, but 3 in x and 2 in y.
        {0.03, 0.03, 0.01, 0.015, -1, 0,
         {"PELAGO ERROR: X/Y increments of inner (1) and outer (0) grid do not divide equaly.\n"
          "\tinc_x(0) = 0.030000\t inc_x(1) = 0.010000.\n"
          "\tinc_y(0) = 0.030000\t inc_y(1) = 0.015000.\n"
          "\tRatio of X increments (round(inc_x(0) / inc_x(1)) = 3.\n"
          "\tRatio of Y increments (round(inc_y(0) / inc_y(1)) = 2.\n"}},
        // A difference of 1e-6 from an integer passes.
        {0.03, 0.03, 0.03 / 3.000001, 0.03 / 3.000001, 0, 3, {}},
        {300, 300, 100, 100, 0, 3, {}},
        {1, 1, 1, 1, 0, 1, {}},
        // A spacing that is not a positive number cannot be divided.
        {0.03, 0.03, 0.0, 0.01, -1, 0,
         {"PELAGO ERROR: X increments of inner (1) and outer (0) grids are incompatible.\n"}},
    };
    for (const row& r : rows) {
        nest_state s = two_levels(r.px, r.py, r.cx, r.cy);
        testing::internal::CaptureStderr();
        const int result = check_nest_spacing(s, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(testing::Message() << r.cx << " / " << r.cy);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(s.ratio[1], r.ratio);
        if (r.lines.empty()) {
            EXPECT_EQ(err, "");
        }
        for (const std::string& l : r.lines) EXPECT_NE(err.find(l), std::string::npos) << err;
        if (r.result == 0) continue;
        // One failure, one message: an X failure stops before the Y test.
        EXPECT_EQ(err.find("PELAGO ERROR"), err.rfind("PELAGO ERROR")) << err;
    }
}

TEST(NestCorners, PointsAndIndicesOfTheExample) {
    // Parent x_min 0, x_inc 0.03; child nodes 0.32 .. 0.88 every 0.01 (57 nodes).
    nest_state s;
    init_nest_state(s);
    s.hdr[0] = axis_header(0, 0.03, 40, 0, 0.03, 40);
    s.hdr[1] = axis_header(0.32, 0.01, 57, 0.32, 0.01, 57);
    ASSERT_EQ(check_nest_spacing(s, 1), 0);
    set_nest_corners(s, 1);
    EXPECT_NEAR(s.ll_x[1], 0.3, 1e-12);
    EXPECT_NEAR(s.ul_x[1], 0.3, 1e-12);
    EXPECT_NEAR(s.ur_x[1], 0.9, 1e-12);
    EXPECT_NEAR(s.lr_x[1], 0.9, 1e-12);
    EXPECT_NEAR(s.ll_y[1], 0.3, 1e-12);
    EXPECT_NEAR(s.ur_y[1], 0.9, 1e-12);
    EXPECT_EQ(s.ll_col[1], 10);
    EXPECT_EQ(s.ul_col[1], 10);
    EXPECT_EQ(s.lr_col[1], 30);
    EXPECT_EQ(s.ur_col[1], 30);
    EXPECT_EQ(s.ll_row[1], 10);
    EXPECT_EQ(s.lr_row[1], 10);
    EXPECT_EQ(s.ul_row[1], 30);
    EXPECT_EQ(s.ur_row[1], 30);
    // The run report prints LL column ll_col + 2 and UR column ur_col: the
    // one-based first and last parent columns strictly inside the child.
    EXPECT_EQ(s.ll_col[1] + 2, 12);
    EXPECT_EQ(s.ur_col[1], 30);
}

TEST(NestCorners, CornerCheckPassesAlignedChildren) {
    // Outer cell edges on parent cell edges, for several ratios, offsets and
    // parent origins (including negative coordinates and metre grids).
    struct row {
        double px0, pinc;
        int first_cell, cells, ratio;
    } rows[] = {
        {0, 0.03, 10, 19, 3},   {0, 0.03, 1, 5, 2},      {-12.5, 0.25, 7, 30, 5},
        {1000, 300, 20, 19, 3}, {-3.0e5, 1000, 3, 4, 1}, {0.1, 0.1, 0, 1, 7},
    };
    for (const row& r : rows) {
        const double cinc = r.pinc / r.ratio;
        const int n = r.cells * r.ratio;
        // West edge of parent cell first_cell (its node minus half a spacing),
        // plus half a child spacing, is the child's first node.
        const double x0 = r.px0 + r.first_cell * r.pinc - r.pinc / 2 + cinc / 2;
        level_header p = axis_header(r.px0, r.pinc, 80, r.px0, r.pinc, 80);
        level_header c = axis_header(x0, cinc, n, x0, cinc, n);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_nest_corners(p, c), 0) << r.px0 << " " << r.pinc << " " << r.ratio;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(NestCorners, CornerCheckRefusesMisalignedChildren) {
    const level_header p = axis_header(0, 0.03, 40, 0, 0.03, 40);
    struct row {
        double x0, y0;
        int nx, ny;
        int result;
        std::vector<std::string> lines;
    } rows[] = {
        // Aligned: 0.32 .. 0.88.
        {0.32, 0.32, 57, 57, 0, {}},
        // Shifted east by a third of a parent cell: both x edges fall off.
        {0.33, 0.32, 57, 57, -1,
         {"Lower left corner of doughter grid does not obey to the nesting rules.\nX_MIN should "
          "be (in grid registration):\n\t0.320000\n",
          "Upper right corner of doughter grid does not obey to the nesting rules.\nX_MAX should "
          "be (in grid registration):\n\t0.880000\n"}},
        // Shifted north by 0.01: the two Y messages only.
        {0.32, 0.31, 57, 57, -1,
         {"Lower left corner of doughter grid does not obey to the nesting rules.\nY_MIN should "
          "be (in grid registration):\n\t0.320000\n",
          "Upper right corner of doughter grid does not obey to the nesting rules.\nY_MAX should "
          "be (in grid registration):\n\t0.880000\n"}},
        // Lower left aligned, one node too many in x: only X_MAX is off.
        {0.32, 0.32, 58, 57, -1,
         {"Upper right corner of doughter grid does not obey to the nesting rules.\nX_MAX should "
          "be (in grid registration):\n\t0.880000\n"}},
        // Within a quarter of a parent spacing (0.0075) of alignment: tolerated.
        {0.325, 0.315, 57, 57, 0, {}},
    };
    for (const row& r : rows) {
        const level_header c = axis_header(r.x0, 0.01, r.nx, r.y0, 0.01, r.ny);
        testing::internal::CaptureStderr();
        const int result = check_nest_corners(p, c);
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(testing::Message() << r.x0 << " " << r.y0 << " " << r.nx);
        EXPECT_EQ(result, r.result);
        std::size_t total = 0;
        for (const std::string& l : r.lines) {
            EXPECT_NE(err.find(l), std::string::npos) << err;
            total += l.size();
        }
        EXPECT_EQ(err.size(), total) << err;  // no other message
    }
}
