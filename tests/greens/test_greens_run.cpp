// A real Green's-function database: pelago runs a 2 x 2 prism matrix in
// linear mode on a deep flat basin with gauges on every side; combine with
// unit slip must reproduce the run whose source is the union of the four
// prisms, and fit must recover a known slip from series made by combine
// with 1 % noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "greens/greens_file.h"
#include "greens_test_util.h"

using greens_test::lines_of;
using greens_test::numbers;
using greens_test::run_greens;
using testutil::read_file;
using testutil::run_pelago;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// 81 x 81 nodes 1 km apart, 4000 m deep everywhere: a 1 m prism is 1/4000
// of the depth. Prisms of 4 x 4 km meet at (40, 40) km; each gauge lies
// 11 to 14 km from the centre on its own side and nearest to a different
// prism, so that the four prisms reach the four gauges in four different
// orders.
class GreensDatabase : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new temp_dir;
        const int n = 81;
        testutil::write_ascii_grid(dir->file("bathy.grd"), n, n, 0, 80000, 0, 80000,
                                   std::vector<double>(static_cast<size_t>(n) * n, -4000.0));
        write_file(dir->file("gauges.txt"),
                   "52000 47000 east\n"
                   "28000 34000 west\n"
                   "35000 52000 north\n"
                   "45000 28000 south\n");
        const std::vector<std::string> common = {"bathy.grd", "-L", "-t2", "-N80", "-x2"};
        auto args = [&](const std::string& prism, const std::string& gauges) {
            std::vector<std::string> a = common;
            a.push_back(prism);
            a.push_back(gauges);
            return a;
        };
        matrix = run_pelago(args("-Fk36000/40000/36000/40000/2x2", "-T2,gauges.txt,matrix.nc"),
                            dir->path);
        uni = run_pelago(args("-Fk36000/44000/36000/44000", "-T2,gauges.txt,union.nc+n"),
                         dir->path);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static temp_dir* dir;
    static testutil::run_result matrix, uni;
};

temp_dir* GreensDatabase::dir = nullptr;
testutil::run_result GreensDatabase::matrix, GreensDatabase::uni;

}  // namespace

TEST_F(GreensDatabase, CombineWithUnitSlipReproducesTheUnionOfThePrisms) {
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    ASSERT_EQ(uni.status, 0) << uni.err;
    write_file(dir->file("unit.txt"), "1 1\n1 1\n");
    auto r = run_greens({"combine", "matrix.nc", "unit.txt", "unit"}, dir->path);
    ASSERT_EQ(r.status, 0) << r.err;

    const auto c = greens_test::read_mareg_file(dir->file("unit.nc"));
    pelago::green_file u;
    ASSERT_EQ(pelago::open_green_file(dir->file("union.nc"), u), 0);
    std::vector<float> ur;
    ASSERT_EQ(pelago::read_green_row(u, 0, ur), 0);
    ASSERT_EQ(c.G, 4u);
    ASSERT_EQ(c.K, 40u);  // samples at cycles 0, 2, ... 78
    ASSERT_EQ(u.G, c.G);
    ASSERT_EQ(u.K, c.K);
    EXPECT_EQ(c.time, u.time);
    EXPECT_EQ(c.x, u.x);
    EXPECT_EQ(c.y, u.y);
    EXPECT_EQ(c.names, (std::vector<std::string>{"east", "west", "north", "south"}));

    double peak = 0, worst = 0;
    for (size_t g = 0; g < c.G; ++g) {
        double gauge_peak = 0;
        for (size_t q = 0; q < c.K; ++q) {
            const double want = ur[g * u.K + q];
            worst = std::max(worst, std::fabs(c.at(g, q) - want));
            gauge_peak = std::max(gauge_peak, std::fabs(want));
        }
        EXPECT_GT(gauge_peak, 0.02) << "gauge " << g << " saw no wave";
        peak = std::max(peak, gauge_peak);
    }
    std::fprintf(stderr,
                 "[ figures  ] combine(unit slip) against the union run: largest difference "
                 "%.3g m, %.4f %% of the peak %.4f m\n",
                 worst, 100 * worst / peak, peak);
    EXPECT_LT(worst, 1e-3 * peak);
}

TEST_F(GreensDatabase, FitRecoversAKnownSlipFromNoisySeries) {
    ASSERT_EQ(matrix.status, 0) << matrix.err;
    const std::vector<double> truth = {1.0, 0.4, 1.6, 0.7};  // SW, SE, NW, NE
    write_file(dir->file("truth.txt"), "1.0 0.4\n1.6 0.7\n");
    auto r = run_greens({"combine", "matrix.nc", "truth.txt", "truth"}, dir->path);
    ASSERT_EQ(r.status, 0) << r.err;

    // The combined table with Gaussian noise of 1 % of its peak added.
    const auto table = lines_of(read_file(dir->file("truth.dat")));
    ASSERT_EQ(table.size(), 6u + 40u);
    double peak = 0;
    for (size_t i = 6; i < table.size(); ++i) {
        const auto v = numbers(table[i]);
        for (size_t k = 1; k < v.size(); ++k) peak = std::max(peak, std::fabs(v[k]));
    }
    ASSERT_GT(peak, 0.02);
    greens_test::normal_noise noise(20240613);
    std::string obs = "# observed: time and east, west, north, south\n";
    char piece[64];
    for (size_t i = 6; i < table.size(); ++i) {
        const auto v = numbers(table[i]);
        ASSERT_EQ(v.size(), 5u);
        std::snprintf(piece, sizeof piece, "%.3f", v[0]);
        obs += piece;
        for (size_t k = 1; k < v.size(); ++k) {
            std::snprintf(piece, sizeof piece, " %.6f", v[k] + 0.01 * peak * noise());
            obs += piece;
        }
        obs += "\n";
    }
    write_file(dir->file("observed.txt"), obs);

    r = run_greens({"fit", "matrix.nc", "observed.txt"}, dir->path);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines_of(r.out);
    ASSERT_GT(out.size(), 6u) << r.out;
    EXPECT_EQ(out[1], "# Observed records: observed.txt (40 of the 40 samples fitted, t = 1.000 .. "
                      "157.000 s)");
    const auto south = numbers(out[3]), north = numbers(out[4]);
    ASSERT_EQ(south.size(), 2u) << r.out;
    ASSERT_EQ(north.size(), 2u) << r.out;
    const std::vector<double> slip = {south[0], south[1], north[0], north[1]};
    double worst = 0;
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_NEAR(slip[p], truth[p], 0.05 * truth[p]) << "prism " << p << "\n" << r.out;
        worst = std::max(worst, std::fabs(slip[p] - truth[p]) / truth[p]);
    }
    double rms = -1, rel = -1;
    ASSERT_EQ(std::sscanf(out[5].c_str(), "# Residual: RMS = %lf m, relative = %lf", &rms, &rel), 2)
        << out[5];
    EXPECT_NEAR(rms, 0.01 * peak, 0.004 * peak);  // what is left is the noise
    std::fprintf(stderr,
                 "[ figures  ] fit with 1 %% noise: slip %.4f %.4f / %.4f %.4f (truth 1.0 0.4 / "
                 "1.6 0.7), largest error %.2f %%, residual RMS %.3g m (noise %.3g m), relative "
                 "%.4f\n",
                 slip[0], slip[1], slip[2], slip[3], 100 * worst, rms, 0.01 * peak, rel);
}
