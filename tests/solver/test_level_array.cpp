// Level arrays whose memory is committed only where written: a process of a
// decomposed run holds whole levels in its address space but pays only for
// the rows it writes. Checked through the process's resident memory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/level_array.h"
#include "solver/state.h"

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
    for (std::size_t n : {std::size_t{7}, std::size_t{100000}}) {  // allocated and, committed in part, mapped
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
        // An exchange of time levels swaps contents, sizes and ownership.
        level_array<double> other;
        other.assign(3, 9.0);
        m.swap(other);
        ASSERT_EQ(m.size(), 3u);
        EXPECT_EQ(m[2], 9.0);
        ASSERT_EQ(other.size(), n);
        EXPECT_EQ(other[n - 1], 4.0);
        m.clear();
        EXPECT_EQ(m.size(), 0u);
        EXPECT_EQ(m.data(), nullptr);
    }
}

// A process of a decomposed run allocates its levels and copies their time
// levels over the rows it holds only; a plain run commits every node.
TEST(LevelArray, DecomposedLevelCommitsItsHeldRows) {
    const int nx = 1000, ny = 1000;
    const long whole_kb = 9L * nx * ny * sizeof(double) / 1024;  // bat and the 8 state fields
    auto level = [&](nest_state& s, bool decomposed) {
        init_nest_state(s);
        s.hdr[0] = testlevel::grid(0, 0, 100.0, nx, ny);
        s.dt[0] = 1.0;
        s.decomposed = decomposed;
        s.held_first[0] = 400, s.held_end[0] = 650;
    };
    {
        nest_state s;
        level(s, true);
        const long before = resident_kb();
        ASSERT_EQ(alloc_level(s, 0), 0);
        const std::size_t k_in = 500 * nx + 7, k_out = 100 * nx + 7;
        s.etad[0][k_in] = 1.5;
        s.etad[0][k_out] = 2.5;  // a row the process does not hold
        swap_time_levels(s, 0);
        EXPECT_EQ(s.etaa[0][k_in], 1.5);
        EXPECT_EQ(s.etaa[0][k_out], 0.0) << "a row beyond the held ones was copied";
        const long held = resident_kb() - before;
        EXPECT_GT(held, whole_kb / 4 - 2048) << held << " of " << whole_kb << " kB";
        EXPECT_LT(held, whole_kb / 4 + 4096) << held << " of " << whole_kb << " kB";
    }
    {
        nest_state s;
        level(s, false);
        const long before = resident_kb();
        ASSERT_EQ(alloc_level(s, 0), 0);
        EXPECT_GT(resident_kb() - before, whole_kb - 2048);
        s.etad[0][100 * nx + 7] = 2.5;
        swap_time_levels(s, 0);
        EXPECT_EQ(s.etaa[0][100 * nx + 7], 2.5);
    }
}
