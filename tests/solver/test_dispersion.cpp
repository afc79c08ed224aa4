// The weakly dispersive correction of the momentum step: a Gaussian hump over
// a flat bottom against the exact linear solution of the full dispersion
// relation, the same wave along y as along x, the eddy viscosity of a
// breaking front, the correction switched off at the wet/dry front and on a
// steep bed, and results that do not depend on the number of workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "solver/kernels/coefficients.h"
#include "solver/kernels/dispersion.h"
#include "solver/kernels/simd.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double G = 9.806199203;
constexpr double WALL = -60.0;  // inactive high land

struct grid_spec {
    int nx = 0, ny = 0;
    double inc = 0.1;  // metres, or degrees in geographical mode
    double x_min = 0, y_min = 0;
    double dt = 0.01;
    int geographic = 0;
    int linear = 1;
    int workers = 2;
    int dispersion = 1;
};

// Level 0 with the given bathymetry (depth, positive down; <= -50 a wall)
// and sea at rest; the surface is then set with set_surface().
void make_level(nest_state& s, const grid_spec& g, const std::vector<double>& bat) {
    init_nest_state(s);
    s.geographic = g.geographic;
    s.linear = g.linear;
    s.n_workers = g.workers;
    s.dispersion = g.dispersion;
    level_header& h = s.hdr[0];
    h.nx = g.nx, h.ny = g.ny;
    h.nm = static_cast<uint32_t>(g.nx * g.ny);
    h.x_inc = h.y_inc = g.inc;
    h.x_min = g.x_min, h.y_min = g.y_min;
    h.x_max = g.x_min + (g.nx - 1) * g.inc;
    h.y_max = g.y_min + (g.ny - 1) * g.inc;
    s.dt[0] = g.dt;
    ASSERT_EQ(alloc_level(s, 0), 0);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    ASSERT_EQ(dispersion_prepare(s, 0), 0);
    s.bat[0] = bat;
    for (std::size_t k = 0; k < h.nm; ++k) {
        const double b = bat[k];
        s.etaa[0][k] = s.etad[0][k] = b > 0 ? 0.0 : -b;
        s.htotal_a[0][k] = s.htotal_d[0][k] = b > 0 ? b : 0.0;
    }
}

// Surface eta(c, r) added on every wet node.
template <class F>
void set_surface(nest_state& s, F eta) {
    const level_header& h = s.hdr[0];
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * h.nx + c;
            if (s.bat[0][k] <= 0) continue;
            s.etaa[0][k] = s.etad[0][k] = eta(c, r);
            s.htotal_a[0][k] = s.htotal_d[0][k] = s.bat[0][k] + s.etaa[0][k];
        }
}

// One cycle of level 0 as the main loop runs it (without edge treatment).
void step(nest_state& s) {
    mass_fanout(s, 0);
    momentum_fanout(s, 0);
    dispersion_step(s, 0);
    swap_fanout(s, 0);
}

template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Exact linear surface at distance x and time t of an initial Gaussian hump
// a exp(-x^2 / (2 sigma^2)) at rest over depth h, through its Fourier
// transform with omega^2 = g k tanh(k h) (Simpson's rule in k).
// Simpson's rule of f(k) over k in [0, 10 / sigma] with n intervals (n even),
// for the transforms of a Gaussian hump of width sigma.
template <class F>
double simpson_k(int n, double sigma, F f) {
    const double dk = 10.0 / sigma / n;
    double sum = 0;
    for (int i = 0; i <= n; ++i) sum += f(i * dk) * (i == 0 || i == n ? 1 : (i % 2 ? 4 : 2));
    return sum * dk / 3;
}

// The linear dispersion relation omega^2 = g k tanh(k h).
double omega_exact(double k, double h) { return std::sqrt(G * k * std::tanh(k * h)); }

double exact_eta(double a, double sigma, double h, double x, double t) {
    return a * sigma * std::sqrt(2 * M_PI) / M_PI * simpson_k(4000, sigma, [&](double k) {
               return std::exp(-0.5 * k * k * sigma * sigma) * std::cos(k * x) * std::cos(omega_exact(k, h) * t);
           });
}

