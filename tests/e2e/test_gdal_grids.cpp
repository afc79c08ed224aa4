// Input grids in other raster formats, read through GDAL: a Surfer 6
// original translated by gdal_translate (GeoTIFF, netCDF), written as a GMT
// grid of either registration, stored south-up, with NoData or with a band
// scale and offset must read back as the original (same header, node
// coordinates and values) and give byte-identical products of a short run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/gdal_grid.h"
#include "io/surfer.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

constexpr int NX = 21, NY = 17;
// Corners whose half-cell shift is not exact in binary: GDAL's origin
// x_min - dx/2 plus dx/2 need not give x_min back without the snap.
constexpr double X0 = 500.3, DX = 100.1, Y0 = -300.7, DY = 100.3;

bool have_tools() {
    return pelago::have_gdal() && run_shell("command -v gdal_translate && command -v gdal_create && command -v ncgen").status == 0;
}

#define REQUIRE_GDAL()                                                              \
    do {                                                                            \
        if (!have_tools()) GTEST_SKIP() << "built without GDAL, or no gdal_translate/ncgen"; \
    } while (0)

std::string q(const std::string& s) { return "'" + s + "'"; }

void sh(const std::string& cmd) {
    const run_result r = run_shell(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
}

// Elevations: a sloping sea floor from 40 to 110 m deep with a strip of
// land in the north-west; every value a multiple of 0.5 (exact in any type).
std::vector<float> bathy_values() {
    std::vector<float> v(NX * NY);
    for (int r = 0; r < NY; ++r)
        for (int c = 0; c < NX; ++c)
            v[r * NX + c] = (c < 3 && r > 12) ? 4.5f : -(40.0f + 3.0f * c + 0.5f * r);
    return v;
}

std::vector<float> source_values() {
    std::vector<float> v(NX * NY);
    for (int r = 0; r < NY; ++r)
        for (int c = 0; c < NX; ++c) {
            const double x = c - 10.0, y = r - 8.0;
            v[r * NX + c] = static_cast<float>(0.8 * std::exp(-(x * x + y * y) / 9.0));
        }
    return v;
}

void write_surfer(const std::string& path, const std::vector<float>& v) {
    ASSERT_EQ(pelago::write_grid_binary(path.c_str(), X0, Y0, DX, DY, 0, 0, NX, NY, NX, v.data()), 0);
}

// The original's header, as its writer made it.
pelago::grid_header original_header(const std::string& path) {
    pelago::grid_header h{};
    EXPECT_EQ(pelago::read_grid_header(path.c_str(), h), 1);
    return h;
}

// A GMT-style netCDF grid (COARDS, rows south first) with the given
// node_offset; for node_offset 1 the coordinates are cell centres, which
// are the original's nodes.
void write_gmt_nc(const std::string& dir, const std::string& name, const std::vector<float>& v,
                  int node_offset) {
    const pelago::grid_header h = original_header(dir + "/" + name + ".grd");
    std::string cdl = "netcdf g {\ndimensions:\n x = " + std::to_string(NX) + " ;\n y = " +
                      std::to_string(NY) + " ;\nvariables:\n double x(x) ;\n  x:units = \"m\" ;\n"
                      "  x:standard_name = \"projection_x_coordinate\" ;\n"
                      " double y(y) ;\n  y:units = \"m\" ;\n"
                      "  y:standard_name = \"projection_y_coordinate\" ;\n float z(y, x) ;\n"
                      "// global attributes:\n :Conventions = \"COARDS, CF-1.5\" ;\n"
                      " :node_offset = " + std::to_string(node_offset) + " ;\ndata:\n x = ";
    char buf[64];
    for (int c = 0; c < NX; ++c) {
        std::snprintf(buf, sizeof buf, "%s%.17g", c ? ", " : "", h.x_min + c * DX);
        cdl += buf;
    }
    cdl += " ;\n y = ";
    for (int r = 0; r < NY; ++r) {
        std::snprintf(buf, sizeof buf, "%s%.17g", r ? ", " : "", h.y_min + r * DY);
        cdl += buf;
    }
    cdl += " ;\n z = ";
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::snprintf(buf, sizeof buf, "%s%.9g", k ? ", " : "", static_cast<double>(v[k]));
        cdl += buf;
    }
    cdl += " ;\n}\n";
    write_file(dir + "/" + name + ".cdl", cdl);
    sh("ncgen -o " + q(dir + "/" + name + "." + (node_offset ? "px" : "gl") + ".nc") + " " +
       q(dir + "/" + name + ".cdl"));
}

