// Nested stepping and the parent-child exchange: intp_lin, the boundary flux
// transfer, the edge copy, the initial interpolation, the feedback, the
// maximum trackers, and whole nested runs against a single-grid run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/diagnostics/maxima.h"
#include "solver/intp_lin.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"
#include "solver/stepping/level_step.h"
#include "solver/stepping/nesting.h"
#include "solver/stepping/nesting_rules.h"
#include "solver/stepping/timestep.h"

using namespace pelago;

namespace {

using testlevel::child_of;
using testlevel::grid;

// Allocates level L of s with header h and depth bat (z range from bat).
void add_level(nest_state& s, int L, const level_header& h, const std::vector<double>& bat) {
    ASSERT_EQ(testlevel::setup_level(s, L, h, bat), 0);
}

double node_x(const level_header& h, int c) { return h.x_min + c * h.x_inc; }
double node_y(const level_header& h, int r) { return h.y_min + r * h.y_inc; }

// Small two-level set: parent 12 x 12 at spacing 3, child of ratio 3 over
// parent cells 3..6 (corner nodes 2 and 7), 12 x 12 at spacing 1, depth 10.
void small_pair(nest_state& s) {
    init_nest_state(s);
    s.n_workers = 1;
    s.dt[0] = 0.1;
    const level_header p = grid(0, 0, 3, 12, 12);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, std::vector<double>(p.nm, 10.0)));
    const level_header c = child_of(p, 2, 4, 3);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 1, c, std::vector<double>(c.nm, 10.0)));
}

}  // namespace

// ---------------------------------------------------------------- intp_lin

TEST(IntpLin, InterpolatesAndExtrapolatesBothWays) {
    struct row {
        std::vector<double> x, y, xi, expected;
    } rows[] = {
        {{0, 1, 2}, {0, 10, 20}, {-1, 0.5, 3}, {-10, 5, 30}},
        {{2, 1, 0}, {20, 10, 0}, {0.5}, {5}},
        {{2, 1, 0}, {20, 10, 0}, {3, -1, 1.5}, {30, -10, 15}},
        // Abscissae out of order and repeated, with a kink at x = 1.
        {{0, 1, 3}, {0, 2, 0}, {2, 0.5, 2, 4, -2, 1}, {1, 1, 1, -1, -4, 2}},
        // Equal neighbours inside the set are accepted.
        {{0, 1, 1, 2}, {0, 1, 5, 6}, {0.5, 1.5}, {0.5, 5.5}},
        // Two points: one interval extended on both sides.
        {{10, 20}, {1, 3}, {0, 15, 30}, {-1, 2, 5}},
    };
    for (const row& r : rows) {
        std::vector<double> yi(r.xi.size(), -99);
        testing::internal::CaptureStderr();
        const int rc = intp_lin(r.x.data(), r.y.data(), static_cast<int>(r.x.size()),
                                static_cast<int>(r.xi.size()), r.xi.data(), yi.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(rc, 0);
        for (std::size_t o = 0; o < yi.size(); ++o)
            EXPECT_NEAR(yi[o], r.expected[o], 1e-12) << "xi = " << r.xi[o];
    }
}

TEST(IntpLin, ReportsTheFirstPointBreakingMonotonicity) {
    struct row {
        std::vector<double> x;
        int expected;
    } rows[] = {
        {{0, 1, 0.5}, 2},
        {{0, 1, 2, 3, 2.5, 1}, 4},
        {{3, 2, 1, 1.5}, 3},
        {{1, 1, 2}, 2},  // equal first values make a decreasing set
    };
    for (const row& r : rows) {
        const std::vector<double> y(r.x.size(), 1.0), xi = {0.25, 0.75};
        std::vector<double> yi = {-7, -8};
        testing::internal::CaptureStderr();
        const int rc =
            intp_lin(r.x.data(), y.data(), static_cast<int>(r.x.size()), 2, xi.data(), yi.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "intp_lin: Fatal Error: x-values are not monotonically increasing/decreasing!\n");
        EXPECT_EQ(rc, r.expected);
        EXPECT_EQ(yi, (std::vector<double>{-7, -8}));  // left unchanged
    }
}

TEST(IntpLin, DegenerateSets) {
    const double x[] = {4, 4}, y[] = {1, 3}, xi[] = {3, 4, 5};
    double yi[3];
    // A repeated pair has no slope: one of its two values, never a division by 0.
    ASSERT_EQ(intp_lin(x, y, 2, 3, xi, yi), 0);
    for (double v : yi) EXPECT_TRUE(v == 1 || v == 3) << v;
    // One point: constant.
    ASSERT_EQ(intp_lin(x, y, 1, 3, xi, yi), 0);
    EXPECT_EQ(yi[0], 1);
    EXPECT_EQ(yi[2], 1);
    // No point at all is refused with a message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(intp_lin(x, y, 0, 3, xi, yi), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: intp_lin"), std::string::npos);
}

// ------------------------------------------------------- geometry of a child

TEST(NestLevel, CoordinateArraysAndTheInsideRule) {
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(small_pair(s));
    const level_header& c = s.hdr[1];
    EXPECT_EQ(s.ll_col[1], 2);
    EXPECT_EQ(s.lr_col[1], 7);
    EXPECT_EQ(s.ul_row[1], 7);
    ASSERT_EQ(s.parent_x[1].size(), 6u);
    ASSERT_EQ(s.child_y[1].size(), 12u);
    // Positions along the edges: the nodes of both levels, parent_x[0] on the
    // corner node half a parent cell west of the child's western edge.
    EXPECT_DOUBLE_EQ(s.parent_x[1][0], node_x(s.hdr[0], 2));
    EXPECT_DOUBLE_EQ(s.parent_x[1][0], c.x_min - c.x_inc / 2 - 1.5);
    EXPECT_DOUBLE_EQ(s.parent_x[1][5], node_x(s.hdr[0], 7));
    EXPECT_DOUBLE_EQ(s.parent_y[1][1], node_y(s.hdr[0], 3));
    EXPECT_DOUBLE_EQ(s.child_x[1][0], c.x_min);
    EXPECT_DOUBLE_EQ(s.child_y[1][11], c.y_min + 11);

    // A child whose corner nodes fall off the parent grid is refused: the
    // boundary exchange would read parent rows or columns that do not exist.
    const level_header p = s.hdr[0];
    struct row {
        int ll, cells;
        bool ok;
    } rows[] = {{0, 10, true}, {-1, 4, false}, {2, 8, true}, {2, 9, false}, {5, 12, false}};
    for (const row& r : rows) {
        nest_state t;
        init_nest_state(t);
        t.dt[0] = 0.1;
        ASSERT_NO_FATAL_FAILURE(add_level(t, 0, p, std::vector<double>(p.nm, 10.0)));
        const level_header c2 = child_of(p, r.ll, r.cells, 3);
        t.hdr[1] = c2;
        t.hdr[1].z_min = -10;
        t.bat[1].assign(c2.nm, 10.0);
        testing::internal::CaptureStderr();
        int rc = alloc_level(t, 1);
        if (rc == 0) rc = prepare_nest_level(t, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, r.ok ? 0 : -1) << r.ll << " " << r.cells;
        EXPECT_EQ(err.find("does not fit inside grid 0") != std::string::npos, !r.ok) << err;
        if (!r.ok) {
            // step_nested refuses the level too instead of reading outside.
            testing::internal::CaptureStderr();
            EXPECT_EQ(step_nested(t, level_stepper{solver_path::reference, false}, 1, 1), -1);
            EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        }
    }
}

// --------------------------------------------------------- boundary fluxes

namespace {

// A flux linear in both coordinates, f = a + b x + e y, evaluated where each
// face lies: an x flux of element (c, r) at (x_c + x_inc/2, y_r), a y flux at
// (x_c, y_r + y_inc/2).
struct linear_flux {
    double a, b, e;
    double operator()(double x, double y) const { return a + b * x + e * y; }
};

void fill_faces(const level_header& h, const linear_flux& f, nest_axis dir,
                std::vector<double>& out) {
    out.assign(h.nm, 0.0);
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const double x = node_x(h, c) + (dir == nest_axis::x ? h.x_inc / 2 : 0.0);
            const double y = node_y(h, r) + (dir == nest_axis::y ? h.y_inc / 2 : 0.0);
            out[r * h.nx + c] = f(x, y);
        }
}

}  // namespace