// A one-dimensional channel of depth h along x (along y with along_y): one
// row of water between walls, a hump of amplitude a and width sigma at the
// middle, a gauge `gauge_m` further on. Returns the largest surface the
// gauge sees within t_end.
struct channel_run {
    double peak = 0;
    std::vector<double> series;
};

channel_run run_channel(int dispersion, bool along_y, int workers = 2) {
    const double h = 1.0, dx = 0.1, a = 0.01, sigma = 1.0;
    const int n = 601, mid = 300, gauge = mid + 200;  // 20 depths
    grid_spec g;
    g.nx = along_y ? 3 : n;
    g.ny = along_y ? n : 3;
    g.inc = dx;
    g.dispersion = dispersion;
    g.workers = workers;
    std::vector<double> bat(static_cast<std::size_t>(n) * 3, WALL);
    for (int i = 1; i < n - 1; ++i) bat[along_y ? i * 3 + 1 : n + i] = h;
    nest_state s;
    make_level(s, g, bat);
    set_surface(s, [&](int c, int r) {
        const double x = ((along_y ? r : c) - mid) * dx;
        return a * std::exp(-x * x / (2 * sigma * sigma));
    });
    const std::size_t k_gauge = along_y ? static_cast<std::size_t>(gauge) * 3 + 1 : n + gauge;
    channel_run out;
    for (int i = 0; i < 900; ++i) {  // 9 s; the walls' reflections come later
        step(s);
        out.series.push_back(s.etaa[0][k_gauge]);
        out.peak = std::max(out.peak, s.etaa[0][k_gauge]);
    }
    return out;
}

}  // namespace

// A hump as wide as the water is deep spreads into a dispersive train: 20
// depths away its crest is some 40 % lower than the long-wave half height
// (exact 2.95 mm against 5 mm). The dispersive run keeps within 5 % of the
// exact peak (-1.8 %); the plain one is off by +70 %.
TEST(Dispersion, GaussianHumpPeakMatchesExactLinearSolution) {
    double exact = 0;
    for (double t = 5.0; t <= 9.0; t += 0.002)
        exact = std::max(exact, exact_eta(0.01, 1.0, 1.0, 20.0, t));
    ASSERT_GT(exact, 0.002);
    ASSERT_LT(exact, 0.0049);  // dispersion lowers the crest below a/2

    const double dispersive = run_channel(1, false).peak;
    const double plain = run_channel(0, false).peak;
    const double err_d = (dispersive - exact) / exact;
    const double err_p = (plain - exact) / exact;
    RecordProperty("exact_peak", std::to_string(exact));
    RecordProperty("dispersive_error", std::to_string(err_d));
    RecordProperty("plain_error", std::to_string(err_p));
    std::printf("exact peak %.6f m, dispersive %.6f m (%+.2f %%), plain %.6f m (%+.2f %%)\n", exact,
                dispersive, 100 * err_d, plain, 100 * err_p);
    EXPECT_LT(std::fabs(err_d), 0.05);
    EXPECT_GT(err_p, 2 * std::fabs(err_d));
}

// The same channel turned along y: the correction along columns and along
// rows are one operator.
TEST(Dispersion, WaveAlongYMatchesWaveAlongX) {
    const channel_run x = run_channel(1, false);
    const channel_run y = run_channel(1, true);
    ASSERT_EQ(x.series.size(), y.series.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.series.size(); ++i)
        worst = std::max(worst, std::fabs(x.series[i] - y.series[i]));
    EXPECT_LT(worst, 1e-9) << "peaks " << x.peak << " and " << y.peak;
}

namespace {
// One water row of still depth 1 between walls, 10 cm cells, 10 ms steps,
// the non-linear terms on: the channel of the breaking-front tests.
void make_walled_channel(nest_state& s, int nx, int ny) {
    grid_spec g;
    g.nx = nx, g.ny = ny;
    g.inc = 0.1;
    g.dt = 0.01;
    g.linear = 0;
    std::vector<double> bat(static_cast<std::size_t>(nx) * ny, WALL);
    for (int c = 1; c < nx - 1; ++c) bat[static_cast<std::size_t>(nx) + c] = 1.0;
    make_level(s, g, bat);
}
}  // namespace