// A south-up GeoTIFF of an original: the rows are stored south first and
// the geotransform's row step is positive.
void write_south_up(const std::string& dir, const std::string& name, std::vector<float> v) {
    std::vector<float> flipped(v.size());
    for (int r = 0; r < NY; ++r)
        std::memcpy(&flipped[static_cast<std::size_t>(r) * NX], &v[static_cast<std::size_t>(NY - 1 - r) * NX],
                    NX * sizeof(float));
    write_surfer(dir + "/" + name + ".flip.grd", flipped);
    char ullr[256];
    std::snprintf(ullr, sizeof ullr, "%.17g %.17g %.17g %.17g", X0 - DX / 2, Y0 - DY / 2,
                  X0 + (NX - 0.5) * DX, Y0 + (NY - 0.5) * DY);
    sh("gdal_translate -q -of GTiff -a_ullr " + std::string(ullr) + " " +
       q(dir + "/" + name + ".flip.grd") + " " + q(dir + "/" + name + ".south.tif"));
}

struct format_case {
    const char* name;
    const char* ext;  // bathy<ext>, source<ext> in the directory
};

const std::vector<format_case> formats = {
    {"GeoTIFF", ".tif"},
    {"netCDF", ".nc"},
    {"GMT gridline-registered", ".gl.nc"},
    {"GMT pixel-registered", ".px.nc"},
    {"south-up GeoTIFF", ".south.tif"},
    {"Surfer 7", ".s7.grd"},
    {"band scale and offset", ".scaled.tif"},
};

// Every variant of both originals, in one directory.
void write_variants(const std::string& d) {
    const std::vector<float> b = bathy_values(), s = source_values();
    write_surfer(d + "/bathy.grd", b);
    write_surfer(d + "/source.grd", s);
    for (const char* n : {"bathy", "source"}) {
        const std::string g = q(d + "/" + n + ".grd");
        sh("gdal_translate -q -of GTiff " + g + " " + q(d + "/" + n + ".tif"));
        sh("gdal_translate -q -of netCDF -co WRITE_GDAL_HISTORY=NO " + g + " " + q(d + "/" + n + ".nc"));
        sh("gdal_translate -q -of GS7BG " + g + " " + q(d + "/" + n + ".s7.grd"));
        const std::vector<float>& v = std::string(n) == "bathy" ? b : s;
        write_gmt_nc(d, n, v, 0);
        write_gmt_nc(d, n, v, 1);
        write_south_up(d, n, v);
    }
    // Stored as 16-bit integers raw = 2*z + 200, read as raw*0.5 - 100. The
    // source keeps its float values (a unit scale and offset of 0 there).
    std::vector<float> raw(b.size());
    for (std::size_t k = 0; k < b.size(); ++k) raw[k] = 2.0f * b[k] + 200.0f;
    write_surfer(d + "/bathy.raw.grd", raw);
    sh("gdal_translate -q -of GTiff -ot Int16 -a_scale 0.5 -a_offset -100 " + q(d + "/bathy.raw.grd") +
       " " + q(d + "/bathy.scaled.tif"));
    sh("gdal_translate -q -of GTiff " + q(d + "/source.grd") + " " + q(d + "/source.scaled.tif"));
}

void expect_same_grid(const std::string& original, const std::string& other) {
    pelago::grid_header a{}, b{};
    ASSERT_EQ(pelago::read_grid_header(original.c_str(), a), 1);
    pelago::raster_facts f;
    ASSERT_EQ(pelago::read_input_grid_header(other.c_str(), b, &f), pelago::grid_kind_gdal) << other;
    EXPECT_EQ(b.nx, a.nx);
    EXPECT_EQ(b.ny, a.ny);
    // Bit for bit: the spacings and every node coordinate follow from these.
    EXPECT_EQ(b.x_min, a.x_min);
    EXPECT_EQ(b.x_max, a.x_max);
    EXPECT_EQ(b.y_min, a.y_min);
    EXPECT_EQ(b.y_max, a.y_max);
    EXPECT_EQ(b.z_min, a.z_min);
    EXPECT_EQ(b.z_max, a.z_max);
    std::vector<double> va(NX * NY), vb(NX * NY);
    ASSERT_EQ(pelago::read_grid_binary(original.c_str(), a, va.data(), va.size(), -1), 0);
    ASSERT_EQ(pelago::read_input_grid(other.c_str(), pelago::grid_kind_gdal, b, vb.data(), vb.size(), -1),
              0);
    for (std::size_t k = 0; k < va.size(); ++k)
        ASSERT_EQ(vb[k], va[k]) << other << " node " << k % NX << ", " << k / NX;
}

