// Outer edge of level 0: radiation boundary, forced edge, walls.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "solver/kernels/boundary.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double g = 9.806199203;

// Level 0 of nx x ny nodes, uniform depth, zero fluxes, etad preset to a
// marker so that untouched nodes are visible.
struct edge_grid {
    nest_state s;
    int nx, ny;
    edge_grid(int nx_, int ny_, double depth = 10.0, double marker = 99.0) : nx(nx_), ny(ny_) {
        init_nest_state(s);
        s.hdr[0].nx = nx;
        s.hdr[0].ny = ny;
        s.hdr[0].nm = static_cast<uint32_t>(nx * ny);
        s.hdr[0].x_inc = s.hdr[0].y_inc = 1.0;
        if (alloc_level(s, 0) != 0) throw std::runtime_error("alloc_level failed");
        s.bat[0].assign(s.hdr[0].nm, depth);
        s.etad[0].assign(s.hdr[0].nm, marker);
    }
    int k(int c, int r) const { return r * nx + c; }
    level_array<double>& M() { return s.fluxm_d[0]; }
    level_array<double>& N() { return s.fluxn_d[0]; }
    level_array<double>& bat() { return s.bat[0]; }
    level_array<double>& eta() { return s.etad[0]; }
    void radiate() {
        open_boundary(s.hdr[0], s.bat[0].data(), s.fluxm_d[0].data(), s.fluxn_d[0].data(),
                      s.etad[0].data(), s);
    }
};

// One flux component that an edge node radiates, the sign of the surface a
// positive value of it gives (-1: the flux enters the domain), and whether
// surfaces of at most 1e-5 m are cleared at that node.
struct radiation_case {
    const char* name;
    std::function<int(const edge_grid&)> node;
    bool use_m;
    std::function<int(const edge_grid&)> flux_index;
    double sign_of_positive;
    bool clears_tiny;
};

const std::vector<radiation_case>& radiation_cases() {
    static const std::vector<radiation_case> cases = {
        {"south N", [](auto& e) { return e.k(2, 0); }, false, [](auto& e) { return e.k(2, 0); }, -1, false},
        {"north N below", [](auto& e) { return e.k(2, e.ny - 1); }, false, [](auto& e) { return e.k(2, e.ny - 2); }, +1, true},
        {"west M", [](auto& e) { return e.k(0, 2); }, true, [](auto& e) { return e.k(0, 2); }, -1, true},
        {"east M west of it", [](auto& e) { return e.k(e.nx - 1, 2); }, true, [](auto& e) { return e.k(e.nx - 2, 2); }, +1, false},
        {"SW M", [](auto&) { return 0; }, true, [](auto&) { return 0; }, -1, true},
        {"SW N", [](auto&) { return 0; }, false, [](auto&) { return 0; }, -1, true},
        {"SE M[nx-2]", [](auto& e) { return e.nx - 1; }, true, [](auto& e) { return e.nx - 2; }, +1, true},
        {"SE N[nx-1]", [](auto& e) { return e.nx - 1; }, false, [](auto& e) { return e.nx - 1; }, -1, true},
        {"NW M", [](auto& e) { return e.k(0, e.ny - 1); }, true, [](auto& e) { return e.k(0, e.ny - 1); }, -1, true},
        {"NW N below", [](auto& e) { return e.k(0, e.ny - 1); }, false, [](auto& e) { return e.k(0, e.ny - 2); }, +1, true},
        {"NE M west", [](auto& e) { return e.k(e.nx - 1, e.ny - 1); }, true, [](auto& e) { return e.k(e.nx - 2, e.ny - 1); }, +1, false},
        {"NE N below", [](auto& e) { return e.k(e.nx - 1, e.ny - 1); }, false, [](auto& e) { return e.k(e.nx - 1, e.ny - 2); }, +1, false},
    };
    return cases;
}

}  // namespace

TEST(OpenBoundary, WetSouthNodeRadiatesWithTheSignOfTheCrossingFlux) {
    const double c0 = 2.0 / std::sqrt(10.0 * g);
    EXPECT_NEAR(c0, 0.20197, 1e-5);
    for (double n_flux : {-2.0, 2.0}) {
        edge_grid e(6, 5);
        e.N()[e.k(2, 0)] = n_flux;
        e.radiate();
        // Flow leaving southwards raises the edge, flow entering lowers it.
        EXPECT_NEAR(e.eta()[e.k(2, 0)], n_flux < 0 ? c0 : -c0, 1e-12) << "N = " << n_flux;
    }
}

