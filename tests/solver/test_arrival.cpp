// The arrival tracker on hand-made surfaces: which departures count, the
// nodes that start dry or raised, land and its inundation, nodes that are
// done, and the clock of a nested save level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solver/diagnostics/arrival.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double thr = 0.01;

// One level of 20 x 3 nodes (a row holds one full block of 16 nodes and a
// partial one), 100 m deep, the sea at rest, two bands of workers.
struct tracker : ::testing::Test {
    nest_state s;
    static constexpr int nx = 20, ny = 3;
    void SetUp() override {
        init_nest_state(s);
        s.n_workers = 2;
        level_header& h = s.hdr[0];
        h.nx = nx, h.ny = ny, h.nm = nx * ny;
        h.x_inc = h.y_inc = 10;
        h.x_max = (nx - 1) * 10.0, h.y_max = (ny - 1) * 10.0;
        ASSERT_EQ(alloc_level(s, 0), 0);
        std::fill(s.bat[0].begin(), s.bat[0].end(), 100.0);
        s.dt[0] = 0.5;
    }
    std::size_t k(int c, int r) const { return static_cast<std::size_t>(r) * nx + c; }
    void start() {
        ASSERT_EQ(start_arrival_tracking(s, 0, thr), 0);
        s.etad[0] = s.etaa[0];
    }
    // One step: the new surface is eta0 plus the given departures.
    void step(double t, const std::vector<std::pair<std::size_t, double>>& eta) {
        for (auto [i, e] : eta) s.etad[0][i] = e;
        track_arrival(s, 0, t);
    }
};

TEST_F(tracker, DeparturesOfEitherSignBeyondTheThresholdOnly) {
    start();
    const std::size_t up = k(3, 1), down = k(18, 2), at = k(5, 0), under = k(17, 0);
    step(1, {{up, 0.02}, {down, -0.02}, {at, thr}, {under, -0.009}});
    EXPECT_FLOAT_EQ(arrival_time(s, up), 1);
    EXPECT_TRUE(std::isnan(trough_time(s, up)));
    EXPECT_FLOAT_EQ(arrival_time(s, down), 1);  // the partial block of the row
    EXPECT_FLOAT_EQ(trough_time(s, down), 1);
    EXPECT_TRUE(std::isnan(arrival_time(s, at)));  // "more than" the threshold
    EXPECT_TRUE(std::isnan(arrival_time(s, under)));
    // The first times stay; the trough of `up` comes later.
    step(2, {{up, -0.5}, {down, 0.5}, {at, 0.3}});
    EXPECT_FLOAT_EQ(arrival_time(s, up), 1);
    EXPECT_FLOAT_EQ(trough_time(s, up), 2);
    EXPECT_FLOAT_EQ(trough_time(s, down), 1);
    EXPECT_FLOAT_EQ(arrival_time(s, at), 2);
    step(3, {{up, -1}, {down, -1}, {at, -1}});
    EXPECT_FLOAT_EQ(trough_time(s, up), 2);
    EXPECT_FLOAT_EQ(trough_time(s, at), 3);
    // Sea nodes have no inundation; untouched nodes keep NaN times.
    EXPECT_TRUE(std::isnan(inundation_duration(s, up)));
    EXPECT_TRUE(std::isnan(arrival_time(s, k(0, 0))));
    // Rows whose nodes all saw both times are passed over; the count says so.
    EXPECT_EQ(s.arrival.row_open[1], nx - 1);
}

TEST_F(tracker, RaisedStartIsMeasuredFromItsOwnLevel) {
    const std::size_t hump = k(8, 1), hole = k(9, 1), deep_dry = k(10, 1);
    s.etaa[0][hump] = 1.0;
    s.etaa[0][hole] = -0.5;
    // Dry at the start on a deep node (an uplifted sea floor): its ground
    // rounds by far more than the threshold in 32 bits.
    s.bat[0][deep_dry] = 4321.123457, s.etaa[0][deep_dry] = -4321.123457;
    start();
    step(1, {{hump, 0.995}, {hole, -0.495}, {deep_dry, -4321.123457 + 0.008}});
    EXPECT_TRUE(std::isnan(arrival_time(s, hump)));  // 5 mm from its start: no departure
    EXPECT_TRUE(std::isnan(arrival_time(s, hole)));
    EXPECT_TRUE(std::isnan(arrival_time(s, deep_dry)));  // 8 mm of water
    step(2, {{hump, 0.98}, {hole, -0.45}, {deep_dry, -4321.123457 + 0.012}});
    EXPECT_FLOAT_EQ(arrival_time(s, hump), 2);
    EXPECT_FLOAT_EQ(trough_time(s, hump), 2);
    EXPECT_FLOAT_EQ(arrival_time(s, hole), 2);
    EXPECT_TRUE(std::isnan(trough_time(s, hole)));
    EXPECT_FLOAT_EQ(arrival_time(s, deep_dry), 2);
}

TEST_F(tracker, LandCountsTheStepsUnderMoreThanTheThreshold) {
    const std::size_t beach = k(12, 0), lake = k(13, 0), high = k(14, 0), dry = k(15, 0);
    s.bat[0][beach] = -2, s.etaa[0][beach] = 2;  // dry: the surface on the ground
    s.bat[0][lake] = -2, s.etaa[0][lake] = 2.5;  // land under 0.5 m of water at the start
    s.bat[0][high] = -60, s.etaa[0][high] = 60;  // inactive high land
    s.bat[0][dry] = -1, s.etaa[0][dry] = 1;
    start();
    const double water[] = {0.005, 0.3, 0.5, 0.011, 0.0};  // depth over the beach
    for (int i = 0; i < 5; ++i) step(i + 1, {{beach, 2 + water[i]}});
    EXPECT_FLOAT_EQ(arrival_time(s, beach), 2);
    EXPECT_TRUE(std::isnan(trough_time(s, beach)));
    EXPECT_FLOAT_EQ(inundation_duration(s, beach), 3 * 0.5);  // steps 2, 3, 4 of dt 0.5
    EXPECT_FLOAT_EQ(inundation_duration(s, lake), 5 * 0.5);   // wet throughout, never departed
    EXPECT_TRUE(std::isnan(arrival_time(s, lake)));
    EXPECT_FLOAT_EQ(inundation_duration(s, high), 0);
    EXPECT_TRUE(std::isnan(arrival_time(s, high)));
    EXPECT_FLOAT_EQ(inundation_duration(s, dry), 0);
    // The lake drains: trough, and its inundation stops with the water.
    step(6, {{lake, 2.3}});
    step(7, {{lake, 2.0}});
    EXPECT_FLOAT_EQ(trough_time(s, lake), 6);
    EXPECT_FLOAT_EQ(inundation_duration(s, lake), 6 * 0.5);
}

TEST_F(tracker, NestedSubStepsCarryTheirOwnTimes) {
    start();
    s.sim_time = 100;
    s.dt[0] = 0.25;  // the save level's sub-step
    const std::size_t n = k(1, 1);
    s.arrival.substep = 0;
    track_arrival_substep(s, 0);  // 100.25: nothing yet
    s.etad[0][n] = 0.5;
    track_arrival_substep(s, 0);  // 100.5
    EXPECT_FLOAT_EQ(arrival_time(s, n), 100.5);
    // Another level than the tracked one is left alone.
    s.etad[0][k(2, 1)] = 0.5;
    track_arrival_substep(s, 1);
    EXPECT_TRUE(std::isnan(arrival_time(s, k(2, 1))));
    EXPECT_EQ(s.arrival.substep, 2);
}

}  // namespace
