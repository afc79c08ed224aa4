// The bundled example's grids as a real client sees them: GDAL's Surfer 6
// binary driver must report the size, extent and value range that pelago
// wrote into the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;

namespace {

bool have_gdal() { return run_shell("command -v gdalinfo").status == 0; }

// Pulls the first number after `key` in gdalinfo's JSON.
double json_number(const std::string& js, const std::string& key, int nth = 0) {
    std::size_t p = 0;
    for (int i = 0; i <= nth; ++i) {
        p = js.find(key, p);
        if (p == std::string::npos) return NAN;
        p += key.size();
    }
    p = js.find_first_of("-0123456789", p);
    return std::strtod(js.c_str() + p, nullptr);
}

void check_with_gdal(const std::string& path) {
    pelago::grid_header h{};
    ASSERT_EQ(pelago::read_grid_header(path.c_str(), h), 1);
    auto r = run_shell("gdalinfo -json -mm '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& js = r.out;
    EXPECT_NE(js.find("GSBG"), std::string::npos);
    EXPECT_EQ(json_number(js, "\"size\""), 401);
    EXPECT_EQ(json_number(js, "\"size\"", 0), 401);
    // GDAL reports cell corners: half a spacing outside the outer nodes.
    const double inc = (h.x_max - h.x_min) / (h.nx - 1);
    EXPECT_NEAR(json_number(js, "\"upperLeft\""), h.x_min - inc / 2, 1e-9);
    EXPECT_NEAR(json_number(js, "\"lowerRight\""), h.x_max + inc / 2, 1e-9);
    // gdalinfo prints the computed range with three decimals.
    EXPECT_NEAR(json_number(js, "\"computedMin\""), h.z_min, 6e-4 + 1e-6 * std::fabs(h.z_min));
    EXPECT_NEAR(json_number(js, "\"computedMax\""), h.z_max, 6e-4 + 1e-6 * std::fabs(h.z_max));
}

}  // namespace

TEST(ExampleGrids, ReadByGdalWithTheirSizeExtentAndRange) {
    if (!have_gdal()) GTEST_SKIP() << "gdalinfo not installed: GDAL interoperability not checked";
    temp_dir d;
    ASSERT_EQ(run_shell(std::string("'") + PELAGO_MAKE_EXAMPLE + "' '" + d.path + "'").status, 0);
    auto r = run_pelago({"bathy.grd", "source.grd", "-f", "-t1", "-N120", "-Geta,60", "-M"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    check_with_gdal(d.file("eta00060.grd"));
    check_with_gdal(d.file("eta_max.grd"));
}
