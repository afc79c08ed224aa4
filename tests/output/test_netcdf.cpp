// netCDF products: grid stack, MOST triplet, SWW mesh, maregraph and
// Green's-function files. Headers are compared with `ncdump -h`; data, fill
// bit patterns and attribute lengths are read back through the C library.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "common/test_util.h"
#include "output/nc_mareg.h"
#include "output/nc_most.h"
#include "output/nc_stack.h"
#include "output/nc_sww.h"
#include "output/nc_util.h"

using namespace pelago;
using testutil::temp_dir;

namespace {

// One save level (level 0) of nx by ny nodes with every output array sized;
// spacing 0.5 x 0.25 from (10, -5), bathymetry file range -100 .. 20 in the
// header, which the depths 10 i - 5 of node i do not span: the ranges the
// products declare must be those of the values they store.
nest_state make_level(int nx, int ny, int geographic) {
    // Value-initialised state with level 0 filled in. Flags such as want_vel_x or want_momentum
    // are left for the test to set, since they decide which variables a writer defines.
    nest_state s;
    s.geographic = geographic;
    level_header& h = s.hdr[0];
    // The fourth and fifth arguments are node counts, not cell counts: nx = 3 with spacing 0.5
    // gives x = 10, 10.5, 11, which is the 10 .. 11 range the headers below expect.
    h = testlevel::grid(10.0, -5.0, 0.5, nx, ny, 0.25);
    h.z_min = -100.0;
    h.z_max = 20.0;
    const std::size_t nm = h.nm;
    // Sizes and clears the double arrays at level 0. A test may then overwrite single nodes
    // without checking the length first.
    for (auto* a : {&s.bat, &s.etaa, &s.fluxm_a, &s.fluxn_a, &s.htotal_a, &s.vex, &s.vey})
        (*a)[0].assign(nm, 0.0);
    s.long_beach[0].assign(nm, 0);
    s.short_beach[0].assign(nm, 0);
    // Nodes run along x first, so node i sits at column i % nx and row i / nx. The window tests
    // rely on this: in a 4 x 3 level, node 6 is column 2, row 1.
    for (std::size_t i = 0; i < nm; ++i) {
        // Depth is positive downwards here and the products store its negative. Node 0 (-5) comes
        // out as 5, and node 5 (45) as -45, so a 3 x 2 level spans -45 .. 5.
        s.bat[0][i] = 10.0 * static_cast<double>(i) - 5.0;
        // Two metres of water is deep enough that neither the thin-water rule nor the speed rule
        // removes a velocity, unless a test lowers the depth of a node.
        s.htotal_a[0][i] = 2.0;
    }
    return s;
}

// Read-only handle on a finished file.
struct nc_in {
    // -1 marks that no file is open, and the destructor then skips nc_close.
    int id = -1;
    // A failed open is recorded but does not stop the test; later reads through the object then
    // record failures of their own. The file must already have been closed by its writer, so that
    // data and header are complete on disk.
    explicit nc_in(const std::string& path) {
        EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR) << path;
    }
    // Closing on scope exit matters where a test goes on to use writer handles after reading a
    // file back.
    ~nc_in() {
        if (id >= 0) nc_close(id);
    }
    int var(const char* name) const {
        // The start value must not be -1, because that is NC_GLOBAL: after a failed lookup an
        // attribute query would silently read the global attributes instead of failing.
        int v = -100;
        EXPECT_EQ(nc_inq_varid(id, name, &v), NC_NOERR) << name;
        return v;
    }
    // Records no failure, so a test can also assert that a variable is absent.
    bool has_var(const char* name) const {
        int v;
        return nc_inq_varid(id, name, &v) == NC_NOERR;
    }
    // For the unlimited dimension this is the number of records written so far, so it is 0 for a
    // file closed without a record.
    std::size_t dim(const char* name) const {
        int d = -1;
        std::size_t n = 0;
        EXPECT_EQ(nc_inq_dimid(id, name, &d), NC_NOERR) << name;
        EXPECT_EQ(nc_inq_dimlen(id, d, &n), NC_NOERR);
        return n;
    }
    // Number of elements as the product of the dimension lengths. A scalar such as SLON has no
    // dimensions and gives 1; a record variable with no records gives 0.
    std::size_t var_len(int v) const {
        int nd = 0;
        int dims[NC_MAX_VAR_DIMS];
        EXPECT_EQ(nc_inq_varndims(id, v, &nd), NC_NOERR);
        EXPECT_EQ(nc_inq_vardimid(id, v, dims), NC_NOERR);
        std::size_t n = 1;
        for (int k = 0; k < nd; ++k) {
            std::size_t len = 0;
            nc_inq_dimlen(id, dims[k], &len);
            n *= len;
        }
        return n;
    }
    // Reads the whole variable as one flat array with the last dimension running fastest. For
    // z(time, LAT, LON) on 3 x 2 nodes, record 1 therefore starts at element 6.
    std::vector<float> floats(const char* name) const {
        int v = var(name);
        std::vector<float> out(var_len(v));
        EXPECT_EQ(nc_get_var_float(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<double> doubles(const char* name) const {
        int v = var(name);
        std::vector<double> out(var_len(v));
        EXPECT_EQ(nc_get_var_double(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<int> ints(const char* name) const {
        int v = var(name);
        std::vector<int> out(var_len(v));
        EXPECT_EQ(nc_get_var_int(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<unsigned char> bytes(const char* name) const {
        int v = var(name);
        std::vector<unsigned char> out(var_len(v));
        EXPECT_EQ(nc_get_var_uchar(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    // The library allocates each string, so the texts are copied into std::string first and the
    // originals are then handed back with nc_free_string. Swapping the two steps would copy freed
    // memory.
    std::vector<std::string> strings(const char* name) const {
        int v = var(name);
        std::vector<char*> p(var_len(v));
        EXPECT_EQ(nc_get_var_string(id, v, p.data()), NC_NOERR) << name;
        std::vector<std::string> out(p.begin(), p.end());
        nc_free_string(p.size(), p.data());
        return out;
    }
    // Text attribute read at its stored length; the stored length must not
    // include a terminating zero.
    std::string text_att(int v, const char* name) const {
        // The length is asked for first and used to size the buffer, because nc_get_att_text
        // writes no terminator and reports no length. Comparing the result with a std::string then
        // also catches a stored length that is one too long.
        std::size_t len = 0;
        EXPECT_EQ(nc_inq_attlen(id, v, name, &len), NC_NOERR) << name;
        std::string t(len, '\0');
        EXPECT_EQ(nc_get_att_text(id, v, name, t.data()), NC_NOERR);
        return t;
    }
    // The stored type is checked explicitly: nc_get_att_double converts from other numeric types,
    // so the values alone would not show an attribute written as float.
    std::vector<double> double_att(int v, const char* name) const {
        std::size_t len = 0;
        nc_type type = NC_NAT;
        EXPECT_EQ(nc_inq_att(id, v, name, &type, &len), NC_NOERR) << name;
        EXPECT_EQ(type, NC_DOUBLE) << name;
        std::vector<double> out(len);
        nc_get_att_double(id, v, name, out.data());
        return out;
    }
    // Counterpart of double_att for attributes that must be stored as float, such as the fill
    // values, whose type has to match that of their float variable.
    std::vector<float> float_att(int v, const char* name) const {
        std::size_t len = 0;
        nc_type type = NC_NAT;
        EXPECT_EQ(nc_inq_att(id, v, name, &type, &len), NC_NOERR) << name;
        EXPECT_EQ(type, NC_FLOAT) << name;
        std::vector<float> out(len);
        nc_get_att_float(id, v, name, out.data());
        return out;
    }
    // Shuffle and deflate level of a variable (level -1 when not deflated).
    std::pair<int, int> deflate(const char* name) const {
        // The level means something only when deflate is on, so it is replaced by -1 otherwise.
        // {1, 4} reads as shuffled and deflated at level 4, {0, -1} as stored plain.
        int shuffle = 0, on = 0, level = 0;
        EXPECT_EQ(nc_inq_var_deflate(id, var(name), &shuffle, &on, &level), NC_NOERR);
        return {shuffle, on ? level : -1};
    }
};

// Needs the ncdump tool on the path. The dump opens with the file name without its extension, so
// renaming a test's output file also changes the first line of its expected text.
std::string ncdump_header(const std::string& path) {
    testutil::run_result r = testutil::run_shell("ncdump -h '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Bit patterns are compared where the value is a NaN, since a NaN is unequal to itself and
// EXPECT_EQ on the floats would fail even for the right one.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Rebuilds the exact text of one reported failure, tab included. The number is the literal site
// passed at the call in the writer, not a source line, so it stays put when code moves;
// renumbering a site means changing the tests that expect it.
std::string error_line(int site, int status) {
    return "PELAGO: error at line: " + std::to_string(site) + "\t and errorcode = " +
           nc_strerror(status) + "\n";
}

// The trailing space is deliberate test data: it must survive into the History attribute, which
// shows that the text is stored at its full length.
const std::string kCmd = "pelago bathy.grd src.grd -t2 -N3 ";

}  // namespace

// ---------------------------------------------------------------------------
// 3D grid stack

TEST(NcStack, GeographicVelocitiesAndMasks) {
    // Writes two layers of a geographic level and checks the file twice: the dump covers names,
    // order and attribute types, and the read-back covers values, compression and fill bits. The
    // flag 1 in make_level selects the LON/LAT axes in degrees.
    temp_dir d;
    const std::string path = d.file("stack.nc");
    nest_state s = make_level(3, 2, 1);
    // These four flags add the two velocity grids and the two mask grids to the file; z and the
    // bathymetry are there without them.
    s.want_vel_x = s.want_vel_y = 1;
    s.do_long_beach = s.do_short_beach = 1;
    // Velocity rule cases along the six nodes: D <= 0.01 gives 0; |u| >= 20 in
    // water shallower than 0.5 m gives 0; otherwise the velocity is kept.
    s.htotal_a[0] = {0.005, 0.3, 0.3, 2.0, 0.01, 1.0};
    // Traced with the depths above: node 0 is too thin, node 1 has 25 m/s in 0.3 m, node 2 keeps 5
    // in the same depth, node 3 keeps 25 because it has 2 m, node 4 sits exactly on 0.01 and gives
    // 0, node 5 keeps -3.
    s.vex[0] = {7.0, 25.0, 5.0, 25.0, 3.0, -3.0};
    // Tests the speed limit by magnitude and at its edge: -20 in 0.3 m is refused, 19.5 in the
    // same depth is kept.
    s.vey[0] = {1.0, -20.0, 19.5, 2.0, 4.0, 0.5};
    // One set node makes the LongBeach range 0 .. 1, while ShortBeach stays all zero and must
    // declare 0 .. 0.
    s.long_beach[0][2] = 1;

    std::vector<float> work(6, 0.0f);
    nc_stack_writer w;
    // Stderr is captured over the whole life of the writer, because failed library calls are
    // reported there. A successful run must leave it empty.
    testing::internal::CaptureStderr();
    int h = create_nc_file(s, work, path, "z", kCmd, w.ids, 3, 2, 10.0, -5.0, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(h, w.ids.ncid);
    // work carries the surface into write_stack_layer, which then reuses the buffer for the
    // velocities. The caller has to refill it before each layer, as done again below; otherwise
    // the second z record would hold the y velocity.
    work = {0.5f, -1.5f, 2.0f, 0.0f, 0.25f, 1.0f};
    EXPECT_EQ(write_stack_layer(w, s, work, 0.0), 0);
    // work now holds the last field written (y velocity).
    EXPECT_FLOAT_EQ(work[2], 19.5f);
    // The lowest surface is in the first layer (-1.5) and the highest in this one (3.5). The
    // expected range -1.5 .. 3.5 therefore proves that the extremes are gathered over layers and
    // not taken from the last one.
    work = {0.5f, -1.0f, 3.5f, 0.0f, 0.25f, 1.0f};
    EXPECT_EQ(write_stack_layer(w, s, work, 10.0), 0);
    // The layer member counts finished layers, so it is also the time index at which the next one
    // would go.
    EXPECT_EQ(w.layer, 2u);
    EXPECT_EQ(close_stack(w, s), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Numbers without a suffix are double attributes and those ending in f are float, so the dump
    // pins the types too. The Vlat range starts at 0 and not at the raw -20, as ranges are taken
    // after the velocity rules. history and History are two attributes, because netCDF names are
    // case-sensitive.
    EXPECT_EQ(ncdump_header(path),
              "netcdf stack {\n"
              "dimensions:\n"
              "\tLON = 3 ;\n"
              "\tLAT = 2 ;\n"
              "\ttime = UNLIMITED ; // (2 currently)\n"
              "variables:\n"
              "\tdouble LON(LON) ;\n"
              "\t\tLON:actual_range = 10., 11. ;\n"
              "\t\tLON:units = \"degrees_east\" ;\n"
              "\tdouble LAT(LAT) ;\n"
              "\t\tLAT:actual_range = -5., -4.75 ;\n"
              "\t\tLAT:units = \"degrees_north\" ;\n"
              "\tdouble time(time) ;\n"
              "\t\ttime:units = \"Seconds\" ;\n"
              "\tfloat z(time, LAT, LON) ;\n"
              "\t\tz:long_name = \"Sea surface\" ;\n"
              "\t\tz:units = \"meters\" ;\n"
              "\t\tz:missing_value = NaNf ;\n"
              "\t\tz:_FillValue = NaNf ;\n"
              "\t\tz:actual_range = -1.5, 3.5 ;\n"
              "\tfloat Vlon(time, LAT, LON) ;\n"
              "\t\tVlon:long_name = \"Velocity Component along x/Longitude\" ;\n"
              "\t\tVlon:units = \"Meters/second\" ;\n"
              "\t\tVlon:missing_value = NaNf ;\n"
              "\t\tVlon:_FillValue = NaNf ;\n"
              "\t\tVlon:actual_range = -3., 25. ;\n"
              "\tfloat Vlat(time, LAT, LON) ;\n"
              "\t\tVlat:long_name = \"Velocity Component along x/Latitude\" ;\n"
              "\t\tVlat:units = \"Meters/second\" ;\n"
              "\t\tVlat:missing_value = NaNf ;\n"
              "\t\tVlat:_FillValue = NaNf ;\n"
              "\t\tVlat:actual_range = 0., 19.5 ;\n"
              "\tfloat bathymetry(LAT, LON) ;\n"
              "\t\tbathymetry:long_name = \"bathymetry\" ;\n"
              "\t\tbathymetry:units = \"meters\" ;\n"
              "\t\tbathymetry:missing_value = NaNf ;\n"
              "\t\tbathymetry:_FillValue = NaNf ;\n"
              "\t\tbathymetry:actual_range = -45., 5. ;\n"
              "\tubyte LongBeach(LAT, LON) ;\n"
              "\t\tLongBeach:long_name = \"Mask of receded water\" ;\n"
              "\t\tLongBeach:units = \"0/1\" ;\n"
              "\t\tLongBeach:actual_range = 0.f, 1.f ;\n"
              "\tubyte ShortBeach(LAT, LON) ;\n"
              "\t\tShortBeach:long_name = \"Mask of innundation\" ;\n"
              "\t\tShortBeach:units = \"0/1\" ;\n"
              "\t\tShortBeach:actual_range = 0.f, 0.f ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:Conventions = \"COARDS/CF-1.0\" ;\n"
              "\t\t:history = \"Selvan Tec\" ;\n"
              "\t\t:title = \"Water levels series created by Selvan-PELAGO\" ;\n"
              "\t\t:TSU = \"PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "}\n");

    nc_in f(path);
    EXPECT_EQ(f.doubles("LON"), (std::vector<double>{10.0, 10.5, 11.0}));
    EXPECT_EQ(f.doubles("LAT"), (std::vector<double>{-5.0, -4.75}));
    EXPECT_EQ(f.doubles("time"), (std::vector<double>{0.0, 10.0}));
    // Exact comparison is fair here: these inputs are representable in float, so no rounding
    // separates what was written from what is read.
    EXPECT_EQ(f.floats("z"), (std::vector<float>{0.5f, -1.5f, 2.0f, 0.0f, 0.25f, 1.0f,  //
                                                 0.5f, -1.0f, 3.5f, 0.0f, 0.25f, 1.0f}));
    // The sign is flipped on output: the depths -5, 5, 15 .. 45 become heights 5, -5, -15 .. -45.
    EXPECT_EQ(f.floats("bathymetry"), (std::vector<float>{5, -5, -15, -25, -35, -45}));
    // What the rules leave of vex, and below of vey, for nodes 0 to 5.
    const std::vector<float> u{0, 0, 5, 25, 0, -3};
    const std::vector<float> v{0, 0, 19.5f, 2, 0, 0.5f};
    std::vector<float> uu = u, vv = v;
    // The velocities in the state do not change between the two calls, so both time records must
    // hold the same six values.
    uu.insert(uu.end(), u.begin(), u.end());
    vv.insert(vv.end(), v.begin(), v.end());
    EXPECT_EQ(f.floats("Vlon"), uu);
    EXPECT_EQ(f.floats("Vlat"), vv);
    // The masks have no time dimension: six values in total, even though two layers were written.
    EXPECT_EQ(f.bytes("LongBeach"), (std::vector<unsigned char>{0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(f.bytes("ShortBeach"), (std::vector<unsigned char>(6, 0)));

    // Only z is compressed.
    EXPECT_EQ(f.deflate("z"), std::make_pair(1, 4));
    EXPECT_EQ(f.deflate("Vlon"), std::make_pair(0, -1));
    EXPECT_EQ(f.deflate("bathymetry"), std::make_pair(0, -1));
    // Fill and missing values are the quiet NaN FFC00000.
    for (const char* name : {"z", "Vlon", "Vlat", "bathymetry"})
        for (const char* att : {"missing_value", "_FillValue"}) {
            // ncdump prints NaNf whatever the sign or payload, so the header comparison cannot
            // tell this pattern from another NaN; only the bits can.
            std::vector<float> a = f.float_att(f.var(name), att);
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(bits(a[0]), 0xFFC00000u) << name << ":" << att;
        }
    EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
    EXPECT_EQ(f.text_att(f.var("z"), "long_name"), "Sea surface");
}

// Covers the other naming branch: a geographic flag of 0 gives axes x and y in meters, and
// want_momentum gives Mx and My in place of velocities. The same state is written twice, first
// without layers and then with one.
TEST(NcStack, CartesianMomentumNamesAndEmptyRun) {
    temp_dir d;
    nest_state s = make_level(3, 2, 0);
    s.want_momentum = 1;
    std::vector<float> work(6, 0.0f);

    // A run without any grid-save instant: empty time axis, initial ranges.
    {
        // The writer lives in its own scope, and the second file gets a new one, so layer count
        // and running ranges start afresh.
        nc_stack_writer w;
        ASSERT_GE(create_nc_file(s, work, d.file("empty.nc"), "z", kCmd, w.ids, 3, 2, 10.0, -5.0,
                                 0, 0),
                  0);
        // Closing straight after creation is a valid sequence and must succeed.
        EXPECT_EQ(close_stack(w, s), 0);
    }
    // The ranges start inverted, 1e30 as minimum and -1e30 as maximum, so that the first value
    // replaces both. A reader can recognise an empty run by minimum > maximum. The bathymetry
    // range is real even here, as it does not depend on layers.
    EXPECT_EQ(ncdump_header(d.file("empty.nc")),
              "netcdf empty {\n"
              "dimensions:\n"
              "\tx = 3 ;\n"
              "\ty = 2 ;\n"
              "\ttime = UNLIMITED ; // (0 currently)\n"
              "variables:\n"
              "\tdouble x(x) ;\n"
              "\t\tx:actual_range = 10., 11. ;\n"
              "\t\tx:units = \"meters\" ;\n"
              "\tdouble y(y) ;\n"
              "\t\ty:actual_range = -5., -4.75 ;\n"
              "\t\ty:units = \"meters\" ;\n"
              "\tdouble time(time) ;\n"
              "\t\ttime:units = \"Seconds\" ;\n"
              "\tfloat z(time, y, x) ;\n"
              "\t\tz:long_name = \"Sea surface\" ;\n"
              "\t\tz:units = \"meters\" ;\n"
              "\t\tz:missing_value = NaNf ;\n"
              "\t\tz:_FillValue = NaNf ;\n"
              "\t\tz:actual_range = 1.e+30, -1.e+30 ;\n"
              "\tfloat Mx(time, y, x) ;\n"
              "\t\tMx:long_name = \"Moment Component along x/Longitude\" ;\n"
              "\t\tMx:units = \"Meters^2/second\" ;\n"
              "\t\tMx:missing_value = NaNf ;\n"
              "\t\tMx:_FillValue = NaNf ;\n"
              "\t\tMx:actual_range = 1.e+30, -1.e+30 ;\n"
              "\tfloat My(time, y, x) ;\n"
              "\t\tMy:long_name = \"Moment Component along x/Latitude\" ;\n"
              "\t\tMy:units = \"Meters^2/second\" ;\n"
              "\t\tMy:missing_value = NaNf ;\n"
              "\t\tMy:_FillValue = NaNf ;\n"
              "\t\tMy:actual_range = 1.e+30, -1.e+30 ;\n"
              "\tfloat bathymetry(y, x) ;\n"
              "\t\tbathymetry:long_name = \"bathymetry\" ;\n"
              "\t\tbathymetry:units = \"meters\" ;\n"
              "\t\tbathymetry:missing_value = NaNf ;\n"
              "\t\tbathymetry:_FillValue = NaNf ;\n"
              "\t\tbathymetry:actual_range = -45., 5. ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:Conventions = \"COARDS/CF-1.0\" ;\n"
              "\t\t:history = \"Selvan Tec\" ;\n"
              "\t\t:title = \"Water levels series created by Selvan-PELAGO\" ;\n"
              "\t\t:TSU = \"PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "}\n");

    // One layer of momentum: the fluxes as they are, and their ranges.
    s.fluxm_a[0] = {1.0, -2.0, 3.0, 0.0, 0.5, -0.25};
    // No depth rule applies to momentum: these values must reach the file unchanged, whereas
    // velocities are set to zero in thin water.
    s.fluxn_a[0] = {-4.0, 0.0, 1.0, 2.0, 6.0, 0.0};
    nc_stack_writer w;
    ASSERT_GE(create_nc_file(s, work, d.file("mom.nc"), "z", kCmd, w.ids, 3, 2, 10.0, -5.0, 0, 0),
              0);
    // A constant surface makes minimum and maximum equal, which checks that one and the same value
    // can set both ends of the z range.
    work.assign(6, 0.75f);
    EXPECT_EQ(write_stack_layer(w, s, work, 4.0), 0);
    EXPECT_EQ(close_stack(w, s), 0);
    nc_in f(d.file("mom.nc"));
    // The velocity and mask flags were never set, so none of those variables may be defined.
    EXPECT_FALSE(f.has_var("Vx"));
    EXPECT_FALSE(f.has_var("LongBeach"));
    EXPECT_EQ(f.floats("Mx"), (std::vector<float>{1.0f, -2.0f, 3.0f, 0.0f, 0.5f, -0.25f}));
    EXPECT_EQ(f.floats("My"), (std::vector<float>{-4.0f, 0.0f, 1.0f, 2.0f, 6.0f, 0.0f}));
    // Ranges of the six fluxes set above: -2 .. 3 along x and -4 .. 6 along y, stored as double
    // although the grids are float.
    EXPECT_EQ(f.double_att(f.var("Mx"), "actual_range"), (std::vector<double>{-2.0, 3.0}));
    EXPECT_EQ(f.double_att(f.var("My"), "actual_range"), (std::vector<double>{-4.0, 6.0}));
    EXPECT_EQ(f.double_att(f.var("z"), "actual_range"), (std::vector<double>{0.75, 0.75}));
}

TEST(NcStack, CreationFailureReportsAndReturnsMinusOne) {
    temp_dir d;
    nest_state s = make_level(3, 2, 1);
    std::vector<float> work(6);
    nc_grid_ids ids;
    // The parent directory does not exist and the library does not create it, so the create call
    // itself fails.
    const std::string path = d.file("no_such_dir/stack.nc");
    testing::internal::CaptureStderr();
    // Creation is the one step that ends the call early: one message that names the path, then -1
    // in place of a handle.
    EXPECT_EQ(create_nc_file(s, work, path, "z", kCmd, ids, 3, 2, 10.0, -5.0, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Unable to create file " + path + " - exiting\n");
}

// Checks the error convention of the writers: a failing library call is reported with its site and
// status, the remaining calls are still made, and the result of the function turns into -1 at the
// end. create_nc_file differs in that it still returns its handle once the file exists.
TEST(NcStack, FailedCallsAreReportedAndTheWriterGoesOn) {
    temp_dir d;
    nest_state s = make_level(3, 2, 1);
    // One velocity component is enough here; it also fixes how many sites report in the
    // stale-handle check further down.
    s.want_vel_x = 1;
    std::vector<float> work(6);

    // An invalid name for the main variable: that definition and every call
    // on it fail, each with its own site number; the rest of the file is made.
    nc_stack_writer w;
    // A slash is not allowed in a netCDF name, which is an easy way to make one definition fail
    // while the file itself stays usable.
    testing::internal::CaptureStderr();
    ASSERT_GE(create_nc_file(s, work, d.file("bad.nc"), "bad/name", kCmd, w.ids, 3, 2, 10.0,
                             -5.0, 0, 0),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    // The text is compared as a whole, so the order of the calls counts as well: the definition
    // fails with NC_EBADNAME, then the six later calls that use its variable id fail with
    // NC_ENOTVAR.
    std::string expected = error_line(107, NC_EBADNAME) + error_line(115, NC_ENOTVAR);
    for (int site : {121, 122, 123, 124, 125}) expected += error_line(site, NC_ENOTVAR);
    EXPECT_EQ(err, expected);

    testing::internal::CaptureStderr();
    // The call at site 170 still refers to the variable that was never defined, hence -1. The file
    // is closed all the same, as the read-back below shows.
    EXPECT_EQ(close_stack(w, s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error_line(170, NC_ENOTVAR));
    {
        // This scope has to end before the stale-handle check. The library may give a newly opened
        // file the id that w still holds, and the calls would then hit a valid handle.
        nc_in f(d.file("bad.nc"));
        EXPECT_EQ(f.floats("bathymetry"), (std::vector<float>{5, -5, -15, -25, -35, -45}));
        EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
    }

    // Writing after the close: every call reports the stale handle.
    testing::internal::CaptureStderr();
    // Both calls share one capture. The first one reports sites 160 to 166 and the second 170, 171
    // and 177; the earlier close reported 170 alone, because the handle was still good for the
    // other two.
    EXPECT_EQ(write_stack_layer(w, s, work, 2.0), -1);
    EXPECT_EQ(close_stack(w, s), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              error_line(160, NC_EBADID) + error_line(161, NC_EBADID) +
                  error_line(164, NC_EBADID) + error_line(166, NC_EBADID) +
                  error_line(170, NC_EBADID) +
                  error_line(171, NC_EBADID) + error_line(177, NC_EBADID));
}

// ---------------------------------------------------------------------------
// MOST triplet

TEST(NcMost, TripletOverTheWindow) {
    // Checks the three files written together for surface and velocities over a window of the
    // level: metres become centimetres, velocities come from flux over depth, and nothing from
    // outside the window gets in.
    temp_dir d;
    nest_state s = make_level(4, 3, 0);
    // Window: columns 1..2, rows 1..2 of the 4 x 3 level (nodes 5, 6, 9, 10).
    out_window win{1, 3, 1, 3, 10.5, -4.75};
    // The window gives first and end column, then first and end row, ends excluded, then the
    // position of its first node: 10 + 1 * 0.5 = 10.5 and -5 + 1 * 0.25 = -4.75. Node 5 is row 1 *
    // 4 + column 1, its first node.
    s.etaa[0][5] = 0.25;
    s.etaa[0][6] = -0.5;
    s.etaa[0][9] = 1.0;
    s.etaa[0][10] = 0.0;
    // Small fluxes at each node, so that the node with 0.01 m of water would show a velocity if
    // the thin-water rule were not applied.
    s.fluxm_a[0] = std::vector<double>(12, 0.002);
    s.fluxn_a[0] = std::vector<double>(12, -0.004);
    // The rules of the velocity grids: no velocity in 0.01 m of water or
    // less, none of 20 m/s or more in water shallower than 0.5 m.
    s.htotal_a[0][5] = 0.01;  // too thin: no velocity despite the fluxes
    s.htotal_a[0][6] = 0.3;   // u = 7.5/0.3 = 25 m/s is refused, v = -5.7/0.3 = -19 m/s kept
    s.fluxm_a[0][6] = 7.5;
    s.fluxn_a[0][6] = -5.7;
    // With 4 m of water the small fluxes give 0.0005 and -0.001 m/s, that is 0.05 and -0.1 cm/s in
    // the files.
    s.htotal_a[0][9] = 4.0;
    s.fluxm_a[0][10] = 50.0;  // 25 m/s in 2 m of water is a current
    // Would appear as 9900 in HA if the window offset were ignored.
    s.etaa[0][0] = 99.0;  // outside the window
    const std::string base = d.file("run");

    most_writer w;
    std::vector<float> work;
    // Sized for one window layer, 2 x 2 nodes, not for the level.
    std::vector<float> buf(4);
    testing::internal::CaptureStderr();
    // Returns a status, 0 or -1, unlike create_nc_file, which returns a handle; the handles of the
    // three files are kept in w.
    ASSERT_EQ(create_most_files(s, work, base, kCmd, w, win, 0), 0);
    EXPECT_EQ(write_most_layer(w, s, buf, 30.0), 0);
    // Only the first window node changes between the layers, so the two HA records must differ in
    // just their first value, 25 and then 50.
    s.etaa[0][5] = 0.5;
    EXPECT_EQ(write_most_layer(w, s, buf, 40.0), 0);
    EXPECT_EQ(close_most(w), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (const char* suffix : {"_ha.nc", "_ua.nc", "_va.nc"})
        EXPECT_TRUE(testutil::file_exists(base + suffix)) << suffix;
    // One of the three headers is compared in full; for the other two the parts that differ are
    // checked through the library below.
    EXPECT_EQ(ncdump_header(base + "_ua.nc"),
              "netcdf run_ua {\n"
              "dimensions:\n"
              "\tx = 2 ;\n"
              "\ty = 2 ;\n"
              "\ttime = UNLIMITED ; // (2 currently)\n"
              "variables:\n"
              "\tdouble x(x) ;\n"
              "\t\tx:units = \"degrees_east\" ;\n"
              "\t\tx:point_spacing = \"even\" ;\n"
              "\tdouble y(y) ;\n"
              "\t\ty:units = \"degrees_north\" ;\n"
              "\t\ty:point_spacing = \"even\" ;\n"
              "\tfloat SLON ;\n"
              "\t\tSLON:units = \"degrees_east\" ;\n"
              "\t\tSLON:long_name = \"Source Longitude\" ;\n"
              "\tfloat SLAT ;\n"
              "\t\tSLAT:units = \"degrees_north\" ;\n"
              "\t\tSLAT:long_name = \"Source Latitude\" ;\n"
              "\tdouble time(time) ;\n"
              "\t\ttime:units = \"SECONDS\" ;\n"
              "\tfloat UA(time, y, x) ;\n"
              "\t\tUA:long_name = \"Velocity Component along Longitude\" ;\n"
              "\t\tUA:units = \"CENTIMETERS/SECOND\" ;\n"
              "\t\tUA:missing_value = -1.e+34f ;\n"
              "\t\tUA:_FillValue = -1.e+34f ;\n"
              "\t\tUA:history = \"Tolvar\" ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:Conventions = \"COARDS/CF-1.0\" ;\n"
              "\t\t:history = \"Selvan Tec\" ;\n"
              "\t\t:title = \"MOST type file created by Selvan-PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "}\n");

    {
        nc_in f(base + "_ha.nc");
        int ha = f.var("HA");
        EXPECT_EQ(f.text_att(ha, "long_name"), "Wave Amplitude");
        EXPECT_EQ(f.text_att(ha, "units"), "CENTIMETERS");
        // The bits of -1e34 as a float. This format marks gaps with a large negative number, where
        // the grid stack uses a NaN.
        EXPECT_EQ(bits(f.float_att(ha, "missing_value").at(0)), 0xF7F684DFu);
        EXPECT_EQ(bits(f.float_att(ha, "_FillValue").at(0)), 0xF7F684DFu);
        EXPECT_EQ(f.doubles("x"), (std::vector<double>{10.5, 11.0}));
        EXPECT_EQ(f.doubles("y"), (std::vector<double>{-4.75, -4.5}));
        EXPECT_EQ(f.doubles("time"), (std::vector<double>{30.0, 40.0}));
        // Each record lists nodes 5, 6, 9, 10 in that order, in centimetres.
        EXPECT_EQ(f.floats("HA"), (std::vector<float>{25.0f, -50.0f, 100.0f, 0.0f,  //
                                                      50.0f, -50.0f, 100.0f, 0.0f}));
        EXPECT_EQ(f.deflate("HA"), std::make_pair(1, 4));
        // The source position is declared but never written.
        EXPECT_EQ(f.floats("SLON"), std::vector<float>{NC_FILL_FLOAT});
        EXPECT_EQ(f.floats("SLAT"), std::vector<float>{NC_FILL_FLOAT});
        EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
    }
    {
        nc_in f(base + "_ua.nc");
        std::vector<float> ua = f.floats("UA");
        // Two records of four nodes. The fatal assertion protects the indexing that follows.
        ASSERT_EQ(ua.size(), 8u);
        // Node 5 has exactly 0.01 m of water, and the limit itself counts as too thin.
        EXPECT_EQ(ua[0], 0.0f);
        EXPECT_EQ(ua[1], 0.0f);
        EXPECT_FLOAT_EQ(ua[2], 0.05f);   // 100 * 0.002 / 4
        EXPECT_FLOAT_EQ(ua[3], 2500.0f);  // 100 * 50 / 2
    }
    {
        nc_in f(base + "_va.nc");
        int va = f.var("VA");
        EXPECT_EQ(f.text_att(va, "long_name"), "Velocity Component along Latitude");
        EXPECT_EQ(f.text_att(va, "units"), "CENTIMETERS/SECOND");
        // At node 6 the x component was refused at 25 m/s, yet -19 m/s along y is kept: each
        // component is judged by its own speed, not by the length of the vector.
        std::vector<float> v = f.floats("VA");
        ASSERT_EQ(v.size(), 8u);
        EXPECT_EQ(v[0], 0.0f);
        EXPECT_FLOAT_EQ(v[1], -1900.0f);  // 100 * -5.7 / 0.3
        EXPECT_FLOAT_EQ(v[2], -0.1f);     // 100 * -0.004 / 4
    }
}

TEST(NcMost, CreationFailures) {
    temp_dir d;
    nest_state s = make_level(4, 3, 1);
    std::vector<float> work;
    most_writer w;
    const std::string base = d.file("missing/run");
    testing::internal::CaptureStderr();
    // A failure on the first file does not stop the attempt at the other two, so three messages
    // come out, in the order ha, ua, va.
    EXPECT_EQ(create_most_files(s, work, base, kCmd, w, out_window{0, 4, 0, 3, 10.0, -5.0}, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Unable to create file " + base + "_ha.nc - exiting\n" +
                  "PELAGO: Unable to create file " + base + "_ua.nc - exiting\n" +
                  "PELAGO: Unable to create file " + base + "_va.nc - exiting\n");

    // A window reaching past the level is refused before any file is made.
    testing::internal::CaptureStderr();
    // Columns 2 to 4 are asked of a level that has columns 0 to 3; the end column 5 exceeds the 4
    // nodes available.
    EXPECT_EQ(create_most_files(s, work, d.file("run"), kCmd, w,
                                out_window{2, 5, 0, 3, 11.0, -5.0}, 0),
              -1);
    // Just the message prefix is compared, so the wording of the refusal may change freely.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
    EXPECT_FALSE(testutil::file_exists(d.file("run_ha.nc")));
}

// ---------------------------------------------------------------------------
// SWW

TEST(NcSww, MeshRecordsAndRanges) {
    // Checks the triangle-mesh product over a window: node coordinates relative to the window
    // corner, two triangles per grid cell, times relative to the first record, and ranges gathered
    // over the records.
    temp_dir d;
    const std::string path = d.file("run.sww");
    nest_state s = make_level(4, 3, 0);
    // Window of 3 x 2 nodes: columns 1..3, rows 1..2 (nodes 5 6 7 / 9 10 11).
    const out_window win{1, 4, 1, 3, 10.5, -4.75};
    // Each field is a simple function of the node number, so a wrong window offset changes the
    // result. fluxm_a is negative throughout and fluxn_a changes sign at node 8, which exercises
    // both kinds of range.
    for (std::size_t i = 0; i < 12; ++i) {
        s.etaa[0][i] = 0.1 * static_cast<double>(i);
        s.fluxm_a[0][i] = -1.0 - static_cast<double>(i);
        s.fluxn_a[0][i] = static_cast<double>(i) - 8.0;
    }
    // The two depths lie on either side of the dry limit and on it: below 0.001 m the node is dry,
    // at exactly 0.001 m it is wet.
    s.htotal_a[0][5] = 0.0005;  // dry: stage is the ground, -bat = -45
    s.htotal_a[0][6] = 0.001;   // wet: stage is eta

    sww_writer w;
    std::vector<float> buf(6);
    testing::internal::CaptureStderr();
    // The corner arguments go first column, first row, end column, end row, which is not the order
    // in which the out_window initialiser lists them. Passing the members by name avoids a mix-up.
    ASSERT_GE(create_sww(s, path, kCmd, w, win.win_col0, win.win_row0, win.win_col1, win.win_row1,
                         win.win_x0, win.win_y0, 0),
              0);
    // The argument 1 switches the dry-stage rule on. The time of this first record, 30, becomes
    // the starttime attribute, and the stored times count from it.
    EXPECT_EQ(write_sww_record(w, s, buf, 1, 30.0), 0);
    EXPECT_EQ(write_sww_record(w, s, buf, 1, 40.0), 0);
    EXPECT_EQ(close_sww(w), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // For a window of 3 x 2 nodes there are 2 * (3 - 1) * (2 - 1) = 4 volumes and 6 points. The
    // corner attributes hold the window's origin, not that of the level, and starttime is the time
    // of the first record.
    EXPECT_EQ(ncdump_header(path),
              "netcdf run {\n"
              "dimensions:\n"
              "\tnumber_of_volumes = 4 ;\n"
              "\tnumber_of_vertices = 3 ;\n"
              "\tnumbers_in_range = 2 ;\n"
              "\tnumber_of_points = 6 ;\n"
              "\tnumber_of_timesteps = UNLIMITED ; // (2 currently)\n"
              "variables:\n"
              "\tfloat x(number_of_points) ;\n"
              "\tfloat y(number_of_points) ;\n"
              "\tfloat z(number_of_points) ;\n"
              "\tfloat elevation(number_of_points) ;\n"
              "\tfloat elevation_range(numbers_in_range) ;\n"
              "\tint volumes(number_of_volumes, number_of_vertices) ;\n"
              "\tdouble time(number_of_timesteps) ;\n"
              "\tfloat stage(number_of_timesteps, number_of_points) ;\n"
              "\tfloat stage_range(numbers_in_range) ;\n"
              "\tfloat xmomentum(number_of_timesteps, number_of_points) ;\n"
              "\tfloat xmomentum_range(numbers_in_range) ;\n"
              "\tfloat ymomentum(number_of_timesteps, number_of_points) ;\n"
              "\tfloat ymomentum_range(numbers_in_range) ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:institution = \"Selvan Tec\" ;\n"
              "\t\t:description = \"Created by Selvan-PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "\t\t:xllcorner = 10.5 ;\n"
              "\t\t:yllcorner = -4.75 ;\n"
              "\t\t:zone = 29. ;\n"
              "\t\t:starttime = 30. ;\n"
              "\t\t:false_easting = 500000. ;\n"
              "\t\t:false_northing = 0. ;\n"
              "\t\t:datum = \"wgs84\" ;\n"
              "\t\t:projection = \"UTM\" ;\n"
              "\t\t:units = \"m\" ;\n"
              "\t\t:faultPolyX = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultPolyY = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultStrike = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultSlip = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultDip = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultRake = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultWidth = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "\t\t:faultDepth = NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN ;\n"
              "}\n");

    nc_in f(path);
    // Coordinates are offsets from xllcorner and yllcorner, so the first node is at 0, 0; a reader
    // adds the corner back, as in 10.5 + 0.5 = 11.
    EXPECT_EQ(f.floats("x"), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(f.floats("y"), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.25f, 0.25f, 0.25f}));
    // Negated depths of nodes 5, 6, 7, 9, 10, 11; the jump from -65 to -85 is node 8, which lies
    // outside the window.
    const std::vector<float> elev{-45, -55, -65, -85, -95, -105};
    EXPECT_EQ(f.floats("z"), elev);
    EXPECT_EQ(f.floats("elevation"), elev);
    // The range of the stored window, not that of the level's header.
    EXPECT_EQ(f.floats("elevation_range"), (std::vector<float>{-105.0f, -45.0f}));
    // Indices count within the window. The first cell has corners 0, 1, 4, 3 and is cut along the
    // diagonal 0-4 into (0, 1, 4) and (0, 4, 3), both counter-clockwise; the second cell is cut
    // the same way into (1, 2, 5) and (1, 5, 4).
    EXPECT_EQ(f.ints("volumes"), (std::vector<int>{0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4}));
    // 30 and 40 minus the start time 30.
    EXPECT_EQ(f.doubles("time"), (std::vector<double>{0.0, 10.0}));
    std::vector<float> stage = f.floats("stage");
    ASSERT_EQ(stage.size(), 12u);
    // One record: the dry node shows the ground at -45, the others 0.1 times their node number.
    // The state is the same for both calls, so i % 6 serves for the two records.
    const std::vector<float> rec{-45.0f, 0.6f, 0.7f, 0.9f, 1.0f, 1.1f};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(stage[i], rec[i % 6]) << i;
    std::vector<float> xm = f.floats("xmomentum");
    ASSERT_EQ(xm.size(), 12u);
    // Window nodes 0 and 5 are level nodes 5 and 11: -1 - 5 = -6 and -1 - 11 = -12. In ymomentum,
    // window node 3 is level node 9, giving 9 - 8 = 1.
    EXPECT_EQ(xm[0], -6.0f);
    EXPECT_EQ(xm[5], -12.0f);
    EXPECT_EQ(f.floats("ymomentum")[3], 1.0f);
    // Ranges over every record; an all-negative field keeps its true maximum.
    EXPECT_EQ(f.floats("stage_range"), (std::vector<float>{-45.0f, 1.1f}));
    // A maximum that started from 0 would come out as 0 here instead of -6.
    EXPECT_EQ(f.floats("xmomentum_range"), (std::vector<float>{-12.0f, -6.0f}));
    // From nodes 5 and 11: 5 - 8 = -3 and 11 - 8 = 3.
    EXPECT_EQ(f.floats("ymomentum_range"), (std::vector<float>{-3.0f, 3.0f}));
    for (const char* v : {"x", "y", "z", "elevation", "volumes", "stage", "xmomentum", "ymomentum"})
        EXPECT_EQ(f.deflate(v), std::make_pair(1, 4)) << v;
    // The short variables and the time axis are stored without compression.
    for (const char* v : {"elevation_range", "time", "stage_range"})
        EXPECT_EQ(f.deflate(v), std::make_pair(0, -1)) << v;
    // As with the float fill values, the dump prints NaN whatever the sign bit is, so the pattern
    // is checked on the raw 64 bits.
    for (const char* att : {"faultPolyX", "faultStrike", "faultDepth"})
        for (double nan : f.double_att(NC_GLOBAL, att))
            EXPECT_EQ(bits(nan), UINT64_C(0xFFF8000000000000)) << att;
    EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
}

TEST(NcSww, StageWithoutDryRuleNoRecordsAndFailures) {
    temp_dir d;
    nest_state s = make_level(4, 3, 0);
    // Node 0 has a ground height of 5 and no water. Stage 0.125 or 5 therefore shows whether the
    // dry rule was applied.
    s.etaa[0][0] = 0.125;
    s.htotal_a[0][0] = 0.0;
    std::vector<float> buf(12);

    // Without the dry-stage rule a dry node reports its surface.
    {
        sww_writer w;
        // The window is the whole level here: 4 columns and 3 rows, so buf needs 12 values.
        ASSERT_GE(create_sww(s, d.file("a.sww"), kCmd, w, 0, 0, 4, 3, 10.0, -5.0, 0), 0);
        EXPECT_EQ(write_sww_record(w, s, buf, 0, 5.0), 0);
        EXPECT_EQ(close_sww(w), 0);
        nc_in f(d.file("a.sww"));
        EXPECT_EQ(f.floats("stage")[0], 0.125f);
        // Two triangles for each of the 3 x 2 cells.
        EXPECT_EQ(f.dim("number_of_volumes"), 12u);
    }
    // No record at all: the ranges keep their start values.
    {
        sww_writer w;
        ASSERT_GE(create_sww(s, d.file("b.sww"), kCmd, w, 0, 0, 4, 3, 10.0, -5.0, 0), 0);
        // The close has to succeed without a record. Since starttime normally comes from the first
        // record, it stays at 0 here.
        EXPECT_EQ(close_sww(w), 0);
        nc_in f(d.file("b.sww"));
        EXPECT_EQ(f.dim("number_of_timesteps"), 0u);
        EXPECT_EQ(f.double_att(NC_GLOBAL, "starttime"), std::vector<double>{0.0});
        // The same inverted scheme as in the grid stack, but with the limits of float in place of
        // 1e30, so minimum > maximum again means no data.
        EXPECT_EQ(f.floats("stage_range"), (std::vector<float>{std::numeric_limits<float>::max(),
                                                               std::numeric_limits<float>::lowest()}));
    }
    sww_writer w;
    const std::string bad = d.file("missing/run.sww");
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_sww(s, bad, kCmd, w, 0, 0, 4, 3, 10.0, -5.0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Unable to create file -- " + bad + " -- exiting\n");
    testing::internal::CaptureStderr();
    // End column 5 on a level of 4 columns is refused before the file is created, so a bad window
    // leaves no file behind.
    EXPECT_EQ(create_sww(s, d.file("c.sww"), kCmd, w, 0, 0, 5, 3, 10.0, -5.0, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
    EXPECT_FALSE(testutil::file_exists(d.file("c.sww")));
}

// ---------------------------------------------------------------------------
// Maregraph netCDF and Green's-function files

TEST(NcMareg, SeriesFile) {
    // Checks the gauge file, which is written in a single call from complete buffers; hence its
    // time dimension has a fixed length and there is no writer object to keep or close.
    temp_dir d;
    const std::string path = d.file("gauges_auto.nc");
    nest_state s = make_level(4, 3, 1);
    // Three gauges, samples at n = 0, 10, 20 (dt = 1): row k = sample k.
    const std::vector<float> values{0.1f, 0.2f, 0.3f, 1.1f, 1.2f, 1.3f, 2.1f, 2.2f, 2.3f};
    const std::vector<double> times{0.5, 10.5, 20.5};
    // Node numbers on the level, turned into positions by column and row: 6 is column 2, row 1, so
    // 10 + 2 * 0.5 = 11 and -5 + 0.25 = -4.75; 11 is column 3, row 2, giving 11.5 and -4.5.
    const std::vector<int> cells{0, 6, 11};
    const std::vector<std::string> names{"Cascais", "NoName", "Lagos"};
    testing::internal::CaptureStderr();
    // The two counts near the end are gauges first, then samples, and the values hold one row of
    // gauges per sample.
    EXPECT_EQ(write_mareg_nc(s, path, values, times, cells, names, kCmd, 3, 3, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(ncdump_header(path),
              "netcdf gauges_auto {\n"
              "dimensions:\n"
              "\ttime = 3 ;\n"
              "\tcount = 3 ;\n"
              "variables:\n"
              "\tdouble time(time) ;\n"
              "\tint count(count) ;\n"
              "\tdouble lonMareg(count) ;\n"
              "\tdouble latMareg(count) ;\n"
              "\tstring NamesMareg(count) ;\n"
              "\tfloat maregs(time, count) ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:Institution = \"Selvan Tec\" ;\n"
              "\t\t:Description = \"Created by PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "\t\t:Number\\ of\\ maregraphs = 3 ;\n"
              "}\n");
    nc_in f(path);
    EXPECT_EQ(f.doubles("time"), times);
    // Gauges are numbered from 1 in the file, although the buffers index them from 0.
    EXPECT_EQ(f.ints("count"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.doubles("lonMareg"), (std::vector<double>{10.0, 11.0, 11.5}));
    EXPECT_EQ(f.doubles("latMareg"), (std::vector<double>{-5.0, -4.75, -4.5}));
    EXPECT_EQ(f.strings("NamesMareg"), names);
    EXPECT_EQ(f.floats("maregs"), values);
    EXPECT_EQ(f.deflate("maregs"), std::make_pair(1, 4));
    EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
    // The attribute name really contains spaces; the backslashes in the dump are ncdump's escapes
    // and must not be used when asking the library for it.
    int n = 0;
    EXPECT_EQ(nc_get_att_int(f.id, NC_GLOBAL, "Number of maregraphs", &n), NC_NOERR);
    EXPECT_EQ(n, 3);
}

TEST(NcMareg, CartesianNamesAndFailures) {
    temp_dir d;
    nest_state s = make_level(4, 3, 0);
    const std::vector<float> values{1.0f, 2.0f};
    const std::vector<double> times{0.5};
    // Node 1 is column 1, row 0, and node 4 is column 0, row 1: the pair would come out different
    // if row and column were swapped.
    const std::vector<int> cells{1, 4};
    const std::vector<std::string> names{"a", "b"};
    // A status is returned here, 0 or -1, since the file is already closed when the call comes
    // back.
    ASSERT_EQ(write_mareg_nc(s, d.file("m.nc"), values, times, cells, names, kCmd, 2, 1, 0), 0);
    {
        nc_in f(d.file("m.nc"));
        EXPECT_FALSE(f.has_var("lonMareg"));
        EXPECT_EQ(f.doubles("xMareg"), (std::vector<double>{10.5, 10.0}));
        EXPECT_EQ(f.doubles("yMareg"), (std::vector<double>{-5.0, -4.75}));
    }
    const std::string bad = d.file("missing/m.nc");
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_mareg_nc(s, bad, values, times, cells, names, kCmd, 2, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Unable to create file -- " + bad + " -- exiting\n");
    // Buffers shorter than G*K are refused, not read past.
    testing::internal::CaptureStderr();
    // Two gauges by two samples would need four values and two times, but the buffers hold two and
    // one.
    EXPECT_EQ(write_mareg_nc(s, d.file("n.nc"), values, times, cells, names, kCmd, 2, 2, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
    EXPECT_FALSE(testutil::file_exists(d.file("n.nc")));
}

// Runs the call sequence of the prism loop: one row per prism, with the first row written by
// create_green_nc, the others by write_green_row, and the bounding box added at the close.
TEST(NcGreen, PrismMatrixRows) {
    temp_dir d;
    const std::string path = d.file("green.nc");
    nest_state s = make_level(4, 3, 1);
    const int G = 2, K = 3, rows = 2, cols = 3;
    const std::vector<double> times{0.5, 1.5, 2.5};
    const std::vector<int> cells{2, 9};
    const std::vector<std::string> names{"P1", "P2"};
    // a is laid out by sample, a[k * G + g]; at is laid out by gauge, at[g * K + k], so that the
    // series of a gauge lies in one piece.
    std::vector<float> a(G * K), at(G * K);
    green_writer w;
    testing::internal::CaptureStderr();
    for (int p = 0; p < rows * cols; ++p) {
        // Sample k of gauge g in prism run p.
        for (int k = 0; k < K; ++k)
            for (int g = 0; g < G; ++g) a[k * G + g] = static_cast<float>(100 * p + 10 * g + k);
        // For p = 4 the input 400, 410, 401, 411, 402, 412 becomes 400, 401, 402, 410, 411, 412.
        // The value encodes prism, gauge and sample, so a misplaced element can be traced.
        ASSERT_EQ(transpose_maregs(a, at, G, K), 0);
        // The first prism supplies the initial row as part of the creation; calling
        // write_green_row for it too would store that row twice.
        if (p == 0)
            ASSERT_GE(create_green_nc(s, path, at, times, cells, names, kCmd, w, G, K, 0), 0);
        else
            EXPECT_EQ(write_green_row(w, at), 0);
    }
    // Index of the last row written, not a count: six prisms leave 5, whereas the layer member of
    // the stack writer gives the number of layers.
    EXPECT_EQ(w.row, 5u);
    // Arguments are origin, increments, then rows and columns. The box follows as 0 + 10 * 3 = 30
    // along x and 0 + 4 * 2 = 8 along y, and the increments and counts are appended to the four
    // limits.
    EXPECT_EQ(close_green_nc(w, bb_inc_rc(0.0, 0.0, 10.0, 4.0, rows, cols)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(ncdump_header(path),
              "netcdf green {\n"
              "dimensions:\n"
              "\tcountMareg = 2 ;\n"
              "\ttime = 3 ;\n"
              "\tTM = 6 ;\n"
              "\tbinIndex = UNLIMITED ; // (6 currently)\n"
              "variables:\n"
              "\tdouble time(time) ;\n"
              "\t\ttime:Description = \"Time at maregraph\" ;\n"
              "\t\ttime:units = \"SECONDS\" ;\n"
              "\tdouble lonMareg(countMareg) ;\n"
              "\t\tlonMareg:Description = \"Longitude of maregraphs\" ;\n"
              "\tdouble latMareg(countMareg) ;\n"
              "\t\tlatMareg:Description = \"Latitude of maregraphs\" ;\n"
              "\tstring namesMareg(countMareg) ;\n"
              "\t\tnamesMareg:Description = \"Code names for each maregraph\" ;\n"
              "\tfloat Greens(binIndex, TM) ;\n"
              "\t\tGreens:Description = \"G array (transposed) of the Green functions: Nprism "
              "x Nmareg * Ntimes\" ;\n"
              "\t\tGreens:BB_inc_RC = 0., 30., 0., 8., 10., 4., 2., 3. ;\n"
              "\n"
              "// global attributes:\n"
              "\t\t:Institution = \"Selvan Tec\" ;\n"
              "\t\t:Description = \"Created by PELAGO\" ;\n"
              "\t\t:History = \"pelago bathy.grd src.grd -t2 -N3 \" ;\n"
              "\t\t:Number\\ of\\ maregraphs = 2 ;\n"
              "}\n");
    nc_in f(path);
    std::vector<float> greens = f.floats("Greens");
    // Six prisms, each with 2 gauges * 3 samples = 6 values, the length of the TM dimension.
    ASSERT_EQ(greens.size(), 36u);
    // Row 4 is the prism of matrix row 1, column 1: gauge 0's series, then gauge 1's.
    EXPECT_EQ(std::vector<float>(greens.begin() + 24, greens.begin() + 30),
              (std::vector<float>{400, 401, 402, 410, 411, 412}));
    EXPECT_EQ(greens[0], 0.0f);
    // Last element: prism 5, gauge 1, sample 2, so 500 + 10 + 2.
    EXPECT_EQ(greens[35], 512.0f);
    EXPECT_EQ(f.doubles("time"), times);
    // Node 2 is column 2, row 0, and node 9 is column 1, row 2.
    EXPECT_EQ(f.doubles("lonMareg"), (std::vector<double>{11.0, 10.5}));
    EXPECT_EQ(f.doubles("latMareg"), (std::vector<double>{-5.0, -4.5}));
    EXPECT_EQ(f.strings("namesMareg"), names);
    EXPECT_EQ(f.deflate("Greens"), std::make_pair(1, 4));
    EXPECT_EQ(f.text_att(NC_GLOBAL, "History"), kCmd);
}

TEST(NcGreen, OneGaugeBoundingBoxAndFailedCreation) {
    temp_dir d;
    nest_state s = make_level(4, 3, 0);
    // -Fk0/10/0/4/2: 2 x 2 prisms in 2 rows and 5 columns.
    EXPECT_EQ(bb_inc_rc(0.0, 0.0, 2.0, 2.0, 2, 5),
              (std::array<double, 8>{0.0, 10.0, 0.0, 4.0, 2.0, 2.0, 2.0, 5.0}));

    // With one gauge the row is that gauge's series.
    const std::vector<float> series{0.5f, 0.25f, -0.125f, 0.0f};
    std::vector<float> at(4);
    ASSERT_EQ(transpose_maregs(series, at, 1, 4), 0);
    EXPECT_EQ(at, series);
    const std::vector<double> times{0.5, 1.5, 2.5, 3.5};
    const std::vector<int> cells{5};
    const std::vector<std::string> names{"NoName"};
    {
        green_writer w;
        ASSERT_GE(create_green_nc(s, d.file("g1.nc"), at, times, cells, names, kCmd, w, 1, 4, 0),
                  0);
        // Closing right after the creation gives a complete file with one row, the case of a
        // single prism.
        EXPECT_EQ(close_green_nc(w, bb_inc_rc(1.0, 2.0, 1.0, 1.0, 1, 1)), 0);
        nc_in f(d.file("g1.nc"));
        EXPECT_TRUE(f.has_var("xMareg"));
        EXPECT_EQ(f.floats("Greens"), series);
        EXPECT_EQ(f.double_att(f.var("Greens"), "BB_inc_RC"),
                  (std::vector<double>{1.0, 2.0, 2.0, 3.0, 1.0, 1.0, 1.0, 1.0}));
    }
    // A file that cannot be created leaves -1 as the handle: the later row
    // and the close report the bad handle and the prism loop goes on.
    green_writer w;
    const std::string bad = d.file("missing/g.nc");
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_green_nc(s, bad, at, times, cells, names, kCmd, w, 1, 4, 0), -1);
    // The writer itself has to carry -1, because the later calls take their handle from it and not
    // from the return value of the creation.
    EXPECT_EQ(w.ncid, -1);
    EXPECT_EQ(write_green_row(w, at), -1);
    // Row and close together give three reports of a bad id, and each call returns -1 without
    // stopping the program.
    EXPECT_EQ(close_green_nc(w, bb_inc_rc(0.0, 0.0, 1.0, 1.0, 1, 2)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Unable to create file -- " + bad + " -- exiting\n" +
                  error_line(530, NC_EBADID) + error_line(531, NC_EBADID) +
                  error_line(532, NC_EBADID));
}

// ---------------------------------------------------------------------------
// Error-convention bookkeeping: every library call of the writers is checked
// through nc_ck with a literal site number, and no number is used twice.

TEST(NcErrorSites, EveryCallCheckedWithAUniqueSite) {
    namespace fs = std::filesystem;
    // The test reads the writer sources themselves, so PELAGO_SOURCE_DIR must be defined by the
    // build and the source tree must be present when the test runs.
    const fs::path dir = fs::path(PELAGO_SOURCE_DIR) / "src" / "output";
    // Matches a wrapper call whose first argument is a plain number, which is taken from the
    // second group. Whitespace may include line breaks, so a call split over lines is found too.
    const std::regex site_re(R"(\b(nc_ck|nc_text_att)\(\s*(\d+)\s*,)");
    // The same wrappers with whatever first argument; the difference from the count above exposes
    // sites given by a constant or an expression.
    const std::regex any_wrap_re(R"(\b(nc_ck|nc_text_att)\()");
    // Library calls that define, write or close. Opening, creating and inquiring are not in the
    // pattern, so these need no wrapper here.
    const std::regex raw_re(R"(\bnc_(def_\w+|put_\w+|enddef|close|sync)\s*\()");
    const std::regex ck_re(R"(\bnc_ck\()");
    // Shared by the files of the loop, so a site number must be unique across the writers and not
    // merely within one of them.
    std::map<int, std::string> seen;
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".cpp" || name.rfind("nc_", 0) != 0 || name == "nc_util.cpp")
            continue;
        ++files;
        // Comments removed line by line.
        std::string code, line, text = testutil::read_file(e.path().string());
        std::istringstream in(text);
        while (std::getline(in, line)) code += line.substr(0, line.find("//")) + "\n";

        auto count = [&](const std::regex& re) {
            return std::distance(std::sregex_iterator(code.begin(), code.end(), re),
                                 std::sregex_iterator());
        };
        int literal = 0;
        for (auto it = std::sregex_iterator(code.begin(), code.end(), site_re);
             it != std::sregex_iterator(); ++it, ++literal) {
            const int site = std::stoi((*it)[2].str());
            // emplace leaves an existing entry alone and returns its position, so on a duplicate
            // pos names the file that used the number first.
            auto [pos, fresh] = seen.emplace(site, name);
            EXPECT_TRUE(fresh) << "site " << site << " used in " << name << " and " << pos->second;
        }
        // Without this, a file in which the patterns match nothing would pass the two equalities
        // below with 0 on both sides.
        EXPECT_GT(literal, 0) << name;
        EXPECT_EQ(literal, count(any_wrap_re)) << name << ": a site that is not a literal";
        // A comparison of counts, which assumes one library call per nc_ck. nc_text_att is left
        // out, as it is not written around a library call at the place where it is used.
        EXPECT_EQ(count(raw_re), count(ck_re)) << name << ": a library call outside nc_ck";
    }
    // Guards against a wrong directory, where the loop would check nothing and still pass. A new
    // nc_*.cpp writer beside these requires raising the number.
    EXPECT_EQ(files, 4);
}