TEST(OpenBoundary, EachEdgeNodeUsesItsOwnFluxSignAndNoiseRule) {
    const double h = 10.0, c = std::sqrt(g * h);
    for (const auto& rc : radiation_cases()) {
        // A flux of 2 gives a clear radiated surface; one of 8e-6*c a surface
        // of 8e-6 m, which some edges clear and others keep.
        for (double surface : {2.0 / c, 8e-6}) {
            edge_grid e(6, 5, h);
            const int k = rc.node(e);
            (rc.use_m ? e.M() : e.N())[rc.flux_index(e)] = surface * c;
            e.radiate();
            double expect = rc.sign_of_positive * surface;
            if (surface < 1e-5 && rc.clears_tiny) expect = 0.0;
            EXPECT_NEAR(e.eta()[k], expect, 1e-12 * std::max(1.0, surface))
                << rc.name << ", surface " << surface;
            if (surface < 1e-5 && rc.clears_tiny) {
                EXPECT_EQ(e.eta()[k], 0.0) << rc.name;  // exactly, not merely small
            }
        }
    }
}

TEST(OpenBoundary, AlongEdgeComponentIsAveragedToTheNode) {
    const double h = 10.0, c = std::sqrt(g * h);
    {
        // South edge: M on the faces either side, averaged: (2 + 4)/2 = 3; N = 4.
        edge_grid e(6, 5, h);
        e.M()[e.k(1, 0)] = 2.0;
        e.M()[e.k(2, 0)] = 4.0;
        e.N()[e.k(2, 0)] = 4.0;
        e.radiate();
        EXPECT_NEAR(e.eta()[e.k(2, 0)], -5.0 / c, 1e-12);
    }
    // West edge: N averaged from below and above, unless the node below is dry.
    for (double below : {10.0, 0.0, 1e-5}) {
        edge_grid e(6, 6, h);
        e.bat()[e.k(0, 1)] = below;
        e.N()[e.k(0, 1)] = 6.0;
        e.N()[e.k(0, 2)] = 2.0;
        e.M()[e.k(0, 2)] = -3.0;  // flowing out westwards: positive surface
        e.radiate();
        const double n_bar = below > 1e-5 ? 4.0 : 2.0;
        EXPECT_NEAR(e.eta()[e.k(0, 2)], std::hypot(3.0, n_bar) / c, 1e-12) << "bat below " << below;
    }
    {
        // East edge: N averaged, M taken from the face west of the node.
        edge_grid e(6, 6, h);
        e.N()[e.k(5, 1)] = 6.0;
        e.N()[e.k(5, 2)] = 2.0;
        e.M()[e.k(4, 2)] = -3.0;  // westwards: entering, negative surface
        e.radiate();
        EXPECT_NEAR(e.eta()[e.k(5, 2)], -5.0 / c, 1e-12);
    }
}

TEST(OpenBoundary, DryEdgeNodesTakeTheGroundHeightAndDryLimitsDiffer) {
    {
        edge_grid e(5, 4);
        for (int c = 0; c < e.nx; ++c)
            for (int r = 0; r < e.ny; ++r)
                if (c == 0 || r == 0 || c == e.nx - 1 || r == e.ny - 1) e.bat()[e.k(c, r)] = -3.0;
        e.M().assign(e.M().size(), 1.0);
        e.N().assign(e.N().size(), 1.0);
        e.radiate();
        for (int c = 0; c < e.nx; ++c)
            for (int r = 0; r < e.ny; ++r) {
                const bool edge = c == 0 || r == 0 || c == e.nx - 1 || r == e.ny - 1;
                EXPECT_EQ(e.eta()[e.k(c, r)], edge ? 3.0 : 99.0) << c << "," << r;
            }
    }
    {
        // Exactly 1e-5 m: still wet on the south and west edges (strict
        // limit, surface 0 with no flux), dry everywhere else (ground -1e-5).
        edge_grid e(5, 4, 1e-5);
        e.radiate();
        EXPECT_EQ(e.eta()[e.k(2, 0)], 0.0);
        EXPECT_EQ(e.eta()[e.k(0, 1)], 0.0);
        EXPECT_EQ(e.eta()[e.k(2, 3)], -1e-5);
        EXPECT_EQ(e.eta()[e.k(4, 1)], -1e-5);
        for (int k : {0, 4, 15, 19}) EXPECT_EQ(e.eta()[k], -1e-5) << "corner " << k;
    }
}

