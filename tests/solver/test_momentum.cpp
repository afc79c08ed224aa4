// Momentum step kernels on tiny grids with hand-worked values, and a few
// whole-basin runs of mass + momentum steps that a wrong sign would fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double g = 9.806199203;
constexpr double tau = 1e-5;

using testlevel::bare_level;

nest_state fresh_state() {
    nest_state s;
    init_nest_state(s);
    return s;
}

using kernel_fn = void (*)(nest_state&, const momentum_sweep&, int, int, int);

struct variant {
    const char* name;
    kernel_fn fn;
    bool geographic;
    bool along_x;
};
const variant kVariants[] = {
    {"x cartesian", momentum_x_cartesian, false, true},
    {"y cartesian", momentum_y_cartesian, false, false},
    {"x geographic", momentum_x_geographic, true, true},
    {"y geographic", momentum_y_geographic, true, false},
};

level_array<double>& own_a(nest_state& s, const variant& v, int L) {
    return v.along_x ? s.fluxm_a[L] : s.fluxn_a[L];
}
level_array<double>& cross_a(nest_state& s, const variant& v, int L) {
    return v.along_x ? s.fluxn_a[L] : s.fluxm_a[L];
}
level_array<double>& out_d(nest_state& s, const variant& v, int L) {
    return v.along_x ? s.fluxm_d[L] : s.fluxn_d[L];
}
level_array<double>& vel(nest_state& s, const variant& v, int L) {
    return v.along_x ? s.vex[L] : s.vey[L];
}

// Rows the fan-out hands out for a step of level L.
int sweep_rows(const nest_state& s, int L, bool along_x) {
    const momentum_sweep sw = momentum_sweep_of(s, L);
    return along_x ? sw.rows_x : sw.rows_y;
}

// Every face of the band in the sweep, advection up to the edges.
constexpr momentum_sweep open_sweep{};

// Clears the target flux and runs the kernel over rows first..end-1 with the
// sweep given.
void run_band(nest_state& s, const variant& v, int L, int first, int end,
              const momentum_sweep& sw) {
    std::fill(out_d(s, v, L).begin(), out_d(s, v, L).end(), 0.0);
    v.fn(s, sw, L, first, end);
}

// What one momentum fan-out does for one direction of level L.
void run_sweep(nest_state& s, const variant& v, int L) {
    run_band(s, v, L, 0, sweep_rows(s, L, v.along_x), momentum_sweep_of(s, L));
}

// The discharge limit and round-off of a new flux.
double limited(double X, double D) {
    if (std::fabs(X) < 1e-10) return 0;
    return std::min(std::max(X, -20 * D), 20 * D);
}

// Restores the process-wide depth threshold.
struct eps4_guard {
    double saved = EPS4;
    ~eps4_guard() { EPS4 = saved; }
};

// One face on a 2 x 2 level 0: the x face between nodes 0 and 1, or the y
// face between nodes 0 and 2 (the only faces the level-0 sweeps reach).
// Pressure factor: x Cartesian g*0.1/10, y Cartesian g*0.1/20, x
// geographical r3m[0] = 0.05, y geographical r3n[0] = 0.04.
struct face_setup {
    double H1, H2, Z1, Z2, B1, B2;
    double Ha1 = 0.5, Ha2 = 0.5;
    double F0 = 0.013;               // current own flux on the face
    double G1 = 0.0, G2 = 0.0;       // cross flux at the first and second node
};

int second_node(const variant& v) { return v.along_x ? 1 : 2; }

double pressure_factor(const variant& v) {
    if (v.geographic) return v.along_x ? 0.05 : 0.04;
    return v.along_x ? g * 0.1 / 10.0 : g * 0.1 / 20.0;
}

