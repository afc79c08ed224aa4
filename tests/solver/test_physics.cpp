// End-to-end checks of the mass and momentum steps driven through the
// fan-outs: volume conservation in a closed basin, the long-wave speed
// sqrt(g h), the symmetry of a symmetric case, and results that do not depend
// on the number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/kernels/coefficients.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"
#include "solver/stepping/level_step.h"

using namespace pelago;

namespace {

constexpr double G = 9.806199203;
constexpr double WALL = -60.0;  // inactive high land

// A flat basin on level 0 whose outermost ring of nodes is inactive high land.
struct basin_spec {
    int geographic = 0;
    int nx = 60, ny = 60;
    double inc = 1000.0;  // metres, or degrees in geographical mode
    double y_inc = 0;     // when not 0, the y spacing (else inc)
    double x_min = 0, y_min = 0;
    double dt = 10.0;
    double depth = 100.0;
    double surface = 0;  // still-water level of the wet nodes
    double manning_n = 0;
    int linear = 0;
    int n_workers = 4;
};

// Level 0 allocated as the run setup does, sea at rest, coefficient rows
// built; the surface can then be shaped with add_hump().
void make_level(nest_state& s, const basin_spec& b) {
    init_nest_state(s);
    s.geographic = b.geographic;
    s.linear = b.linear;
    s.n_workers = b.n_workers;
    s.manning[0] = 4.9 * b.manning_n * b.manning_n;
    level_header& h = s.hdr[0];
    h = testlevel::grid(b.x_min, b.y_min, b.inc, b.nx, b.ny, b.y_inc);
    h.z_min = -b.depth;
    s.dt[0] = b.dt;
    ASSERT_EQ(alloc_level(s, 0), 0);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    for (int r = 0; r < b.ny; ++r)
        for (int c = 0; c < b.nx; ++c) {
            const bool edge = c == 0 || r == 0 || c == b.nx - 1 || r == b.ny - 1;
            const int k = r * b.nx + c;
            s.bat[0][k] = edge ? WALL : b.depth;
        }
    for (std::size_t k = 0; k < h.nm; ++k) {
        const double bat = s.bat[0][k];
        s.etaa[0][k] = bat < 0 ? -bat : b.surface;
        s.htotal_a[0][k] = bat > 0 ? bat + b.surface : 0.0;
        s.etad[0][k] = s.etaa[0][k];
        s.htotal_d[0][k] = s.htotal_a[0][k];
    }
}

// Adds a Gaussian hump of amplitude a and width sigma (in nodes) centred on
// node (c0, r0) to every wet node; cut off where it is below 1e-9 a.
void add_hump(nest_state& s, double a, double sigma, double c0, double r0) {
    const level_header& h = s.hdr[0];
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const int k = r * h.nx + c;
            if (s.bat[0][k] <= 0) continue;
            const double dc = c - c0, dr = r - r0;
            const double e = std::exp(-(dc * dc + dr * dr) / (2 * sigma * sigma));
            if (e < 1e-9) continue;
            s.etaa[0][k] += a * e;
            s.htotal_a[0][k] = s.bat[0][k] + s.etaa[0][k];
        }
}

// One cycle of level 0 as the main loop runs it (without edge treatment).
void step(nest_state& s) {
    ASSERT_EQ(step_level(s, level_stepper{solver_path::reference, false}, 0, 0, level_hooks{}), 0);
}

// Sum over active nodes of w_r eta, where w_r makes the discrete mass step
// telescope. Cartesian: w = 1. Geographical: the step subtracts
// r2n[r] (r1n[r] N(r) - r1n[r-1] N(r-1)) and r2m[r] (M(c) - M(c-1)); dividing
// node (c, r) by r2n[r] turns the y part into r1n[r] N(r) - r1n[r-1] N(r-1),
// which cancels between neighbouring rows, while the x part cancels along the
// row whatever its row factor. So w_r = 1 / r2n[r] (proportional to the
// cos(phi) of the row's north face).
double weighted_volume(const nest_state& s, bool metric_weights = true) {
    const level_header& h = s.hdr[0];
    double v = 0;
    for (int r = 0; r < h.ny; ++r) {
        const double w = (s.geographic && metric_weights) ? 1.0 / s.r2n[0][r] : 1.0;
        double row = 0;
        for (int c = 0; c < h.nx; ++c) {
            const int k = r * h.nx + c;
            if (s.bat[0][k] > -50) row += s.etaa[0][k];
        }
        v += w * row;
    }
    return v;
}

template <class A>
double max_abs(const A& a) {
    double m = 0;
    for (double x : a) m = std::max(m, std::fabs(x));
    return m;
}

}  // namespace