TEST(OpenBoundary, InteriorUntouchedAndSouthWestCornerKeptAfterSouthSeries) {
    for (int bc_south : {0, 1}) {
        edge_grid e(6, 5, 10.0, 7.0);
        e.M().assign(e.M().size(), 0.3);
        e.N().assign(e.N().size(), -0.2);
        e.s.bc_south = bc_south;
        e.radiate();
        for (int r = 1; r < e.ny - 1; ++r)
            for (int c = 1; c < e.nx - 1; ++c) EXPECT_EQ(e.eta()[e.k(c, r)], 7.0);
        if (bc_south)
            EXPECT_EQ(e.eta()[0], 7.0);
        else
            EXPECT_NE(e.eta()[0], 7.0);
        EXPECT_NE(e.eta()[e.nx - 1], 7.0);  // the other corners are always treated
    }
}

TEST(OpenBoundary, DegenerateGridsStayInBounds) {
    // One row or column has no separate edges: left as is. Two nodes across
    // has corners only along that axis.
    for (auto [nx, ny] : {std::pair{1, 1}, {1, 4}, {4, 1}, {2, 2}, {2, 5}, {5, 2}}) {
        edge_grid e(nx, ny);
        e.M().assign(e.M().size(), 1.0);
        e.N().assign(e.N().size(), 1.0);
        e.radiate();
        if (nx < 2 || ny < 2)
            for (double v : e.eta()) EXPECT_EQ(v, 99.0);
        else
            for (double v : e.eta()) EXPECT_TRUE(std::isfinite(v) && v != 99.0) << nx << "x" << ny;
    }
}

TEST(ForceEdge, WritesTheSeriesAlongTheFirstFlaggedEdge) {
    struct edge_case {
        const char* name;
        int west, east, south, north;
        std::function<int(const edge_grid&, int)> node;  // i-th node of the forced edge
        int length_is_ny;
    };
    const std::vector<edge_case> cases = {
        {"west", 1, 0, 0, 0, [](auto& e, int i) { return e.k(0, i); }, 1},
        {"west before east", 1, 1, 1, 0, [](auto& e, int i) { return e.k(0, i); }, 1},
        {"east", 0, 1, 0, 0, [](auto& e, int i) { return e.k(e.nx - 1, i); }, 1},
        {"east before south", 0, 1, 1, 1, [](auto& e, int i) { return e.k(e.nx - 1, i); }, 1},
        {"south", 0, 0, 1, 0, [](auto& e, int i) { return e.k(i, 0); }, 0},
        {"north", 0, 0, 0, 1, [](auto& e, int i) { return e.k(i, e.ny - 1); }, 0},
        {"no flag means north", 0, 0, 0, 0, [](auto& e, int i) { return e.k(i, e.ny - 1); }, 0},
    };
    for (const auto& ec : cases) {
        edge_grid e(7, 5, 10.0, 9.0);
        e.s.bc_west = ec.west, e.s.bc_east = ec.east, e.s.bc_south = ec.south, e.s.bc_north = ec.north;
        const int len = ec.length_is_ny ? e.ny : e.nx;
        e.s.bc.bc_edge_values.resize(len);
        for (int i = 0; i < len; ++i) e.s.bc.bc_edge_values[i] = 0.5 + 0.1 * i;
        e.bat()[ec.node(e, 3)] = -2.0;   // land on the edge keeps its ground
        e.bat()[ec.node(e, 1)] = 5e-6;   // below the dry limit too
        ASSERT_EQ(force_edge(e.s), 0) << ec.name;
        std::vector<double> expect(e.eta().size(), 9.0);
        for (int i = 0; i < len; ++i) expect[ec.node(e, i)] = 0.5 + 0.1 * i;
        expect[ec.node(e, 3)] = 2.0;
        expect[ec.node(e, 1)] = -5e-6;
        for (std::size_t k = 0; k < expect.size(); ++k)
            EXPECT_DOUBLE_EQ(e.eta()[k], expect[k]) << ec.name << " node " << k;
    }
}