void build_face(nest_state& s, const variant& v, const face_setup& f) {
    bare_level(s, 0, 2, 2, 10.0, 20.0, 0.1);
    s.linear = 1;
    s.save_level = 0;
    s.want_vel_x = s.want_vel_y = 1;
    s.vex[0].assign(4, -7.0);
    s.vey[0].assign(4, -7.0);
    s.r3m[0] = {0.05, 0.5};
    s.r3n[0] = {0.04, 0.4};
    // The nodes off the face are dry land.
    s.bat[0].assign(4, -1.0);
    s.etad[0].assign(4, 1.0);
    const int a = 0, b = second_node(v);
    s.htotal_d[0][a] = f.H1;
    s.htotal_d[0][b] = f.H2;
    s.etad[0][a] = f.Z1;
    s.etad[0][b] = f.Z2;
    s.bat[0][a] = f.B1;
    s.bat[0][b] = f.B2;
    s.htotal_a[0][a] = f.Ha1;
    s.htotal_a[0][b] = f.Ha2;
    own_a(s, v, 0)[0] = f.F0;
    cross_a(s, v, 0)[a] = f.G1;
    cross_a(s, v, 0)[b] = f.G2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wet/dry cases of a face. Columns of `flux`: x cartesian, y cartesian,
// x geographic, y geographic (the order of kVariants).
TEST(MomentumStep, WetDryFaceCases) {
    struct face_case {
        const char* name;
        face_setup f;
        bool flux[4];
        double D, Df;  // Df before the floor
        bool v;
    };
    const double t1 = 1.0 + 1e-5;       // surface over ground 1 with depth tau
    const double t2 = 0.5 + 1e-5;       // surface over ground 0.5 with depth tau
    const face_case cases[] = {
        {"both wet, surfaces above the other ground", {3.0, 1.5, 1.0, 0.5, 2.0, 1.0},
         {true, true, true, true}, (3.0 + 1.5) / 2, (0.5 + 3.0 + 1.5 + 0.5) / 4, true},
        {"both wet, second surface below first ground", {0.5, 2.8, 1.5, 0.8, -1.0, 2.0},
         {true, true, true, true}, 0.5, 0.5, false},
        {"both wet, first surface below second ground", {2.9, 0.3, 0.9, 1.3, 2.0, -1.0},
         {true, true, true, true}, 0.3, 0.3, false},
        {"first wet, second dry, first bed deeper", {3.0, 0.0, 1.0, 0.5, 2.0, -0.5},
         {true, true, true, true}, 1.0 - 0.5, 1.0 - 0.5, true},
        {"first wet, second dry, first bed higher", {0.4, 0.0, 1.0, 0.5, -0.6, -0.5},
         {true, true, true, true}, 0.4, 0.4, true},
        {"second wet, first dry, first bed higher", {0.0, 3.0, 0.5, 1.0, -0.5, 2.0},
         {true, true, true, true}, 1.0 - 0.5, 1.0 - 0.5, true},
        {"second wet, first dry, first bed deeper", {0.0, 0.4, 0.5, 1.0, -0.5, -0.6},
         {true, true, true, true}, 0.4, 0.4, true},
        // Equal beds: the wet depth on the first side, the surface step on the second.
        {"first wet, second dry, equal beds", {0.4, 0.0, 1.0, 0.5, -0.5, -0.5},
         {true, true, true, true}, 0.4, 0.4, true},
        {"second wet, first dry, equal beds", {0.0, 0.4, 0.5, 1.0, -0.5, -0.5},
         {true, true, true, true}, 1.0 - 0.5, 1.0 - 0.5, true},
        {"both dry", {0.0, 0.0, 1.0, 2.0, -1.0, -2.0}, {false, false, false, false}, 0, 0, true},
        {"first wet but lower than the dry ground", {1.2, 0.0, 0.2, 0.5, 1.0, -0.5},
         {false, false, false, false}, 0, 0, true},
        {"second wet but lower than the dry ground", {0.0, 1.2, 0.5, 0.2, -0.5, 1.0},
         {false, false, false, false}, 0, 0, true},
        // Per-variant edges of the one-sided tests.
        {"first depth exactly tau, second dry", {1e-5, 0.0, t1, 0.5, -1.0, -0.5},
         {false, false, true, false}, 1e-5, 1e-5, true},
        {"second depth exactly tau, first dry", {0.0, 1e-5, 0.5, t1, -0.5, -1.0},
         {false, false, true, false}, 1e-5, 1e-5, true},
        {"second depth exactly tau counts as dry", {3.0, 1e-5, 1.0, t2, 2.0, -0.5},
         {false, false, false, true}, 1.0 - t2, 1.0 - t2, true},
        {"first depth exactly tau counts as dry", {1e-5, 3.0, t2, 1.0, -0.5, 2.0},
         {false, false, false, true}, 1.0 - t2, 1.0 - t2, true},
        {"first wet, equal surfaces", {0.4, 0.0, 0.7, 0.7, -0.6, -0.5},
         {true, false, false, false}, 0.4, 0.4, true},
        {"second wet, equal surfaces", {0.0, 0.4, 0.7, 0.7, -0.5, -0.6},
         {true, false, false, false}, 0.4, 0.4, true},
    };
    for (int vi = 0; vi < 4; ++vi) {
        const variant& v = kVariants[vi];
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            nest_state s = fresh_state();
            build_face(s, v, c.f);
            run_sweep(s, v, 0);
            double X = 0, U = 0;
            if (c.flux[vi]) {
                X = limited(c.f.F0 - pressure_factor(v) * c.D * (c.f.Z2 - c.f.Z1), c.D);
                const double Df = std::max(c.Df, v.geographic ? 0.001 : 1e-4);
                U = c.v && c.D > 0.001 ? X / Df : 0.0;
            }
            EXPECT_NEAR(out_d(s, v, 0)[0], X, 1e-17);
            EXPECT_NEAR(vel(s, v, 0)[0], U, 1e-15);
            if (c.flux[vi]) {
                EXPECT_NE(out_d(s, v, 0)[0], 0.0);
            }
        }
    }
}

// Fluxes above 20 m/s times the flux depth are cut to it; below 1e-10 in
// magnitude they are 0.
TEST(MomentumStep, DischargeLimitAndRoundOff) {
    // Both wet, flat surface at 1.0: D = (3 + 2)/2 = 2.5, Df = (0.5+3+2+0.5)/4.
    const double D = 2.5, Df = (0.5 + 3.0 + 2.0 + 0.5) / 4;
    struct clamp_case {
        double F0, want;
    };
    const clamp_case cases[] = {
        {30 * D, 20 * D}, {-30 * D, -20 * D}, {19 * D, 19 * D},
        {5e-11, 0.0},     {-5e-11, 0.0},      {1e-10, 1e-10},
    };
    for (const auto& v : kVariants) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + " F0 = " + std::to_string(c.F0));
            nest_state s = fresh_state();
            face_setup f{3.0, 2.0, 1.0, 1.0, 2.0, 1.0};
            f.F0 = c.F0;
            build_face(s, v, f);
            run_sweep(s, v, 0);
            EXPECT_EQ(out_d(s, v, 0)[0], c.want);
            EXPECT_DOUBLE_EQ(vel(s, v, 0)[0], c.want / Df);
        }
    }
}

// On cells small for their step the face speed is also held below one cell
// per step: the cap is min(20, 1 / max(own, cross advection factor)), i.e.
// min(20, min(dx, dy) / dt) on Cartesian levels. Cells wide for their step
// keep the plain 20 m/s.
TEST(MomentumStep, DischargeLimitIsOneCellPerStepOnSmallCells) {
    const double D = 2.5;
    struct cell_case {
        const char* name;
        double dt;              // Cartesian: dx = 10, dy = 20
        double r2m, r0, r2n;    // geographical advection factors of the row
        double cap[4];          // expected speed cap per variant (kVariants order)
    };
    const cell_case cases[] = {
        {"field cells", 0.1, 0.01, 0.02, 0.04, {20, 20, 20, 20}},
        {"cells of 2 steps at 20 m/s", 0.25, 0.05, 0.04, 0.025, {20, 20, 20, 20}},
        {"laboratory cells", 2.0, 0.2, 0.1, 0.25, {5, 5, 5, 4}},
    };
    for (const auto& v : kVariants) {
        for (const auto& c : cases) {
            for (double sign : {1.0, -1.0}) {
                SCOPED_TRACE(std::string(v.name) + ": " + c.name);
                nest_state s = fresh_state();
                face_setup f{3.0, 2.0, 1.0, 1.0, 2.0, 1.0};
                f.F0 = sign * 30 * D;
                build_face(s, v, f);
                s.dt[0] = c.dt;
                s.r2m[0].assign(2, c.r2m);
                s.r0[0].assign(2, c.r0);
                s.r2n[0].assign(2, c.r2n);
                run_sweep(s, v, 0);
                const double cap = c.cap[&v - kVariants];
                EXPECT_EQ(out_d(s, v, 0)[0], sign * cap * D);
            }
        }
    }
}

