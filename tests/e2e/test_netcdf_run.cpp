// netCDF products through the executable: the 3D grid stack (water level,
// velocities, momenta, beach masks), the MOST triplet, the SWW file and the
// maregraph file, and the creation failures of every product. Each product is read back through the
// netCDF C library and compared with what the same run (or a second run of the
// same case) writes as Surfer grids or text tables, so that a value written to
// the wrong layer, node, file or sign shows up.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- fixtures

// Flat Cartesian sea, 21 x 21 nodes 100 m apart, 100 m deep, with a 1 m
// Gaussian hump of radius 300 m centred on (1000, 1000).
void write_flat_basin(const temp_dir& d) {
    const int n = 21;
    std::vector<double> z(n * n, -100.0), e(n * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            double x = c * 100.0 - 1000, y = r * 100.0 - 1000;
            e[r * n + c] = std::exp(-(x * x + y * y) / (300.0 * 300.0));
        }
    write_ascii_grid(d.file("bathy.grd"), n, n, 0, 2000, 0, 2000, z);
    write_ascii_grid(d.file("source.grd"), n, n, 0, 2000, 0, 2000, e);
    // Two named gauges and one without a name, all on nodes.
    write_file(d.file("g.txt"), "500 500 A\n1200 800 B\n1500 1500\n");
}

// A beach: 21 x 11 nodes 100 m apart, the ground rising 0.5 m per column from
// 5 m deep in the west to 5 m high in the east (shore at column 10). A crest
// in the west runs up the beach (inundated land) and a trough near the shore
// lays sea nodes dry (receded water).
void write_beach(const temp_dir& d) {
    const int nx = 21, ny = 11;
    std::vector<double> z(nx * ny), e(nx * ny);
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * 100.0, zz = -5 + 0.5 * c;
            const double eta = -1.5 * std::exp(-(x - 800) * (x - 800) / (200.0 * 200.0)) +
                               2.0 * std::exp(-(x - 300) * (x - 300) / (200.0 * 200.0));
            z[r * nx + c] = zz;
            e[r * nx + c] = zz > 0 ? std::max(eta, zz) : eta;
        }
    write_ascii_grid(d.file("bathy.grd"), nx, ny, 0, 2000, 0, 1000, z);
    write_ascii_grid(d.file("source.grd"), nx, ny, 0, 2000, 0, 1000, e);
}

// Parent of 41 x 41 nodes 300 m apart with a hump, and a child of ratio 3
// (33 x 33 nodes, 100 m apart) over parent cells 10 .. 20.
void write_nest(const temp_dir& d) {
    const int np = 41;
    std::vector<double> z(np * np, -200.0), e(np * np);
    for (int r = 0; r < np; ++r)
        for (int c = 0; c < np; ++c) {
            double x = c * 300.0 - 4500, y = r * 300.0 - 4500;
            e[r * np + c] = 0.5 * std::exp(-(x * x + y * y) / (600.0 * 600.0));
        }
    write_ascii_grid(d.file("p.grd"), np, np, 0, 12000, 0, 12000, z);
    write_ascii_grid(d.file("s.grd"), np, np, 0, 12000, 0, 12000, e);
    const int nc = 33;
    write_ascii_grid(d.file("c.grd"), nc, nc, 2900, 6100, 2900, 6100,
                     std::vector<double>(nc * nc, -200.0));
}

// ----------------------------------------------------------------- readers

struct surfer {
    pelago::grid_header h{};
    std::vector<double> v;
};

surfer read_surfer(const std::string& path) {
    surfer g;
    EXPECT_EQ(pelago::read_grid_header(path.c_str(), g.h), 1) << path;
    g.v.resize(static_cast<size_t>(g.h.nx) * g.h.ny);
    EXPECT_EQ(pelago::read_grid_binary(path.c_str(), g.h, g.v, 1), 0) << path;
    return g;
}

// Read-only view of a finished netCDF file.
struct nc_file {
    int id = -1;
    std::string path;
    explicit nc_file(const std::string& p) : path(p) {
        EXPECT_EQ(nc_open(p.c_str(), NC_NOWRITE, &id), NC_NOERR) << p;
    }
    ~nc_file() {
        if (id >= 0) nc_close(id);
    }
    nc_file(const nc_file&) = delete;
    nc_file& operator=(const nc_file&) = delete;