TEST(TransferBoundary, LinearParentFluxReachesEveryEdgeFaceWhereItLies) {
    // On each of the four edges, a parent flux varying linearly along and
    // across the edge must arrive at the child's edge faces with the value it
    // has at those faces: the west and south faces lie one child cell inside
    // the child's outer edge, the east and north faces on it. Ratios 3 and 2,
    // fluxes sloping either way, so that an offset along or across shows.
    struct row {
        int ratio;
        linear_flux f;
    } rows[] = {{3, {0.7, 0.05, -0.02}}, {3, {-1.5, -0.013, 0.031}}, {2, {2.0, 0.021, 0.017}}};
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.ratio);
        nest_state s;
        init_nest_state(s);
        s.n_workers = 1;
        s.dt[0] = 0.1;
        const level_header p = grid(100, -40, 3, 12, 12);
        ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, std::vector<double>(p.nm, 10.0)));
        ASSERT_NO_FATAL_FAILURE(
            add_level(s, 1, child_of(p, 2, 4, rw.ratio), std::vector<double>(16 * rw.ratio * rw.ratio, 10.0)));
        const level_header& C = s.hdr[1];
        const int nx = C.nx, ny = C.ny;
        // One dry child node on each edge: no flux whatever the parent carries.
        s.bat[1][5 * nx] = -1.0, s.etaa[1][5 * nx] = 1.0;                    // west, bat + eta = 0
        s.bat[1][2 * nx + nx - 1] = -2.0, s.etaa[1][2 * nx + nx - 1] = 1.0;  // east
        s.bat[1][3] = 0.0;                                                    // south, eta 0
        s.bat[1][(ny - 1) * nx + 4] = 2e-6;                                   // north, 2e-6 <= 1e-5

        std::vector<double> pm, pn, want_m, want_n;
        fill_faces(p, rw.f, nest_axis::x, pm);
        fill_faces(p, rw.f, nest_axis::y, pn);
        fill_faces(C, rw.f, nest_axis::x, want_m);
        fill_faces(C, rw.f, nest_axis::y, want_n);
        level_array<double>& cm = s.fluxm_a[1];
        level_array<double>& cn = s.fluxn_a[1];
        std::fill(cm.begin(), cm.end(), -5.0);
        std::fill(cn.begin(), cn.end(), -5.0);
        transfer_boundary(s, pm, cm, nest_axis::x, 1);
        transfer_boundary(s, pn, cn, nest_axis::y, 1);
        const double tol = 1e-12 * (std::fabs(rw.f.a) + 1);
        for (int r = 0; r < ny; ++r) {
            const int w = r * nx, e = r * nx + nx - 1;
            EXPECT_NEAR(cm[w], r == 5 ? 0.0 : want_m[w], tol) << "west, row " << r;
            EXPECT_NEAR(cm[e], r == 2 ? 0.0 : want_m[e], tol) << "east, row " << r;
            for (int c = 1; c < nx - 1; ++c) ASSERT_EQ(cm[r * nx + c], -5.0);  // interior untouched
        }
        for (int c = 0; c < nx; ++c) {
            const int so = c, no = (ny - 1) * nx + c;
            EXPECT_NEAR(cn[so], c == 3 ? 0.0 : want_n[so], tol) << "south, column " << c;
            EXPECT_NEAR(cn[no], c == 4 ? 0.0 : want_n[no], tol) << "north, column " << c;
            for (int r = 1; r < ny - 1; ++r) ASSERT_EQ(cn[r * nx + c], -5.0);
        }
    }
}

TEST(TransferBoundary, EdgeLetsOutTheChildsExcessOverTheParent) {
    // Parent at rest with its surface rising from 0.1 (current) to 0.3 (new),
    // child surface 0.5 everywhere, 10 m deep. Half way through the parent's
    // step the parent stands at 0.2, so each edge face carries the outward
    // flux sqrt(g h) * 0.3: negative (westwards, southwards) on the west and
    // south edges, positive on the east and north ones. Dry faces carry none;
    // with the edge switched off, or the transfer of earlier releases, the
    // parent's flux (0) arrives as it is. A parent node of land next to the
    // east edge (its surface is the ground, 5 m up) is no water level to
    // compare with: the east faces then keep the parent's flux too.
    const double c0 = std::sqrt(9.806199203 * 10.0) * 0.3;
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        nest_state s;
        ASSERT_NO_FATAL_FAILURE(small_pair(s));
        if (mode == 1) s.nest_edge_absorbs = 0;
        if (mode == 2) {
            s.old_nest_transfer = 1;
            ASSERT_EQ(prepare_nest_level(s, 1), 0);
        }
        const int nx = s.hdr[1].nx, ny = s.hdr[1].ny;
        std::fill(s.etaa[0].begin(), s.etaa[0].end(), 0.1);
        std::fill(s.etad[0].begin(), s.etad[0].end(), 0.3);
        std::fill(s.etaa[1].begin(), s.etaa[1].end(), 0.5);
        s.bat[1][6 * nx] = -1.0, s.etaa[1][6 * nx] = 1.0;  // a dry west face
        if (mode == 3)
            for (int r = 0; r < s.hdr[0].ny; ++r) {
                const int k = r * s.hdr[0].nx + s.lr_col[1];
                s.bat[0][k] = -5.0, s.etaa[0][k] = s.etad[0][k] = 5.0;
            }
        const std::vector<double> none(s.hdr[0].nm, 0.0);
        transfer_boundary(s, none, s.fluxm_a[1], nest_axis::x, 1, 0.5);
        transfer_boundary(s, none, s.fluxn_a[1], nest_axis::y, 1, 0.5);
        const double out = mode == 0 || mode == 3 ? c0 : 0.0;
        for (int r = 0; r < ny; ++r) {
            EXPECT_NEAR(s.fluxm_a[1][r * nx], r == 6 ? 0.0 : -out, 1e-12) << "west " << r;
            EXPECT_NEAR(s.fluxm_a[1][r * nx + nx - 1], mode == 3 ? 0.0 : out, 1e-12) << "east " << r;
        }
        for (int c = 0; c < nx; ++c) {
            // The last column's node lies a third of a parent cell from the land.
            const bool by_land = mode == 3 && c == nx - 1;
            EXPECT_NEAR(s.fluxn_a[1][c], by_land ? 0.0 : -out, 1e-12) << "south " << c;
            EXPECT_NEAR(s.fluxn_a[1][(ny - 1) * nx + c], by_land ? 0.0 : out, 1e-12) << "north " << c;
        }
    }
}