// A breaking front: the surface rises faster than sqrt(g H) over the western
// part of a channel between walls, so high (eta above 1.2 times the still
// depth) that the dispersive terms are off everywhere; what the correction
// does there is the eddy viscosity alone. One correction of a flux that
// steps from 1 to 0 (the plain step's increment taken as 0) must spread the
// step without over- or undershoot (an anti-diffusion, a wrong sign, would
// make both), keep the row's total flux, leave the faces on the walls at 0,
// and leave every face east of the rising part as it was.
TEST(Dispersion, BreakingFrontSpreadsUnderTheEddyViscosity) {
    const int nx = 81, ny = 3, step_face = 30, rising_to = 50;
    nest_state s;
    make_walled_channel(s, nx, ny);
    for (int c = 1; c < nx - 1; ++c) {
        const std::size_t k = static_cast<std::size_t>(nx) + c;
        s.etad[0][k] = 1.3;
        s.etaa[0][k] = c <= rising_to ? 1.25 : 1.3;  // 5 m/s against sqrt(g H) = 4.7 m/s
        s.htotal_d[0][k] = 2.3, s.htotal_a[0][k] = 1.0 + s.etaa[0][k];
        if (c < step_face) s.fluxm_a[0][k] = s.fluxm_d[0][k] = 1.0;
    }
    const std::vector<double> before(s.fluxm_d[0].begin(), s.fluxm_d[0].end());
    dispersion_step(s, 0);
    const double* m = s.fluxm_d[0].data() + nx;
    double sum_before = 0, sum_after = 0;
    for (int c = 0; c < nx - 1; ++c) sum_before += before[nx + c], sum_after += m[c];
    // Kept to the rounding of the single-precision Thomas factors.
    EXPECT_NEAR(sum_after, sum_before, 1e-6 * sum_before);
    EXPECT_EQ(m[0], 0.0);       // the face on the western wall
    EXPECT_EQ(m[nx - 2], 0.0);  // the face on the eastern wall
    for (int c = 1; c < nx - 2; ++c) {
        EXPECT_GE(m[c], 0.0) << c;
        EXPECT_LE(m[c], 1.0) << c;
        EXPECT_LE(m[c + 1], m[c]) << c;  // still falling towards the east
    }
    EXPECT_LT(m[step_face - 1], 0.9);  // spread over a few cells each side
    EXPECT_GT(m[step_face], 0.1);
    EXPECT_GT(m[step_face + 3], 0.0);
    for (int c = rising_to + 1; c < nx - 1; ++c) EXPECT_EQ(m[c], before[nx + c]) << c;
    for (double v : s.fluxn_d[0]) EXPECT_EQ(v, 0.0);
}

// The viscosity of a breaking front outlasts the rise that started it: after
// one correction under a rising surface, the same flux step under a surface
// that no longer rises is still spread, less with every step, and after a
// long enough pause the faces keep the plain step's fluxes to the bit. A
// viscosity that went off the step the rise paused would leave the flux
// alone at once (and make the surface under a bore rise every other step).
TEST(Dispersion, BreakingViscosityDecaysOverTimeOnceTheRiseStops) {
    const int nx = 81, ny = 3, step_face = 30;
    nest_state s;
    make_walled_channel(s, nx, ny);
    // eta 1.3 over a still depth of 1: the dispersive terms are off, what
    // changes a flux is the viscosity alone.
    auto call = [&](double eta_before) {
        for (int c = 1; c < nx - 1; ++c) {
            const std::size_t k = static_cast<std::size_t>(nx) + c;
            s.etad[0][k] = 1.3, s.etaa[0][k] = eta_before;
            s.htotal_d[0][k] = 2.3, s.htotal_a[0][k] = 1.0 + eta_before;
            s.fluxm_a[0][k] = s.fluxm_d[0][k] = c < step_face ? 1.0 : 0.0;
        }
        dispersion_step(s, 0);
        // How far the step has spread: the flux that crossed to the east.
        double moved = 0;
        for (int c = step_face; c < nx - 1; ++c) moved += s.fluxm_d[0][static_cast<std::size_t>(nx) + c];
        return moved;
    };
    const double rising = call(1.25);  // 5 m/s against sqrt(g H) = 4.7 m/s
    ASSERT_GT(rising, 0.5);
    const double paused = call(1.3);
    EXPECT_GT(paused, 0.5 * rising);
    EXPECT_LT(paused, rising);
    double later = paused;
    for (int i = 0; i < 50; ++i) later = call(1.3);
    EXPECT_GT(later, 0.0);
    EXPECT_LT(later, 0.8 * paused);
    for (int i = 0; i < 2000; ++i) call(1.3);
    for (int c = 0; c < nx - 1; ++c)
        EXPECT_EQ(s.fluxm_d[0][static_cast<std::size_t>(nx) + c], c >= 1 && c < step_face ? 1.0 : 0.0) << c;
}

