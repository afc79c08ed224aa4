// End-to-end runs of the forced edge (-B): the wave speed of a forced wave,
// the switch to the open boundary when the series ends, and the boundary
// files the setup refuses.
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

// A channel 3 km long and 3 rows wide between the walls the setup raises on
// the north, south and east sides (the land corner gives them a height);
// the west edge is forced with a half-sine pulse of amplitude A and
// duration 40 s, whose crest leaves the edge at t = 20 s.
struct channel {
    sea b{151, 7, 20.0, 10.0, 1000.0, 0.0};
    double A = 0.05;
    double crest_time = 20;
};

std::string pulse_file(const channel& ch, double series_end) {
    std::string t = "# forced wave\n# side: B:W (west)\n";
    char line[96];
    std::snprintf(line, sizeof line, "%.1f %.1f\n", ch.b.x(0), ch.b.y(3));
    t += line;
    for (double tt = 0; tt <= series_end + 1e-9; tt += 2) {
        const double z = tt <= 40 ? ch.A * std::sin(M_PI * tt / 40) : 0.0;
        std::snprintf(line, sizeof line, "%.1f %.9f\n", tt, z);
        t += line;
    }
    return t;
}

series run_channel(const temp_dir& d, const channel& ch, double series_end, run_result& r) {
    write_sea(d.file("bathy.grd"), ch.b, {ch.b.nx * ch.b.ny - 1}, 5.0);
    write_file(d.file("wave.txt"), pulse_file(ch, series_end));
    // Gauges mid-channel 1 km and 2 km east of the forced edge.
    write_gauges(d.file("g.txt"),
                 {{ch.b.x(50), ch.b.y(3), "one"}, {ch.b.x(100), ch.b.y(3), "two"}});
    r = run_pelago({"bathy.grd", "-Bwave.txt", "-t1", "-N800", "-T1,g.txt,g.nc+n", "-x2"}, d.path);
    if (r.status != 0) return {};
    return read_mareg_nc(d.file("g.nc"));
}

// Time of the largest value of a series within [t0, t1].
double crest_time(const series& s, int gauge, double t0, double t1) {
    double best = -1e30, when = -1;
    for (size_t k = 0; k < s.time.size(); ++k)
        if (s.time[k] >= t0 && s.time[k] <= t1 && s.eta[gauge][k] > best)
            best = s.eta[gauge][k], when = s.time[k];
    return when;
}

double extreme(const series& s, int gauge, double t0, double t1, bool lowest) {
    double m = lowest ? 1e30 : 0;
    for (size_t k = 0; k < s.time.size(); ++k)
        if (s.time[k] >= t0 && s.time[k] <= t1)
            m = lowest ? std::min(m, static_cast<double>(s.eta[gauge][k]))
                       : std::max(m, std::fabs(static_cast<double>(s.eta[gauge][k])));
    return m;
}

}  // namespace

TEST(ForcedEdge, WaveTravelsAtLongWaveSpeedAndLeavesOnceTheSeriesEnds) {
    const channel ch;
    const double c = std::sqrt(g * ch.b.depth);

    // The series ends at 60 s: the open boundary then takes over every edge.
    temp_dir d;
    run_result r;
    const series s = run_channel(d, ch, 60, r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ATENCAO"), std::string::npos) << "the B:W marker was not found";
    ASSERT_EQ(s.eta.size(), 2u);

    for (int q = 0; q < 2; ++q) {
        const double dist = (q == 0 ? 50 : 100) * ch.b.inc;  // from the forced column
        const double expected = ch.crest_time + dist / c;
        const double got = crest_time(s, q, 0, expected + 60);
        const double err = (got - ch.crest_time) / (dist / c) - 1;
        std::fprintf(stderr,
                     "[ figures  ] gauge %d: crest at %.1f s, expected %.1f s (travel time error "
                     "%+.2f %%)\n",
                     q + 1, got, expected, 100 * err);
        EXPECT_LT(std::fabs(err), 0.05) << "gauge " << q;
        // The crest arrives with its height (no loss in a frictionless channel).
        EXPECT_GT(extreme(s, q, 0, expected + 60, false), 0.8 * ch.A);
    }
    // Nothing arrives before the wave front (the sea starts at rest).
    EXPECT_LT(extreme(s, 1, 0, 100, false), 0.02 * ch.A);

    // The pulse reflects on the east wall, passes gauge one westwards at about
    // 520 s and reaches the west edge near 620 s. With the series ended that
    // edge radiates it away; a series still imposing zero (its records running
    // past the end of the run) holds the edge at rest and sends the pulse back
    // inverted, past gauge one near 720 s.
    const double back_t0 = 680, back_t1 = 790;
    const double left = extreme(s, 0, back_t0, back_t1, false);
    EXPECT_GT(crest_time(s, 0, 450, 600), 480);  // the reflection from the east wall
    temp_dir d2;
    run_result r2;
    const series held = run_channel(d2, ch, 1000, r2);
    ASSERT_EQ(r2.status, 0) << r2.err;
    ASSERT_EQ(held.eta.size(), 2u);
    const double inverted = extreme(held, 0, back_t0, back_t1, true);
    std::fprintf(stderr,
                 "[ figures  ] after the west edge: %.4f m left with the open boundary, %.4f m "
                 "sent back by a held edge (amplitude %.3f m)\n",
                 left, inverted, ch.A);
    EXPECT_LT(inverted, -0.6 * ch.A);
    EXPECT_LT(left, 0.15 * ch.A);
    // Until the series of the first run ended both runs are the same.
    for (size_t k = 0; k < 60; ++k) EXPECT_EQ(s.eta[0][k], held.eta[0][k]) << k;
}

TEST(ForcedEdge, FileWithoutRecordsOrWithTimesGoingBackIsRefused) {
    const channel ch;
    struct bad_case {
        std::string text, message;
    } cases[] = {
        {"# B:W\n1000 60\n", "holds no record"},
        {"# B:W\n1000 60\n0 0\n10 0.1\n10 0.2\n", "line 5: record time 10 does not increase"},
        {"# B:W\n1000 60\n0\n", "must be (t,z1,[z2,...]), but got only 1 fields"},
    };
    for (const auto& bc : cases) {
        temp_dir d;
        write_sea(d.file("bathy.grd"), ch.b, {ch.b.nx * ch.b.ny - 1}, 5.0);
        write_file(d.file("wave.txt"), bc.text);
        write_gauges(d.file("g.txt"), {{ch.b.x(50), ch.b.y(3), "one"}});
        auto r = run_pelago({"bathy.grd", "-Bwave.txt", "-t1", "-N10", "-T1,g.txt"}, d.path);
        EXPECT_EQ(r.status, 255) << bc.message;
        EXPECT_EQ(count_of(r.err, bc.message), 1u) << r.err;
        EXPECT_EQ(count_of(r.err, "PELAGO"), 1u) << r.err;
        EXPECT_EQ(r.err.find("CPU secs"), std::string::npos) << r.err;
    }
}