    int var(const std::string& name) const {
        int v = -100;
        EXPECT_EQ(nc_inq_varid(id, name.c_str(), &v), NC_NOERR) << path << ": " << name;
        return v;
    }
    size_t dim(const std::string& name) const {
        int d = -1;
        size_t n = 0;
        EXPECT_EQ(nc_inq_dimid(id, name.c_str(), &d), NC_NOERR) << path << ": " << name;
        nc_inq_dimlen(id, d, &n);
        return n;
    }
    size_t len(int v) const {
        int nd = 0, dims[NC_MAX_VAR_DIMS];
        nc_inq_varndims(id, v, &nd);
        nc_inq_vardimid(id, v, dims);
        size_t n = 1;
        for (int k = 0; k < nd; ++k) {
            size_t l = 0;
            nc_inq_dimlen(id, dims[k], &l);
            n *= l;
        }
        return n;
    }
    std::vector<float> floats(const std::string& name) const {
        int v = var(name);
        std::vector<float> out(len(v));
        EXPECT_EQ(nc_get_var_float(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<double> doubles(const std::string& name) const {
        int v = var(name);
        std::vector<double> out(len(v));
        EXPECT_EQ(nc_get_var_double(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<int> ints(const std::string& name) const {
        int v = var(name);
        std::vector<int> out(len(v));
        EXPECT_EQ(nc_get_var_int(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<unsigned char> bytes(const std::string& name) const {
        int v = var(name);
        std::vector<unsigned char> out(len(v));
        EXPECT_EQ(nc_get_var_uchar(id, v, out.data()), NC_NOERR) << name;
        return out;
    }
    std::vector<std::string> strings(const std::string& name) const {
        int v = var(name);
        std::vector<char*> p(len(v), nullptr);
        EXPECT_EQ(nc_get_var_string(id, v, p.data()), NC_NOERR) << name;
        std::vector<std::string> out;
        for (char* s : p) out.emplace_back(s ? s : "");
        nc_free_string(p.size(), p.data());
        return out;
    }
    // Attribute of a variable ("" for the global attributes).
    int att_var(const std::string& var_name) const {
        return var_name.empty() ? NC_GLOBAL : var(var_name);
    }
    std::string text_att(const std::string& v, const std::string& name) const {
        size_t n = 0;
        int vid = att_var(v);
        EXPECT_EQ(nc_inq_attlen(id, vid, name.c_str(), &n), NC_NOERR) << v << ":" << name;
        std::string s(n, '\0');
        nc_get_att_text(id, vid, name.c_str(), s.data());
        return s;
    }
    std::vector<double> num_att(const std::string& v, const std::string& name) const {
        size_t n = 0;
        int vid = att_var(v);
        EXPECT_EQ(nc_inq_attlen(id, vid, name.c_str(), &n), NC_NOERR) << v << ":" << name;
        std::vector<double> out(n);
        nc_get_att_double(id, vid, name.c_str(), out.data());
        return out;
    }
};

std::vector<double> min_max(const std::vector<float>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

// Layer k of a (time, ny, nx) variable.
std::vector<float> layer(const std::vector<float>& all, size_t k, size_t nm) {
    return {all.begin() + static_cast<std::ptrdiff_t>(k * nm),
            all.begin() + static_cast<std::ptrdiff_t>((k + 1) * nm)};
}

// The text command line every product stores, as the program sees it.
std::string history_of(const std::vector<std::string>& args) {
    std::string s = std::string(PELAGO_EXE) + " ";
    for (const auto& a : args) s += a + " ";
    return s;
}

// Rows of a maregraph text table: the time followed by the gauge values.
std::vector<std::vector<double>> read_table(const std::string& path) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '>') continue;
        std::istringstream ls(line);
        std::vector<double> row;
        double v;
        while (ls >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

run_result run_ok(const std::vector<std::string>& args, const temp_dir& d,
                  const std::vector<std::string>& env = {}) {
    auto r = run_pelago(args, d.path, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("PELAGO: error at line"), std::string::npos) << r.err;
    return r;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// ------------------------------------------------------------- grid stack

// One layer per grid save (n = 0, 10, 20 and the last cycle 24), each equal to
// the Surfer grid of the same instant in a second run with -G. The stack always
// covers the whole level from its first node; with -R the Surfer grid is the
// window's block of the layer.
TEST(NcRunStack, LayersAreTheSurferSeriesOfTheSameInstants) {
    struct row {
        const char* label;
        std::vector<std::string> extra;
        int c0, r0, nx, ny;  // window of the Surfer grids
    };
    const std::vector<row> cases = {
        {"whole level", {}, 0, 0, 21, 21},
        {"region", {"-R300/1500/200/900"}, 3, 2, 13, 8},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.label);
        temp_dir d;
        write_flat_basin(d);
        const std::vector<std::string> base{"bathy.grd", "source.grd", "-t1", "-N25"};
        const auto zargs = base + std::vector<std::string>{"-Zst,10"} + cs.extra;
        run_ok(zargs, d);
        run_ok(base + std::vector<std::string>{"-Gg,10"} + cs.extra, d);
        // -Z alone writes no Surfer series.
        EXPECT_FALSE(file_exists(d.file("st00000.grd")));

        nc_file f(d.file("st.nc"));
        ASSERT_EQ(f.dim("x"), 21u);
        ASSERT_EQ(f.dim("y"), 21u);
        ASSERT_EQ(f.dim("time"), 4u);
        EXPECT_EQ(f.doubles("time"), (std::vector<double>{0, 10, 20, 24}));
        const auto x = f.doubles("x"), y = f.doubles("y");
        for (int i = 0; i < 21; ++i) {
            EXPECT_DOUBLE_EQ(x[i], 100.0 * i);
            EXPECT_DOUBLE_EQ(y[i], 100.0 * i);
        }
        EXPECT_EQ(f.num_att("x", "actual_range"), (std::vector<double>{0, 2000}));
        EXPECT_EQ(f.num_att("y", "actual_range"), (std::vector<double>{0, 2000}));
        // Bathymetry as elevation, every node of the level.
        const auto bathy = f.floats("bathymetry");
        ASSERT_EQ(bathy.size(), 441u);
        for (float b : bathy) ASSERT_EQ(b, -100.0f);
        EXPECT_EQ(f.text_att("", "History"), history_of(zargs));

        const auto z = f.floats("z");
        ASSERT_EQ(z.size(), 4u * 441);
        EXPECT_EQ(f.num_att("z", "actual_range"), min_max(z));
        const int stamps[4] = {0, 10, 20, 24};
        for (size_t k = 0; k < 4; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "g%05d.grd", stamps[k]);
            const surfer g = read_surfer(d.file(name));
            ASSERT_EQ(g.h.nx, cs.nx);
            ASSERT_EQ(g.h.ny, cs.ny);
            EXPECT_DOUBLE_EQ(g.h.x_min, x[cs.c0]);
            EXPECT_DOUBLE_EQ(g.h.y_min, y[cs.r0]);
            const auto L = layer(z, k, 441);
            int differ = 0;
            for (int r = 0; r < cs.ny; ++r)
                for (int c = 0; c < cs.nx; ++c)
                    differ += L[(r + cs.r0) * 21 + c + cs.c0] !=
                              static_cast<float>(g.v[r * cs.nx + c]);
            EXPECT_EQ(differ, 0) << name;
        }
        // The hump spreads: the centre falls from 1 m, the sea around it rises.
        EXPECT_FLOAT_EQ(z[10 * 21 + 10], 1.0f);
        EXPECT_LT(z[2 * 441 + 10 * 21 + 10], 0.9f);
    }
}

// -Z with -S: the velocity layers are the _U/_V grids of a -G -S run, the
// water-level layers stay the water level, and the flow leaves the hump.
TEST(NcRunStack, VelocityLayersMatchTheVelocityGrids) {
    temp_dir d;
    write_flat_basin(d);
    const std::vector<std::string> base{"bathy.grd", "source.grd", "-t1", "-N25", "-S"};
    run_ok(base + std::vector<std::string>{"-Zv,10"}, d);
    run_ok(base + std::vector<std::string>{"-Gv,10"}, d);
    EXPECT_FALSE(file_exists(d.file("v.nc00000_U.grd")));  // -Z writes no velocity grids

    nc_file f(d.file("v.nc"));
    ASSERT_EQ(f.dim("time"), 4u);
    const auto z = f.floats("z"), u = f.floats("Vx"), v = f.floats("Vy");
    ASSERT_EQ(u.size(), 4u * 441);
    ASSERT_EQ(v.size(), 4u * 441);
    EXPECT_EQ(f.text_att("Vx", "long_name"), "Velocity Component along x/Longitude");
    EXPECT_EQ(f.text_att("Vy", "long_name"), "Velocity Component along x/Latitude");
    EXPECT_EQ(f.text_att("Vx", "units"), "Meters/second");
    EXPECT_EQ(f.num_att("Vx", "actual_range"), min_max(u));
    EXPECT_EQ(f.num_att("Vy", "actual_range"), min_max(v));
    EXPECT_EQ(f.num_att("z", "actual_range"), min_max(z));

    const int stamps[4] = {0, 10, 20, 24};
    for (size_t k = 0; k < 4; ++k) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "v%05d", stamps[k]);
        const surfer gz = read_surfer(d.file(std::string(stem) + ".grd"));
        const surfer gu = read_surfer(d.file(std::string(stem) + "_U.grd"));
        const surfer gv = read_surfer(d.file(std::string(stem) + "_V.grd"));
        const auto Z = layer(z, k, 441), U = layer(u, k, 441), V = layer(v, k, 441);
        int differ = 0;
        for (size_t i = 0; i < 441; ++i)
            differ += (Z[i] != static_cast<float>(gz.v[i])) + (U[i] != static_cast<float>(gu.v[i])) +
                      (V[i] != static_cast<float>(gv.v[i]));
        EXPECT_EQ(differ, 0) << stem;
    }
    // At t = 10 the water runs away from the centre: east and north positive,
    // west and south negative, mirror images of each other. Velocities live on
    // the faces (u of node c between columns c and c + 1), so the mirror of
    // face 13 (x = 1350) is face 6 (x = 650).
    const auto U = layer(u, 1, 441), V = layer(v, 1, 441);
    const float ue = U[10 * 21 + 13], uw = U[10 * 21 + 6];
    const float vn = V[13 * 21 + 10], vs = V[6 * 21 + 10];
    EXPECT_GT(ue, 1e-3f);
    EXPECT_GT(vn, 1e-3f);
    EXPECT_NEAR(uw, -ue, 1e-3 * ue);
    EXPECT_NEAR(vs, -vn, 1e-3 * vn);
    EXPECT_NEAR(vn, ue, 1e-3 * ue);  // the hump is round
}

// -Z with -H and both beach masks: momentum layers equal the _Uh/_Vh grids of
// a -G -H run; the masks at close equal the mask grids of the same run and
// carry the range (0, 1) once a node is marked.
TEST(NcRunStack, MomentumLayersAndBeachMasks) {
    temp_dir d;
    write_beach(d);
    const std::vector<std::string> base{"bathy.grd", "source.grd", "-t1", "-N200", "-H"};
    run_ok(base + std::vector<std::string>{"-Zb,50", "-M-", "-M+"}, d);
    run_ok(base + std::vector<std::string>{"-Gb,50"}, d);

    nc_file f(d.file("b.nc"));
    const size_t nm = 21 * 11;
    ASSERT_EQ(f.dim("x"), 21u);
    ASSERT_EQ(f.dim("y"), 11u);
    ASSERT_EQ(f.dim("time"), 5u);
    EXPECT_EQ(f.doubles("time"), (std::vector<double>{0, 50, 100, 150, 199}));
    const auto m = f.floats("Mx"), n = f.floats("My");
    EXPECT_EQ(f.text_att("Mx", "long_name"), "Moment Component along x/Longitude");
    EXPECT_EQ(f.text_att("My", "units"), "Meters^2/second");
    EXPECT_EQ(f.num_att("Mx", "actual_range"), min_max(m));
    EXPECT_EQ(f.num_att("My", "actual_range"), min_max(n));
    const int stamps[5] = {0, 50, 100, 150, 199};
    for (size_t k = 0; k < 5; ++k) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "b%05d", stamps[k]);
        const surfer gm = read_surfer(d.file(std::string(stem) + "_Uh.grd"));
        const surfer gn = read_surfer(d.file(std::string(stem) + "_Vh.grd"));
        const auto M = layer(m, k, nm), N = layer(n, k, nm);
        int differ = 0;
        for (size_t i = 0; i < nm; ++i)
            differ += (M[i] != static_cast<float>(gm.v[i])) + (N[i] != static_cast<float>(gn.v[i]));
        EXPECT_EQ(differ, 0) << stem;
    }
    // At t = 50 the crest, started at x = 300, runs east towards the shore.
    EXPECT_GT(layer(m, 1, nm)[5 * 21 + 5], 1.0f);

    struct mask {
        const char* var;
        const char* grid;
    };
    for (const mask& mk : {mask{"LongBeach", "long_beach.grd"}, mask{"ShortBeach", "short_beach.grd"}}) {
        SCOPED_TRACE(mk.var);
        const auto bytes = f.bytes(mk.var);
        const surfer g = read_surfer(d.file(mk.grid));
        ASSERT_EQ(bytes.size(), nm);
        int marked = 0, differ = 0;
        for (size_t i = 0; i < nm; ++i) {
            marked += bytes[i] == 1;
            differ += bytes[i] != static_cast<unsigned char>(g.v[i]);
        }
        EXPECT_GT(marked, 0);
        EXPECT_EQ(differ, 0);
        EXPECT_EQ(f.num_att(mk.var, "actual_range"), (std::vector<double>{0, 1}));
    }
    // Receded water lies on the sea side of the shore, inundation on land.
    const auto lb = f.bytes("LongBeach"), sb = f.bytes("ShortBeach");
    for (size_t i = 0; i < nm; ++i) {
        if (lb[i]) {
            EXPECT_LT(i % 21, 10u) << i;
        }
        if (sb[i]) {
            EXPECT_GT(i % 21, 10u) << i;
        }
    }
}

// ---------------------------------------- window products: SWW and MOST

// One run with a region, a time jump, SWW, MOST and -Z: SWW records and MOST
// layers at the saves after the jump (n = 10, 20, 24), over the window, no
// stack (MOST wins), Surfer grids of the same instants for comparison.
class NcRunWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new temp_dir;
        write_flat_basin(*dir);
        // -Z first: the grid stem is that of the last of -Z and -G.
        args = {"bathy.grd", "source.grd", "-t1", "-N25", "-J5", "-Zst,10", "-Gq,10", "-Ar.sww",
                "-nmo", "-R300/1500/200/900"};
        result = run_pelago(args, dir->path);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err.find("PELAGO: error at line"), std::string::npos) << result.err;
    }
    static surfer grid_at(int T) {
        char name[32];
        std::snprintf(name, sizeof name, "q%05d.grd", T);
        return read_surfer(dir->file(name));
    }
    static constexpr int wnx = 13, wny = 8, P = wnx * wny;  // window 300..1500 x 200..900
    static inline temp_dir* dir = nullptr;
    static inline std::vector<std::string> args;
    static inline run_result result;
};

TEST_F(NcRunWindow, SwwMeshAndRecords) {
    EXPECT_FALSE(file_exists(dir->file("q00000.grd")));  // t = 0 is not after the jump
    nc_file f(dir->file("r.sww"));
    ASSERT_EQ(f.dim("number_of_points"), static_cast<size_t>(P));
    EXPECT_EQ(f.dim("number_of_volumes"), 2u * (wnx - 1) * (wny - 1));
    ASSERT_EQ(f.dim("number_of_timesteps"), 3u);
    // Times count from the first record, whose time of the run is "starttime".
    EXPECT_EQ(f.doubles("time"), (std::vector<double>{0, 10, 14}));
    EXPECT_EQ(f.num_att("", "starttime"), (std::vector<double>{10}));
    EXPECT_EQ(f.num_att("", "xllcorner"), (std::vector<double>{300}));
    EXPECT_EQ(f.num_att("", "yllcorner"), (std::vector<double>{200}));
    EXPECT_EQ(f.text_att("", "History"), history_of(args));
    const auto x = f.floats("x"), y = f.floats("y"), zz = f.floats("elevation");
    ASSERT_EQ(x.size(), static_cast<size_t>(P));
    for (int p = 0; p < P; ++p) {
        EXPECT_FLOAT_EQ(x[p], 100.0f * (p % wnx));
        EXPECT_FLOAT_EQ(y[p], 100.0f * (p / wnx));
        EXPECT_EQ(zz[p], -100.0f);
    }
    const auto stage = f.floats("stage"), xm = f.floats("xmomentum"), ym = f.floats("ymomentum");
    ASSERT_EQ(stage.size(), 3u * P);
    const int stamps[3] = {10, 20, 24};
    for (size_t k = 0; k < 3; ++k) {
        const surfer g = grid_at(stamps[k]);
        ASSERT_EQ(g.h.nx, wnx);
        ASSERT_EQ(g.h.ny, wny);
        const auto S = layer(stage, k, P);
        int differ = 0;
        for (int p = 0; p < P; ++p) differ += S[p] != static_cast<float>(g.v[p]);
        EXPECT_EQ(differ, 0) << stamps[k];
    }
    auto range = [&](const char* name) {
        const auto r = f.floats(name);
        return std::vector<double>(r.begin(), r.end());
    };
    EXPECT_EQ(range("stage_range"), min_max(stage));
    EXPECT_EQ(range("xmomentum_range"), min_max(xm));
    EXPECT_EQ(range("ymomentum_range"), min_max(ym));
}

TEST_F(NcRunWindow, MostTripletOverTheWindow) {
    EXPECT_FALSE(file_exists(dir->file("st.nc")));  // MOST output replaces the stack
    nc_file sww(dir->file("r.sww"));
    const auto stage = sww.floats("stage"), xm = sww.floats("xmomentum"),
               ym = sww.floats("ymomentum");
    ASSERT_EQ(stage.size(), 3u * P);

    const char* names[3] = {"HA", "UA", "VA"};
    const char* files[3] = {"mo_ha.nc", "mo_ua.nc", "mo_va.nc"};
    std::vector<std::vector<float>> val(3);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(files[k]);
        nc_file f(dir->file(files[k]));
        ASSERT_EQ(f.dim("x"), static_cast<size_t>(wnx));
        ASSERT_EQ(f.dim("y"), static_cast<size_t>(wny));
        ASSERT_EQ(f.dim("time"), 3u);
        EXPECT_EQ(f.doubles("time"), (std::vector<double>{10, 20, 24}));
        const auto x = f.doubles("x"), y = f.doubles("y");
        for (int c = 0; c < wnx; ++c) EXPECT_DOUBLE_EQ(x[c], 300.0 + 100 * c);
        for (int r = 0; r < wny; ++r) EXPECT_DOUBLE_EQ(y[r], 200.0 + 100 * r);
        EXPECT_EQ(f.text_att("", "History"), history_of(args));
        val[k] = f.floats(names[k]);
        ASSERT_EQ(val[k].size(), 3u * P);
    }
    const int stamps[3] = {10, 20, 24};
    for (size_t k = 0; k < 3; ++k) {
        const surfer g = grid_at(stamps[k]);
        for (int p = 0; p < P; ++p) {
            const size_t i = k * P + p;
            // Amplitude in centimetres.
            ASSERT_NEAR(val[0][i], 100.0 * g.v[p], 1e-6 * std::fabs(100.0 * g.v[p]) + 1e-6) << i;
            // Velocities in cm/s: flux over the total depth of the flat sea.
            const double D = stage[i] + 100.0;
            ASSERT_NEAR(val[1][i], 100.0 * xm[i] / D, 1e-5 * std::fabs(100.0 * xm[i] / D) + 1e-6) << i;
            ASSERT_NEAR(val[2][i], 100.0 * ym[i] / D, 1e-5 * std::fabs(100.0 * ym[i] / D) + 1e-6) << i;
        }
    }
    // At t = 10 the flow leaves the hump centred on (1000, 1000), just north
    // of the window: along the window row y = 800, UA is positive east of
    // x = 1000 and negative west of it, and VA points south.
    const int row = 6;  // y = 200 + 6 * 100
    EXPECT_GT(val[1][row * wnx + 10], 0.1f);  // x = 1300
    EXPECT_LT(val[1][row * wnx + 4], -0.1f);  // x = 700
    EXPECT_LT(val[2][row * wnx + 7], -0.1f);   // x = 1000, y = 800: south of the centre
}

// MOST velocities on a beach follow the rules of the velocity grids. The
// expected value of every node is worked out from the SWW file of the same
// run: D = stage - elevation (the total depth of a wet node, 0 on a dry one),
// u = xmomentum / D. No velocity where D <= 0.01 m; none of 20 m/s or more
// where D < 0.5 m; 100 u otherwise. Nodes within 1e-4 m of a depth limit or
// 0.01 m/s of the speed limit are left out (the SWW values are floats), and
// so are the edge nodes.
TEST(NcRunBeach, MostVelocitiesFollowTheRulesOfTheVelocityGrids) {
    temp_dir d;
    write_beach(d);
    run_ok({"bathy.grd", "source.grd", "-t0.5", "-N400", "-Gq,20", "-Ar.sww", "-nmo"}, d);
    nc_file sww(d.file("r.sww"));
    const auto stage = sww.floats("stage"), xm = sww.floats("xmomentum"),
               ym = sww.floats("ymomentum"), elev = sww.floats("elevation");
    nc_file ua(d.file("mo_ua.nc")), va(d.file("mo_va.nc"));
    const auto U = ua.floats("UA"), V = va.floats("VA");
    const size_t P = 21 * 11;
    ASSERT_EQ(U.size(), stage.size());
    ASSERT_EQ(V.size(), stage.size());
    int thin_with_flux = 0, checked = 0;
    for (size_t i = 0; i < stage.size(); ++i) {
        // The open edge changes the surface after the total depth is taken.
        const size_t c = i % P % 21, r = i % P / 21;
        if (c == 0 || c == 20 || r == 0 || r == 10) continue;
        const double D = static_cast<double>(stage[i]) - elev[i % P];
        const auto expect = [&](double q) -> double {
            const double u = q / D;
            return D < 0.5 && std::fabs(u) >= 20.0 ? 0.0 : 100.0 * u;
        };
        if (std::fabs(D - 0.01) < 1e-4 || std::fabs(D - 0.5) < 1e-4) continue;
        if (D < 0.01) {
            thin_with_flux += xm[i] != 0 || ym[i] != 0;
            ASSERT_EQ(U[i], 0.0f) << i << " D " << D;
            ASSERT_EQ(V[i], 0.0f) << i << " D " << D;
            continue;
        }
        if (std::fabs(std::fabs(xm[i] / D) - 20.0) < 0.01 ||
            std::fabs(std::fabs(ym[i] / D) - 20.0) < 0.01)
            continue;
        ASSERT_NEAR(U[i], expect(xm[i]), 1e-3 * std::fabs(expect(xm[i])) + 1e-4) << i << " D " << D;
        ASSERT_NEAR(V[i], expect(ym[i]), 1e-3 * std::fabs(expect(ym[i])) + 1e-4) << i << " D " << D;
        ++checked;
    }
    EXPECT_GT(thin_with_flux, 0);  // the drying front carries flux in water below 1 cm
    EXPECT_GT(checked, 1000);
}

// The SWW file keeps the time of the run: "starttime" is the time of its
// first record and the record times count from it, so that starttime + time
// is the time the stack of the same run stores. Expected times, with a 1 s
// step, saves every 5 cycles and the last cycle 24: after a time jump of 12 s
// the saves at 15, 20, 24; from a hot start at t = 100 the saves at 100, 105,
// ..., 120 and 124.
TEST(NcRunTimes, SwwStartTimeIsTheFirstRecordsTimeOfTheRun) {
    struct time_case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<double> absolute;  // the times of the records in the run
    };
    const std::vector<time_case> cases = {
        {"time jump", {"-J12"}, {15, 20, 24}},
        {"hot start", {"-Hmx.grd,my.grd,100"}, {100, 105, 110, 115, 120, 124}},
        {"from rest", {}, {0, 5, 10, 15, 20, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        write_flat_basin(d);
        // A sea at rest for the hot start: zero fluxes beside the hump.
        write_ascii_grid(d.file("mx.grd"), 21, 21, 0, 2000, 0, 2000, std::vector<double>(441, 0.0));
        write_ascii_grid(d.file("my.grd"), 21, 21, 0, 2000, 0, 2000, std::vector<double>(441, 0.0));
        run_ok(std::vector<std::string>{"bathy.grd", "source.grd", "-t1", "-N25", "-Zst,5",
                                        "-Ar.sww"} +
                   c.extra,
               d);
        nc_file sww(d.file("r.sww")), st(d.file("st.nc"));
        const auto rel = sww.doubles("time");
        const auto start = sww.num_att("", "starttime");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0], c.absolute[0]);
        ASSERT_EQ(rel.size(), c.absolute.size());
        for (size_t k = 0; k < rel.size(); ++k) EXPECT_EQ(start[0] + rel[k], c.absolute[k]) << k;
        EXPECT_EQ(st.doubles("time"), c.absolute);
    }
}

