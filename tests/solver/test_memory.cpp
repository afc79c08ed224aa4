// Allocations the system cannot hold are refused before they are attempted:
// the zero fill of an over-committed array would otherwise get the process
// killed instead of giving the usual "Fatal Error" line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"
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