// Manning friction, semi-implicit: X = ((1 - ff) F0) / (1 + ff) on a flat
// face, ff = dt * manning * sqrt(F0^2 + cross^2) / Df^2.333333.
TEST(MomentumStep, Friction) {
    struct friction_case {
        const char* name;
        double manning, manning_depth;
        bool applies;
    };
    const friction_case cases[] = {
        {"manning 0", 0.0, 8000.0, false},
        {"bat (2) equal to manning_depth", 4.9 * 0.1 * 0.1, 2.0, false},
        {"bat (2) deeper than manning_depth", 4.9 * 0.1 * 0.1, 1.0, false},
        {"bat (2) shallower than manning_depth", 4.9 * 0.1 * 0.1, 2.5, true},
        {"default friction depth", 4.9 * 0.1 * 0.1, 8000.0, true},
    };
    for (const auto& v : kVariants) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            nest_state s = fresh_state();
            // D = 2.5, Df = 1.5; cross flux averaged onto the face = (0.3+0.5+0.3+0.5)/4.
            face_setup f{3.0, 2.0, 1.0, 1.0, 2.0, 1.0};
            f.F0 = 1.2;
            f.G1 = 0.3;
            f.G2 = 0.5;
            build_face(s, v, f);
            s.manning[0] = c.manning;
            s.manning_depth = c.manning_depth;
            run_sweep(s, v, 0);
            if (!c.applies) {
                EXPECT_EQ(out_d(s, v, 0)[0], 1.2);
                continue;
            }
            const double ff =
                0.1 * 0.049 * std::sqrt(1.2 * 1.2 + 0.4 * 0.4) / std::pow(1.5, 2.333333);
            const double want = (1 - ff) * 1.2 / (1 + ff);
            EXPECT_NEAR(out_d(s, v, 0)[0], want, 1e-14);
            EXPECT_NEAR(vel(s, v, 0)[0], want / 1.5, 1e-14);
            // 7/3 in place of 2.333333 would move the result by about 1e-9.
            const double ff73 = 0.1 * 0.049 * std::sqrt(1.6) / std::pow(1.5, 7.0 / 3.0);
            EXPECT_GT(std::fabs(out_d(s, v, 0)[0] - (1 - ff73) * 1.2 / (1 + ff73)), 1e-10);
        }
    }
}

// Coriolis: the x flux gains 2 r4m[r] N bar, the y flux loses 2 r4n[r] M bar.
// Level 0 of 3 x 4 nodes, flat surface 2 m deep, M[i] = 0.1 (i+1),
// N[i] = 0.05 (i+1), r4m[r] = 1e-4 (r+1), r4n[r] = 2e-4 (r+1).
TEST(MomentumStep, CoriolisSign) {
    struct coriolis_case {
        bool along_x;
        int k;
        double want_on, want_off;
    };
    const coriolis_case cases[] = {
        // x face (0,1): N bar = (N3 + N4 + N0 + N1)/4
        {true, 3, 0.4 + 2 * 2e-4 * ((0.20 + 0.25 + 0.05 + 0.10) / 4), 0.4},
        // x face (1,0): row 0 takes its own faces for the row below
        {true, 1, 0.2 + 2 * 1e-4 * ((0.10 + 0.15 + 0.10 + 0.15) / 4), 0.2},
        // y face (1,1): M bar = (M7 + M4 + M3 + M6)/4
        {false, 4, 0.25 - 2 * 4e-4 * ((0.8 + 0.5 + 0.4 + 0.7) / 4), 0.25},
        // y face (0,1): column 0 takes its own faces for the column to the west
        {false, 3, 0.20 - 2 * 4e-4 * ((0.7 + 0.4 + 0.4 + 0.7) / 4), 0.20},
    };
    for (const auto& v : kVariants) {
        for (int on = 0; on <= 1; ++on) {
            nest_state s = fresh_state();
            bare_level(s, 0, 3, 4, 10.0, 10.0, 0.1);
            s.linear = 1;
            s.coriolis = on;
            for (int i = 0; i < 12; ++i) {
                s.bat[0][i] = 2.0;
                s.htotal_d[0][i] = s.htotal_a[0][i] = 2.0;
                s.fluxm_a[0][i] = 0.1 * (i + 1);
                s.fluxn_a[0][i] = 0.05 * (i + 1);
            }
            for (int r = 0; r < 4; ++r) {
                s.r4m[0][r] = 1e-4 * (r + 1);
                s.r4n[0][r] = 2e-4 * (r + 1);
            }
            run_sweep(s, v, 0);
            for (const auto& c : cases) {
                if (c.along_x != v.along_x) continue;
                SCOPED_TRACE(std::string(v.name) + " face " + std::to_string(c.k) +
                             (on ? " on" : " off"));
                EXPECT_NEAR(out_d(s, v, 0)[c.k], on ? c.want_on : c.want_off, 1e-15);
            }
        }
    }
}