TEST(TransferBoundary, EarlierReleasesTransferOnRequest) {
    // -b: the parent's edge faces as they are (the west and south ones one
    // child cell outside the child's first face), interpolated along the edge
    // with both levels' positions half a cell past their nodes: a linear flux
    // arrives shifted by (child - parent spacing) / 2 along the edge.
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(small_pair(s));
    s.old_nest_transfer = 1;
    ASSERT_EQ(prepare_nest_level(s, 1), 0);  // positions of the earlier transfer
    const level_header& P = s.hdr[0];
    const level_header& C = s.hdr[1];
    const int nx = C.nx, ny = C.ny;
    const linear_flux f{0.7, 0.05, -0.02};
    std::vector<double> pm, pn;
    fill_faces(P, f, nest_axis::x, pm);
    fill_faces(P, f, nest_axis::y, pn);
    const double shift = C.y_inc / 2 - P.y_inc / 2;  // = -1 for ratio 3 at spacing 1
    transfer_boundary(s, pm, s.fluxm_a[1], nest_axis::x, 1);
    transfer_boundary(s, pn, s.fluxn_a[1], nest_axis::y, 1);
    const double x_west = C.x_min - C.x_inc / 2, x_east = C.x_max + C.x_inc / 2;
    const double y_south = C.y_min - C.y_inc / 2, y_north = C.y_max + C.y_inc / 2;
    for (int r = 0; r < ny; ++r) {
        const double y = node_y(C, r) + shift;
        EXPECT_NEAR(s.fluxm_a[1][r * nx], f(x_west, y), 1e-12) << r;
        EXPECT_NEAR(s.fluxm_a[1][r * nx + nx - 1], f(x_east, y), 1e-12) << r;
    }
    for (int c = 0; c < nx; ++c) {
        const double x = node_x(C, c) + shift;
        EXPECT_NEAR(s.fluxn_a[1][c], f(x, y_south), 1e-12) << c;
        EXPECT_NEAR(s.fluxn_a[1][(ny - 1) * nx + c], f(x, y_north), 1e-12) << c;
    }
    // Back to the default: the positions of the nodes again.
    s.old_nest_transfer = 0;
    ASSERT_EQ(prepare_nest_level(s, 1), 0);
    transfer_boundary(s, pm, s.fluxm_a[1], nest_axis::x, 1);
    EXPECT_NEAR(s.fluxm_a[1][3 * nx], f(C.x_min + C.x_inc / 2, node_y(C, 3)), 1e-12);
}

TEST(TransferBoundary, ConservesAUniformFluxThroughEveryEdge) {
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(small_pair(s));
    const level_header& P = s.hdr[0];
    const level_header& C = s.hdr[1];
    const int nx = C.nx, ny = C.ny, nxp = P.nx;
    // Different uniform fluxes on the four parent edges of the child.
    const double west = 2.5, east = -1.25, south = 0.75, north = 3.0;
    std::vector<double> pm(P.nm, 0.0), pn(P.nm, 0.0);
    // Uniform across the edge too: the west and south faces of the child take
    // the parent fluxes between the edge face and the next one inwards.
    for (int r = 0; r < P.ny; ++r) {
        pm[r * nxp + s.ll_col[1]] = pm[r * nxp + s.ll_col[1] + 1] = west;
        pm[r * nxp + s.lr_col[1] - 1] = east;
    }
    for (int c = 0; c < nxp; ++c) {
        pn[s.ll_row[1] * nxp + c] = pn[(s.ll_row[1] + 1) * nxp + c] = south;
        pn[(s.ul_row[1] - 1) * nxp + c] = north;
    }
    transfer_boundary(s, pm, s.fluxm_a[1], nest_axis::x, 1);
    transfer_boundary(s, pn, s.fluxn_a[1], nest_axis::y, 1);
    // Discharge through each edge: child faces times child spacing against the
    // parent faces of the cells the child covers times parent spacing.
    double cw = 0, ce = 0, cs = 0, cn = 0;
    for (int r = 0; r < ny; ++r) {
        cw += s.fluxm_a[1][r * nx] * C.y_inc;
        ce += s.fluxm_a[1][r * nx + nx - 1] * C.y_inc;
    }
    for (int c = 0; c < nx; ++c) {
        cs += s.fluxn_a[1][c] * C.x_inc;
        cn += s.fluxn_a[1][(ny - 1) * nx + c] * C.x_inc;
    }
    double pw = 0, pe = 0, ps = 0, pnn = 0;
    for (int r = s.ll_row[1] + 1; r <= s.ul_row[1] - 1; ++r) {
        pw += pm[r * nxp + s.ll_col[1]] * P.y_inc;
        pe += pm[r * nxp + s.lr_col[1] - 1] * P.y_inc;
    }
    for (int c = s.ll_col[1] + 1; c <= s.lr_col[1] - 1; ++c) {
        ps += pn[s.ll_row[1] * nxp + c] * P.x_inc;
        pnn += pn[(s.ul_row[1] - 1) * nxp + c] * P.x_inc;
    }
    EXPECT_NEAR(cw, pw, 1e-12);
    EXPECT_NEAR(ce, pe, 1e-12);
    EXPECT_NEAR(cs, ps, 1e-12);
    EXPECT_NEAR(cn, pnn, 1e-12);
    EXPECT_NEAR(cw, west * 12, 1e-12);  // 4 parent cells of spacing 3
}

// --------------------------------------------------------------- edge copy

TEST(EdgeCopy, WestColumnAndSouthRowTakeTheirInnerNeighbourExceptOnLand) {
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(small_pair(s));
    const int nx = s.hdr[1].nx, ny = s.hdr[1].ny;
    level_array<double>& e = s.etad[1];
    for (int k = 0; k < nx * ny; ++k) e[k] = 0.001 * k;
    s.bat[1][4 * nx] = -0.5;  // land on the west column: keeps its own surface
    s.bat[1][6 * nx] = 0.0;   // bat = 0 is not land
    s.bat[1][9] = -3.0;       // land on the south row
    const level_array<double> before = e;
    copy_child_edges(s, 1);
    for (int r = 1; r < ny; ++r)
        EXPECT_EQ(e[r * nx], r == 4 ? before[r * nx] : before[r * nx + 1]) << r;
    for (int c = 0; c < nx; ++c) {
        // Row 0 is copied after column 0, so the corner takes node (0, 1),
        // which has already taken node (1, 1).
        const double expected = c == 9 ? before[c] : c == 0 ? before[nx + 1] : before[nx + c];
        EXPECT_EQ(e[c], expected) << c;
    }
    for (int r = 1; r < ny; ++r)
        for (int c = 1; c < nx; ++c) ASSERT_EQ(e[r * nx + c], before[r * nx + c]);
}

// ---------------------------------------------------- initial interpolation