TEST(ForceEdge, ShortEdgeBufferIsRefusedWithoutWriting) {
    edge_grid e(7, 5, 10.0, 9.0);
    e.s.bc_west = 1;
    e.s.bc.bc_edge_values.assign(4, 1.0);  // the west edge has 5 nodes
    testing::internal::CaptureStderr();
    EXPECT_EQ(force_edge(e.s), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
    for (double v : e.eta()) EXPECT_EQ(v, 9.0);
}

TEST(BuildWalls, ThreeStripsOfLandCloseTheEdgesNotForced) {
    struct wall_case {
        const char* name;
        int west, east, south, north;
        std::function<bool(int c, int r, int nx, int ny)> walled;
    };
    auto south = [](int, int r, int, int) { return r <= 1; };
    auto north = [](int, int r, int, int ny) { return r >= ny - 2; };
    auto west = [](int c, int, int, int) { return c <= 1; };
    auto east = [](int c, int, int nx, int) { return c >= nx - 2; };
    const std::vector<wall_case> cases = {
        {"west forced", 1, 0, 0, 0, [=](int c, int r, int nx, int ny) { return north(c, r, nx, ny) || south(c, r, nx, ny) || east(c, r, nx, ny); }},
        {"south forced", 0, 0, 1, 0, [=](int c, int r, int nx, int ny) { return west(c, r, nx, ny) || east(c, r, nx, ny) || north(c, r, nx, ny); }},
        {"east forced", 0, 1, 0, 0, [=](int c, int r, int nx, int ny) { return north(c, r, nx, ny) || south(c, r, nx, ny) || west(c, r, nx, ny); }},
        {"north forced", 0, 0, 0, 1, [=](int c, int r, int nx, int ny) { return west(c, r, nx, ny) || south(c, r, nx, ny) || east(c, r, nx, ny); }},
        {"no series", 0, 0, 0, 0, [](int, int, int, int) { return false; }},
    };
    for (double z_max : {12.0, 300.0, -5.0}) {
        const double hw = z_max > 0 ? std::min(z_max, 50.0) : 50.0;  // an all-sea grid gets inactive walls
        for (const auto& wc : cases) {
            edge_grid e(8, 7, 20.0);
            e.s.hdr[0].z_max = z_max;
            e.s.bc_west = wc.west, e.s.bc_east = wc.east, e.s.bc_south = wc.south, e.s.bc_north = wc.north;
            e.bat()[e.k(3, 0)] = -80.0;   // already high land: kept
            e.bat()[e.k(7, 3)] = -50.0;   // exactly at the limit: raised
            e.bat()[e.k(3, 3)] = -80.0;   // interior: never touched
            const level_array<double> before = e.bat();
            build_walls(e.s);
            for (int r = 0; r < e.ny; ++r)
                for (int c = 0; c < e.nx; ++c) {
                    const int k = e.k(c, r);
                    double expect = before[k];
                    if (wc.walled(c, r, e.nx, e.ny) && before[k] >= -50.0) expect = -hw;
                    EXPECT_EQ(e.bat()[k], expect) << wc.name << " z_max " << z_max << " at " << c << "," << r;
                }
        }
    }
}

TEST(BuildWalls, NarrowGridsStayInBounds) {
    for (auto [nx, ny] : {std::pair{1, 1}, {1, 5}, {5, 1}, {2, 3}}) {
        edge_grid e(nx, ny, 20.0);
        e.s.hdr[0].z_max = 12.0;
        e.s.bc_west = 1;
        build_walls(e.s);
        // Every node of so small a grid lies in one of the three strips.
        for (double v : e.bat()) EXPECT_EQ(v, -12.0) << nx << "x" << ny;
    }
}

// The edge treated a rectangle at a time (the rows a sweep has just stepped)
// gives every edge node the bytes of the whole treatment, and leaves the
// nodes outside the rectangle alone: rows one by one, blocks of rows, column
// strips, uneven tiles, with dry edge nodes and after a south series.
TEST(OpenBoundary, RectanglesGiveTheBytesOfTheWholeEdge) {
    struct tiling {
        const char* name;
        std::vector<int> row_cuts, col_cuts;
    };
    const int nx = 9, ny = 7;
    const tiling tilings[] = {{"rows", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 9}},
                              {"row blocks", {0, 3, 5, 7}, {0, 9}},
                              {"column strips", {0, 7}, {0, 1, 8, 9}},
                              {"tiles", {0, 1, 4, 6, 7}, {0, 2, 3, 8, 9}}};
    for (int bc_south : {0, 1}) {
        edge_grid whole(nx, ny, 10.0, 7.0);
        for (int i = 0; i < nx * ny; ++i) {
            whole.M()[i] = 0.4 * std::sin(1.3 * i);
            whole.N()[i] = 0.3 * std::cos(0.9 * i);
            // Dry and shallow edge nodes among deep ones.
            whole.bat()[i] = i % 5 == 0 ? 0.0 : i % 7 == 0 ? 1e-3 : 10.0 + i;
        }
        whole.s.bc_south = bc_south;
        edge_grid pieces = whole;
        whole.radiate();
        for (const tiling& t : tilings) {
            SCOPED_TRACE(std::string(t.name) + (bc_south ? ", after a south series" : ""));
            pieces.eta().assign(pieces.eta().size(), 7.0);
            for (std::size_t i = 0; i + 1 < t.row_cuts.size(); ++i)
                for (std::size_t j = 0; j + 1 < t.col_cuts.size(); ++j) {
                    node_rect a;
                    a.r0 = t.row_cuts[i], a.r1 = t.row_cuts[i + 1];
                    a.c0 = t.col_cuts[j], a.c1 = t.col_cuts[j + 1];
                    std::vector<double> before(pieces.eta().begin(), pieces.eta().end());
                    open_boundary_rect(pieces.s.hdr[0], pieces.bat().data(), pieces.M().data(),
                                       pieces.N().data(), pieces.eta().data(), pieces.s, a);
                    for (int r = 0; r < ny; ++r)
                        for (int c = 0; c < nx; ++c) {
                            if (r < a.r0 || r >= a.r1 || c < a.c0 || c >= a.c1) {
                                EXPECT_EQ(pieces.eta()[pieces.k(c, r)], before[pieces.k(c, r)]);
                            }
                        }
                }
            for (int i = 0; i < nx * ny; ++i)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(pieces.eta()[i]),
                          std::bit_cast<std::uint64_t>(whole.eta()[i]))
                    << "node " << i % nx << ", " << i / nx;
        }
    }
}