// Same bytes for every worker count, with the correction on, on a grid with
// a coast, a steep seamount and land, Cartesian and geographical, non-linear.
TEST(Dispersion, ResultsDoNotDependOnWorkerCount) {
    for (int geographic : {0, 1}) {
        SCOPED_TRACE(geographic);
        auto run = [&](int workers) {
            grid_spec g;
            g.nx = 57, g.ny = 43;
            g.geographic = geographic;
            g.inc = geographic ? 0.002 : 200.0;
            g.y_min = geographic ? 30.0 : 0.0;
            g.dt = 1.0;
            g.linear = 0;
            g.workers = workers;
            std::vector<double> bat(static_cast<std::size_t>(g.nx) * g.ny);
            for (int r = 0; r < g.ny; ++r)
                for (int c = 0; c < g.nx; ++c) {
                    double d = 400.0 - 10.0 * std::max(0, c - 35);  // beach in the east
                    const double rr = std::hypot(c - 20.0, r - 21.0);
                    if (rr < 4) d = 100.0;  // a cliff-sided seamount
                    bat[static_cast<std::size_t>(r) * g.nx + c] = d;
                }
            nest_state s;
            make_level(s, g, bat);
            set_surface(s, [](int c, int r) {
                return 2.0 * std::exp(-((c - 15.0) * (c - 15.0) + (r - 18.0) * (r - 18.0)) / 18.0);
            });
            for (int i = 0; i < 60; ++i) step(s);
            return s;
        };
        const nest_state ref = run(1);
        bool changed = false;
        for (double v : ref.fluxm_a[0]) changed |= std::fabs(v) > 1e-3;
        EXPECT_TRUE(changed);
        for (int workers : {3, 8}) {
            SCOPED_TRACE(workers);
            const nest_state s = run(workers);
            EXPECT_TRUE(same_bytes(s.etaa[0], ref.etaa[0]));
            EXPECT_TRUE(same_bytes(s.fluxm_a[0], ref.fluxm_a[0]));
            EXPECT_TRUE(same_bytes(s.fluxn_a[0], ref.fluxn_a[0]));
        }
    }
}

// The correction made for AVX-512, for AVX2 and the baseline one write the
// same bytes: the instruction set of the fused path forced to each one the
// processor has (the correction follows it), on a dam break of 0.6 m over 1 m
// of water in 10 cm cells whose bore fronts break in both directions (the
// eddy viscosity of the x and the y solves), round a dry island (the front's
// weight) and a cliff-sided seamount (the bed's), Cartesian and geographical.
TEST(Dispersion, EveryInstructionSetGivesTheSameBytes) {
    ASSERT_TRUE(choose_simd_target(nullptr));
    const std::vector<std::string> targets = simd_targets();
    for (int geographic : {0, 1}) {
        SCOPED_TRACE(geographic);
        std::vector<std::string> sets;
        std::vector<nest_state> runs;
        for (const std::string& t : targets) {
            SCOPED_TRACE(t);
            ASSERT_TRUE(choose_simd_target(t.c_str()));
            sets.push_back(dispersion_instruction_set());
            grid_spec g;
            g.nx = 48, g.ny = 40;
            g.geographic = geographic;
            g.inc = geographic ? 1e-6 : 0.1;
            g.y_min = geographic ? 30.0 : 0.0;
            g.linear = 0;
            g.workers = 3;
            std::vector<double> bat(static_cast<std::size_t>(g.nx) * g.ny, 1.0);
            for (int r = 0; r < g.ny; ++r)
                for (int c = 0; c < g.nx; ++c) {
                    double& b = bat[static_cast<std::size_t>(r) * g.nx + c];
                    if (std::hypot(c - 38.0, r - 10.0) < 3) b = -0.05;  // dry
                    if (std::hypot(c - 12.0, r - 30.0) < 4) b = 0.4;
                }
            runs.emplace_back();
            nest_state& s = runs.back();
            make_level(s, g, bat);
            set_surface(s, [](int c, int r) { return std::hypot(c - 22.0, r - 20.0) < 8 ? 0.6 : 0.0; });
            int breaking_rows = 0;
            for (int i = 0; i < 40; ++i) {
                step(s);
                for (char v : s.disp->lev[0].has_nu) breaking_rows += v != 0;
            }
            EXPECT_GT(breaking_rows, 0);
        }
        choose_simd_target(nullptr);
        for (std::size_t i = 1; i < runs.size(); ++i) {
            SCOPED_TRACE(targets[i] + " against " + targets[0]);
            EXPECT_TRUE(same_bytes(runs[i].etaa[0], runs[0].etaa[0]));
            EXPECT_TRUE(same_bytes(runs[i].fluxm_a[0], runs[0].fluxm_a[0]));
            EXPECT_TRUE(same_bytes(runs[i].fluxn_a[0], runs[0].fluxn_a[0]));
        }
        std::sort(sets.begin(), sets.end());
        if (std::unique(sets.begin(), sets.end()) - sets.begin() < 2)
            GTEST_SKIP() << "the correction runs on one instruction set only here";
    }
}

