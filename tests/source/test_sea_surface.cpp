// From sea-floor motion to the sea surface: the water-column filter against
// the analytic transfer 1/cosh(kh), its long-wave limit, dry land, and the
// horizontal-motion term on slopes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "source/sea_surface.h"

using namespace pelago;

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;
}  // namespace

TEST(Kajiura, SinusoidOnAFlatOceanFollowsOneOverCoshKh) {
    // 2000 m deep, 500 m spacing, 128 x 80 km; an uplift cos(k x), uniform in
    // y. Nodes more than 12 depths from every edge see the infinite wave.
    const int nx = 257, ny = 161;
    const double inc = 500, h = 2000;
    for (double kh : {0.5, 1.0, 2.0}) {
        const double k = kh / h;
        std::vector<double> bat(nx * ny, h), eta(nx * ny);
        for (int r = 0; r < ny; ++r)
            for (int c = 0; c < nx; ++c) eta[r * nx + c] = std::cos(k * c * inc);
        const std::vector<double> uplift = eta;
        ASSERT_EQ(kajiura_filter(nx, ny, 0, inc, inc, 0, bat, eta), 0);
        const double want = 1.0 / std::cosh(kh);
        int checked = 0;
        for (int r = 50; r <= 110; r += 10)
            for (int c = 50; c <= 206; ++c) {
                const double u = uplift[r * nx + c];
                if (std::fabs(u) < 0.5) continue;
                EXPECT_NEAR(eta[r * nx + c] / u, want, 0.01 * want) << kh << " " << c << " " << r;
                ++checked;
            }
        EXPECT_GT(checked, 300);
    }
}

TEST(Kajiura, GeographicRowsUseTheirOwnMetricSpacing) {
    // Around 60 N a degree of longitude is half a degree of latitude: the same
    // wave in metres is attenuated as on a Cartesian grid.
    const int nx = 241, ny = 141;
    const double x_inc = 0.01, y_inc = 0.005, y_min = 59.65, h = 1500, kh = 1.0;
    std::vector<double> bat(nx * ny, h), eta(nx * ny), uplift(nx * ny);
    for (int r = 0; r < ny; ++r) {
        const double metres_per_col = x_inc * kDeg * 6371000.0 * std::cos((y_min + r * y_inc) * kDeg);
        for (int c = 0; c < nx; ++c) eta[r * nx + c] = uplift[r * nx + c] = std::cos(kh / h * c * metres_per_col);
    }
    ASSERT_EQ(kajiura_filter(nx, ny, y_min, x_inc, y_inc, 1, bat, eta), 0);
    const double want = 1.0 / std::cosh(kh);
    int checked = 0;
    for (int r = 45; r <= 95; r += 5)
        for (int c = 40; c <= 200; ++c) {
            const double u = uplift[r * nx + c];
            if (std::fabs(u) < 0.5) continue;
            EXPECT_NEAR(eta[r * nx + c] / u, want, 0.01 * want) << c << " " << r;
            ++checked;
        }
    EXPECT_GT(checked, 300);
}

TEST(Kajiura, LongWavesAndDryLandAreLeftAsTheyAre) {
    // 1 m of water under a hump 20 km wide on a 1 km grid: k h is at most
    // pi/1000, and the uplift is unchanged to 1e-5 of its height everywhere.
    // Dry nodes (the western columns) keep the uplift exactly, even where
    // the neighbouring sea is deep.
    const int nx = 61, ny = 41;
    std::vector<double> bat(nx * ny, 1.0), eta(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double dx = (c - 30) * 1000.0, dy = (r - 20) * 1000.0;
            eta[r * nx + c] = 2.0 * std::exp(-(dx * dx + dy * dy) / (2 * 1e4 * 1e4));
            if (c < 5) bat[r * nx + c] = -10.0;
        }
    const std::vector<double> uplift = eta;
    ASSERT_EQ(kajiura_filter(nx, ny, 0, 1000, 1000, 0, bat, eta), 0);
    for (int k = 0; k < nx * ny; ++k) EXPECT_NEAR(eta[k], uplift[k], 2e-5) << k;

    std::vector<double> deep(nx * ny, 4000.0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < 5; ++c) deep[r * nx + c] = -10.0;
    std::vector<double> smoothed = uplift;
    ASSERT_EQ(kajiura_filter(nx, ny, 0, 1000, 1000, 0, deep, smoothed), 0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_EQ(smoothed[r * nx + c], uplift[r * nx + c]);
    // Over 4 km of water the hump is lowered but keeps its volume's place.
    EXPECT_LT(smoothed[20 * nx + 30], uplift[20 * nx + 30] - 0.01);
    EXPECT_GT(smoothed[20 * nx + 30], 0.5 * uplift[20 * nx + 30]);
}

TEST(HorizontalTerm, SlopesAreMetricCentredDifferences) {
    // Depth 1000 + 0.01 x - 0.03 y (metres) on a Cartesian grid; (u_e, u_n) =
    // (2, 1) everywhere: the term is 2*0.01 + 1*(-0.03) at every wet node,
    // edges included; dry nodes get nothing.
    const int nx = 5, ny = 4;
    std::vector<double> bat(nx * ny), ue(nx * ny, 2.0), un(nx * ny, 1.0), out(nx * ny, 0.5);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) bat[r * nx + c] = 1000 + 0.01 * c * 200 - 0.03 * r * 300;
    bat[7] = -5;
    add_horizontal_term(nx, ny, 0, 200, 300, 0, bat, ue, un, out);
    for (int k = 0; k < nx * ny; ++k) {
        if (k == 7 || k == 2 || k == 6 || k == 8 || k == 12) continue;  // the dry node and its neighbours
        EXPECT_NEAR(out[k], 0.5 + 0.02 - 0.03, 1e-12) << k;
    }
    EXPECT_EQ(out[7], 0.5);
    // Geographic: at 60 N a column is half as many metres as a row.
    std::vector<double> g(nx * ny), gout(nx * ny, 0.0), zero(nx * ny, 0.0);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) g[r * nx + c] = 1000 + 10.0 * c;
    add_horizontal_term(nx, 1, 60.0, 0.01, 0.01, 1, g, ue, zero, gout);
    const double metres = 0.01 * kDeg * 6371000.0 * 0.5;
    EXPECT_NEAR(gout[2], 2.0 * 10.0 / metres, 1e-12);
}
