// The friction power Df^-2.333333: units in the last place against the C
// library's pow over every depth a run can meet, and the same bits from the
// vector kernels of every instruction set as from the scalar function.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "solver/kernels/friction_power.h"
#include "solver/kernels/simd.h"

using namespace pelago;

namespace {

std::int64_t ulps(double a, double b) {
    const std::int64_t d = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(a)) -
                           static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(b));
    return d < 0 ? -d : d;
}

// n depths spread evenly in log from lo to hi, with both ends, the powers of
// two between them and their neighbours (where the mantissa split turns).
std::vector<double> depths(double lo, double hi, int n) {
    std::vector<double> x;
    x.reserve(static_cast<std::size_t>(n) + 200);
    const double a = std::log(lo), b = std::log(hi);
    for (int i = 0; i <= n; ++i) x.push_back(std::exp(a + (b - a) * i / n));
    for (int e = std::ilogb(lo); e <= std::ilogb(hi) + 1; ++e)
        for (double m : {1.0, 1.4142135623730951, 1.4142135623730949}) {
            const double v = std::ldexp(m, e);
            for (double w : {std::nextafter(v, 0.0), v, std::nextafter(v, 1e300)})
                if (w >= lo && w <= hi) x.push_back(w);
        }
    x.push_back(lo);
    x.push_back(hi);
    return x;
}

}  // namespace

// The friction depth is at least 0.001 m on geographical grids and at least
// EPS4 (1e-4 by default; -EPS4 may lower it) on Cartesian ones, and at most the
// deepest ocean plus its surface. Largest error seen here: 1 ulp.
TEST(FrictionPower, WithinEightUlpsOfPow) {
    struct range {
        double lo, hi;
        int n;
    };
    for (const range& r : {range{1e-3, 1.2e4, 4000000}, range{1e-9, 1e-3, 400000},
                           range{1.2e4, 1e7, 100000}}) {
        SCOPED_TRACE(testing::Message() << r.lo << " .. " << r.hi);
        std::int64_t worst = 0;
        double worst_x = 0;
        for (double x : depths(r.lo, r.hi, r.n)) {
            const std::int64_t u = ulps(friction_power(x), std::pow(x, -2.333333));
            if (u > worst) worst = u, worst_x = x;
        }
        EXPECT_LE(worst, 8) << "at Df = " << worst_x;
    }
    // Hand-worked: 1^e = 1, 8^-2.333333 = 2^-6.999999.
    EXPECT_EQ(friction_power(1.0), 1.0);
    EXPECT_LE(ulps(friction_power(8.0), std::exp2(-6.999999)), 1);
    // 2.333333, not 7/3: the two differ by about 3e-7 relative at 1 km.
    EXPECT_GT(std::fabs(friction_power(1000.0) / std::pow(1000.0, -7.0 / 3.0) - 1), 1e-6);
}

// Beyond 2^-400 .. 2^400 every path calls pow itself.
TEST(FrictionPower, FarOutsideAnyDepthIsPow) {
    for (double x : {1e-150, 0x1p-401, 0x1p401, 1e200})
        EXPECT_EQ(friction_power(x), std::pow(x, -2.333333)) << x;
}

TEST(FrictionPower, EveryInstructionSetGivesTheScalarBits) {
    std::vector<double> x = depths(1e-6, 2e4, 200003);
    for (double v : {1e-150, 0x1p-401, 0x1p401, 3.0, 0x1p400, 0x1p-400}) x.push_back(v);
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) want[i] = friction_power(x[i]);
    std::vector<std::string> targets = simd_targets();
    targets.push_back("");  // the default choice
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(choose_simd_target(t.c_str()));
        std::vector<double> got(x.size(), -1.0);
        // Odd starts and lengths put every value in every lane.
        for (std::size_t start : {0, 1, 3}) {
            friction_power_array(x.data() + start, got.data() + start, x.size() - start);
            std::size_t wrong = 0, first = 0;
            for (std::size_t i = start; i < x.size(); ++i)
                if (std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i]))
                    first = wrong++ == 0 ? i : first;
            EXPECT_EQ(wrong, 0u) << "first at Df = " << x[first] << " (start " << start << ")";
        }
    }
    choose_simd_target(nullptr);
}
