// Fuzz target: the GDAL path of the grid probe and reader, on rasters held
// in memory (/vsimem/: GeoTIFF, Surfer 7, ERDAS, ESRI ASCII and the other
// drivers that read from GDAL's virtual files).
//
// Invariants checked besides the sanitizers:
//  - the probe answers -1 or grid_kind_gdal; a grid it accepts has at least 2
//    nodes a side and a finite, positive node spacing, x_max > x_min,
//    y_max > y_min, and z_min <= z_max unless no node has data;
//  - the reader returns the probe's header byte for byte, gives no value
//    outside [z_min, z_max] but NaN (NoData), and refuses a destination one
//    value short (never overruns it).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cpl_vsi.h>
#include <cpl_error.h>
#include <gdal.h>

#include "fuzz_common.h"
#include "io/gdal_grid.h"

using pelago::grid_header;

namespace {
constexpr std::size_t max_capacity = std::size_t{1} << 20;
const char* const mem_path = "/vsimem/pelago_fuzz_input";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // GDAL's block cache takes 5 % of the machine's memory by default, which
    // the fuzzer would count against its memory limit.
    GDALSetCacheMax64(std::int64_t{64} << 20);
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    VSILFILE* f = VSIFileFromMemBuffer(mem_path, const_cast<GByte*>(data), size, FALSE);
    if (!f) return 0;
    VSIFCloseL(f);
    // A few bytes can claim a raster of billions of nodes, which the probe
    // would read whole (as zeros): such inputs are left out here, the probe
    // being the same for every size.
    {
        GDALDatasetH ds = GDALOpenEx(mem_path, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        const bool huge = ds && static_cast<std::size_t>(GDALGetRasterXSize(ds)) *
                                        static_cast<std::size_t>(GDALGetRasterYSize(ds)) >
                                    max_capacity;
        if (ds) GDALClose(ds);
        if (huge) {
            VSIUnlink(mem_path);
            return 0;
        }
    }

    grid_header h{};
    pelago::raster_facts facts;
    const int kind = pelago::read_gdal_header(mem_path, h, &facts);
    fuzzutil::check(kind == -1 || kind == pelago::grid_kind_gdal, "pelago fuzz: GDAL probe result out of range");
    if (kind == pelago::grid_kind_gdal) {
        fuzzutil::check(h.nx >= 2 && h.ny >= 2, "pelago fuzz: GDAL probe accepted fewer than 2 nodes a side");
        const double x_inc = (h.x_max - h.x_min) / (h.nx - 1);
        const double y_inc = (h.y_max - h.y_min) / (h.ny - 1);
        fuzzutil::check(std::isfinite(x_inc) && std::isfinite(y_inc) && x_inc > 0 && y_inc > 0,
                        "pelago fuzz: GDAL probe accepted a grid without a finite positive spacing");
        fuzzutil::check(std::isnan(h.z_min) || h.z_min <= h.z_max, "pelago fuzz: GDAL probe range reversed");
        const std::size_t n = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
        if (n <= max_capacity) {
            std::vector<double> v(n);
            grid_header g{};
            const int rc = pelago::read_gdal_grid(mem_path, g, v.data(), v.size(), 1);
            if (rc == 0) {
                fuzzutil::check(std::memcmp(&g, &h, sizeof g) == 0,
                                "pelago fuzz: GDAL reader and probe disagree on the header");
                for (double x : v)
                    fuzzutil::check(std::isnan(x) || pelago::is_blank_value(x) ||
                                        (x >= h.z_min && x <= h.z_max),
                                    "pelago fuzz: GDAL value outside the probed range");
            }
            std::vector<double> shorter(n - 1);
            grid_header o{};
            fuzzutil::check(pelago::read_gdal_grid(mem_path, o, shorter.data(), shorter.size(), 1) == -1,
                            "pelago fuzz: GDAL reader accepted a destination too small");
        }
    }
    VSIUnlink(mem_path);
    return 0;
}