namespace {

// A smooth field per array (index a), quadratic in x and y.
double quad(int a, double x, double y) {
    return 0.3 * a - 1.0 + 0.02 * x - 0.015 * (a + 1) * y + 0.001 * x * x - 0.0007 * x * y +
           0.0004 * a * y * y;
}

std::vector<per_level_field<double>*> fields(nest_state& s) {
    return {&s.etaa, &s.etad, &s.fluxm_a, &s.fluxn_a, &s.fluxm_d, &s.fluxn_d, &s.htotal_a,
            &s.htotal_d};
}

}  // namespace

TEST(InterpolateChildren, ReproducesQuadraticFieldsOnEveryLevelAndSkipsLand) {
    // Three levels: parent 20 x 20 at spacing 3, level 1 over parent cells
    // 6..13, level 2 over level-1 cells 5..16; all stencils inside the parents.
    nest_state s;
    init_nest_state(s);
    s.dt[0] = 0.1;
    const level_header p = grid(-10, 5, 3, 20, 20);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, std::vector<double>(p.nm, 10.0)));
    const level_header c1 = child_of(p, 5, 8, 3);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 1, c1, std::vector<double>(c1.nm, 10.0)));
    const level_header c2 = child_of(c1, 4, 12, 2);
    std::vector<double> bat2(c2.nm, 10.0);
    bat2[7 * c2.nx + 3] = -0.01;  // land keeps its values
    ASSERT_NO_FATAL_FAILURE(add_level(s, 2, c2, bat2));

    auto f = fields(s);
    for (std::size_t a = 0; a < f.size(); ++a)
        for (int r = 0; r < p.ny; ++r)
            for (int c = 0; c < p.nx; ++c)
                (*f[a])[0][r * p.nx + c] = quad(static_cast<int>(a), node_x(p, c), node_y(p, r));
    for (auto* fa : f) std::fill((*fa)[2].begin(), (*fa)[2].end(), 42.0);

    interpolate_children(s, 2);
    // The field of the parent each one comes from: both flux levels of a
    // child from the parent's current fluxes (its new level holds none yet).
    const int from[] = {0, 1, 2, 3, 2, 3, 6, 7};
    for (int L = 1; L <= 2; ++L) {
        const level_header& h = s.hdr[L];
        for (std::size_t a = 0; a < f.size(); ++a)
            for (int r = 0; r < h.ny; ++r)
                for (int c = 0; c < h.nx; ++c) {
                    const double v = (*f[a])[L][r * h.nx + c];
                    if (L == 2 && r == 7 && c == 3) {
                        ASSERT_EQ(v, 42.0);
                        continue;
                    }
                    // Level 2 reads level 1 only after level 1 was interpolated.
                    ASSERT_NEAR(v, quad(from[a], node_x(h, c), node_y(h, r)), 1e-11)
                        << "level " << L << " array " << a << " node " << c << "," << r;
                }
    }
}

TEST(InterpolateChildren, ClampsTheStencilAtTheParentEdge) {
    // Child touching the parent's edges: corner nodes 0 and nx-1 of a 10 x 10
    // parent, so its first node is 2/3 of a parent cell from the parent's first
    // node and its stencil would reach column and row -1 (and nx, ny at the far
    // end). The edge node stands in for the missing ones.
    nest_state s;
    init_nest_state(s);
    s.dt[0] = 0.1;
    const level_header p = grid(0, 0, 3, 10, 10);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, std::vector<double>(p.nm, 10.0)));
    const level_header c = child_of(p, 0, 8, 3);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 1, c, std::vector<double>(c.nm, 10.0)));
    EXPECT_EQ(s.ll_col[1], 0);
    EXPECT_EQ(s.lr_col[1], 9);

    // etaa constant, etad = x / 3 (the parent column index), fluxm_a = y / 3.
    for (int r = 0; r < p.ny; ++r)
        for (int q = 0; q < p.nx; ++q) {
            s.etaa[0][r * p.nx + q] = 1.75;
            s.etad[0][r * p.nx + q] = q;
            s.fluxm_a[0][r * p.nx + q] = r;
        }
    interpolate_children(s, 1);
    const int nx = c.nx;
    for (int k = 0; k < static_cast<int>(c.nm); ++k) ASSERT_NEAR(s.etaa[1][k], 1.75, 1e-14);
    // Keys weights of a fraction t, for offsets -1, 0, +1, +2.
    auto w = [](double t, int o) {
        switch (o) {
            case -1: return -0.5 * t * (1 - t) * (1 - t);
            case 0: return 1 - 2.5 * t * t + 1.5 * t * t * t;
            case 1: return 0.5 * t + 2 * t * t - 1.5 * t * t * t;
            default: return -0.5 * t * t * (1 - t);
        }
    };
    // First child node: u = 2/3, stencil columns -1 (-> 0), 0, 1, 2.
    const double t0 = 2.0 / 3.0;
    EXPECT_NEAR(s.etad[1][0], 0 * (w(t0, -1) + w(t0, 0)) + 1 * w(t0, 1) + 2 * w(t0, 2), 1e-12);
    EXPECT_NEAR(s.fluxm_a[1][0], 1 * w(t0, 1) + 2 * w(t0, 2), 1e-12);
    // Last child node: u = 9 - 2/3, stencil columns 7, 8, 9, 10 (-> 9).
    const double t1 = 1.0 / 3.0;
    EXPECT_NEAR(s.etad[1][nx - 1], 7 * w(t1, -1) + 8 * w(t1, 0) + 9 * (w(t1, 1) + w(t1, 2)), 1e-12);
    // Away from the edge the linear field is exact, and child nodes on parent
    // nodes take the parent value whatever the clamping.
    EXPECT_NEAR(s.etad[1][5 * nx + 6], node_x(c, 6) / 3, 1e-12);
    EXPECT_NEAR(s.fluxm_a[1][5 * nx + 6], node_y(c, 5) / 3, 1e-12);
    EXPECT_NEAR(s.etad[1][5 * nx + 1], 1.0, 1e-12);
    EXPECT_NEAR(s.etad[1][5 * nx + nx - 2], 8.0, 1e-12);
}

// ---------------------------------------------------------------- feedback

