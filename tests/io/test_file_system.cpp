// Whether a file could be created, asked without creating it.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "io/file_system.h"

using namespace pelago;

TEST(FileSystem, CanCreateFileWithoutCreatingIt) {
    testutil::temp_dir d;
    EXPECT_TRUE(can_create_file(d.file("new.png")));
    EXPECT_FALSE(testutil::file_exists(d.file("new.png")));  // asked, not created
    testutil::write_file(d.file("old.png"), "x");
    EXPECT_TRUE(can_create_file(d.file("old.png")));
    EXPECT_EQ(testutil::read_file(d.file("old.png")), "x");
    EXPECT_FALSE(can_create_file(d.file("no/such/dir/q.png")));
    EXPECT_FALSE(can_create_file(d.path));  // a directory
    EXPECT_FALSE(can_create_file(""));
}
