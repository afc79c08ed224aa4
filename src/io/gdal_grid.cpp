// Rasters read through GDAL into node-registered grids (see gdal_grid.h).
#include "io/gdal_grid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifdef PELAGO_HAVE_GDAL
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#endif

namespace pelago {

// Prints v with one more significant digit at each pass and returns the first reading that lands
// within tol. With v = 12.3000000001 and tol = 1e-9 the passes give 10, 12, then 12.3, which is
// returned.
double snap_coordinate(double v, double tol) {
    // The negated comparison also turns away a NaN tolerance.
    if (!std::isfinite(v) || !(tol > 0)) return v;
    // Rounding residue near zero needs its own test: 1e-17 prints as "1e-17" in the first pass and
    // would be returned as it is, not as 0.
    if (std::fabs(v) <= tol) return 0.0;
    char buf[48];
    // %e puts one digit before the point, hence p - 1. Seventeen digits reproduce a finite double
    // exactly, so the search ends by the last pass.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
        const double s = std::strtod(buf, nullptr);
        if (std::fabs(s - v) <= tol) return s;
    }
    return v;
}

// kind is the result of read_input_grid_header. Whatever is neither grid_kind_gdal nor 1 goes to
// the ASCII reader, so a failed probe (-1) has to be handled before this call.
int read_input_grid(const char* path, int kind, grid_header& h, double* values,
                    std::size_t capacity, int scale) {
    if (kind == grid_kind_gdal) return read_gdal_grid(path, h, values, capacity, scale);
    if (kind == 1) return read_grid_binary(path, h, values, capacity, scale);
    return read_grid_ascii(path, h, values, capacity, scale);
}

#ifndef PELAGO_HAVE_GDAL

// Both branches of the #ifndef define the same functions, so callers need no conditional code of
// their own.
bool have_gdal() { return false; }

int read_input_grid_header(const char* path, grid_header& h, raster_facts* facts) {
    if (facts) *facts = raster_facts{};
    const int tag = surfer_tag(path);
    if (tag != -1) return read_grid_header(path, h);
    std::fprintf(stderr,
                 "PELAGO: %s is not a Surfer 6 grid, and this pelago was built without GDAL: no "
                 "other grid format can be read (convert it with gdal_translate -of GSBG)\n",
                 path);
    return -1;
}

int read_gdal_header(const char* path, grid_header&, raster_facts*) {
    std::fprintf(stderr, "PELAGO: %s cannot be read: this pelago was built without GDAL\n", path);
    return -1;
}

int read_gdal_grid(const char* path, grid_header&, double*, std::size_t, int) {
    std::fprintf(stderr, "PELAGO: %s cannot be read: this pelago was built without GDAL\n", path);
    return -1;
}

#else

