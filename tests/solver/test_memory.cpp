// Allocations the system cannot hold are refused before they are attempted:
// the zero fill of an over-committed array would otherwise get the process
// killed instead of giving the usual "Fatal Error" line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "solver/memory.h"
#include "solver/state.h"

using namespace pelago;

TEST(Memory, SmallAllocationsPassAndImpossibleOnesAreRefused) {
    EXPECT_TRUE(memory_allows(0));
    EXPECT_TRUE(memory_allows(std::size_t{1} << 20));
    if (!testutil::file_exists("/proc/meminfo")) GTEST_SKIP() << "no /proc/meminfo";
    EXPECT_FALSE(memory_allows(SIZE_MAX / 2));

    // 2^60 doubles: refused with the usual line, the array left empty.
    std::vector<double> v;
    testing::internal::CaptureStderr();
    EXPECT_EQ(alloc_array(v, std::size_t{1} << 60, "(bat)"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Fatal Error: (bat) could not allocate memory, n = ", 0), 0u) << err;
    EXPECT_TRUE(v.empty());

    // An element count whose byte size overflows is refused as well.
    std::vector<float> f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(alloc_array(f, SIZE_MAX / 2, "(work)"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.empty());

    // What fits is allocated and zero-filled.
    std::vector<double> ok(3, 7.0);
    EXPECT_EQ(alloc_array(ok, 1000, "(etaa)"), 0);
    EXPECT_EQ(ok, std::vector<double>(1000, 0.0));
}

// The room under cgroup v2 limits, read from a hierarchy laid out in a
// scratch directory: the smallest room of the process's cgroup and of those
// above it that set memory.max; "max" sets none.
TEST(Memory, CgroupRoomIsTheSmallestLeftUnderAnyLimitAbove) {
    testutil::temp_dir d;
    const std::string root = d.file("cg");
    std::filesystem::create_directories(root + "/a/b/c");
    auto put = [&](const std::string& dir, const char* max, const char* cur) {
        testutil::write_file(root + dir + "/memory.max", std::string(max) + "\n");
        testutil::write_file(root + dir + "/memory.current", std::string(cur) + "\n");
    };
    const std::string self = d.file("self_cgroup");
    testutil::write_file(self, "12:memory:/ignored\n0::/a/b/c\n");
    put("/a", "1000000", "200000");  // 800000 left
    put("/a/b", "max", "150000");
    put("/a/b/c", "900000", "50000");  // 850000 left
    unsigned long long room = 0;
    std::string where;
    ASSERT_TRUE(cgroup_memory_room(self, root, room, where));
    EXPECT_EQ(room, 800000u);
    EXPECT_EQ(where, "memory.max 1000000 less memory.current 200000 of cgroup /a");

    put("/a/b/c", "900000", "890000");  // 10000 left: the tightest now
    ASSERT_TRUE(cgroup_memory_room(self, root, room, where));
    EXPECT_EQ(room, 10000u);
    EXPECT_EQ(where, "memory.max 900000 less memory.current 890000 of cgroup /a/b/c");

    put("/a/b/c", "900000", "950000");  // over its limit: no room at all
    ASSERT_TRUE(cgroup_memory_room(self, root, room, where));
    EXPECT_EQ(room, 0u);

    // No limit anywhere, or no unified hierarchy: nothing known.
    put("/a", "max", "1");
    put("/a/b/c", "max", "1");
    EXPECT_FALSE(cgroup_memory_room(self, root, room, where));
    testutil::write_file(self, "4:memory:/a\n");
    EXPECT_FALSE(cgroup_memory_room(self, root, room, where));
    EXPECT_FALSE(cgroup_memory_room(d.file("none"), root, room, where));
}

// A stated figure replaces what the system says, and bounds single arrays.
TEST(Memory, StatedFigureIsTheBudget) {
    const char* saved = std::getenv("PELAGO_TEST_MEMORY_AVAILABLE");
    const std::string keep = saved ? saved : "";
    setenv("PELAGO_TEST_MEMORY_AVAILABLE", "123456789", 1);
    const memory_budget b = memory_available();
    EXPECT_TRUE(b.known);
    EXPECT_EQ(b.bytes, 123456789u);
    EXPECT_EQ(b.source, "PELAGO_TEST_MEMORY_AVAILABLE");
    EXPECT_FALSE(memory_allows(std::size_t{200} << 20));  // 200 MiB of the 117.7 stated
    setenv("PELAGO_TEST_MEMORY_AVAILABLE", "12x", 1);  // not a number: the system's figure
    EXPECT_NE(memory_available().source, "PELAGO_TEST_MEMORY_AVAILABLE");
    if (saved) setenv("PELAGO_TEST_MEMORY_AVAILABLE", keep.c_str(), 1);
    else unsetenv("PELAGO_TEST_MEMORY_AVAILABLE");
    EXPECT_EQ(memory_text(900), "900 B");
    EXPECT_EQ(memory_text(30000), "29.3 KiB");
    EXPECT_EQ(memory_text(3221225472ULL), "3.00 GiB");
}
