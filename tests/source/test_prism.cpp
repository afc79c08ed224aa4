// Unit prism sources: node selection of the box and centred forms, clipping,
// refusals, geographical coordinates, and the boxes of a prism matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "source/prism.h"

using namespace pelago;

namespace {

// Runs fn and returns what it wrote to stderr as one string. fn's own result is dropped, so
// callers pass a lambda that stores the return code in a captured variable.
template <class F>
std::string stderr_of(F&& fn) {
    // Text still buffered before the capture starts would otherwise be counted as output of fn.
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// The surface that holds 1 exactly on columns c0..c1 and rows r0..r1.
std::vector<double> rectangle(int nx, int ny, int c0, int c1, int r0, int r1) {
    // The product is widened to size_t before multiplying. Starting from all zeros means a range
    // with c0 > c1 skips the inner loop and gives the flat surface.
    std::vector<double> v(static_cast<std::size_t>(nx) * ny, 0.0);
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) v[static_cast<std::size_t>(r) * nx + c] = 1.0;
    return v;
}

// Counts exact 1.0 values only, so a node holding a fraction or a leftover 7.0 is not counted.
int count_ones(const std::vector<double>& v) {
    int n = 0;
    for (double x : v) n += x == 1.0;
    return n;
}

// One accepted call of build_prism and its result. In mode 1, a/b/c/d are the west, east, south
// and north limits; in mode 2, the centre x and y, then the half-widths in nodes.
struct prism_case {
    const char* name;
    int mode;
    double a, b, c, d;
    int c0, c1, r0, r1;  // expected range; c0 > c1 for a flat surface
    int nodes;
    // The default lets silent cases leave the field out; they then require stderr to be empty.
    const char* warning = "";  // after "PELAGO: Warning, the prism <a/b/c/d> "
};

TEST(Prism, NodeSelectionOfBothFormsWithClipping) {
    // 30 x 30 nodes, x and y 0 .. 29 by 1.
    const int nx = 30, ny = 30;
    const char* const empty = "holds no node of the grid (0 of 0 nodes): the sea starts flat.\n";
    // A box leaves out its rounded lower limit and keeps its upper one: 1.5/4.49/0.4/2.5 rounds to
    // 2, 4, 0, 3, giving columns 3..4 and rows 1..3, 6 nodes. Warnings count nodes before
    // clipping: -5/3/-5/2 spans columns -4..3 and rows -4..2, 8 x 7 = 56, of which 4 x 3 = 12 lie
    // on the grid.
    const prism_case cases[] = {
        {"box 2/5/3/4", 1, 2, 5, 3, 4, 3, 5, 4, 4, 3},
        {"box 2/2.4/3/4 is empty", 1, 2, 2.4, 3, 4, 1, 0, 0, 0, 0, empty},
        {"box limits between nodes round half up", 1, 1.5, 4.49, 0.4, 2.5, 3, 4, 1, 3, 6},
        {"centred 10/20/2/1", 2, 10, 20, 2, 1, 8, 12, 19, 21, 15},
        {"centred half-widths truncated", 2, 10, 20, 2.9, 1.7, 8, 12, 19, 21, 15},
        {"centred on the nearest node", 2, 10.5, 19.49, 0, 0, 11, 11, 19, 19, 1},
        {"centred negative half-width is empty", 2, 10, 20, -1, 1, 1, 0, 0, 0, 0, empty},
        {"box clipped south-west", 1, -5, 3, -5, 2, 0, 3, 0, 2, 12,
         "reaches outside the grid: 12 of its 56 nodes are kept.\n"},
        {"box clipped north-east", 1, 27, 40, 27, 40, 28, 29, 28, 29, 4,
         "reaches outside the grid: 4 of its 169 nodes are kept.\n"},
        {"centred clipped at a corner", 2, 0, 29, 2, 2, 0, 2, 27, 29, 9,
         "reaches outside the grid: 9 of its 25 nodes are kept.\n"},
        {"centred half a cell west of the grid rounds up", 2, -0.5, 5, 1, 0, 0, 1, 5, 5, 2,
         "reaches outside the grid: 2 of its 3 nodes are kept.\n"},
        {"box covering more than the grid", 1, -100, 100, -100, 100, 0, 29, 0, 29, 900,
         "reaches outside the grid: 900 of its 40000 nodes are kept.\n"},
    };
    for (const auto& k : cases) {
        std::vector<double> out(nx * ny, 7.0);  // stale contents must go
        int rc = 0;
        const std::string err = stderr_of([&] {
            rc = build_prism(nx, ny, 0.0, 0.0, 1.0, 1.0, k.a, k.b, k.c, k.d, k.mode, out);
        });
        ASSERT_EQ(rc, 0) << k.name << err;
        char head[128];
        // %g prints the limits in short form, such as 2.4 or -5, as the message must show them.
        std::snprintf(head, sizeof head, "PELAGO: Warning, the prism %g/%g/%g/%g ", k.a, k.b, k.c, k.d);
        EXPECT_EQ(err, k.warning[0] ? head + std::string(k.warning) : "") << k.name;
        EXPECT_EQ(out, rectangle(nx, ny, k.c0, k.c1, k.r0, k.r1)) << k.name;
        // The hand-written count also guards the table itself, since a mistyped range would change
        // the number of ones.
        EXPECT_EQ(count_ones(out), k.nodes) << k.name;
    }
}

// A refusal must return -1, print a single line with the program's prefix and leave every value of
// the destination as it was.
TEST(Prism, RefusalsLeaveTheDestinationUntouched) {
    const int nx = 30, ny = 30;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct refusal {
        const char* name;
        int mode;
        double a, b, c, d;
        double x_inc;
        std::size_t size;
    };
    // Lying outside takes precedence over being empty: 3/3.4 rounds to 3 and 3 and holds no row,
    // yet the box is refused because its columns 41..50 are off the grid. In the overflow case all
    // inputs are finite, but -1e308 - 1e308 is not. The last case is one value short of 30 x 30.
    const refusal cases[] = {
        {"box east of the grid", 1, 40, 50, 0, 4, 1, 900},
        {"box east of the grid holding no row", 1, 40, 50, 3, 3.4, 1, 900},
        {"box just west of the grid holding no column", 1, -0.4, -0.1, 0, 4, 1, 900},
        {"box west of the grid", 1, -10, -2, 0, 4, 1, 900},
        {"box beyond the last row", 1, 0, 4, 29, 40, 1, 900},  // first row 30
        {"centred south-west of the grid", 2, -10, -10, 2, 2, 1, 900},
        {"centred far away", 2, 1e300, 5, 2, 2, 1, 900},
        {"range overflowing to infinity", 2, -1e308, 5, 1e308, 1, 1, 900},
        {"no prism form", 0, 2, 5, 3, 4, 1, 900},
        {"unknown form", 3, 2, 5, 3, 4, 1, 900},
        {"not a number", 1, nan, 5, 3, 4, 1, 900},
        {"infinite", 1, 2, inf, 3, 4, 1, 900},
        {"zero spacing", 1, 2, 5, 3, 4, 0, 900},
        {"short destination", 1, 2, 5, 3, 4, 1, 899},
    };
    for (const auto& k : cases) {
        std::vector<double> out(k.size, 7.0);
        int rc = 0;
        const std::string err = stderr_of([&] {
            rc = build_prism(nx, ny, 0.0, 0.0, k.x_inc, 1.0, k.a, k.b, k.c, k.d, k.mode, out);
        });
        EXPECT_EQ(rc, -1) << k.name;
        // rfind with position 0 matches only at the start, so this is a prefix test. It also
        // rejects empty output, for which both sides of the next check would be npos.
        EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << k.name << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << k.name << ": one line, got " << err;
        EXPECT_EQ(out, std::vector<double>(k.size, 7.0)) << k.name;
    }
    std::vector<double> out(nx * ny);
    const std::string err =
        stderr_of([&] { build_prism(nx, ny, 0.0, 0.0, 1.0, 1.0, 40, 50, 0, 4, 1, out); });
    // The loop checks only the shape of the messages; this pins the full wording once.
    EXPECT_EQ(err, "PELAGO: the prism 40/50/0/4 lies wholly outside the grid\n");
}

TEST(Prism, GeographicalGridAndTheHeaderForms) {
    // Degrees: x -10.5 .. -8 by 0.25 (11 columns), y 35.25 .. 36.75 by 0.25 (7 rows).
    grid_header g{};
    g.nx = 11, g.ny = 7;
    g.x_min = -10.5, g.x_max = -8.0, g.y_min = 35.25, g.y_max = 36.75;
    level_header l;
    l.nx = 11, l.ny = 7, l.nm = 77;
    l.x_min = -10.5, l.y_min = 35.25, l.x_inc = l.y_inc = 0.25;

    // The nodes with -10 < lon <= -9.5 and 36 < lat <= 36.5: columns 3, 4 and
    // rows 4, 5.
    std::vector<double> a(77), b(77), c(77);
    // With 0.25 spacing, (-10 + 10.5) / 0.25 = 2, so the first column is 3, and (36 - 35.25) /
    // 0.25 = 3, so the first row is 4. These values are exact in binary, so no rounding error
    // blurs the limits.
    ASSERT_EQ(build_prism(g, 0.25, 0.25, -10.0, -9.5, 36.0, 36.5, 1, a), 0);
    ASSERT_EQ(build_prism(l, 0.25, 0.25, -10.0, -9.5, 36.0, 36.5, 1, b), 0);
    EXPECT_EQ(a, rectangle(11, 7, 3, 4, 4, 5));
    EXPECT_EQ(b, a);
    // Centred on the node nearest (-9.6, 36.1), i.e. (-9.5, 36.0): column 4, row 3.
    ASSERT_EQ(build_prism(g, 0.25, 0.25, -9.6, 36.1, 1, 0, 2, c), 0);
    // The half-widths 1 and 0 count nodes, not degrees: one column either side of column 4, and
    // row 3 alone.
    EXPECT_EQ(c, rectangle(11, 7, 3, 5, 3, 3));
}

TEST(Prism, MatrixBoxes) {
    // -Fk0/10/0/4/2x5: 2 rows x 5 columns of 10 x 4 prisms.
    prism_spec m;
    m.prism_mode = 1;
    m.prism_box = {0, 10, 0, 4};
    m.prism_rows = 2, m.prism_cols = 5;
    m.prism_dx = 10, m.prism_dy = 4;
    EXPECT_EQ(prism_box_at(m, 0), (std::array<double, 4>{0, 10, 0, 4}));
    EXPECT_EQ(prism_box_at(m, 1), (std::array<double, 4>{10, 20, 0, 4}));
    // Prisms are numbered along x first: 9 is column 9 % 5 = 4 and row 9 / 5 = 1, so the box moves
    // by 4 x 10 and 1 x 4.
    EXPECT_EQ(prism_box_at(m, 9), (std::array<double, 4>{40, 50, 4, 8}));

    // Centred form: the centre moves, the half-widths stay.
    prism_spec c = m;
    c.prism_mode = 2;
    c.prism_box = {5, 2, 3, 1};
    // Prism 6 is column 1, row 1, so the centre goes from (5, 2) to (15, 6).
    EXPECT_EQ(prism_box_at(c, 6), (std::array<double, 4>{15, 6, 3, 1}));
}

TEST(Prism, MatrixPrismsTileTheirRegionOnce) {
    // -Fk0/10/0/4/2 on a grid x, y 0 .. 20 by 1: 5 columns x 2 rows of 2 x 2
    // prisms. Every node with 0 < x <= 10 and 0 < y <= 4 belongs to exactly
    // one prism, and no other node to any.
    prism_spec m;
    m.prism_mode = 1;
    m.prism_box = {0, 2, 0, 2};
    m.prism_rows = 2, m.prism_cols = 5;
    m.prism_dx = 2, m.prism_dy = 2;
    const int nx = 21, ny = 21;
    // Adding up the prisms exposes both faults of a tiling: a shared node would sum to 2 and a gap
    // would stay 0.
    std::vector<double> sum(nx * ny, 0.0), one(nx * ny);
    for (int k = 0; k < m.prism_rows * m.prism_cols; ++k) {
        const auto box = prism_box_at(m, k);
        // The same buffer serves each prism, which relies on build_prism overwriting every node.
        ASSERT_EQ(build_prism(nx, ny, 0, 0, 1, 1, box[0], box[1], box[2], box[3], 1, one), 0);
        EXPECT_EQ(count_ones(one), 4) << k;
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
    }
    // Ten prisms of 4 nodes make 40, exactly columns 1..10 by rows 1..4.
    EXPECT_EQ(sum, rectangle(nx, ny, 1, 10, 1, 4));
}

}  // namespace