// The ranges a product declares describe the values it stores. With a tide
// offset of 3 m the beach (ground from -5 m in the west to +5 m in the east)
// is stored as elevations -8 .. 2: the stack's "bathymetry" over the whole
// level, and the SWW "elevation" over the window of columns 0 .. 9, whose
// ground runs from -5 to -0.5 m, stored as -8 .. -3.5.
TEST(NcRunRanges, FixedFieldsDeclareTheRangeOfTheirStoredValues) {
    temp_dir d;
    write_beach(d);
    run_ok({"bathy.grd", "source.grd", "-t1", "-N5", "-Q3", "-Zs,2", "-Aw.sww", "-R0/900/0/1000"},
           d);
    nc_file st(d.file("s.nc"));
    EXPECT_EQ(st.num_att("bathymetry", "actual_range"), (std::vector<double>{-8, 2}));
    EXPECT_EQ(min_max(st.floats("bathymetry")), (std::vector<double>{-8, 2}));
    nc_file sww(d.file("w.sww"));
    ASSERT_EQ(sww.dim("number_of_points"), 10u * 11);
    const auto er = sww.floats("elevation_range");
    EXPECT_EQ(std::vector<double>(er.begin(), er.end()), (std::vector<double>{-8, -3.5}));
    EXPECT_EQ(min_max(sww.floats("elevation")), (std::vector<double>{-8, -3.5}));
}