// The wet/dry front switches the correction off: one step over a flat sea
// around a dry island of active land (a bed just above the still water, no
// slope, depth or breaking criterion in play) leaves every face with a node
// within two cells of the island (diagonals included) exactly as the plain
// step makes it, while faces well away from it change.
TEST(Dispersion, FacesAtTheWetDryFrontKeepThePlainStep) {
    const int nx = 41, ny = 41;
    auto make = [&](int dispersion) {
        grid_spec g;
        g.nx = nx, g.ny = ny;
        g.inc = 500.0;
        g.dt = 5.0;
        g.linear = 0;
        g.dispersion = dispersion;
        std::vector<double> bat(static_cast<std::size_t>(nx) * ny, 50.0);
        for (int r = 18; r <= 22; ++r)
            for (int c = 24; c <= 27; ++c) bat[static_cast<std::size_t>(r) * nx + c] = -1.0;
        auto s = std::make_unique<nest_state>();
        make_level(*s, g, bat);
        set_surface(*s, [](int c, int r) {
            return 0.5 * std::exp(-((c - 14.0) * (c - 14.0) + (r - 20.0) * (r - 20.0)) / 8.0);
        });
        step(*s);
        return s;
    };
    const auto plain = make(0), disp = make(1);
    auto front_distance = [&](int c, int r) {
        int d = 1000;
        for (int rr = 18; rr <= 22; ++rr)
            for (int cc = 24; cc <= 27; ++cc) d = std::min(d, std::max(std::abs(cc - c), std::abs(rr - r)));
        return d;
    };
    int near = 0, far_changed = 0;
    for (int r = 0; r < ny - 1; ++r)
        for (int c = 0; c < nx - 1; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * nx + c;
            const int dx_face = std::min(front_distance(c, r), front_distance(c + 1, r));
            const int dy_face = std::min(front_distance(c, r), front_distance(c, r + 1));
            if (dx_face <= 2) {
                ++near;
                EXPECT_EQ(disp->fluxm_d[0][k], plain->fluxm_d[0][k]) << c << "," << r;
            }
            if (dy_face <= 2) {
                EXPECT_EQ(disp->fluxn_d[0][k], plain->fluxn_d[0][k]) << c << "," << r;
            }
            if (dx_face >= 6 && c >= 8 && c <= 30 && r >= 8 && r <= 32 &&
                disp->fluxm_d[0][k] != plain->fluxm_d[0][k])
                ++far_changed;
        }
    EXPECT_GT(near, 40);
    EXPECT_GT(far_changed, 40);
}