TEST(FeedBack, AveragesWetBlocksOntoTheParentInsideTheRing) {
    // Parent corner nodes 2 and 7: blocks of parent nodes 3..6, of which 4..5
    // (block index 1 and 2) may be overwritten; 3 and 6 form the ring.
    for (int n_sub : {1, 2, 3, 4}) {
        SCOPED_TRACE(n_sub);
        nest_state s;
        ASSERT_NO_FATAL_FAILURE(small_pair(s));
        s.two_way = 1;
        const int nx = s.hdr[1].nx, nxp = s.hdr[0].nx;
        level_array<double>& bat = s.bat[1];
        level_array<double>& etad = s.etad[1];
        level_array<double>& etaa = s.etaa[1];
        for (int k = 0; k < nx * nx; ++k) etad[k] = 0.01 * k, etaa[k] = -0.02 * k;
        auto node = [&](int r, int c) { return r * nx + c; };
        // Block (bp, bq) covers child rows 3bp .. 3bp+2 and columns 3bq .. 3bq+2.
        // Block (1, 1) -> parent (4, 4): all wet.
        // Block (1, 2) -> parent (4, 5): 4 dry nodes, 5 wet: fewer than need = 6.
        for (int i = 0; i < 4; ++i) bat[node(3 + i / 3, 6 + i % 3)] = -etad[node(3 + i / 3, 6 + i % 3)];
        // Block (2, 1) -> parent (5, 4): 3 dry, 6 wet; the parent node is land.
        for (int i = 0; i < 3; ++i) bat[node(6, 3 + i)] = -etad[node(6, 3 + i)];
        s.bat[0][5 * nxp + 4] = -0.4;
        // Block (2, 2) -> parent (5, 5): a flooded land node whose thickness
        // (0.8) exceeds its ground height (0.3) counts with its thickness.
        bat[node(7, 7)] = -0.3;
        etad[node(7, 7)] = 0.5;  // thickness etad + bat = 0.2: does not count (0.2 - 0.3 < 0)
        bat[node(8, 8)] = -0.3;
        etad[node(8, 8)] = 1.1;  // thickness 0.8 counts (0.8 - 0.3 > 0)

        std::vector<double> E(s.hdr[0].nm);
        for (std::size_t k = 0; k < E.size(); ++k) E[k] = 100.0 + k;
        const std::vector<double> E0 = E;
        const level_array<double> etad0 = etad;
        const bool avg = n_sub % 2 == 0;
        auto block_mean = [&](int bp, int bq) {
            double sum = 0;
            int n = 0;
            for (int r = 3 * bp; r < 3 * bp + 3; ++r)
                for (int c = 3 * bq; c < 3 * bq + 3; ++c) {
                    const int k = node(r, c);
                    const double e = bat[k] < 0 ? etad[k] + bat[k] : etad[k];
                    if (e + bat[k] > 1e-5) sum += avg ? (e + etaa[k]) / 2 : e, ++n;
                }
            return sum / n;
        };
        feed_back(s, E, 1, n_sub);

        EXPECT_EQ(etad, etad0);  // the child's surface is left exactly as it was
        for (int p = 0; p < s.hdr[0].ny; ++p)
            for (int q = 0; q < nxp; ++q) {
                const int k = p * nxp + q;
                double expected = E0[k];
                if (p == 4 && q == 4) expected = block_mean(1, 1);
                if (p == 5 && q == 4) expected = block_mean(2, 1) + 0.4;
                if (p == 5 && q == 5) expected = block_mean(2, 2);
                EXPECT_NEAR(E[k], expected, 1e-12) << p << "," << q;
            }
        // The flooded node counted in block (2, 2) with its thickness 0.8, the
        // shallow one did not: 8 nodes.
        double sum = 0;
        for (int r = 6; r < 9; ++r)
            for (int c = 6; c < 9; ++c) {
                if (r == 7 && c == 7) continue;
                const int k = node(r, c);
                const double e = (r == 8 && c == 8) ? 0.8 : etad[k];
                sum += avg ? (e + etaa[k]) / 2 : e;
            }
        EXPECT_NEAR(E[5 * nxp + 5], sum / 8, 1e-12);
    }
}

TEST(FeedBack, ASurfaceThatSumsToZeroLeavesTheParent) {
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(small_pair(s));
    std::vector<double> E(s.hdr[0].nm, 0.25);
    feed_back(s, E, 1, 1);  // child at rest: every block sums to 0
    for (double v : E) ASSERT_EQ(v, 0.25);
}

// ---------------------------------------------------------------- trackers

TEST(MaxTrackers, LevelAndSpeedRules) {
    nest_state s;
    init_nest_state(s);
    s.dt[0] = 0.1;
    s.save_level = 1;
    s.want_vel_x = s.want_vel_y = 1;
    const level_header p = grid(0, 0, 3, 12, 12);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, std::vector<double>(p.nm, 10.0)));
    const level_header c = child_of(p, 2, 4, 3);
    ASSERT_NO_FATAL_FAILURE(add_level(s, 1, c, std::vector<double>(c.nm, 10.0)));
    const std::size_t nm = c.nm;
    s.work.assign(nm, -1.0f);
    s.wmax.assign(nm, 0.0f);
    s.vmax.assign(nm, 0.0f);

    struct row {
        double bat, etaa, etad, htotal, u, v;
        float w, s2;  // expected work value and squared speed
    } rows[] = {
        {10, 0, 0.7, 10.7, 3, 4, 0.7f, 25},         // sea: surface; speed 5
        {10, 0, -0.3, 9.7, 1, 0, -0.3f, 1},         // sea below datum: work -0.3, wmax stays 0
        {-2, 2.5, 2.5, 0.5, 0, 0, 0.5f, 0},         // land: thickness 0.5
        {-2, 1.0, 2.0, 0.0, 0, 0, 0.0f, 0},         // dry land: thickness < 0 -> 0
        {10, 0, 0, 0.01, 30, 0, 0, 0},              // 1 cm of water: speed ignored
        {10, 0, 0, 0.05, 25, 0, 0, 0},              // 625 > 400 in 5 cm: ignored
        {10, 0, 0, 0.05, 19, 0, 0, 361},            // 361 <= 400 in 5 cm: counts
        {10, 0, 0, 0.3, 25, 0, 0, 625},             // 0.3 m is deep enough for 25 m/s
    };
    const std::size_t n = std::size(rows);
    for (std::size_t i = 0; i < n; ++i) {
        s.bat[1][i] = rows[i].bat, s.etaa[1][i] = rows[i].etaa, s.etad[1][i] = rows[i].etad;
        s.htotal_d[1][i] = rows[i].htotal, s.vex[1][i] = rows[i].u, s.vey[1][i] = rows[i].v;
    }
    max_level_tracker(s, 1);
    max_speed_tracker(s, 1);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(s.work[i], rows[i].w) << i;
        EXPECT_EQ(s.wmax[i], std::max(0.0f, rows[i].w)) << i;
        EXPECT_EQ(s.vmax[i], rows[i].s2) << i;
    }
    // Running maxima: a lower value later changes nothing, a higher one wins.
    s.etad[1][0] = 0.2;
    s.vex[1][0] = 1;
    max_level_tracker(s, 1);
    max_speed_tracker(s, 1);
    EXPECT_EQ(s.wmax[0], 0.7f);
    EXPECT_EQ(s.vmax[0], 25.0f);
    EXPECT_EQ(s.work[0], 0.2f);
    s.etad[1][0] = 0.9;
    s.vey[1][0] = 6;
    max_level_tracker(s, 1);
    max_speed_tracker(s, 1);
    EXPECT_EQ(s.wmax[0], 0.9f);
    EXPECT_EQ(s.vmax[0], 37.0f);
}

// ---------------------------------------------------------- nested runs