// Nested levels: the window of -R applies to the saved child as it does to
// level 0. The SWW mesh and the MOST files cover the window, like the Surfer
// grids; the stack holds the whole child with its own origin. Window on the
// child (nodes every 100 m from 2900): columns and rows 6 .. 16 and 6 .. 11,
// 11 x 6 nodes from (3500, 3500).
TEST(NcRunNested, WindowProductsCoverTheWindowOfTheSavedLevel) {
    temp_dir d;
    write_nest(d);
    run_ok({"p.grd", "s.grd", "-1c.grd", "-t2", "-N20", "-Gn,10", "-Ar.sww", "-nmo",
            "-R3500/4500/3500/4000"},
           d);
    const int wnx = 11, wny = 6;
    const surfer g = read_surfer(d.file("n00020.grd"));
    ASSERT_EQ(g.h.nx, wnx);
    ASSERT_EQ(g.h.ny, wny);
    EXPECT_DOUBLE_EQ(g.h.x_min, 3500);
    EXPECT_DOUBLE_EQ(g.h.y_min, 3500);
    nc_file sww(d.file("r.sww"));
    ASSERT_EQ(sww.dim("number_of_points"), static_cast<size_t>(wnx * wny));
    EXPECT_EQ(sww.num_att("", "xllcorner"), (std::vector<double>{3500}));
    EXPECT_EQ(sww.num_att("", "yllcorner"), (std::vector<double>{3500}));
    ASSERT_EQ(sww.dim("number_of_timesteps"), 3u);
    const auto stage = sww.floats("stage");
    const size_t P = wnx * wny;
    int differ = 0;
    for (size_t i = 0; i < P; ++i) differ += stage[P + i] != static_cast<float>(g.v[i]);
    EXPECT_EQ(differ, 0);
    nc_file ha(d.file("mo_ha.nc"));
    ASSERT_EQ(ha.dim("x"), static_cast<size_t>(wnx));
    ASSERT_EQ(ha.dim("y"), static_cast<size_t>(wny));
    EXPECT_DOUBLE_EQ(ha.doubles("x")[0], 3500);
    EXPECT_DOUBLE_EQ(ha.doubles("y")[wny - 1], 4000);
    const auto h = ha.floats("HA");
    ASSERT_EQ(h.size(), 3u * P);
    for (size_t i = 0; i < P; ++i)
        EXPECT_NEAR(h[P + i], 100 * g.v[i], 1e-6 * std::fabs(100 * g.v[i]) + 1e-6) << i;

    // The stack of the same case holds the whole child with its own origin;
    // the window's block of its layer is the Surfer grid.
    run_ok({"p.grd", "s.grd", "-1c.grd", "-t2", "-N20", "-Zst,10", "-R3500/4500/3500/4000"}, d);
    nc_file st(d.file("st.nc"));
    ASSERT_EQ(st.dim("x"), 33u);
    ASSERT_EQ(st.dim("y"), 33u);
    EXPECT_DOUBLE_EQ(st.doubles("x")[0], 2900);
    EXPECT_DOUBLE_EQ(st.doubles("y")[32], 6100);
    const auto z = st.floats("z");
    ASSERT_EQ(z.size(), 3u * 33 * 33);
    differ = 0;
    for (int r = 0; r < wny; ++r)
        for (int c = 0; c < wnx; ++c)
            differ += z[33 * 33 + (r + 6) * 33 + c + 6] != static_cast<float>(g.v[r * wnx + c]);
    EXPECT_EQ(differ, 0);
}

