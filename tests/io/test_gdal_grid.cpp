// The corner snap of rasters read through GDAL: a corner within the
// tolerance of a short decimal becomes that decimal's double; anything else
// stays as computed.
#include "io/gdal_grid.h"

#include <gtest/gtest.h>

#include <cmath>

using pelago::snap_coordinate;

TEST(GdalGrid, SnapTakesTheShortestDecimalWithinTheTolerance) {
    struct snap_case {
        double v, tol, want;
    };
    const double third = 1.0 / 3.0;
    const snap_case cases[] = {
        {std::nextafter(0.1, 1.0), 1e-10, 0.1},          // an ulp off a typed corner
        {std::nextafter(-10.0, 0.0), 1e-11, -10.0},      // and from the other side
        {38.002499999999984 - 0.0025, 5e-12, 38.0},      // GEBCO-style origin less half a cell
        {500.3 + 4e-13, 1e-7, 500.3},                     // several ulps, large tolerance
        {third, 1e-20, third},                            // nothing shorter that close: unchanged
        {0.1 + 1e-6, 1e-9, 0.1 + 1e-6},                   // a real offset is kept
        {3e-17, 1e-10, 0.0},                              // a corner at the origin
        {12345.678, 0.0, 12345.678},                      // no tolerance, no snap
    };
    for (const snap_case& c : cases) {
        SCOPED_TRACE(c.v);
        const double got = snap_coordinate(c.v, c.tol);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(std::fabs(got - c.v), c.tol);
    }
    EXPECT_TRUE(std::isnan(snap_coordinate(NAN, 1e-9)));
}