// Advection is left out within adv_margin of every edge and everywhere in
// linear mode. Flat surface, uniform depth 5, own flux growing away from the
// origin, no cross flux: only the own-direction advection changes the flux.
TEST(MomentumStep, AdvectionMargin) {
    const int n = 25;
    auto build = [&](nest_state& s, const variant& v, int L) {
        bare_level(s, L, n, n, 100.0, 100.0, 1.0);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                const int k = r * n + c;
                s.bat[L][k] = s.htotal_d[L][k] = s.htotal_a[L][k] = 5.0;
                own_a(s, v, L)[k] = v.along_x ? 0.01 * (c + 1) + 0.001 * r : 0.01 * (r + 1) + 0.001 * c;
            }
        for (auto* a : {&s.r0, &s.r2m, &s.r2n, &s.r3m, &s.r3n}) (*a)[L].assign(n, 0.01);
    };
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        // Level 0: advection only in the box 10 .. 14 of columns and rows.
        {
            nest_state s = fresh_state();
            build(s, v, 0);
            run_sweep(s, v, 0);
            for (int r = 0; r < n - 1; ++r)
                for (int c = 0; c < n - 1; ++c) {
                    const int k = r * n + c;
                    const bool inside = c >= 10 && c <= 14 && r >= 10 && r <= 14;
                    EXPECT_EQ(out_d(s, v, 0)[k] != own_a(s, v, 0)[k], inside) << c << "," << r;
                }
            // Face (12,12): A M^2/H - A Mp^2/H with A = dt/dx = 0.01, H = 5.
            const double M = 0.01 * 13 + 0.001 * 12, Mp = 0.01 * 12 + 0.001 * 12;
            EXPECT_NEAR(out_d(s, v, 0)[12 * n + 12], M - (0.01 * M * M / 5 - 0.01 * Mp * Mp / 5),
                        1e-15);
        }
        // Linear mode: no advection anywhere.
        {
            nest_state s = fresh_state();
            s.linear = 1;
            build(s, v, 0);
            run_sweep(s, v, 0);
            for (int r = 0; r < n - 1; ++r)
                for (int c = 0; c < n - 1; ++c)
                    EXPECT_EQ(out_d(s, v, 0)[r * n + c], own_a(s, v, 0)[r * n + c]);
        }
        // Nested level: advection reaches the edge. On the first row of a y
        // sweep the upstream face is the face itself, so the own term vanishes.
        {
            nest_state s = fresh_state();
            build(s, v, 1);
            run_sweep(s, v, 1);
            const int rows = sweep_rows(s, 1, v.along_x);
            for (int r = 0; r < rows; ++r)
                for (int c = v.along_x ? 1 : 0; c <= (v.along_x ? n - 2 : n - 1); ++c) {
                    const int k = r * n + c;
                    const bool changes = v.along_x || r > 0;
                    EXPECT_EQ(out_d(s, v, 1)[k] != own_a(s, v, 1)[k], changes) << c << "," << r;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Upwind advection with every index rule of the edge, on a 5 x 5 level swept
// over every face it has (first column and last row included), flat surface,
// no friction, no Coriolis. The expected values are the scheme written out
// with the neighbour indices worked out by hand for each face.
namespace {

struct rich_grid {
    static constexpr int n = 5;
    std::vector<double> Hd, Ha, M, N;
};

void build_rich(nest_state& s, const std::vector<int>& neg_m, const std::vector<int>& neg_n,
                rich_grid& g) {
    const int n = rich_grid::n;
    bare_level(s, 0, n, n, 50.0, 40.0, 1.0);
    s.r0[0] = {0.025, 0.026, 0.027, 0.028, 0.029};
    s.r2m[0] = {0.020, 0.022, 0.024, 0.026, 0.028};
    s.r2n[0] = {0.030, 0.031, 0.032, 0.033, 0.034};
    s.r3m[0].assign(n, 0.1);
    s.r3n[0].assign(n, 0.1);
    for (int i = 0; i < n * n; ++i) {
        const double b = 2.0 + 0.1 * (i % 7) + 0.05 * (i / 5);
        s.bat[0][i] = s.htotal_d[0][i] = b;
        s.htotal_a[0][i] = b + 0.01 * ((3 * i) % 4);
        const bool nm = std::find(neg_m.begin(), neg_m.end(), i) != neg_m.end();
        const bool nn = std::find(neg_n.begin(), neg_n.end(), i) != neg_n.end();
        s.fluxm_a[0][i] = (nm ? -1 : 1) * (0.15 + 0.01 * i);
        s.fluxn_a[0][i] = (nn ? -1 : 1) * (0.10 + 0.01 * i);
    }
    g.Hd.assign(s.htotal_d[0].begin(), s.htotal_d[0].end());
    g.Ha.assign(s.htotal_a[0].begin(), s.htotal_a[0].end());
    g.M.assign(s.fluxm_a[0].begin(), s.fluxm_a[0].end());
    g.N.assign(s.fluxn_a[0].begin(), s.fluxn_a[0].end());
}

}  // namespace

TEST(MomentumStep, AdvectionIndexRulesX) {
    // Signs chosen so that the faces below take the branches named.
    const std::vector<int> neg_m = {7, 13, 21};
    const std::vector<int> neg_n = {8, 9, 13, 14, 16, 19, 21, 22};
    struct x_face {
        const char* what;
        int k, r;
        bool m_pos, nbar_pos;
        int s, own, cross;  // row below, p or q, t or u
    };
    const x_face faces[] = {
        {"(0,2) first column: p = k; t = k - 2nx", 10, 2, true, true, 5, 10, 0},
        {"(1,0) first row: s = k; t = k", 1, 0, true, true, 1, 0, 1},
        {"(2,1) M < 0: q = k + 2; second row: t = k", 7, 1, false, true, 2, 9, 7},
        {"(3,2) last face of the row: q = k + 1; N bar < 0: u = k + nx", 13, 2, false, false, 8,
         14, 18},
        {"(2,3) p = k - 1; t = k - 2nx", 17, 3, true, true, 12, 16, 7},
        {"(3,3) next-to-last row, N bar < 0: u = k + nx; p = k - 1", 18, 3, true, false, 13, 17,
         23},
        {"(1,4) last row, N bar < 0: u = k; q = k + 2", 21, 4, false, false, 16, 23, 21},
        {"(3,4) last row, N bar >= 0: t = k - 2nx; p = k - 1", 23, 4, true, true, 18, 22, 13},
    };
    for (const auto* v : {&kVariants[0], &kVariants[2]}) {
        nest_state s = fresh_state();
        rich_grid gr;
        build_rich(s, neg_m, neg_n, gr);
        run_band(s, *v, 0, 0, rich_grid::n, open_sweep);
        const auto &Hd = gr.Hd, &Ha = gr.Ha, &M = gr.M, &N = gr.N;
        for (const auto& f : faces) {
            SCOPED_TRACE(std::string(v->name) + " " + f.what);
            const int k = f.k;
            const double A = v->geographic ? s.r2m[0][f.r] : 1.0 / 50.0;
            const double B = v->geographic ? s.r0[0][f.r] : 1.0 / 40.0;
            const double H4 = (Ha[k] + Hd[k] + Hd[k + 1] + Ha[k + 1]) / 4;
            const double nbar = (N[k] + N[k + 1] + N[f.s] + N[f.s + 1]) / 4;
            ASSERT_EQ(M[k] >= 0, f.m_pos);
            ASSERT_EQ(nbar >= 0, f.nbar_pos);
            double Ax, Ay;
            if (f.m_pos) {
                const int p = f.own;
                const double Hp = (Hd[p] + Ha[p] + Hd[k] + Ha[k]) / 4;
                Ax = A * M[k] * M[k] / H4 - A * M[p] * M[p] / Hp;
            } else {
                const int q = f.own;
                const double Hq = (Ha[k + 1] + Hd[k + 1] + Hd[q] + Ha[q]) / 4;
                Ax = -A * M[k] * M[k] / H4 + A * M[k + 1] * M[k + 1] / Hq;
            }
            const double G = M[k] * nbar / H4;
            if (f.nbar_pos) {
                const int sb = f.s, t = f.cross;
                const double Hs = (Hd[sb] + Ha[sb] + Hd[sb + 1] + Ha[sb + 1]) / 4;
                Ay = B * G - B * M[sb] * (N[sb + 1] + N[sb] + N[t] + N[t + 1]) / 4 / Hs;
            } else {
                const int u = f.cross;
                const double Hu = (Hd[u] + Ha[u] + Hd[u + 1] + Ha[u + 1]) / 4;
                Ay = -B * G + B * M[u] * (N[u + 1] + N[u] + N[k] + N[k + 1]) / 4 / Hu;
            }
            EXPECT_NEAR(s.fluxm_d[0][k], M[k] - Ax - Ay, 1e-15);
        }
    }
}

TEST(MomentumStep, AdvectionIndexRulesY) {
    const std::vector<int> neg_m = {1, 2, 6, 7, 16, 17, 19, 21, 22, 23, 24};
    const std::vector<int> neg_n = {6, 13, 19};
    struct y_face {
        const char* what;
        int k, r;
        bool n_pos, mbar_pos;
        int w, own, cross;  // column to the west, s or q, t or e
    };
    const y_face faces[] = {
        {"(0,2) first column: w = k, t = k; s = k - nx", 10, 2, true, true, 10, 5, 10},
        {"(2,0) first row: s = k; M bar < 0: e = k + 1", 2, 0, true, false, 1, 2, 3},
        {"(1,1) N < 0: q = k + 2nx; second column: t = k", 6, 1, false, true, 5, 16, 6},
        {"(3,2) q = k + 2nx; t = k - 2", 13, 2, false, true, 12, 23, 11},
        {"(4,3) last column: e = k; last row swept: q = k + nx", 19, 3, false, false, 18, 24,
         19},
        {"(2,3) s = k - nx; e = k + 1", 17, 3, true, false, 16, 12, 18},
        {"(3,3) next-to-last column, M bar < 0: e = k + 1", 18, 3, true, false, 17, 13, 19},
    };
    const int nx = rich_grid::n;
    for (const auto* v : {&kVariants[1], &kVariants[3]}) {
        nest_state s = fresh_state();
        rich_grid gr;
        build_rich(s, neg_m, neg_n, gr);
        run_band(s, *v, 0, 0, rich_grid::n - 1, open_sweep);
        const auto &Hd = gr.Hd, &Ha = gr.Ha, &M = gr.M, &N = gr.N;
        for (const auto& f : faces) {
            SCOPED_TRACE(std::string(v->name) + " " + f.what);
            const int k = f.k;
            const double A = v->geographic ? s.r0[0][f.r] : 1.0 / 40.0;
            const double B = v->geographic ? s.r2n[0][f.r] : 1.0 / 50.0;
            const double H4 = (Ha[k] + Hd[k] + Hd[k + nx] + Ha[k + nx]) / 4;
            const double mbar = (M[k + nx] + M[k] + M[f.w] + M[f.w + nx]) / 4;
            ASSERT_EQ(N[k] >= 0, f.n_pos);
            ASSERT_EQ(mbar >= 0, f.mbar_pos);
            double Ax, Ay;
            if (f.n_pos) {
                const int sb = f.own;
                const double Hs = (Hd[sb] + Ha[sb] + Hd[k] + Ha[k]) / 4;
                Ay = A * N[k] * N[k] / H4 - A * N[sb] * N[sb] / Hs;
            } else {
                const int q = f.own;
                const double Hq = (Ha[k + nx] + Hd[k + nx] + Hd[q] + Ha[q]) / 4;
                Ay = -A * N[k] * N[k] / H4 + A * N[k + nx] * N[k + nx] / Hq;
            }
            const double G = mbar * N[k] / H4;
            if (f.mbar_pos) {
                const int w = f.w, t = f.cross;
                const double Hw = (Hd[w] + Ha[w] + Hd[w + nx] + Ha[w + nx]) / 4;
                Ax = B * G - B * N[w] * (M[w] + M[w + nx] + M[t] + M[t + nx]) / 4 / Hw;
            } else {
                const int e = f.cross;
                const double He = (Hd[e] + Ha[e] + Hd[e + nx] + Ha[e + nx]) / 4;
                Ax = -B * G + B * N[e] * (M[e + nx] + M[e] + M[k] + M[k + nx]) / 4 / He;
            }
            EXPECT_NEAR(s.fluxn_d[0][k], N[k] - Ax - Ay, 1e-15);
        }
    }
}

// The averaged-depth thresholds of the upwind corrections differ by
// direction: against the flow x needs 0.001 and y only tau; across the flow
// x needs tau and y 0.001. Each case puts an averaged depth of 0.0005 on
// the correction in question (nodes 0.0005 deep, everything else 1 m).
TEST(MomentumStep, UpwindCorrectionThresholds) {
    // Face (1,1): k = 5 on an x layout of 4 x 3, k = 4 on a y layout of 3 x 4.
    // All metric factors are 0.1: A = B = dt/dx = 1/10 and the rows hold 0.1.
    auto build = [](nest_state& s, bool along_x, const std::vector<int>& shallow) {
        const int nx = along_x ? 4 : 3, ny = along_x ? 3 : 4;
        bare_level(s, 0, nx, ny, 10.0, 10.0, 1.0);
        for (auto* a : {&s.r0, &s.r2m, &s.r2n, &s.r3m, &s.r3n}) (*a)[0].assign(ny, 0.1);
        for (int i = 0; i < nx * ny; ++i) {
            const bool sh = std::find(shallow.begin(), shallow.end(), i) != shallow.end();
            s.bat[0][i] = s.htotal_d[0][i] = s.htotal_a[0][i] = sh ? 0.0005 : 1.0;
        }
    };
    const double H4 = (1.0 + 1.0 + 0.0005 + 0.0005) / 4;
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        // Against the flow (own flux negative), the two nodes ahead shallow.
        {
            nest_state s = fresh_state();
            const int k = v.along_x ? 5 : 4, o = v.along_x ? 1 : 3;
            build(s, v.along_x, {k + o, k + 2 * o});
            own_a(s, v, 0)[k] = -0.2;
            own_a(s, v, 0)[k + o] = -0.1;
            run_band(s, v, 0, 0, 3, open_sweep);
            const double a_own = v.along_x ? -0.1 * (0.2 * 0.2) / H4  // Hq < 0.001: no correction
                                           : -0.1 * (0.2 * 0.2) / H4 + 0.1 * (0.1 * 0.1) / 0.0005;
            EXPECT_NEAR(out_d(s, v, 0)[k], -0.2 - a_own, 1e-14);
        }
        // Across the flow (cross flux 0.1 everywhere, own flux 0.2 on the face
        // and its upstream face so the own term cancels), the faces behind
        // across the flow shallow.
        {
            nest_state s = fresh_state();
            const int k = v.along_x ? 5 : 4, o = v.along_x ? 1 : 3, x = v.along_x ? 4 : 1;
            build(s, v.along_x, {k - x, k - x + o});
            std::fill(cross_a(s, v, 0).begin(), cross_a(s, v, 0).end(), 0.1);
            own_a(s, v, 0)[k] = 0.2;
            own_a(s, v, 0)[k - o] = 0.2;
            own_a(s, v, 0)[k - x] = 0.05;
            run_band(s, v, 0, 0, 3, open_sweep);
            // G = 0.2 * 0.1 / 1; the correction 0.1 * 0.05 * (4 * 0.1) / 4 / 0.0005.
            const double a_cross = v.along_x ? 0.1 * (0.2 * 0.1 / 1.0) -
                                                   0.1 * 0.05 * (0.1 + 0.1 + 0.1 + 0.1) / 4 / 0.0005
                                             : 0.1 * (0.2 * 0.1 / 1.0);  // Hw < 0.001
            EXPECT_NEAR(out_d(s, v, 0)[k], 0.2 - a_cross, 1e-14);
        }
    }
}

// EPS4 is the flux-depth limit, the friction-depth floor and the advection
// depth of the Cartesian steps only.
TEST(MomentumStep, Eps4InCartesianOnly) {
    eps4_guard guard;
    struct eps_case {
        const char* name;
        double eps4;
        double depth, Ha;  // both nodes, flat surface at 0
        bool cart_flux;
        double cart_Df, geo_Df;
    };
    // F0 = 0.001 on a flat face: the flux stays 0.001 wherever it is computed.
    const eps_case cases[] = {
        {"D = 5e-4 with EPS4 1e-4", 1e-4, 0.0005, 0.0005, true, 0.0005, 0.001},
        {"D = 5e-4 with EPS4 1e-3", 1e-3, 0.0005, 0.0005, false, 0, 0.001},
        {"Df = 7.5e-4 with EPS4 1e-4", 1e-4, 0.0015, 0.0, true, 0.00075, 0.001},
        {"Df = 7.5e-4 with EPS4 1e-3", 1e-3, 0.0015, 0.0, true, 0.001, 0.001},
    };
    for (const auto& v : kVariants) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            EPS4 = c.eps4;
            nest_state s = fresh_state();
            face_setup f{c.depth, c.depth, 0.0, 0.0, c.depth, c.depth};
            f.Ha1 = f.Ha2 = c.Ha;
            f.F0 = 0.001;
            build_face(s, v, f);
            run_sweep(s, v, 0);
            const bool flux = v.geographic || c.cart_flux;
            EXPECT_EQ(out_d(s, v, 0)[0], flux ? 0.001 : 0.0);
            const double Df = v.geographic ? c.geo_Df : c.cart_Df;
            const bool has_vel = flux && c.depth > 0.001;
            EXPECT_DOUBLE_EQ(vel(s, v, 0)[0], has_vel ? 0.001 / Df : 0.0);
        }
    }
}