// -------------------------------------------------------------- maregraphs

// -T..+n: the samples actually taken (n = 0, 10, 20 of 30 cycles, while the
// buffers have room for 30 / 10 + 1 = 4) and nothing else, equal to the text
// table of the same case within its printed precision.
TEST(NcRunMaregraphs, FileHoldsTheSamplesOfTheTextTable) {
    temp_dir d;
    write_flat_basin(d);
    const std::vector<std::string> base{"bathy.grd", "source.grd", "-t1", "-N30"};
    const auto nargs = base + std::vector<std::string>{"-T10,g.txt,m.nc+n"};
    run_ok(nargs, d);
    run_ok(base + std::vector<std::string>{"-T10,g.txt,m.txt"}, d);

    nc_file f(d.file("m.nc"));
    ASSERT_EQ(f.dim("time"), 3u);
    ASSERT_EQ(f.dim("count"), 3u);
    EXPECT_EQ(f.doubles("time"), (std::vector<double>{0.5, 10.5, 20.5}));
    EXPECT_EQ(f.ints("count"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.doubles("xMareg"), (std::vector<double>{500, 1200, 1500}));
    EXPECT_EQ(f.doubles("yMareg"), (std::vector<double>{500, 800, 1500}));
    EXPECT_EQ(f.strings("NamesMareg"), (std::vector<std::string>{"A", "B", "NoName"}));
    EXPECT_EQ(f.num_att("", "Number of maregraphs"), (std::vector<double>{3}));
    EXPECT_EQ(f.text_att("", "History"), history_of(nargs));

    const auto m = f.floats("maregs");
    const auto table = read_table(d.file("m.txt"));
    ASSERT_EQ(table.size(), 3u);
    ASSERT_EQ(m.size(), 9u);
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(table[k].size(), 4u);
        EXPECT_NEAR(table[k][0], f.doubles("time")[k], 5e-4);
        for (size_t g = 0; g < 3; ++g)
            EXPECT_NEAR(m[k * 3 + g], table[k][1 + g], 5.1e-6) << k << " " << g;
    }
    // The wave has reached gauge B by the second sample.
    EXPECT_GT(std::fabs(m[3 + 1]), 1e-3);
}

