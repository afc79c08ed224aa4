// Exit statuses and messages of the command line, through the executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/test_util.h"

using testutil::run_pelago;

TEST(Cli, NoArgumentsPrintsTheUsageAndSucceeds) {
    testutil::temp_dir d;
    const auto r = run_pelago({}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("PELAGO - A tsunami maker (", 0), 0u);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 97);
}

TEST(Cli, ScanErrorsExitWithMinusOneAndStopBeforeTheChecks) {
    testutil::temp_dir d;
    // -t0 would fail a later check; a scan error ends the run before it.
    const auto r = run_pelago({"bat.grd", "src.grd", "-K", "-t0"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "PELAGO: Unknown option -K\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, MissingTimeStepExitsWithMinusOne) {
    testutil::temp_dir d;
    const auto r = run_pelago({"bat.grd", "src.grd", "-M"}, d.path);
    EXPECT_EQ(r.status, 255);
    // The check's error is counted; the setup then stops at the missing grid.
    EXPECT_EQ(r.err.rfind("PELAGO: Error -t option. Time step of simulation not provided or "
                          "negative.\n",
                          0),
              0u)
        << r.err;
}

TEST(Cli, BadRegionExitsWithMinusOneAndNamesTheOption) {
    testutil::temp_dir d;
    const auto r = run_pelago({"bat.grd", "src.grd", "-t1", "-M", "-R5/4/30/40"}, d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "PELAGO: Error, -R option, the region 5/4/30/40 is empty or reversed: west must "
                     "be less than east and south less than north.\n");
}