// Advection needs an averaged depth of 0.001 in geographical steps and of
// EPS4 in Cartesian ones: a face of averaged depth 7.5e-4 is advected only in
// the Cartesian step.
TEST(MomentumStep, AdvectionDepthGate) {
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        bare_level(s, 0, 3, 3, 10.0, 10.0, 1.0);
        for (auto* a : {&s.r0, &s.r2m, &s.r2n, &s.r3m, &s.r3n}) (*a)[0].assign(3, 0.1);
        s.bat[0].assign(9, 0.0015);
        s.htotal_d[0].assign(9, 0.0015);  // htotal_a stays 0: H4 = 7.5e-4
        own_a(s, v, 0)[4] = 0.001;
        run_band(s, v, 0, 0, 2, open_sweep);
        // Face (1,1), M >= 0: A M^2/H4, upstream face carries nothing and its
        // averaged depth (0.0015 + 0 + 0.0015 + 0)/4 is below 0.001.
        const double H4 = (0.0 + 0.0015 + 0.0015 + 0.0) / 4;
        const double want = v.geographic ? 0.001 : 0.001 - 0.1 * (0.001 * 0.001) / H4;
        EXPECT_NEAR(out_d(s, v, 0)[4], want, 1e-17);
    }
}

// A four-value face depth of exactly tau counts as no depth at all: with
// EPS4 = 1e-6 a Cartesian face of nodes 2e-5 deep (H4 = 1e-5) is not advected.
TEST(MomentumStep, FaceDepthOfTauCountsAsZero) {
    eps4_guard guard;
    EPS4 = 1e-6;
    for (const auto* v : {&kVariants[0], &kVariants[1]}) {
        SCOPED_TRACE(v->name);
        nest_state s = fresh_state();
        bare_level(s, 0, 3, 3, 10.0, 10.0, 1.0);
        s.bat[0].assign(9, 2e-5);
        s.htotal_d[0].assign(9, 2e-5);  // htotal_a stays 0
        own_a(s, *v, 0)[4] = 1e-6;
        run_band(s, *v, 0, 0, 2, open_sweep);
        EXPECT_EQ(out_d(s, *v, 0)[4], 1e-6);
        // At 2.5e-5 per node, H4 = 1.25e-5 and the own term A F0^2 / H4 applies.
        s.htotal_d[0].assign(9, 2.5e-5);
        run_band(s, *v, 0, 0, 2, open_sweep);
        const double H4 = (0.0 + 2.5e-5 + 2.5e-5 + 0.0) / 4;
        EXPECT_NEAR(out_d(s, *v, 0)[4], 1e-6 - 0.1 * (1e-6 * 1e-6) / H4, 1e-21);
    }
}