// ------------------------------------------------------ creation failures

// A product that cannot be created ends the run at setup with its message and
// status 255 (-1).
TEST(NcRunFailures, UnwritableProductStopsTheRun) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> messages;
        std::vector<std::string> created;  // files made before the failure
    };
    const std::vector<std::string> base{"bathy.grd", "source.grd", "-t1", "-N5"};
    const std::vector<row> cases = {
        {{"-Znodir/st,1"},
         {"PELAGO: Unable to create file nodir/st.nc - exiting\n",
          "PELAGO: failure to create netCDF file\n"},
         {}},
        {{"-Gq,1", "-Anodir/r.sww"},
         {"PELAGO: Unable to create file -- nodir/r.sww -- exiting\n",
          "PELAGO: failure to create ANUGA SWW file.\n"},
         {}},
        {{"-Gq,1", "-nnodir/mo"},
         {"PELAGO: Unable to create file nodir/mo_ha.nc - exiting\n",
          "PELAGO: Unable to create file nodir/mo_ua.nc - exiting\n",
          "PELAGO: Unable to create file nodir/mo_va.nc - exiting\n",
          "PELAGO: failure to create one or more of the MOST files\n"},
         {}},
        // Only the second file is blocked (a directory of that name): the
        // three are created under temporary names, the run stops when the
        // second cannot take its name, and none of them is left behind.
        {{"-Gq,1", "-nmo"}, {"PELAGO: Unable to create file mo_ua.nc (Is a directory) - exiting\n"}, {}},
        {{"-T1,g.txt,nodir/m.nc+n"}, {"pelago: Unable to create file nodir/m.nc - exiting\n"}, {}},
    };
    for (const auto& cs : cases) {
        temp_dir d;
        write_flat_basin(d);
        fs::create_directory(d.file("mo_ua.nc"));
        const auto args = base + cs.args;
        SCOPED_TRACE(args.back());
        auto r = run_pelago(args, d.path);
        EXPECT_EQ(r.status, 255) << r.err;
        for (const auto& m : cs.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << r.err;
        for (const auto& c : cs.created) EXPECT_TRUE(file_exists(d.file(c))) << c;
        // A refused run leaves no product of its own, nor a temporary file.
        EXPECT_FALSE(file_exists(d.file("mo_ha.nc")));
        for (const auto& e : fs::directory_iterator(d.path))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
        EXPECT_EQ(r.err.find("CPU secs/ticks"), std::string::npos) << r.err;  // no cycle ran
    }
    // The Green's-function file of a prism matrix is refused the same way.
    temp_dir d;
    write_flat_basin(d);
    auto r = run_pelago({"bathy.grd", "-t1", "-N5", "-T1,g.txt,nodir/gr.nc", "-Fk500/700/500/700/1x2"},
                        d.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("pelago: Unable to create file nodir/gr.nc - exiting\n"), std::string::npos)
        << r.err;
}