namespace {
// Exact linear surface at distance r of a radially symmetric Gaussian hump
// a exp(-r^2 / (2 sigma^2)) at rest over depth h, through its Hankel
// transform with omega^2 = g k tanh(k h) (Simpson's rule in k).
double exact_eta_radial(double a, double sigma, double h, double r, double t) {
    return a * sigma * sigma * simpson_k(2000, sigma, [&](double k) {
               return k * std::exp(-0.5 * k * k * sigma * sigma) * std::cyl_bessel_j(0.0, k * r) *
                      std::cos(omega_exact(k, h) * t);
           });
}

double exact_crest_radial(double r, double t_end) {
    double e = 0;
    for (double t = 0.5; t <= t_end; t += 0.005) e = std::max(e, exact_eta_radial(0.01, 1.0, 1.0, r, t));
    return e;
}

// Crests at the two gauges of the radial run.
struct radial_run {
    double axis = 0, diagonal = 0;
};

constexpr int radial_axis = 50, radial_diag = 35;  // cells from the middle: 5 m, 4.95 m
constexpr double radial_t_end = 3.5;               // s, before the walls' reflections are back

// A hump as wide as the water is deep (1 m, 1 % of it high) at the middle of
// a square basin of 20 m with 10 cm cells; gauges 50 cells out along x and
// 35 cells out along both axes (the diagonal, where the cross terms of the
// operator carry the wave).
radial_run run_radial(int dispersion, int passes) {
    const double h = 1.0, dx = 0.1, a = 0.01, sigma = 1.0;
    const int n = 201, mid = 100;
    grid_spec g;
    g.nx = g.ny = n;
    g.inc = dx;
    g.workers = 4;
    g.dispersion = dispersion;
    nest_state s;
    make_level(s, g, std::vector<double>(static_cast<std::size_t>(n) * n, h));
    s.dispersion_passes = passes;
    set_surface(s, [&](int c, int r) {
        const double x = (c - mid) * dx, y = (r - mid) * dx;
        return a * std::exp(-(x * x + y * y) / (2 * sigma * sigma));
    });
    const std::size_t ka = static_cast<std::size_t>(mid) * n + mid + radial_axis;
    const std::size_t kd = static_cast<std::size_t>(mid + radial_diag) * n + mid + radial_diag;
    radial_run out;
    for (int i = 0; i < static_cast<int>(radial_t_end / g.dt); ++i) {
        step(s);
        out.axis = std::max(out.axis, s.etaa[0][ka]);
        out.diagonal = std::max(out.diagonal, s.etaa[0][kd]);
    }
    return out;
}
}  // namespace

// The hump in 2-D: the crest 5 depths away along an axis and along the
// diagonal against the exact linear solution. With two passes the cross
// coupling of the block Gauss-Seidel solve has converged: the two gauges
// agree within a point, some 5 % below the exact crest, where the plain
// equations are some 47 % above it (one pass leaves the diagonal a few
// points lower than the axis).
TEST(Dispersion, RadialHumpMatchesExactOnTheAxisAndTheDiagonal) {
    const double ea = exact_crest_radial(radial_axis * 0.1, radial_t_end);
    const double ed = exact_crest_radial(std::hypot(radial_diag * 0.1, radial_diag * 0.1), radial_t_end);
    const radial_run plain = run_radial(0, 2), disp = run_radial(1, 2);
    const double pa = (plain.axis - ea) / ea, pd = (plain.diagonal - ed) / ed;
    const double da = (disp.axis - ea) / ea, dd = (disp.diagonal - ed) / ed;
    std::printf("exact %.6f / %.6f m; plain axis %+.2f %%, diagonal %+.2f %%; -d2 axis %+.2f %%, diagonal %+.2f %%\n",
                ea, ed, 100 * pa, 100 * pd, 100 * da, 100 * dd);
    EXPECT_GT(pa, 0.3);
    EXPECT_GT(pd, 0.3);
    EXPECT_LT(std::fabs(da), 0.06);
    EXPECT_LT(std::fabs(dd), 0.06);
    EXPECT_LT(std::fabs(da - dd), 0.01);
}