// A process of a split run holds rows 2 .. 4 only: the forced edge and the
// walls give those rows what the whole level gets and touch no other row.
TEST(EdgeOfHeldRows, ForcedEdgeAndWallsWriteTheHeldRowsOnly) {
    struct edge_case {
        const char* name;
        std::function<void(edge_grid&)> apply;
        std::function<level_array<double>&(edge_grid&)> field;
    };
    auto forced = [](edge_grid& e) {
        e.s.bc_west = 1;
        e.s.bc.bc_edge_values.resize(static_cast<std::size_t>(e.ny));
        for (int i = 0; i < e.ny; ++i) e.s.bc.bc_edge_values[i] = 0.5 + 0.1 * i;
        ASSERT_EQ(force_edge(e.s), 0);
    };
    auto walls = [](edge_grid& e) {
        e.s.hdr[0].z_max = 12.0;
        e.s.bc_south = 1;  // walls along the west, east and north edges
        build_walls(e.s);
    };
    const std::vector<edge_case> cases = {
        {"forced west edge", forced, [](edge_grid& e) -> level_array<double>& { return e.eta(); }},
        {"walls", walls, [](edge_grid& e) -> level_array<double>& { return e.bat(); }},
    };
    for (const auto& ec : cases) {
        edge_grid whole(8, 7, 20.0, 9.0), part(8, 7, 20.0, 9.0);
        part.s.decomposed = true;
        part.s.held_first[0] = 2, part.s.held_end[0] = 5;
        ec.apply(whole);
        ec.apply(part);
        const level_array<double>& w = ec.field(whole);
        const level_array<double>& p = ec.field(part);
        edge_grid fresh(8, 7, 20.0, 9.0);
        const level_array<double> untouched = ec.field(fresh);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 8; ++c) {
                const int k = whole.k(c, r);
                const double expect = (r >= 2 && r < 5) ? w[k] : untouched[k];
                EXPECT_EQ(p[k], expect) << ec.name << " at " << c << "," << r;
            }
        // The held rows did change: the cut is not a no-op.
        EXPECT_NE(p[whole.k(0, 3)], untouched[whole.k(0, 3)]) << ec.name;
    }
}