namespace {

// Parent 60 x 60 at 270 m, level 1 at 90 m over parent cells 21..39, level 2
// at 30 m over level-1 cells 21..39; 50 m of water, with an optional island
// in level 2. dt[0] = 4 s gives 2 sub-steps on level 1 and 3 on level 2.
struct scenario {
    int nested = 1;
    int workers = 1;
    int two_way = 0;
    bool interpolate = true;
    double jump = 0;
    bool island = false;
    double hump = 0;                        // amplitude of a Gaussian surface hump
    double hump_x = 3240, hump_y = 8100;    // its centre
    double hump_sigma = 800;
    int save_level = 0;
    bool trackers = false;
    double inc0 = 270;                      // level 0: spacing, nodes per side, time step
    int n0 = 60;
    double dt0 = 4.0;
};

double depth(const scenario& sc, double x, double y) {
    if (!sc.island) return 50.0;
    const double r2 = (x - 8280) * (x - 8280) + (y - 8280) * (y - 8280);
    return 50.0 - 60.0 * std::exp(-r2 / (2 * 500.0 * 500.0));
}

void build(const scenario& sc, nest_state& s) {
    init_nest_state(s);
    s.n_workers = sc.workers;
    s.two_way = sc.two_way;
    s.dt[0] = sc.dt0;
    s.save_level = sc.save_level;
    if (sc.trackers) s.want_vel_x = s.want_vel_y = 1;
    level_header h = grid(0, 0, sc.inc0, sc.n0, sc.n0);
    for (int L = 0; L <= sc.nested; ++L) {
        if (L > 0) h = child_of(s.hdr[L - 1], 20, 19, 3);
        std::vector<double> bat(h.nm);
        for (int r = 0; r < h.ny; ++r)
            for (int c = 0; c < h.nx; ++c) bat[r * h.nx + c] = depth(sc, node_x(h, c), node_y(h, r));
        ASSERT_NO_FATAL_FAILURE(add_level(s, L, h, bat));
    }
    const level_header& p = s.hdr[0];
    for (int r = 0; r < p.ny; ++r)
        for (int c = 0; c < p.nx; ++c) {
            const double dx = node_x(p, c) - sc.hump_x, dy = node_y(p, r) - sc.hump_y;
            s.etaa[0][r * p.nx + c] =
                sc.hump * std::exp(-(dx * dx + dy * dy) / (2 * sc.hump_sigma * sc.hump_sigma));
        }
    if (sc.trackers) {
        const std::size_t nm = s.hdr[sc.save_level].nm;
        s.work.assign(nm, 0.0f);
        s.wmax.assign(nm, 0.0f);
        s.vmax.assign(nm, 0.0f);
        s.track_max_level = s.track_max_speed = 1;
    }
    s.sim_time = 0;
    s.run_time_jump = sc.jump;
    if (sc.interpolate && sc.nested > 0) interpolate_children(s, sc.nested);
}

// One cycle of level 0 in a closed basin: mass step, the nested levels,
// momentum steps, swap.
void cycle(nest_state& s, int nested) {
    ASSERT_EQ(step_level(s, level_stepper{solver_path::reference, false}, 0, nested, level_hooks{}),
              0);
    s.sim_time += s.dt[0];
}

// Largest |child - parent| surface over the child nodes that sit on parent nodes.
double child_vs_parent(const nest_state& s, int L, double* child_peak = nullptr) {
    const level_header& P = s.hdr[L - 1];
    const level_header& C = s.hdr[L];
    double worst = 0, peak = 0;
    for (int r = 1; r < C.ny; ++r)
        for (int c = 1; c < C.nx; ++c) {
            const double u = (node_x(C, c) - P.x_min) / P.x_inc;
            const double v = (node_y(C, r) - P.y_min) / P.y_inc;
            const double pu = std::round(u), pv = std::round(v);
            if (std::fabs(u - pu) > 1e-9 || std::fabs(v - pv) > 1e-9) continue;
            const double pe = s.etaa[L - 1][static_cast<int>(pv) * P.nx + static_cast<int>(pu)];
            const double ce = s.etaa[L][r * C.nx + c];
            worst = std::max(worst, std::fabs(ce - pe));
            peak = std::max(peak, ce);
        }
    if (child_peak) *child_peak = peak;
    return worst;
}

template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

}  // namespace

TEST(NestedRun, GeometryAndSubSteps) {
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(build(scenario{.nested = 2}, s));
    EXPECT_EQ(s.ratio[1], 3);
    EXPECT_EQ(s.ratio[2], 3);
    EXPECT_EQ(s.ll_col[1], 20);
    EXPECT_EQ(s.lr_col[1], 40);
    EXPECT_EQ(s.ul_row[2], 40);
    EXPECT_DOUBLE_EQ(s.dt[1], 2.0);
    EXPECT_NEAR(s.dt[2], 2.0 / 3.0, 1e-15);
    EXPECT_EQ(check_nest_corners(s.hdr[0], s.hdr[1]), 0);
    EXPECT_EQ(check_nest_corners(s.hdr[1], s.hdr[2]), 0);
}

TEST(NestedRun, SeaAtRestAroundAnIslandStaysAtRest) {
    // Flat sea at rest over a seamount that breaks the surface as an island
    // inside the finest level, with feedback on: nothing may move, on any level.
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(build(scenario{.nested = 2, .two_way = 1, .island = true}, s));
    int land = 0;
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle(s, 2));
    for (int L = 0; L <= 2; ++L) {
        for (std::size_t k = 0; k < s.hdr[L].nm; ++k) {
            const double b = s.bat[L][k];
            land += b < 0;
            // Land shows its ground once the first mass step has run.
            ASSERT_EQ(s.etaa[L][k], b < 0 ? -b : 0.0) << "level " << L << " node " << k;
            ASSERT_EQ(s.fluxm_a[L][k], 0.0) << "level " << L << " node " << k;
            ASSERT_EQ(s.fluxn_a[L][k], 0.0) << "level " << L << " node " << k;
            ASSERT_EQ(s.htotal_a[L][k], b < 0 ? 0.0 : b) << "level " << L << " node " << k;
        }
    }
    EXPECT_GT(land, 100);  // the island is there, on every level
}