namespace {

// Node indexes of a level are 32-bit: the nodes of one grid must fit them.
constexpr long long max_nodes = 2147483647;

// GDAL's own messages are replaced by one line of ours; the handler is
// GDAL's per-thread stack, restored on every return.
struct quiet_gdal {
    // The reset drops any message left by earlier GDAL calls; otherwise last_gdal_message could
    // report an old error as the reason for this failure.
    quiet_gdal() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~quiet_gdal() { CPLPopErrorHandler(); }
    // A copy would pop the handler a second time, taking off one that belongs to somebody else.
    quiet_gdal(const quiet_gdal&) = delete;
    quiet_gdal& operator=(const quiet_gdal&) = delete;
};

// Owns the open handle, which is null when GDAL cannot open the file; describe tests for that. The
// readers declare it after quiet_gdal, so it is destroyed first and messages raised while closing
// are still silenced.
struct dataset {
    GDALDatasetH ds = nullptr;
    explicit dataset(const char* path) {
        // GDAL can open nothing until its drivers are registered; repeating this for each dataset
        // adds no duplicates.
        GDALAllRegister();
        ds = GDALOpenEx(path, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    }
    ~dataset() {
        if (ds) GDALClose(ds);
    }
    dataset(const dataset&) = delete;
    dataset& operator=(const dataset&) = delete;
};

// Returns a copy, because GDAL owns the buffer and a later error may overwrite it.
std::string last_gdal_message() {
    const char* m = CPLGetLastErrorMsg();
    return (m && *m) ? std::string(m) : std::string("no reason given");
}

// Everything the reader needs to place the band's values.
struct layout {
    long nx = 0, ny = 0;
    bool north_up = true;
    bool has_nodata = false;
    double nodata = 0;
    bool float32 = false;
    double band_scale = 1, band_offset = 0;
    // Borrowed from the dataset: usable only while that dataset stays open.
    GDALRasterBandH band = nullptr;
};

// raw must be the stored value, before band scale and offset. NaN equals nothing, itself included,
// so it needs isnan. On a Float32 band both sides are narrowed: a stored 0.1f widens to about
// 0.1000000015, which would never equal a NoData of 0.1 held as a double.
bool is_nodata(const layout& L, double raw) {
    if (!L.has_nodata) return false;
    if (std::isnan(L.nodata)) return std::isnan(raw);
    if (L.float32) return static_cast<float>(raw) == static_cast<float>(L.nodata);
    return raw == L.nodata;
}

// Opens and checks the raster, fills the header (without the value range)
// and the layout; -1 after one message.
int describe(const char* path, const dataset& d, grid_header& h, layout& L, raster_facts* facts) {
    if (!d.ds) {
        std::fprintf(stderr,
                     "PELAGO: %s is neither a Surfer 6 grid nor a raster that GDAL can open\n",
                     path);
        return -1;
    }
    const char* drv = GDALGetDriverShortName(GDALGetDatasetDriver(d.ds));
    const std::string driver = drv ? drv : "";
    if (driver == "XYZ") {
        std::fprintf(stderr,
                     "PELAGO: %s is a plain-text XYZ table, not a grid; convert it to a grid "
                     "first (for instance with gdal_translate -of GTiff)\n",
                     path);
        return -1;
    }
    const int bands = GDALGetRasterCount(d.ds);
    if (bands != 1) {
        std::fprintf(stderr,
                     "PELAGO: %s holds %d raster bands (GDAL driver %s); a grid must have exactly "
                     "one\n",
                     path, bands, driver.c_str());
        return -1;
    }
    L.nx = GDALGetRasterXSize(d.ds);
    L.ny = GDALGetRasterYSize(d.ds);
    // At least two nodes each way, since the spacing is divided by the count minus 1. The product
    // is formed in long long so that a 32-bit long cannot overflow: 50000 x 50000 = 2500000000 is
    // refused.
    if (L.nx < 2 || L.ny < 2 || static_cast<long long>(L.nx) * L.ny > max_nodes) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s has %ld columns and %ld rows; each count must be at least 2 "
                     "and their product at most 2147483647\n",
                     path, L.nx, L.ny);
        return -1;
    }
    double gt[6];
    if (GDALGetGeoTransform(d.ds, gt) != CE_None) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s (GDAL driver %s) has no geotransform: the coordinates of "
                     "its nodes are unknown\n",
                     path, driver.c_str());
        return -1;
    }
    // These two terms make x depend on the row and y on the column, which a header of plain minima
    // and maxima cannot express.
    if (gt[2] != 0 || gt[4] != 0) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s is rotated or skewed (geotransform terms %g and %g); only "
                     "north-up and south-up rasters can be read\n",
                     path, gt[2], gt[4]);
        return -1;
    }
    // gt[5] may have either sign, as it only tells the row order. A NaN passes the gt[5] != 0 test
    // and is caught by isfinite.
    if (!(gt[1] > 0) || !(gt[5] != 0) || !std::isfinite(gt[0]) || !std::isfinite(gt[3]) ||
        !std::isfinite(gt[1]) || !std::isfinite(gt[5])) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s has an unusable geotransform (origin %g, %g, cell %g by "
                     "%g); columns must run west to east\n",
                     path, gt[0], gt[3], gt[1], gt[5]);
        return -1;
    }
    // A negative row step means that y falls as the row number grows, so raster row 0 is the
    // northernmost.
    L.north_up = gt[5] < 0;
    const double nx = static_cast<double>(L.nx), ny = static_cast<double>(L.ny);
    const double tol_x = 1e-9 * gt[1], tol_y = 1e-9 * std::fabs(gt[5]);
    // Pixel centres are the nodes.
    const double x0 = snap_coordinate(gt[0] + 0.5 * gt[1], tol_x);
    // The last centre lies nx - 1/2 cells from the origin: with gt[0] = -0.5, gt[1] = 1 and nx =
    // 11 the nodes run from 0 to 10.
    const double x1 = snap_coordinate(gt[0] + (nx - 0.5) * gt[1], tol_x);
    // ya is the centre of raster row 0 and yb that of the last row. With gt[3] = 5, gt[5] = -1 and
    // ny = 5 they are 4.5 and 0.5, so yb becomes y_min.
    const double ya = snap_coordinate(gt[3] + 0.5 * gt[5], tol_y);
    const double yb = snap_coordinate(gt[3] + (ny - 0.5) * gt[5], tol_y);
    grid_header g{};
    std::memcpy(g.id, "GDAL", 4);
    g.nx = static_cast<int32_t>(L.nx);
    g.ny = static_cast<int32_t>(L.ny);
    g.x_min = x0, g.x_max = x1;
    g.y_min = L.north_up ? yb : ya;
    g.y_max = L.north_up ? ya : yb;
    // Tested again after rounding, because a tiny cell can vanish beside a huge origin: at 1e20
    // with a cell of 1 all centres are the same double, and the extent is zero.
    const double x_inc = (g.x_max - g.x_min) / (g.nx - 1), y_inc = (g.y_max - g.y_min) / (g.ny - 1);
    if (!(g.x_max > g.x_min) || !(g.y_max > g.y_min) || !std::isfinite(x_inc) ||
        !std::isfinite(y_inc) || !(x_inc > 0) || !(y_inc > 0)) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s has an empty or reversed extent (x from %g to %g, y from %g "
                     "to %g); x_max must exceed x_min and y_max must exceed y_min\n",
                     path, g.x_min, g.x_max, g.y_min, g.y_max);
        return -1;
    }
    // The z range is still zero here; read_rows supplies it.
    h = g;

    L.band = GDALGetRasterBand(d.ds, 1);
    int ok = 0;
    // The returned number counts only when ok is set; a band without a NoData value clears it.
    L.nodata = GDALGetRasterNoDataValue(L.band, &ok);
    L.has_nodata = ok != 0;
    L.float32 = GDALGetRasterDataType(L.band) == GDT_Float32;
    ok = 0;
    const double sc = GDALGetRasterScale(L.band, &ok);
    // A scale of 0 would flatten every node to the offset, so it is ignored and the factor stays
    // 1.
    if (ok && std::isfinite(sc) && sc != 0) L.band_scale = sc;
    ok = 0;
    const double off = GDALGetRasterOffset(L.band, &ok);
    if (ok && std::isfinite(off)) L.band_offset = off;

    if (facts) {
        raster_facts f;
        f.driver = driver;
        // A GMT grid says how it is registered; otherwise GDAL's area-or-point
        // tag does, and a raster that says neither has its nodes at the pixel
        // centres by GDAL's own convention.
        const char* node_offset = GDALGetMetadataItem(d.ds, "NC_GLOBAL#node_offset", nullptr);
        const char* aop = GDALGetMetadataItem(d.ds, "AREA_OR_POINT", nullptr);
        // The GMT attribute wins over the tag: node_offset "0" together with "Area" gives false.
        if (node_offset && *node_offset) f.pixel_registered = std::atoi(node_offset) == 1;
        else if (aop) f.pixel_registered = std::strcmp(aop, "Area") == 0;
        // The reference belongs to the dataset and must not be released here. Without one, crs
        // keeps its default 0.
        if (OGRSpatialReferenceH srs = GDALGetSpatialRef(d.ds)) {
            const char* name = OSRGetName(srs);
            f.crs_name = name ? name : "";
            if (OSRIsGeographic(srs)) {
                f.crs = crs_geographic;
            } else if (OSRIsProjected(srs)) {
                // The linear unit is given in metres per unit, so feet (about 0.3048) fall into
                // the other class.
                f.crs = std::fabs(OSRGetLinearUnits(srs, nullptr) - 1.0) < 1e-12 ? crs_projected_m
                                                                                 : crs_projected_other;
            } else {
                f.crs = crs_projected_other;
            }
        }
        *facts = f;
    }
    return 0;
}