// A face whose first node is inactive high land is skipped: nothing written.
TEST(MomentumStep, InactiveFaceSkipped) {
    for (const auto& v : kVariants) {
        for (double b1 : {-50.0, -80.0, -49.99}) {
            SCOPED_TRACE(std::string(v.name) + " bat " + std::to_string(b1));
            nest_state s = fresh_state();
            build_face(s, v, {0.0, 3.0, -b1, 1.0, b1, 2.0});
            out_d(s, v, 0).assign(4, 7.0);
            v.fn(s, momentum_sweep_of(s, 0), 0, 0, 1);
            const bool skipped = b1 <= -50;
            EXPECT_EQ(out_d(s, v, 0)[0], skipped ? 7.0 : 0.0);
            EXPECT_EQ(vel(s, v, 0)[0], skipped ? -7.0 : 0.0);
        }
    }
}

// The sweep of each step: which faces a whole-level call writes, with a
// sloping surface that drives a flux through every face.
TEST(MomentumStep, SweepExtentAndBands) {
    const int nx = 6, ny = 5;
    auto build = [&](nest_state& s, int L) {
        bare_level(s, L, nx, ny, 100.0, 100.0, 1.0);
        for (auto* a : {&s.r0, &s.r2m, &s.r2n, &s.r3m, &s.r3n}) (*a)[L].assign(ny, 0.01);
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) {
                const int k = r * nx + c;
                s.bat[L][k] = 10.0;
                s.etad[L][k] = 0.01 * c + 0.02 * r;
                s.htotal_d[L][k] = s.htotal_a[L][k] = 10.0 + s.etad[L][k];
            }
    };
    for (const auto& v : kVariants) {
        for (int L : {0, 1}) {
            SCOPED_TRACE(std::string(v.name) + " level " + std::to_string(L));
            nest_state s = fresh_state();
            build(s, L);
            run_sweep(s, v, L);
            // x: level 0 columns 0..nx-2, rows 0..ny-2; nested columns 1..nx-2, all rows.
            // y: level 0 columns 0..nx-2, nested all columns; rows 0..ny-2.
            const int c0 = v.along_x && L > 0 ? 1 : 0;
            const int c1 = v.along_x || L == 0 ? nx - 2 : nx - 1;
            const int r1 = v.along_x && L > 0 ? ny - 1 : ny - 2;
            auto in_sweep = [&](int c, int r) { return c >= c0 && c <= c1 && r <= r1; };
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c)
                    EXPECT_EQ(out_d(s, v, L)[r * nx + c] != 0.0, in_sweep(c, r)) << c << "," << r;
            const level_array<double> whole = out_d(s, v, L);

            // One row.
            run_band(s, v, L, 2, 3, momentum_sweep_of(s, L));
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c) {
                    const int k = r * nx + c;
                    EXPECT_EQ(out_d(s, v, L)[k], r == 2 ? whole[k] : 0.0) << c << "," << r;
                }
            // Empty band.
            run_band(s, v, L, 3, 3, momentum_sweep_of(s, L));
            for (double x : out_d(s, v, L)) EXPECT_EQ(x, 0.0);
            // A band past both ends is cut to the rows the step can reach
            // without leaving the level: every row for x (the last one is a
            // nested level's boundary row), all but the last for y.
            run_band(s, v, L, -4, ny + 4, momentum_sweep_of(s, L));
            const int r_max = v.along_x ? ny - 1 : ny - 2;
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c) {
                    const int k = r * nx + c;
                    if (r <= r1)
                        EXPECT_EQ(out_d(s, v, L)[k], whole[k]) << c << "," << r;
                    else
                        EXPECT_EQ(out_d(s, v, L)[k] != 0.0, c >= c0 && c <= c1 && r <= r_max)
                            << c << "," << r;
                }
        }
    }
}