// A shear layer under a breaking front: the surface rises faster than
// sqrt(g H) over the whole of a basin of seven water lines between walls (so
// high that the dispersive terms are off), the flux is 1 in the lines on one
// side of the middle and 0 on the other, the same along each line (the
// normal viscous terms have nothing to do). One correction must move flux
// from the fast line next to the layer to the slow one, nu dt / d^2 of it
// (at most 1/4), and no more: each cross-section keeps its total flux, the
// lines further from the layer and those beside the walls keep theirs, and
// the other direction's fluxes stay 0. Without the shear terms nothing
// would move; with the wrong sign the fast line would gain and the slow one
// turn negative. Along x (M across the rows) and along y (N across the
// columns); with a spacing of 1 m the exchange is nu dt / d^2, with 0.1 m it
// is held at 1/4.
TEST(Dispersion, ShearOfTheBreakingViscositySmoothsAShearLayer) {
    struct shear_case {
        bool along_y;
        double inc;
    };
    for (const shear_case sc : {shear_case{false, 1.0}, {true, 1.0}, {false, 0.1}, {true, 0.1}}) {
        SCOPED_TRACE(testing::Message() << (sc.along_y ? "along y" : "along x") << ", spacing " << sc.inc);
        const int len = 24, lines = 9, fast_to = 3;  // lines 1 .. 7 wet, 1 .. 3 fast
        const int nx = sc.along_y ? lines : len, ny = sc.along_y ? len : lines;
        grid_spec g;
        g.nx = nx, g.ny = ny;
        g.inc = sc.inc;
        g.dt = 0.01;
        g.linear = 0;
        g.workers = 3;
        std::vector<double> bat(static_cast<std::size_t>(nx) * ny, WALL);
        for (int r = 1; r < ny - 1; ++r)
            for (int c = 1; c < nx - 1; ++c) bat[static_cast<std::size_t>(r) * nx + c] = 1.0;
        nest_state s;
        make_level(s, g, bat);
        // Node (along, across) of the basin, and its flux along the lines.
        auto at = [&](int a, int x) {
            return sc.along_y ? static_cast<std::size_t>(a) * nx + x : static_cast<std::size_t>(x) * nx + a;
        };
        auto& flux = sc.along_y ? s.fluxn_d[0] : s.fluxm_d[0];
        auto& now = sc.along_y ? s.fluxn_a[0] : s.fluxm_a[0];
        const auto& other = sc.along_y ? s.fluxm_d[0] : s.fluxn_d[0];
        for (int a = 1; a < len - 1; ++a)
            for (int x = 1; x < lines - 1; ++x) {
                const std::size_t k = at(a, x);
                s.etad[0][k] = 1.3, s.etaa[0][k] = 1.25;  // 5 m/s against sqrt(g H) = 4.7 m/s
                s.htotal_d[0][k] = 2.3, s.htotal_a[0][k] = 2.25;
                // The faces between two wet nodes.
                if (x <= fast_to && a < len - 2) now[k] = flux[k] = 1.0;
            }
        dispersion_step(s, 0);
        const double nu = s.disp->lev[0].nu[at(len / 2, fast_to)];
        ASSERT_GT(nu, 0.0);
        const double moved = std::min(nu / (sc.inc * sc.inc), 0.25);
        if (sc.inc < 0.5) {
            ASSERT_EQ(moved, 0.25);
        } else {
            ASSERT_LT(moved, 0.25);
        }
        for (int a = 1; a < len - 2; ++a) {
            SCOPED_TRACE(a);
            double total = 0;
            for (int x = 1; x < lines - 1; ++x) total += flux[at(a, x)];
            // To the rounding of the single-precision Thomas factors of the
            // normal terms' solves.
            EXPECT_NEAR(total, fast_to, 1e-6);
            EXPECT_NEAR(flux[at(a, fast_to)], 1.0 - moved, 1e-6);
            EXPECT_NEAR(flux[at(a, fast_to + 1)], moved, 1e-6);
            for (int x = 1; x < fast_to; ++x) EXPECT_NEAR(flux[at(a, x)], 1.0, 1e-6) << x;
            for (int x = fast_to + 2; x < lines - 1; ++x) EXPECT_NEAR(flux[at(a, x)], 0.0, 1e-6) << x;
        }
        for (int x = 0; x < lines; ++x) {
            EXPECT_EQ(flux[at(0, x)], 0.0);        // the faces on the walls
            EXPECT_EQ(flux[at(len - 2, x)], 0.0);
        }
        for (double v : other) EXPECT_EQ(v, 0.0);
    }
}