TEST(NestedRun, WaveEnteringTheChildFollowsTheSingleGridSolutions) {
    // A Gaussian hump west of the child spreads as a ring that crosses the
    // child. References: the parent grid alone (270 m, 4 s), and a single grid
    // at the child's resolution over the whole basin (90 m, 2 s).
    scenario sc{.nested = 0, .hump = 0.5};
    sc.hump_sigma = 1200;
    scenario fine_sc = sc;
    fine_sc.inc0 = 90, fine_sc.n0 = 178, fine_sc.dt0 = 2.0;
    nest_state ref, fine, one_way, two_way;
    ASSERT_NO_FATAL_FAILURE(build(sc, ref));
    ASSERT_NO_FATAL_FAILURE(build(fine_sc, fine));
    sc.nested = 1;
    sc.save_level = 1;
    sc.trackers = true;
    ASSERT_NO_FATAL_FAILURE(build(sc, one_way));
    sc.two_way = 1;
    ASSERT_NO_FATAL_FAILURE(build(sc, two_way));

    const level_header& ch = one_way.hdr[1];
    const int nxf = fine.hdr[0].nx;
    // Largest |child - fine grid| over the child nodes (all lie on fine nodes).
    auto vs_fine = [&](const nest_state& s) {
        double worst = 0;
        for (int r = 1; r < ch.ny; ++r)
            for (int c = 1; c < ch.nx; ++c) {
                const long fc = std::lround(node_x(ch, c) / 90), fr = std::lround(node_y(ch, r) / 90);
                worst = std::max(worst, std::fabs(s.etaa[1][r * ch.nx + c] - fine.etaa[0][fr * nxf + fc]));
            }
        return worst;
    };
    double coarse_one = 0, coarse_two = 0, fine_one = 0, fine_two = 0, peak = 0, parent_diff = 0;
    std::vector<float> seen_max(ch.nm, 0.0f);
    for (int n = 0; n < 90; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(ref, 0));
        ASSERT_NO_FATAL_FAILURE(cycle(fine, 0));
        ASSERT_NO_FATAL_FAILURE(cycle(fine, 0));
        ASSERT_NO_FATAL_FAILURE(cycle(one_way, 1));
        ASSERT_NO_FATAL_FAILURE(cycle(two_way, 1));
        // One-way nesting never touches the parent: it is the single-grid run.
        ASSERT_TRUE(same_bytes(ref.etaa[0], one_way.etaa[0])) << "cycle " << n;
        ASSERT_TRUE(same_bytes(ref.fluxm_a[0], one_way.fluxm_a[0])) << "cycle " << n;
        ASSERT_TRUE(same_bytes(ref.fluxn_a[0], one_way.fluxn_a[0])) << "cycle " << n;
        // The child's west column and south row are a halo holding the values
        // of column 1 and row 1 (the corner those of node (1, 1)).
        for (int r = 0; r < ch.ny; ++r)
            ASSERT_EQ(one_way.etaa[1][r * ch.nx], one_way.etaa[1][r * ch.nx + 1]) << r;
        for (int c = 1; c < ch.nx; ++c)
            ASSERT_EQ(one_way.etaa[1][c], one_way.etaa[1][ch.nx + c]) << c;
        double p1 = 0;
        coarse_one = std::max(coarse_one, child_vs_parent(one_way, 1, &p1));
        coarse_two = std::max(coarse_two, child_vs_parent(two_way, 1));
        fine_one = std::max(fine_one, vs_fine(one_way));
        fine_two = std::max(fine_two, vs_fine(two_way));
        peak = std::max(peak, p1);
        for (std::size_t k = 0; k < ref.hdr[0].nm; ++k)
            parent_diff = std::max(parent_diff, std::fabs(two_way.etaa[0][k] - ref.etaa[0][k]));
        for (std::size_t k = 0; k < seen_max.size(); ++k)
            seen_max[k] = std::max(seen_max[k], static_cast<float>(one_way.etaa[1][k]));
    }
    // Measured: crest 0.13 m in the child; one-way child within 0.020 of the
    // parent and 0.017 of the fine grid (errors collect along the child's
    // edges), two-way within 0.008 of both; feedback moves the parent by 0.009.
    EXPECT_GT(peak, 0.1);
    EXPECT_LT(coarse_one, 0.25 * peak) << "peak " << peak;
    EXPECT_LT(fine_one, 0.25 * peak) << "peak " << peak;
    EXPECT_LT(coarse_two, 0.12 * peak) << "peak " << peak;
    EXPECT_LT(fine_two, 0.12 * peak) << "peak " << peak;
    EXPECT_GT(parent_diff, 0.0);
    EXPECT_LT(parent_diff, 0.12 * peak) << "peak " << peak;
    // The maximum tracker of the nested save level saw at least what the
    // cycles showed (it also sees the sub-steps in between).
    for (int r = 1; r < ch.ny; ++r)
        for (int c = 1; c < ch.nx; ++c)
            ASSERT_GE(one_way.wmax[r * ch.nx + c], seen_max[r * ch.nx + c]) << c << "," << r;
    const float wmax_peak = *std::max_element(one_way.wmax.begin(), one_way.wmax.end());
    const float seen_peak = *std::max_element(seen_max.begin(), seen_max.end());
    EXPECT_LT(wmax_peak, 1.1f * seen_peak);
    EXPECT_GT(*std::max_element(one_way.vmax.begin(), one_way.vmax.end()), 0.0f);
}

TEST(NestedRun, WaveLeavingAOneWayChildPassesItsEdge) {
    // A hump in the middle of the child spreads out through its edges. The
    // finer child carries a wave slightly different from the parent's; an
    // edge that simply takes the parent's fluxes reflects the difference back
    // in, an edge that lets out the child's excess does not. Reference: a
    // single grid at the child's spacing over the whole basin. After the
    // wave has left (210 .. 300 s; the walls' echo arrives later) the child
    // must hold no more than the fine grid does.
    scenario sc{.nested = 0, .hump = 0.5};
    sc.hump_x = sc.hump_y = 8100;  // the child's centre
    sc.hump_sigma = 600;
    scenario fine_sc = sc;
    fine_sc.inc0 = 90, fine_sc.n0 = 178, fine_sc.dt0 = 2.0;
    nest_state fine;
    ASSERT_NO_FATAL_FAILURE(build(fine_sc, fine));
    sc.nested = 1;
    struct arm {
        int absorbs;
        nest_state s;
        double sum2 = 0;
        long n = 0;
    } arms[2];
    arms[0].absorbs = 1, arms[1].absorbs = 0;
    for (arm& a : arms) {
        ASSERT_NO_FATAL_FAILURE(build(sc, a.s));
        a.s.nest_edge_absorbs = a.absorbs;
    }
    const level_header& ch = arms[0].s.hdr[1];
    const int nxf = fine.hdr[0].nx;
    double peak = 0;
    for (int n = 0; n < 75; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(fine, 0));
        ASSERT_NO_FATAL_FAILURE(cycle(fine, 0));
        for (arm& a : arms) ASSERT_NO_FATAL_FAILURE(cycle(a.s, 1));
        for (int r = 3; r < ch.ny - 3; ++r)
            for (int c = 3; c < ch.nx - 3; ++c) {
                const long fc = std::lround(node_x(ch, c) / 90), fr = std::lround(node_y(ch, r) / 90);
                const double f = fine.etaa[0][fr * nxf + fc];
                peak = std::max(peak, std::fabs(f));
                if (n < 52) continue;  // 4 s cycles: from 212 s on
                for (arm& a : arms) {
                    const double d = a.s.etaa[1][r * ch.nx + c] - f;
                    a.sum2 += d * d;
                    ++a.n;
                }
            }
    }
    const double passes = std::sqrt(arms[0].sum2 / arms[0].n);
    const double reflects = std::sqrt(arms[1].sum2 / arms[1].n);
    std::fprintf(stderr, "[ figures  ] after the wave: RMS child - fine %.3g m (edge lets out), %.3g m "
                 "(parent's flux as it is), peak %.3g m\n", passes, reflects, peak);
    EXPECT_GT(peak, 0.3);
    EXPECT_LT(passes, 0.5 * reflects);
    EXPECT_LT(passes, 0.01 * peak);
}