// (a) A closed basin whose edges are inactive high land: whatever the waves
// do, the volume stays to round-off. The geographical sea stands 1 m above
// the datum: its mass step rounds a surface below 1e-10 m to 0, which would
// otherwise remove the tiny values running ahead of the wave front.
struct basin_case {
    const char* name;
    basin_spec b;
};

void PrintTo(const basin_case& c, std::ostream* os) { *os << c.name; }

class ClosedBasin : public testing::TestWithParam<basin_case> {};

TEST_P(ClosedBasin, VolumeConservedToRoundOff) {
    const basin_spec& b = GetParam().b;
    nest_state s;
    make_level(s, b);
    // Off-centre, large enough to drive currents that advect.
    add_hump(s, 2.0, 4.0, 0.4 * b.nx, 0.55 * b.ny);
    const double v0 = weighted_volume(s);
    double worst = 0, drift_plain = 0;
    const double plain0 = weighted_volume(s, false);
    for (int i = 0; i < 2000; ++i) {
        step(s);
        if (i % 50 == 49) {
            worst = std::max(worst, std::fabs(weighted_volume(s) - v0));
            drift_plain = std::max(drift_plain, std::fabs(weighted_volume(s, false) - plain0));
        }
    }
    EXPECT_GT(max_abs(s.fluxm_a[0]), 1.0) << "the hump moved water";
    EXPECT_GT(max_abs(s.fluxn_a[0]), 1.0);
    EXPECT_LT(worst, 1e-12 * std::fabs(v0)) << "relative volume drift " << worst / v0;
    if (b.geographic) {
        // Without the metric weights the same sum wanders far more: the
        // weights, not the tolerance, make the check pass.
        EXPECT_GT(drift_plain, 1e-6 * plain0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedBasin,
    testing::Values(
        basin_case{"cartesian", {.nx = 50, .ny = 50, .n_workers = 3}},
        basin_case{"cartesian_manning", {.nx = 50, .ny = 50, .manning_n = 0.03, .n_workers = 3}},
        basin_case{"geographic",
                   {.geographic = 1, .nx = 50, .ny = 50, .inc = 0.01, .x_min = 10.0,
                    .y_min = 40.0, .surface = 1.0, .n_workers = 3}},
        basin_case{"geographic_manning",
                   {.geographic = 1, .nx = 50, .ny = 50, .inc = 0.01, .x_min = 10.0,
                    .y_min = 40.0, .surface = 1.0, .manning_n = 0.03, .n_workers = 3}}),
    [](const testing::TestParamInfo<basin_case>& i) { return std::string(i.param.name); });

// (a') The same closed basin with a plane beach in its eastern half, rising
// from the sea to dry land: a hump runs up the beach and back, so that the
// coast floods and falls dry again and again. The volume still stays to
// round-off: a node never gives more water than it holds. Laboratory scale
// (1.4 cm cells, 10 cm of water, the speed bound of small cells at work),
// field scale and geographical.
class ClosedBeachBasin : public testing::TestWithParam<basin_case> {};

TEST_P(ClosedBeachBasin, VolumeConservedWhileTheCoastDries) {
    const basin_spec& b = GetParam().b;
    nest_state s;
    make_level(s, b);
    const level_header& h = s.hdr[0];
    // Depth from b.depth at mid-basin to 0.6 b.depth above the datum at the
    // eastern wall (the inactive ring kept).
    const int c_toe = b.nx / 2;
    for (int r = 1; r < b.ny - 1; ++r)
        for (int c = c_toe; c < b.nx - 1; ++c) {
            const int k = r * b.nx + c;
            const double f = double(c - c_toe) / (b.nx - 2 - c_toe);
            s.bat[0][k] = b.depth * (1.0 - 1.6 * f) - b.surface;
        }
    for (std::size_t k = 0; k < h.nm; ++k) {
        const double bat = s.bat[0][k];
        const bool wet = bat + b.surface > 0;
        s.etaa[0][k] = wet ? b.surface : -bat;
        s.htotal_a[0][k] = wet ? bat + b.surface : 0.0;
        s.etad[0][k] = s.etaa[0][k];
        s.htotal_d[0][k] = s.htotal_a[0][k];
    }
    add_hump(s, 0.3 * b.depth, 3.0, 0.5 * b.nx, 0.5 * b.ny);
    const double v0 = weighted_volume(s);
    double worst = 0;
    int flooded = 0, fell_dry = 0;
    std::vector<char> was_wet(h.nm);
    for (std::size_t k = 0; k < h.nm; ++k) was_wet[k] = s.htotal_a[0][k] > 0;
    for (int i = 0; i < 1500; ++i) {
        step(s);
        for (std::size_t k = 0; k < h.nm; ++k) {
            const bool wet = s.htotal_a[0][k] > 0;
            flooded += wet && !was_wet[k];
            fell_dry += !wet && was_wet[k];
            was_wet[k] = wet;
        }
        if (i % 50 == 49) worst = std::max(worst, std::fabs(weighted_volume(s) - v0));
    }
    EXPECT_GT(flooded, 100) << "the wave ran up the beach";
    EXPECT_GT(fell_dry, 50) << "and the beach fell dry again";
    // Resetting negative depths to zero instead creates water: 0.3 % to 16 %
    // of the basin's volume in these cases.
    EXPECT_LT(worst, 1e-10 * std::fabs(v0)) << "relative volume drift " << worst / v0;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedBeachBasin,
    testing::Values(
        basin_case{"laboratory",
                   {.nx = 60, .ny = 20, .inc = 0.014, .dt = 0.005, .depth = 0.1, .n_workers = 3}},
        basin_case{"field", {.nx = 60, .ny = 20, .inc = 100.0, .dt = 1.0, .depth = 20.0,
                             .manning_n = 0.01, .n_workers = 3}},
        basin_case{"geographic",
                   {.geographic = 1, .nx = 60, .ny = 20, .inc = 0.001, .x_min = 10.0,
                    .y_min = 40.0, .dt = 1.0, .depth = 20.0, .surface = 1.0, .n_workers = 3}}),
    [](const testing::TestParamInfo<basin_case>& i) { return std::string(i.param.name); });

// Time of the highest surface in a sampled series, refined by a parabola
// through the three samples around it; sample i is taken after i+1 steps.
double crest_time(const std::vector<double>& v, double dt) {
    std::size_t im = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[im]) im = i;
    double t = (static_cast<double>(im) + 1) * dt;
    if (im > 0 && im + 1 < v.size()) {
        const double a = v[im - 1], b = v[im], c = v[im + 1];
        t += 0.5 * (a - c) / (a - 2 * b + c) * dt;
    }
    return t;
}

// (b) Long waves travel at sqrt(g h). A hump on a flat 1000 m sea, spacing
// 1000 m in x and 800 m in y (so that a swapped or wrong metric factor shows
// as a direction-dependent speed). The basin is a quarter of the symmetric
// problem: the hump is centred on the corner between the first two rows and
// columns, where the inactive first row and column act as the mirror walls
// that the symmetry puts there.
//
// A ring spreading from a hump of width sigma is not a translating pulse: in
// two dimensions its crest runs ahead of d/c by a fraction of sigma that stays
// bounded as it travels (about 0.6 sigma in the continuum; the grid's own
// dispersion slows short waves and takes some of that back). At d = 40 sigma
// this is about 1 % of the travel time, and it cancels in the crest speed
// measured between two distances.
TEST(WaveSpeed, CrestArrivesAtDistanceOverSqrtGh) {
    basin_spec b;
    b.nx = 160;
    b.ny = 200;
    b.inc = 1000.0;
    b.y_inc = 800.0;
    b.depth = 1000.0;
    b.dt = 5.0;  // Courant number 0.8 with both spacings
    b.n_workers = 3;
    nest_state s;
    make_level(s, b);
    const double sigma = 3000.0;  // metres
    {
        level_header& h = s.hdr[0];
        for (int r = 1; r < h.ny - 1; ++r)
            for (int c = 1; c < h.nx - 1; ++c) {
                const double x = (c - 0.5) * h.x_inc, y = (r - 0.5) * h.y_inc;
                const int k = r * h.nx + c;
                s.etaa[0][k] = 0.1 * std::exp(-(x * x + y * y) / (2 * sigma * sigma));
                s.htotal_a[0][k] = s.bat[0][k] + s.etaa[0][k];
            }
    }
    const double c = std::sqrt(G * b.depth);

    struct probe {
        const char* dir;
        int c, r;
        std::vector<double> v;
        double d = 0;
    };
    // Pairs at about 60 and 120 km: along x, along y, and diagonally.
    std::vector<probe> probes = {{"x", 60, 1, {}}, {"x", 120, 1, {}}, {"y", 1, 75, {}},
                                 {"y", 1, 150, {}}, {"xy", 43, 53, {}}, {"xy", 85, 106, {}}};
    for (probe& p : probes) p.d = std::hypot((p.c - 0.5) * 1000.0, (p.r - 0.5) * 800.0);
    const int steps = static_cast<int>(135000 / c / b.dt);
    for (probe& p : probes) p.v.resize(steps);
    for (int i = 0; i < steps; ++i) {
        step(s);
        for (probe& p : probes) p.v[i] = s.etaa[0][p.r * b.nx + p.c];
    }
    for (std::size_t i = 0; i < probes.size(); i += 2) {
        const probe& near = probes[i];
        const probe& far = probes[i + 1];
        SCOPED_TRACE(far.dir);
        ASSERT_GT(far.d, 115000.0);
        const double t_near = crest_time(near.v, b.dt);
        const double t_far = crest_time(far.v, b.dt);
        EXPECT_NEAR(t_far, far.d / c, 0.02 * far.d / c) << "crest at " << far.d << " m";
        EXPECT_NEAR((far.d - near.d) / (t_far - t_near), c, 0.02 * c) << "crest speed";
        // The ring weakens as it spreads.
        EXPECT_LT(*std::max_element(far.v.begin(), far.v.end()),
                  *std::max_element(near.v.begin(), near.v.end()));
    }
}

struct symmetry_error {
    double mirror_x = 0, mirror_y = 0, swap_xy = 0;  // relative to the largest |eta| or |flux|
};

// Largest departure from the mirror and x<->y symmetries of a square level,
// of the surface and of the fluxes, relative to their largest magnitudes.
symmetry_error asymmetry(const nest_state& s) {
    const int n = s.hdr[0].nx;
    const level_array<double>& e = s.etaa[0];
    const level_array<double>& M = s.fluxm_a[0];
    const level_array<double>& N = s.fluxn_a[0];
    const double se = max_abs(e), sm = std::max(max_abs(M), max_abs(N));
    symmetry_error out;
    auto at = [n](int c, int r) { return static_cast<std::size_t>(r * n + c); };
    for (int r = 1; r < n - 1; ++r)
        for (int c = 1; c < n - 1; ++c) {
            const std::size_t k = at(c, r);
            out.mirror_x = std::max(out.mirror_x, std::fabs(e[k] - e[at(n - 1 - c, r)]) / se);
            out.mirror_y = std::max(out.mirror_y, std::fabs(e[k] - e[at(c, n - 1 - r)]) / se);
            out.swap_xy = std::max(out.swap_xy, std::fabs(e[k] - e[at(r, c)]) / se);
            if (c < n - 2) {  // x faces (c, r) -> (c+1, r); mirror face n-2-c
                out.mirror_x = std::max(out.mirror_x, std::fabs(M[k] + M[at(n - 2 - c, r)]) / sm);
                out.mirror_y = std::max(out.mirror_y, std::fabs(M[k] - M[at(c, n - 1 - r)]) / sm);
                out.swap_xy = std::max(out.swap_xy, std::fabs(M[k] - N[at(r, c)]) / sm);
            }
            if (r < n - 2) {
                out.mirror_x = std::max(out.mirror_x, std::fabs(N[k] - N[at(n - 1 - c, r)]) / sm);
                out.mirror_y = std::max(out.mirror_y, std::fabs(N[k] + N[at(c, n - 2 - r)]) / sm);
            }
        }
    return out;
}

// (c) A hump centred in a square basin stays symmetric under the two mirrors
// and the x <-> y swap.
//
// Linear steps mirror exactly but for the order in which friction sums the
// four fluxes around a face, so all three symmetries hold to round-off. The
// non-linear steps also swap x and y to round-off: both directions run the
// same formulas. Their mirror symmetry, though, is broken by the upwind rule
// itself: a face with zero flux takes the branch of a non-negative flux and
// corrects with the face west (south) of it, never the one east (north), so
// ahead of a front moving east the correction sees the front and ahead of one
// moving west it sees still water. The departure is of the order of the
// advection terms, about 0.1 a/h of the surface: 8.5e-4 here (a/h = 0.01),
// hence the 2e-3 bound. A wrong sign or index in a pressure, mass or friction
// term breaks the linear case by order 1e-2 or more, and a slip in an
// advection stencil (a face one row too near, the upstream face taken
// downstream) departs by 7e-3 to 3e-2 in the non-linear case.
TEST(Symmetry, HumpInSquareBasin) {
    for (int linear : {1, 0}) {
        SCOPED_TRACE(linear ? "linear" : "non-linear");
        basin_spec b;
        b.nx = b.ny = 61;
        b.depth = 50;
        b.dt = 10;
        b.linear = linear;
        b.manning_n = 0.03;
        nest_state s;
        make_level(s, b);
        add_hump(s, 0.5, 3.0, 30, 30);
        symmetry_error worst;
        for (int i = 0; i < 400; ++i) {
            step(s);
            const symmetry_error a = asymmetry(s);
            worst.mirror_x = std::max(worst.mirror_x, a.mirror_x);
            worst.mirror_y = std::max(worst.mirror_y, a.mirror_y);
            worst.swap_xy = std::max(worst.swap_xy, a.swap_xy);
        }
        EXPECT_GT(max_abs(s.fluxm_a[0]), 0.1) << "the hump moved";
        const double mirror_tol = linear ? 1e-12 : 2e-3;
        EXPECT_LT(worst.mirror_x, mirror_tol);
        EXPECT_LT(worst.mirror_y, mirror_tol);
        EXPECT_LT(worst.swap_xy, 1e-12);
    }
}

