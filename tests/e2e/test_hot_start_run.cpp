// End-to-end runs of the hot start (-H<M>,<N>[,t]): continuation of a run from
// its last surface and momentum grids, and the hot starts the setup refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "e2e/sea_runs.h"

using namespace testutil;
using namespace searuns;

namespace {

// A 4 km square basin 50 m deep, with a Gaussian hump of 0.5 m off its
// centre and Manning friction: the non-linear equations with every term at
// work. Closed by a two-node land rim, or open on all four edges.
struct hot_case {
    sea b{41, 41, 100.0, 50.0, 0.0, 0.0};
    double amp = 0.5;
    bool rim = true;
    void write(const temp_dir& d) const {
        std::vector<int> land;
        std::vector<double> e(static_cast<size_t>(b.nx) * b.ny);
        for (int r = 0; r < b.ny; ++r)
            for (int c = 0; c < b.nx; ++c) {
                const int k = r * b.nx + c;
                const bool edge = rim && (c < 2 || r < 2 || c >= b.nx - 2 || r >= b.ny - 2);
                if (edge) land.push_back(k);
                const double dx = b.x(c) - 1500, dy = b.y(r) - 2300;
                e[k] = edge ? -10.0 : amp * std::exp(-(dx * dx + dy * dy) / (400.0 * 400.0));
            }
        write_sea(d.file("bathy.grd"), b, land, 10.0);
        write_ascii_grid(d.file("hump.grd"), b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0),
                         b.y(b.ny - 1), e);
        write_gauges(d.file("g.txt"), {{1500, 2300, "src"}, {2600, 1200, "se"}, {700, 3500, "nw"}});
    }
};

struct hot_figures {
    double gauges = 0, surface = 0, momentum = 0, momentum_scale = 0, late_wave = 0;
};

// 2N cycles in one go against N cycles, then a hot start from the surface and
// momentum grids of the last cycle for N more. Those grids hold the state
// after the last cycle (etad, fluxm_d, fluxn_d, already copied to the current
// level), which is what the hot start loads into etaa, fluxm_a and fluxn_a;
// the clock resumes at N dt, the start of the next cycle (the grids are
// stamped with the start of their own cycle, (N - 1) dt).
hot_figures compare_hot_start(const hot_case& hc) {
    hot_figures fig;
    const int N = 30;
    const double dt = 2;
    temp_dir whole, first, second;
    for (const temp_dir* d : {&whole, &first, &second}) hc.write(*d);
    const std::vector<std::string> physics = {"-t2", "-X0.025", "-x2", "-H", "-T1,g.txt,g.nc+n"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.end(), physics.begin(), physics.end());
        return a;
    };
    auto ra = run_pelago(with({"bathy.grd", "hump.grd", "-N60", "-Gfull,1000"}), whole.path);
    EXPECT_EQ(ra.status, 0) << ra.err;
    auto rb = run_pelago(with({"bathy.grd", "hump.grd", "-N30", "-Gpart,1000"}), first.path);
    EXPECT_EQ(rb.status, 0) << rb.err;
    // The last grids of the first half: cycle 29, stamped 58 s.
    for (const char* f : {"part00058.grd", "part00058_Uh.grd", "part00058_Vh.grd"}) {
        EXPECT_TRUE(file_exists(first.file(f))) << f;
        write_file(second.file(f), read_file(first.file(f)));
    }
    auto rc = run_pelago(with({"bathy.grd", "part00058.grd",
                               "-Hpart00058_Uh.grd,part00058_Vh.grd,60", "-N30", "-Gfull,1000"}),
                         second.path);
    EXPECT_EQ(rc.status, 0) << rc.err;
    // The hot start's first grid carries its start time.
    EXPECT_TRUE(file_exists(second.file("full00060.grd")));

    const series a = read_mareg_nc(whole.file("g.nc"));
    const series b1 = read_mareg_nc(first.file("g.nc"));
    const series b2 = read_mareg_nc(second.file("g.nc"));
    if (a.time.size() != 60 || b1.time.size() != 30 || b2.time.size() != 30 || a.eta.size() != 3 ||
        b1.eta.size() != 3 || b2.eta.size() != 3) {
        ADD_FAILURE() << "gauge series of unexpected length";
        return fig;
    }
    for (size_t k = 0; k < 30; ++k) {
        // The clock continues from the start time: samples at t + dt/2.
        EXPECT_DOUBLE_EQ(b2.time[k], a.time[30 + k]) << k;
        EXPECT_DOUBLE_EQ(b2.time[k], (N + k) * dt + dt / 2) << k;
        for (size_t q = 0; q < 3; ++q) {
            EXPECT_EQ(b1.eta[q][k], a.eta[q][k]);  // the same computation
            fig.gauges = std::max(fig.gauges,
                                  std::fabs(static_cast<double>(b2.eta[q][k]) - a.eta[q][30 + k]));
            fig.late_wave =
                std::max(fig.late_wave, std::fabs(static_cast<double>(a.eta[q][30 + k])));
        }
    }
    const std::vector<double> ea = read_grid(whole.file("full00118.grd"));
    const std::vector<double> eb = read_grid(second.file("full00118.grd"));
    EXPECT_EQ(ea.size(), eb.size());
    for (size_t i = 0; i < std::min(ea.size(), eb.size()); ++i)
        fig.surface = std::max(fig.surface, std::fabs(ea[i] - eb[i]));
    for (const char* f : {"full00118_Uh.grd", "full00118_Vh.grd"}) {
        const std::vector<double> ma = read_grid(whole.file(f));
        const std::vector<double> mb = read_grid(second.file(f));
        EXPECT_EQ(ma.size(), mb.size());
        for (size_t i = 0; i < std::min(ma.size(), mb.size()); ++i) {
            fig.momentum = std::max(fig.momentum, std::fabs(ma[i] - mb[i]));
            fig.momentum_scale = std::max(fig.momentum_scale, std::fabs(ma[i]));
        }
    }
    return fig;
}

}  // namespace