// The products of a short run, by file name.
std::vector<std::pair<std::string, std::string>> run_products(const std::string& dir,
                                                              const std::vector<std::string>& args,
                                                              run_result* out = nullptr) {
    const run_result r = run_pelago(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    if (out) *out = r;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("out", 0) == 0)
            files.emplace_back(e.path().filename().string(), read_file(e.path().string()));
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> run_args(const std::string& bathy, const std::string& source) {
    return {bathy, source, "-t2", "-N12", "-Gout,6", "-M", "-S", "-x1"};
}

}  // namespace

TEST(GdalGrids, TranslationsReadAsTheSurferOriginalAndRunTheSame) {
    REQUIRE_GDAL();
    temp_dir d;
    write_variants(d.path);
    const std::string ref = d.path + "/ref";
    fs::create_directory(ref);
    fs::copy_file(d.file("bathy.grd"), ref + "/bathy.grd");
    fs::copy_file(d.file("source.grd"), ref + "/source.grd");
    const auto want = run_products(ref, run_args("bathy.grd", "source.grd"));
    ASSERT_GE(want.size(), 3u);  // two series grids and the maximum

    for (const format_case& fc : formats) {
        SCOPED_TRACE(fc.name);
        const std::string b = std::string("bathy") + fc.ext, s = std::string("source") + fc.ext;
        expect_same_grid(d.file("bathy.grd"), d.file(b));
        if (std::string(fc.ext) != ".scaled.tif") expect_same_grid(d.file("source.grd"), d.file(s));
        const std::string dir = d.path + "/run" + fc.ext;
        fs::create_directory(dir);
        fs::copy_file(d.file(b), dir + "/" + b);
        fs::copy_file(d.file(s), dir + "/" + s);
        std::vector<std::string> args = run_args(b, s);
        args.push_back("-V");
        run_result r;
        const auto got = run_products(dir, args, &r);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, want[k].first);
            EXPECT_TRUE(got[k].second == want[k].second) << got[k].first << " differs";
        }
        // Only the pixel-registered grids are named in the run report.
        const bool pixel = std::string(fc.ext) == ".px.nc";
        EXPECT_EQ(r.err.find("is pixel-registered: its cell centres are read as nodes") != std::string::npos,
                  pixel)
            << r.err;
        // Nothing is written beside an input (no .aux.xml side files).
        EXPECT_FALSE(file_exists(dir + "/" + b + ".aux.xml"));
    }
}