// Every sweep a fan-out can ask for, on levels down to one node wide, with a
// mix of wet, dry, inactive and shallow nodes and every term switched on:
// results stay finite, within the discharge limit, and off-sweep faces stay 0.
TEST(MomentumStep, DegenerateLevelsStayInside) {
    for (const auto& v : kVariants)
        for (int L : {0, 1})
            for (int nx = 1; nx <= 4; ++nx)
                for (int ny = 1; ny <= 4; ++ny) {
                    SCOPED_TRACE(std::string(v.name) + " level " + std::to_string(L) + " " +
                                 std::to_string(nx) + "x" + std::to_string(ny));
                    nest_state s = fresh_state();
                    bare_level(s, L, nx, ny, 100.0, 100.0, 1.0);
                    s.coriolis = 1;
                    s.manning[L] = 4.9 * 0.03 * 0.03;
                    s.save_level = L;
                    s.want_vel_x = s.want_vel_y = 1;
                    s.vex[L].assign(nx * ny, 0.0);
                    s.vey[L].assign(nx * ny, 0.0);
                    for (auto* a : {&s.r0, &s.r2m, &s.r2n, &s.r3m, &s.r3n, &s.r4m, &s.r4n})
                        (*a)[L].assign(ny, 0.01);
                    const double bats[] = {3.0, -0.5, 0.002, -60.0, 1.0, 5e-6, 2.0};
                    for (int k = 0; k < nx * ny; ++k) {
                        const double b = bats[k % 7];
                        const double eta = b > 0 ? 0.1 * (k % 3) : -b + (k % 2) * 0.3;
                        s.bat[L][k] = b;
                        s.etad[L][k] = eta;
                        s.htotal_d[L][k] = std::max(b + eta, 0.0);
                        s.htotal_a[L][k] = 0.5 * s.htotal_d[L][k];
                        s.fluxm_a[L][k] = 0.3 * ((k % 5) - 2);
                        s.fluxn_a[L][k] = -0.2 * ((k % 4) - 1.5);
                    }
                    run_sweep(s, v, L);
                    const int c0 = v.along_x && L > 0 ? 1 : 0;
                    const int c1 = v.along_x || L == 0 ? nx - 2 : nx - 1;
                    const int r1 = v.along_x && L > 0 ? ny - 1 : ny - 2;
                    for (int r = 0; r < ny; ++r)
                        for (int c = 0; c < nx; ++c) {
                            const int k = r * nx + c;
                            const double X = out_d(s, v, L)[k];
                            ASSERT_TRUE(std::isfinite(X)) << c << "," << r;
                            ASSERT_TRUE(std::isfinite(vel(s, v, L)[k])) << c << "," << r;
                            EXPECT_LE(std::fabs(X), 20 * 3.3) << c << "," << r;
                            if (!(c >= c0 && c <= c1 && r <= r1)) {
                                EXPECT_EQ(X, 0.0) << c << "," << r;
                            }
                        }
                    // Bands past both ends and the linear sweep read nothing outside either.
                    run_band(s, v, L, -2, ny + 2, momentum_sweep_of(s, L));
                    s.linear = 1;
                    run_sweep(s, v, L);
                }
}