// The continuation is exact but for the single precision of the grids: the
// resumed state also carries its total depth (which the first momentum step
// averages with the new one) and its fluxes as the previous cycle's (which
// the open boundary of the first cycle radiates). Closed by land, where the
// edges play no part, and open on all four edges.
TEST(HotStart, ContinuesARunToSinglePrecision) {
    for (const bool rim : {true, false}) {
        hot_case hc;
        hc.rim = rim;
        const hot_figures f = compare_hot_start(hc);
        ASSERT_GT(f.late_wave, 0.05 * hc.amp);  // the wave is still there to compare
        ASSERT_GT(f.momentum_scale, 0.1);
        std::fprintf(stderr,
                     "[ figures  ] hot start, %s basin: gauges %.3g m, final surface %.3g m "
                     "(amplitude %.2f m), final momentum %.3g of %.3g m2/s\n",
                     rim ? "closed" : "open", f.gauges, f.surface, hc.amp, f.momentum,
                     f.momentum_scale);
        EXPECT_LT(f.gauges, 1e-5 * hc.amp) << (rim ? "closed" : "open");
        EXPECT_LT(f.surface, 1e-5 * hc.amp) << (rim ? "closed" : "open");
        EXPECT_LT(f.momentum, 1e-5 * f.momentum_scale) << (rim ? "closed" : "open");
    }
}

TEST(HotStart, CombinationsTheSetupRefuses) {
    const std::string gauges = "-T1,g.txt";
    expect_refused_at_setup({
        {{"-Bwave.txt", gauges, "-Hmx.grd,my.grd"}, "-H and -B options"},
        {{"flat.grd", gauges, "-Hnone.grd,my.grd"}, "none.grd Invalid moment grid"},
        {{"flat.grd", gauges, "-Hmx.grd,text.grd"}, "text.grd Invalid moment grid"},
        {{"flat.grd", gauges, "-Hmx.grd,small.grd"},
         "Bathymetry and moment grids have different rows/columns"},
    });
}