TEST(NestedRun, ChildCoveringAClosedBasinKeepsItsVolume) {
    // A basin 50 m deep walled by land 10 m high and a child of ratio 3
    // covering all of it (its corner nodes on the walls), the walls either
    // two parent cells wide (the child's edge runs through land) or one (the
    // coast lies on the child's outer edge, the child's halo column and row
    // in the water). No water crosses the child's edge, so the child's volume
    // outside its halo stays that of the initial hump, 0.5 exp(-(r/3 km)^2),
    // pi (3 km)^2 0.5 = 14.13717e6 m3, to round-off while the wave runs to the
    // walls and back, one-way and two-way, with either transfer.
    const level_header p = grid(0, 0, 900, 40, 40);
    for (const double wall : {2.0, 1.0}) {
        auto basin_depth = [&](double x, double y) {
            const double lo = (wall - 0.5) * 900, hi = (39.5 - wall) * 900;  // the coast
            return x < lo || x > hi || y < lo || y > hi ? -10.0 : 50.0;
        };
        for (int mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(testing::Message() << "wall " << wall << " mode " << mode);
            nest_state s;
            init_nest_state(s);
            s.n_workers = 2;
            s.dt[0] = 12;
            s.two_way = mode % 2;
            s.old_nest_transfer = mode / 2;
            std::vector<double> bp(p.nm);
            for (int r = 0; r < p.ny; ++r)
                for (int c = 0; c < p.nx; ++c) bp[r * p.nx + c] = basin_depth(node_x(p, c), node_y(p, r));
            ASSERT_NO_FATAL_FAILURE(add_level(s, 0, p, bp));
            const level_header ch = child_of(p, 0, 38, 3);
            std::vector<double> bc(ch.nm);
            for (int r = 0; r < ch.ny; ++r)
                for (int c = 0; c < ch.nx; ++c) bc[r * ch.nx + c] = basin_depth(node_x(ch, c), node_y(ch, r));
            ASSERT_NO_FATAL_FAILURE(add_level(s, 1, ch, bc));
            for (int r = 0; r < p.ny; ++r)
                for (int c = 0; c < p.nx; ++c) {
                    const double dx = node_x(p, c) - 15000, dy = node_y(p, r) - 16500;
                    s.etaa[0][r * p.nx + c] = 0.5 * std::exp(-(dx * dx + dy * dy) / 9e6);
                }
            interpolate_children(s, 1);
            auto volume = [&] {
                double v = 0;
                for (int r = 1; r < ch.ny; ++r)
                    for (int c = 1; c < ch.nx; ++c)
                        if (bc[r * ch.nx + c] > 0) v += s.etaa[1][r * ch.nx + c] * ch.x_inc * ch.y_inc;
                return v;
            };
            const double v0 = volume();
            EXPECT_NEAR(v0, 14.13717e6, 20.0);  // the hump sampled on 300 m
            double worst = 0, moved = 0;
            for (int n = 0; n < 100; ++n) {
                ASSERT_NO_FATAL_FAILURE(cycle(s, 1));
                worst = std::max(worst, std::fabs(volume() - v0));
            }
            for (std::size_t k = 0; k < ch.nm; ++k) moved = std::max(moved, std::fabs(s.fluxm_a[1][k]));
            EXPECT_GT(moved, 0.5);  // the hump did spread (crest fluxes of about 1 m2/s)
            EXPECT_LT(worst, 1e-4) << "volume " << v0;
        }
    }
}

TEST(NestedRun, SubStepOrderAndFeedbackTiming) {
    // step_nested against the exchange pieces called by hand in the order of
    // a sub-step, for 1 to 4 sub-steps: the feedback comes after sub-step
    // floor(n_sub / 2), averaged with the old surface when n_sub is even.
    for (int n_sub : {1, 2, 3, 4}) {
        SCOPED_TRACE(n_sub);
        scenario sc{.nested = 1, .two_way = 1, .hump = 0.5};
        sc.hump_x = sc.hump_y = 7000;
        nest_state a, b;
        ASSERT_NO_FATAL_FAILURE(build(sc, a));
        ASSERT_NO_FATAL_FAILURE(build(sc, b));
        for (int n = 0; n < 6; ++n) {
            ASSERT_NO_FATAL_FAILURE(cycle(a, 1));
            ASSERT_NO_FATAL_FAILURE(cycle(b, 1));
        }
        a.dt[1] = b.dt[1] = a.dt[0] / n_sub;
        mass_fanout(a, 0);
        mass_fanout(b, 0);
        ASSERT_EQ(step_nested(a, level_stepper{solver_path::reference, false}, 1, 1), 0);
        for (int k = 0; k < n_sub; ++k) {
            // The child's surface at sub-step k lies k / n_sub parent steps on.
            const double when = static_cast<double>(k) / n_sub;
            transfer_boundary(b, b.fluxm_a[0], b.fluxm_a[1], nest_axis::x, 1, when);
            transfer_boundary(b, b.fluxn_a[0], b.fluxn_a[1], nest_axis::y, 1, when);
            mass_fanout(b, 1);
            momentum_fanout(b, 1);
            copy_child_edges(b, 1);
            if (k == n_sub / 2) feed_back(b, b.etad[0], 1, n_sub);
            swap_time_levels(b, 1);
        }
        EXPECT_TRUE(same_bytes(a.etad[0], b.etad[0]));
        const auto fa = fields(a), fb = fields(b);
        for (std::size_t i = 0; i < fa.size(); ++i)
            EXPECT_TRUE(same_bytes((*fa[i])[1], (*fb[i])[1])) << "array " << i;
        // The feedback did change the parent under the child.
        nest_state c;
        sc.two_way = 0;
        ASSERT_NO_FATAL_FAILURE(build(sc, c));
        for (int n = 0; n < 6; ++n) ASSERT_NO_FATAL_FAILURE(cycle(c, 1));
        c.dt[1] = c.dt[0] / n_sub;
        mass_fanout(c, 0);
        ASSERT_EQ(step_nested(c, level_stepper{solver_path::reference, false}, 1, 1), 0);
        EXPECT_FALSE(same_bytes(a.etad[0], c.etad[0]));
    }
}

TEST(NestedRun, DelayedStartHoldsTheChildThenTakesItFromTheParent) {
    // The child is not interpolated at the start and the hump sits right under
    // it; with run_time_jump = 12 s (three cycles of 4 s) it must stand still
    // until the cycle that starts at t = 12, which first interpolates it.
    scenario sc{.nested = 2, .interpolate = false, .jump = 12.0, .hump = 0.5};
    sc.hump_x = sc.hump_y = 8100;
    nest_state s;
    ASSERT_NO_FATAL_FAILURE(build(sc, s));
    for (int n = 0; n < 3; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(s, 2));
        EXPECT_EQ(s.run_time_jump, 12.0);
        for (int L = 1; L <= 2; ++L)
            for (auto* f : fields(s))
                for (double v : (*f)[L]) ASSERT_EQ(v, 0.0) << "cycle " << n << " level " << L;
    }
    EXPECT_NE(s.etaa[0], std::vector<double>(s.hdr[0].nm, 0.0));
    ASSERT_NO_FATAL_FAILURE(cycle(s, 2));  // starts at sim_time = 12
    EXPECT_EQ(s.run_time_jump, 0.0);
    double peak1 = 0, peak2 = 0;
    const double d1 = child_vs_parent(s, 1, &peak1);
    const double d2 = child_vs_parent(s, 2, &peak2);
    EXPECT_GT(peak1, 0.3);
    EXPECT_GT(peak2, 0.3);
    EXPECT_LT(d1, 0.05 * peak1);
    EXPECT_LT(d2, 0.05 * peak2);
    // From now on the levels advance every cycle.
    const std::vector<double> before(s.etaa[2].begin(), s.etaa[2].end());
    ASSERT_NO_FATAL_FAILURE(cycle(s, 2));
    EXPECT_NE(std::vector<double>(s.etaa[2].begin(), s.etaa[2].end()), before);
}