// NoData: a bathymetry node without data is refused, an initial-surface node
// without data starts at 0 with a warning, as for a blanked Surfer node.
TEST(GdalGrids, NoDataFollowsTheBlankedNodeRules) {
    REQUIRE_GDAL();
    temp_dir d;
    std::vector<float> b = bathy_values(), s = source_values();
    const int hole = 8 * NX + 10;  // the centre of the hump
    b[hole] = -9999.0f;
    s[hole] = -9999.0f;
    write_surfer(d.file("bathy.hole.grd"), b);
    write_surfer(d.file("source.hole.grd"), s);
    sh("gdal_translate -q -of GTiff -a_nodata -9999 " + q(d.file("bathy.hole.grd")) + " " + q(d.file("bathy_nd.tif")));
    sh("gdal_translate -q -of netCDF -co WRITE_GDAL_HISTORY=NO -a_nodata -9999 " + q(d.file("source.hole.grd")) + " " +
       q(d.file("source_nd.nc")));
    write_surfer(d.file("bathy.grd"), bathy_values());
    s[hole] = 0.0f;
    write_surfer(d.file("source0.grd"), s);

    const run_result bad = run_pelago(run_args("bathy_nd.tif", "source0.grd"), d.path);
    EXPECT_EQ(bad.status, 255);
    char want[256];
    std::snprintf(want, sizeof want, "the first at column 10, row 8 (x = %.10g, y = %.10g)",
                  X0 + 10 * DX, Y0 + 8 * DY);
    EXPECT_NE(bad.err.find("PELAGO: Grid bathy_nd.tif has 1 node without a value"), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find(want), std::string::npos) << bad.err;

    const std::string ref = d.path + "/ref", nd = d.path + "/nd";
    fs::create_directory(ref);
    fs::create_directory(nd);
    for (const char* f : {"bathy.grd", "source0.grd"}) fs::copy_file(d.file(f), ref + "/" + f);
    for (const char* f : {"bathy.grd", "source_nd.nc"}) fs::copy_file(d.file(f), nd + "/" + f);
    const auto want_files = run_products(ref, run_args("bathy.grd", "source0.grd"));
    run_result r;
    const auto got = run_products(nd, run_args("bathy.grd", "source_nd.nc"), &r);
    EXPECT_NE(r.err.find("PELAGO: Warning, the initial surface source_nd.nc has 1 node without a value"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(got.size(), want_files.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_TRUE(got[k].second == want_files[k].second) << got[k].first << " differs";
}

// Rasters that are refused, each with its own line before the caller's.
TEST(GdalGrids, RefusedRasters) {
    REQUIRE_GDAL();
    temp_dir d;
    write_surfer(d.file("bathy.grd"), bathy_values());
    write_surfer(d.file("source.grd"), source_values());
    sh("gdal_translate -q -of GTiff " + q(d.file("bathy.grd")) + " " + q(d.file("b.tif")));
    // A rotated geotransform, through a virtual raster over b.tif.
    write_file(d.file("rot.vrt"),
               "<VRTDataset rasterXSize=\"21\" rasterYSize=\"17\"><GeoTransform>450, 100, 10, 1400, 10, "
               "-100</GeoTransform><VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource>"
               "<SourceFilename relativeToVRT=\"1\">b.tif</SourceFilename><SourceBand>1</SourceBand>"
               "</SimpleSource></VRTRasterBand></VRTDataset>\n");
    sh("gdal_translate -q -of XYZ " + q(d.file("bathy.grd")) + " " + q(d.file("b.xyz")));
    sh("gdal_translate -q -of GTiff -b 1 -b 1 " + q(d.file("bathy.grd")) + " " + q(d.file("two.tif")));
    const std::string tail = " Invalid bathymetry grid. Not in the Surfer 6 format\n";
    struct refusal {
        const char* file;
        std::string err;
    };
    const std::vector<refusal> cases = {
        {"rot.vrt", "PELAGO: Grid rot.vrt is rotated or skewed (geotransform terms 10 and 10); only "
                    "north-up and south-up rasters can be read\nPELAGO: rot.vrt" + tail},
        {"b.xyz", "PELAGO: b.xyz is a plain-text XYZ table, not a grid; convert it to a grid first "
                  "(for instance with gdal_translate -of GTiff)\nPELAGO: b.xyz" + tail},
        {"two.tif", "PELAGO: two.tif holds 2 raster bands (GDAL driver GTiff); a grid must have "
                    "exactly one\nPELAGO: two.tif" + tail},
    };
    for (const refusal& c : cases) {
        const run_result r = run_pelago(run_args(c.file, "source.grd"), d.path);
        EXPECT_EQ(r.status, 255) << c.file;
        EXPECT_EQ(r.err, c.err);
    }
}

// The coordinate system decides the mode unless -f does: a geographic one
// turns geographical mode on without the range warning, a projected one in
// metres keeps Cartesian mode even for ranges that look like degrees, and
// -f over a projected one is obeyed with a warning.
TEST(GdalGrids, CoordinateSystemSetsTheMode) {
    REQUIRE_GDAL();
    temp_dir d;
    // Degrees-like ranges: 20 x 16 nodes of 0.01 degrees.
    std::vector<double> z(20 * 16, -50.0), s(20 * 16, 0.0);
    s[8 * 20 + 10] = 0.2;
    write_ascii_grid(d.file("b.grd"), 20, 16, -9.3, -9.11, 38.5, 38.65, z);
    write_ascii_grid(d.file("s.grd"), 20, 16, -9.3, -9.11, 38.5, 38.65, s);
    sh("gdal_translate -q -of GTiff -a_srs EPSG:4326 " + q(d.file("b.grd")) + " " + q(d.file("geo.tif")));
    sh("gdal_translate -q -of GTiff -a_srs EPSG:32629 " + q(d.file("b.grd")) + " " + q(d.file("utm.tif")));
    const std::string range_warning =
        "PELAGO: Warning, the bathymetry grid seams to be in Geographical coords but -f was not set.\n";

    const run_result geo = run_pelago({"geo.tif", "s.grd", "-t1", "-N2", "-Gg,1", "-V"}, d.path);
    EXPECT_EQ(geo.status, 0) << geo.err;
    EXPECT_EQ(geo.err.find(range_warning), std::string::npos);
    EXPECT_NE(geo.err.find("Geographical coordinates: the bathymetry grid geo.tif has the geographic "
                           "coordinate system WGS 84.\n"),
              std::string::npos)
        << geo.err;

    // In metres the spacing is 0.01 m: a 1 s step is far above the Courant
    // limit, which shows that the grid was taken as Cartesian.
    const run_result utm = run_pelago({"utm.tif", "s.grd", "-t1", "-N2", "-Gg,1"}, d.path);
    EXPECT_EQ(utm.status, 255);
    EXPECT_EQ(utm.err.find(range_warning), std::string::npos);
    EXPECT_NE(utm.err.find("dt is greater than dtCFL"), std::string::npos) << utm.err;

    const run_result forced = run_pelago({"utm.tif", "s.grd", "-t1", "-N2", "-Gg,1", "-f"}, d.path);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("PELAGO: Warning, -f was set but the bathymetry grid utm.tif has a "
                              "projected coordinate system (WGS 84 / UTM zone 29N); its coordinates "
                              "are taken as degrees, as -f says.\n"),
              std::string::npos)
        << forced.err;

    // -fc decides over a geographic coordinate system: Cartesian, with a
    // warning (and then the same Courant refusal as the metre grid).
    const run_result cart = run_pelago({"geo.tif", "s.grd", "-t1", "-N2", "-Gg,1", "-fc"}, d.path);
    EXPECT_EQ(cart.status, 255);
    EXPECT_NE(cart.err.find("PELAGO: Warning, -fc was set but the bathymetry grid geo.tif has the "
                            "geographic coordinate system WGS 84; its coordinates are taken as "
                            "metres, as -fc says.\n"),
              std::string::npos)
        << cart.err;
    EXPECT_NE(cart.err.find("dt is greater than dtCFL"), std::string::npos) << cart.err;

    // Without a coordinate system the ranges decide, as for a Surfer grid.
    sh("gdal_translate -q -of GTiff " + q(d.file("b.grd")) + " " + q(d.file("plain.tif")));
    const run_result plain = run_pelago({"plain.tif", "s.grd", "-t1", "-N2", "-Gg,1"}, d.path);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find(range_warning), std::string::npos);
}

// A raster wider than a Surfer 6 grid can count: read whole, run into a
// netCDF stack, while Surfer 6 grids of it are refused at setup with a line
// naming the level; a window of it (-R) that fits may still be saved.
TEST(GdalGrids, SidesBeyondTheSurferLimit) {
    REQUIRE_GDAL();
    temp_dir d;
    // 33000 x 3 nodes 1 m apart, 10 m deep; the source is flat.
    sh("gdal_create -q -of GTiff -outsize 33000 3 -bands 1 -ot Float32 -burn -10 -a_ullr 0 3 33000 0 " +
       q(d.file("wide.tif")));
    sh("gdal_create -q -of GTiff -outsize 33000 3 -bands 1 -ot Float32 -burn 0 -a_ullr 0 3 33000 0 " +
       q(d.file("flat.tif")));
    pelago::grid_header h{};
    ASSERT_EQ(pelago::read_input_grid_header(d.file("wide.tif").c_str(), h), pelago::grid_kind_gdal);
    EXPECT_EQ(h.nx, 33000);
    EXPECT_EQ(h.ny, 3);
    EXPECT_EQ(h.x_min, 0.5);
    EXPECT_EQ(h.x_max, 32999.5);

    const run_result grids = run_pelago({"wide.tif", "flat.tif", "-t0.02", "-N2", "-Gout,1"}, d.path);
    EXPECT_EQ(grids.status, 255);
    EXPECT_EQ(grids.err,
              "PELAGO: Error, Surfer 6 grids cannot hold the saved part of level 0: it has 33000 x 3 "
              "nodes, and the format counts at most 32767 a side. Save a smaller region (-R), or "
              "save the level as a netCDF stack (-Z) instead of grids.\n");
    EXPECT_FALSE(file_exists(d.file("out00000.grd")));

    const run_result stack = run_pelago({"wide.tif", "flat.tif", "-t0.02", "-N2", "-Zstack,1"}, d.path);
    EXPECT_EQ(stack.status, 0) << stack.err;
    const run_result dims = run_shell("ncdump -h " + q(d.file("stack.nc")));
    EXPECT_NE(dims.out.find("= 33000 ;"), std::string::npos) << dims.out;

    const run_result part =
        run_pelago({"wide.tif", "flat.tif", "-t0.02", "-N2", "-Gpart,1", "-R100.5/20000.5/0.5/2.5"}, d.path);
    EXPECT_EQ(part.status, 0) << part.err;
    pelago::grid_header p{};
    ASSERT_EQ(pelago::read_grid_header(d.file("part00000.grd").c_str(), p), 1);
    EXPECT_EQ(p.nx, 19901);
    EXPECT_EQ(p.x_min, 100.5);
}

// A nested level and the momentum grids of a hot start read from GeoTIFFs
// run as their Surfer originals do.
TEST(GdalGrids, NestedLevelAndHotStartFromGeoTiff) {
    REQUIRE_GDAL();
    temp_dir d;
    // Parent 21 x 21 nodes 300 m apart, 200 m deep; a ratio-3 child whose
    // outer cell edges lie on parent cell edges; a hump as the surface; small
    // momenta for the hot start.
    auto grid = [&](const std::string& name, int n, double x0, double inc, auto value) {
        std::vector<float> v(static_cast<std::size_t>(n) * n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) v[static_cast<std::size_t>(r) * n + c] = value(c, r);
        ASSERT_EQ(pelago::write_grid_binary(d.file(name + ".grd").c_str(), x0, x0, inc, inc, 0, 0, n, n,
                                            n, v.data()),
                  0);
        sh("gdal_translate -q -of GTiff " + q(d.file(name + ".grd")) + " " + q(d.file(name + ".tif")));
    };
    grid("p", 21, 0, 300, [](int, int) { return -200.0f; });
    grid("ps", 21, 0, 300, [](int c, int r) {
        const double x = c - 10.0, y = r - 10.0;
        return static_cast<float>(0.5 * std::exp(-(x * x + y * y) / 4.0));
    });
    grid("c", 18, 1400, 100, [](int c, int r) { return -200.0f + 0.5f * (c + r); });
    grid("mx", 21, 0, 300, [](int c, int) { return 0.01f * c; });
    grid("my", 21, 0, 300, [](int, int r) { return -0.01f * r; });

    for (const bool hot : {false, true}) {
        SCOPED_TRACE(hot ? "hot start" : "nested");
        std::vector<std::vector<std::pair<std::string, std::string>>> products;
        for (const char* ext : {".grd", ".tif"}) {
            const std::string dir = d.path + "/" + (hot ? "hot" : "nest") + ext;
            fs::create_directory(dir);
            for (const char* n : {"p", "ps", "c", "mx", "my"})
                fs::copy_file(d.file(std::string(n) + ext), dir + "/" + n + ext);
            const std::string e = ext;
            std::vector<std::string> args{"p" + e, "ps" + e, "-t2", "-N6", "-Gout,3", "-M", "-x1"};
            if (hot) args.push_back("-Hmx" + e + ",my" + e);
            else args.push_back("-1c" + e);
            products.push_back(run_products(dir, args));
        }
        ASSERT_GE(products[0].size(), 3u);
        ASSERT_EQ(products[1].size(), products[0].size());
        for (std::size_t k = 0; k < products[0].size(); ++k)
            EXPECT_TRUE(products[1][k] == products[0][k]) << products[0][k].first << " differs";
    }
}