// Reads every row into dst (south row first) as raw*band_scale + band_offset
// times scale, NoData as NaN; z range of the unscaled values over the nodes
// with data. dst may be null: then only the range is computed. Rows are read
// in pieces of at most chunk columns, so that a header claiming a huge width
// costs no more than one piece of memory.
int read_rows(const char* path, const layout& L, double* dst, int scale, double& z_min,
              double& z_max) {
    // 65536 doubles, that is 512 KiB at most; a row of 100000 columns is read as 65536 and then
    // 34464.
    constexpr long chunk = 1L << 16;
    std::vector<double> piece(static_cast<std::size_t>(L.nx < chunk ? L.nx : chunk));
    const bool transform = L.band_scale != 1.0 || L.band_offset != 0.0;
    const double factor = static_cast<double>(scale);
    // The reversed infinities let the first value with data replace both ends, and stay reversed
    // if there is none.
    z_min = std::numeric_limits<double>::infinity();
    z_max = -std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (long j = 0; j < L.ny; ++j) {
        // Raster row j goes to output row r: with 5 rows and north up, row 0 goes to r = 4.
        const long r = L.north_up ? L.ny - 1 - j : j;
        for (long c0 = 0; c0 < L.nx; c0 += chunk) {
            const long n = L.nx - c0 < chunk ? L.nx - c0 : chunk;
            if (GDALRasterIO(L.band, GF_Read, static_cast<int>(c0), static_cast<int>(j),
                             static_cast<int>(n), 1, piece.data(), static_cast<int>(n), 1,
                             GDT_Float64, 0, 0) != CE_None) {
                // Rows already stored in dst stay there, so its contents are unusable after -1.
                std::fprintf(stderr, "PELAGO: Unable to read row %ld of grid %s (%s)\n", j, path,
                             last_gdal_message().c_str());
                return -1;
            }
            double* out = dst ? dst + static_cast<std::size_t>(r) * static_cast<std::size_t>(L.nx) +
                                    static_cast<std::size_t>(c0)
                              : nullptr;
            for (long c = 0; c < n; ++c) {
                double v = piece[static_cast<std::size_t>(c)];
                if (is_nodata(L, v)) {
                    v = nan;
                } else {
                    // Raw 250 with band scale 0.1 and offset -5 gives 20. That enters the range,
                    // while dst receives -20 when scale is -1.
                    if (transform) v = v * L.band_scale + L.band_offset;
                    if (!is_blank_value(v)) {
                        if (v < z_min) z_min = v;
                        if (v > z_max) z_max = v;
                    }
                }
                // NaN times the factor is still NaN, so NoData nodes survive the scaling.
                if (out) out[c] = v * factor;
            }
        }
    }
    if (z_min > z_max) z_min = z_max = nan;  // no node with data
    return 0;
}

}  // namespace

