// Level arrays whose memory is committed only where written: a process of a
// decomposed run holds whole levels in its address space but pays only for
// the rows it writes. Checked through the process's resident memory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "solver/level_array.h"

using namespace pelago;

namespace {

// Resident memory of this process, kB.
long resident_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST(LevelArray, CommitsOnlyTheRowsWrittenAndReadsZerosElsewhere) {
    const std::size_t nx = 1000, ny = 1000, n = nx * ny;  // 8 MB per array
    constexpr int arrays = 8;
    const long before = resident_kb();
    ASSERT_GT(before, 0);
    std::vector<level_array<double>> a(arrays);
    // A process holding rows 400 .. 649 of each.
    for (auto& v : a) ASSERT_TRUE(v.allocate(n, 400 * nx, 650 * nx));
    const long held = resident_kb() - before;
    const long whole_kb = static_cast<long>(arrays * n * sizeof(double) / 1024);
    EXPECT_GT(held, whole_kb / 4 - 1024) << held << " of " << whole_kb << " kB";
    EXPECT_LT(held, whole_kb / 4 + 2048) << held << " of " << whole_kb << " kB";
    // Every value reads as zero, and reading commits nothing.
    double sum = 0;
    for (const auto& v : a)
        for (std::size_t k = 0; k < n; ++k) sum += v[k] != 0.0;
    EXPECT_EQ(sum, 0.0);
    EXPECT_LT(resident_kb() - before, held + 1024);
    // Writing a row elsewhere commits about that row.
    for (auto& v : a) v[100 * nx] = 1.0;
    EXPECT_LT(resident_kb() - before, held + 1024 + arrays * 8);
    // A plain run's allocation commits the whole array, as a vector of zeros.
    level_array<double> all;
    const long b2 = resident_kb();
    ASSERT_TRUE(all.allocate(n));
    EXPECT_GT(resident_kb() - b2, static_cast<long>(n * sizeof(double) / 1024) - 512);
}

TEST(LevelArray, BehavesAsAnArrayOfValues) {
    for (std::size_t n : {std::size_t{7}, std::size_t{100000}}) {  // calloc'ed and mapped
        SCOPED_TRACE(n);
        level_array<double> v;
        EXPECT_TRUE(v.empty());
        ASSERT_TRUE(v.allocate(n, 0, 0));
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(v[n - 1], 0.0);
        v.assign(n, 2.5);
        EXPECT_EQ(v[0], 2.5);
        EXPECT_EQ(v[n - 1], 2.5);
        level_array<double> c = v;  // a copy holds the values
        c[0] = -1;
        EXPECT_EQ(v[0], 2.5);
        EXPECT_EQ(c[0], -1);
        level_array<double> m = std::move(c);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(m[0], -1);
        EXPECT_EQ(m.size(), n);
        std::vector<double> src(n, 4.0);
        m = src;
        EXPECT_EQ(m[n / 2], 4.0);
        double total = 0;
        for (double x : m) total += x;
        EXPECT_EQ(total, 4.0 * static_cast<double>(n));
        m.clear();
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(m.data(), nullptr);
    }
}