TEST(MomentumStep, VelocityOnlyOnSaveLevel) {
    for (const auto& v : kVariants) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        build_face(s, v, {3.0, 1.5, 1.0, 0.5, 2.0, 1.0});
        s.save_level = 1;
        run_sweep(s, v, 0);
        EXPECT_NE(out_d(s, v, 0)[0], 0.0);
        EXPECT_EQ(vel(s, v, 0)[0], -7.0);
        // Level 0 as save level without velocity arrays: nothing to write.
        s.save_level = 0;
        vel(s, v, 0).clear();
        run_sweep(s, v, 0);
        EXPECT_NE(out_d(s, v, 0)[0], 0.0);
    }
}

// ---------------------------------------------------------------------------
// Whole-basin runs: mass step, x and y momentum steps and the swap, as a
// cycle of one level does them.
namespace {

void cartesian_cycle(nest_state& s, int L) {
    const int ny = s.hdr[L].ny;
    mass_cartesian(s, L, 0, ny);
    run_band(s, kVariants[0], L, 0, sweep_rows(s, L, true), momentum_sweep_of(s, L));
    run_band(s, kVariants[1], L, 0, sweep_rows(s, L, false), momentum_sweep_of(s, L));
    swap_time_levels(s, L);
}

// A square basin of sea 10 m deep closed by a ring of dry land 5 m high,
// with a Gaussian hump of 0.5 m centred at (cx, cy) (in cells).
void closed_basin(nest_state& s, int L, int n, double cx, double cy) {
    bare_level(s, L, n, n, 100.0, 100.0, 1.0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const int k = r * n + c;
            const bool land = r == 0 || c == 0 || r == n - 1 || c == n - 1;
            s.bat[L][k] = land ? -5.0 : 10.0;
            const double d2 = (c - cx) * (c - cx) + (r - cy) * (r - cy);
            s.etaa[L][k] = land ? 5.0 : 0.5 * std::exp(-d2 / 9.0);
            s.htotal_a[L][k] = land ? 0.0 : 10.0 + s.etaa[L][k];
        }
}

double sea_volume(const nest_state& s, int L) {
    double v = 0;
    for (std::size_t k = 0; k < s.bat[L].size(); ++k)
        if (s.bat[L][k] > 0) v += s.etaa[L][k];
    return v;
}

}  // namespace

TEST(MomentumStep, ClosedBasinKeepsItsVolume) {
    nest_state s = fresh_state();
    const int n = 24;
    closed_basin(s, 1, n, 8.0, 13.0);
    s.manning[1] = 4.9 * 0.025 * 0.025;
    s.coriolis = 1;
    s.r4m[1].assign(n, 1e-4);
    s.r4n[1].assign(n, 1e-4);
    const double v0 = sea_volume(s, 1);
    for (int step = 0; step < 300; ++step) cartesian_cycle(s, 1);
    EXPECT_NEAR(sea_volume(s, 1), v0, 1e-12 * std::fabs(v0));
    double peak = 0;
    for (int k = 0; k < n * n; ++k)
        if (s.bat[1][k] > 0) peak = std::max(peak, std::fabs(s.etaa[1][k]));
    EXPECT_LT(peak, 0.3);  // the hump has spread out
    for (int k = 0; k < n * n; ++k) ASSERT_TRUE(std::isfinite(s.etaa[1][k]));
}

TEST(MomentumStep, DiagonalHumpStaysSymmetric) {
    nest_state s = fresh_state();
    const int n = 24;
    closed_basin(s, 1, n, 9.0, 9.0);
    for (int step = 0; step < 200; ++step) cartesian_cycle(s, 1);
    double worst = 0, size = 0;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            worst = std::max(worst, std::fabs(s.etaa[1][r * n + c] - s.etaa[1][c * n + r]));
            size = std::max(size, std::fabs(s.etaa[1][r * n + c]));
            worst = std::max(worst, std::fabs(s.fluxm_a[1][r * n + c] - s.fluxn_a[1][c * n + r]));
        }
    EXPECT_GT(size, 0.01);
    EXPECT_LT(worst, 1e-12);
}

// A hump in a channel 10 m deep splits into two waves that travel at
// sqrt(g h) = 9.90 m/s: after 600 s each peak is 59.4 cells of 100 m away.
TEST(MomentumStep, LongWaveSpeed) {
    const int nx = 402, ny = 5;
    nest_state s = fresh_state();
    s.linear = 1;
    bare_level(s, 0, nx, ny, 100.0, 100.0, 1.0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const int k = r * nx + c;
            const bool land = r == 0 || c == 0 || r == ny - 1 || c == nx - 1;
            s.bat[0][k] = land ? -5.0 : 10.0;
            const double x = (c - 200) / 5.0;
            s.etaa[0][k] = land ? 5.0 : 0.1 * std::exp(-x * x);
            s.htotal_a[0][k] = land ? 0.0 : 10.0 + s.etaa[0][k];
        }
    for (int step = 0; step < 600; ++step) cartesian_cycle(s, 0);
    const double shift = std::sqrt(g * 10.0) * 600.0 / 100.0;
    const double* row = s.etaa[0].data() + 2 * nx;
    const int east = static_cast<int>(std::max_element(row + 205, row + nx - 1) - row);
    const int west = static_cast<int>(std::max_element(row + 1, row + 195) - row);
    EXPECT_NEAR(east, 200 + shift, 1.0);
    EXPECT_NEAR(west, 200 - shift, 1.0);
    EXPECT_NEAR(row[east], 0.05, 0.01);
    // The three sea rows move as one.
    for (int c = 0; c < nx; ++c) EXPECT_EQ(s.etaa[0][nx + c], s.etaa[0][3 * nx + c]) << c;
}