bool have_gdal() { return true; }

int read_input_grid_header(const char* path, grid_header& h, raster_facts* facts) {
    if (facts) *facts = raster_facts{};
    const int tag = surfer_tag(path);
    // A tagged file never falls through to GDAL, even when the Surfer reader refuses it.
    if (tag != -1) return read_grid_header(path, h);
    return read_gdal_header(path, h, facts);
}

int read_gdal_header(const char* path, grid_header& h, raster_facts* facts) {
    if (facts) *facts = raster_facts{};
    quiet_gdal quiet;
    dataset d(path);
    grid_header g{};
    layout L;
    if (describe(path, d, g, L, facts) != 0) return -1;
    // The range needs every value, so a probe reads the whole raster once, though it keeps only a
    // piece at a time.
    if (read_rows(path, L, nullptr, 1, g.z_min, g.z_max) != 0) return -1;
    h = g;
    return grid_kind_gdal;
}

int read_gdal_grid(const char* path, grid_header& h, double* values, std::size_t capacity,
                   int scale) {
    quiet_gdal quiet;
    dataset d(path);
    grid_header g{};
    layout L;
    if (describe(path, d, g, L, nullptr) != 0) return -1;
    const std::size_t n = static_cast<std::size_t>(L.nx) * static_cast<std::size_t>(L.ny);
    // Checked before the first row is read, since read_rows writes nx*ny doubles without knowing
    // the capacity.
    if (n > capacity) {
        std::fprintf(stderr,
                     "PELAGO: Grid %s has %ld x %ld nodes, more than the %zu values reserved for it\n",
                     path, L.nx, L.ny, capacity);
        return -1;
    }
    if (read_rows(path, L, values, scale, g.z_min, g.z_max) != 0) return -1;
    // h changes only on success, although values may be partly filled after a read error.
    h = g;
    return 0;
}

#endif

}  // namespace pelago
