// Helpers of the end-to-end runs on flat Cartesian seas: the sea and gauge
// files, and reading back the maregraph netCDF file, the Green's-function
// file and Surfer grids.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

namespace searuns {

using namespace testutil;

inline constexpr double g = 9.806199203;

// Flat Cartesian sea: nx x ny nodes `inc` metres apart, every node at depth
// `depth` except those listed as land (elevation `land`). Every sea below
// spans more than 360 in x, so none is taken as geographic.
struct sea {
    int nx = 0, ny = 0;
    double inc = 0, depth = 0, x0 = 0, y0 = 0;
    double x(int c) const { return x0 + c * inc; }
    double y(int r) const { return y0 + r * inc; }
};

inline void write_sea(const std::string& path, const sea& b,
                      const std::vector<int>& land_nodes = {}, double land = 10) {
    std::vector<double> z(static_cast<size_t>(b.nx) * b.ny, -b.depth);
    for (int k : land_nodes) z[static_cast<size_t>(k)] = land;
    write_ascii_grid(path, b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0), b.y(b.ny - 1), z);
}

struct gauge {
    double x, y;
    std::string name;
};

inline void write_gauges(const std::string& path, const std::vector<gauge>& gs) {
    std::string t;
    char line[160];
    for (const auto& p : gs) {
        std::snprintf(line, sizeof line, "%.6f %.6f %s\n", p.x, p.y, p.name.c_str());
        t += line;
    }
    write_file(path, t);
}

// ---- netCDF reading -------------------------------------------------------

struct nc_file {
    int id = -1;
    explicit nc_file(const std::string& path) {
        if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) id = -1;
    }
    ~nc_file() {
        if (id >= 0) nc_close(id);
    }
    bool ok() const { return id >= 0; }
    size_t dim(const char* name) const {
        int d = -1;
        size_t n = 0;
        if (nc_inq_dimid(id, name, &d) != NC_NOERR || nc_inq_dimlen(id, d, &n) != NC_NOERR)
            return static_cast<size_t>(-1);
        return n;
    }
    size_t var_size(const char* name) const {
        int v = -1, nd = 0;
        int dims[NC_MAX_VAR_DIMS];
        if (nc_inq_varid(id, name, &v) != NC_NOERR ||
            nc_inq_var(id, v, nullptr, nullptr, &nd, dims, nullptr) != NC_NOERR)
            return 0;
        size_t n = 1;
        for (int i = 0; i < nd; ++i) {
            size_t len = 0;
            nc_inq_dimlen(id, dims[i], &len);
            n *= len;
        }
        return n;
    }
    std::vector<float> floats(const char* name) const {
        std::vector<float> v(var_size(name));
        int vid = -1;
        if (v.empty() || nc_inq_varid(id, name, &vid) != NC_NOERR ||
            nc_get_var_float(id, vid, v.data()) != NC_NOERR)
            v.clear();
        return v;
    }
    std::vector<double> doubles(const char* name) const {
        std::vector<double> v(var_size(name));
        int vid = -1;
        if (v.empty() || nc_inq_varid(id, name, &vid) != NC_NOERR ||
            nc_get_var_double(id, vid, v.data()) != NC_NOERR)
            v.clear();
        return v;
    }
    std::vector<double> att_doubles(const char* var, const char* att) const {
        int vid = -1;
        size_t n = 0;
        if (nc_inq_varid(id, var, &vid) != NC_NOERR || nc_inq_attlen(id, vid, att, &n) != NC_NOERR)
            return {};
        std::vector<double> v(n);
        if (nc_get_att_double(id, vid, att, v.data()) != NC_NOERR) v.clear();
        return v;
    }
};

// One run's gauge series from a maregraph file ("maregs", time x count) or
// from row `row` of a Green's-function file ("Greens", gauge-major).
struct series {
    std::vector<double> time;
    std::vector<std::vector<float>> eta;  // eta[g][k]
};

inline series read_mareg_nc(const std::string& path) {
    series s;
    nc_file f(path);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return s;
    s.time = f.doubles("time");
    const size_t K = f.dim("time"), G = f.dim("count");
    const std::vector<float> m = f.floats("maregs");
    EXPECT_EQ(m.size(), K * G) << path;
    if (m.size() != K * G) return s;
    s.eta.assign(G, std::vector<float>(K));
    for (size_t k = 0; k < K; ++k)
        for (size_t q = 0; q < G; ++q) s.eta[q][k] = m[k * G + q];
    return s;
}

struct green {
    size_t rows = 0, G = 0, K = 0;
    std::vector<float> v;  // rows x (G*K)
    std::vector<double> time, bb;
    float at(size_t row, size_t gauge, size_t k) const { return v[row * G * K + gauge * K + k]; }
};

inline green read_green(const std::string& path) {
    green r;
    nc_file f(path);
    EXPECT_TRUE(f.ok()) << path;
    if (!f.ok()) return r;
    r.rows = f.dim("binIndex");
    r.G = f.dim("countMareg");
    r.K = f.dim("time");
    EXPECT_EQ(f.dim("TM"), r.G * r.K);
    r.v = f.floats("Greens");
    EXPECT_EQ(r.v.size(), r.rows * r.G * r.K) << path;
    r.time = f.doubles("time");
    r.bb = f.att_doubles("Greens", "BB_inc_RC");
    return r;
}

inline std::vector<double> read_grid(const std::string& path) {
    pelago::grid_header h{};
    const int kind = pelago::read_grid_header(path.c_str(), h);
    EXPECT_EQ(kind, 1) << path;
    std::vector<double> v(static_cast<size_t>(std::max<int>(h.nx, 0)) * std::max<int>(h.ny, 0));
    if (kind == 1) {
        EXPECT_EQ(pelago::read_grid_binary(path.c_str(), h, v, 1), 0) << path;
    }
    return v;
}

inline double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
    return m;
}

// A table of command lines (after "bathy.grd -t0.05 -N3") that the setup
// refuses, each with the message it must print once: status 255, no cycle run,
// and no file created but the gauge table made when the options were read.
// The directory holds the inputs they name: the small sea (bathy.grd), flat,
// momentum, small and text grids, a boundary file and gauge files inside and
// beyond the sea.
struct refusal {
    std::vector<std::string> args;
    std::string message;
};

// 401 x 11 nodes one metre apart, 10 m deep: room for the matrices of the
// examples (x 0 .. 50, y 0 .. 8) on a Cartesian grid.
inline sea small_sea() { return sea{401, 11, 1.0, 10.0, 0.0, 0.0}; }

inline void expect_refused_at_setup(const std::vector<refusal>& cases) {
    const sea b = small_sea();
    temp_dir d;
    write_sea(d.file("bathy.grd"), b);
    std::vector<double> zero(static_cast<size_t>(b.nx) * b.ny, 0.0);
    for (const char* f : {"flat.grd", "mx.grd", "my.grd"})
        write_ascii_grid(d.file(f), b.nx, b.ny, b.x(0), b.x(b.nx - 1), b.y(0), b.y(b.ny - 1), zero);
    write_ascii_grid(d.file("small.grd"), 3, 3, 0, 2, 0, 2, std::vector<double>(9, 0.0));
    write_file(d.file("text.grd"), "these are not the momenta\n");
    write_file(d.file("wave.txt"), "# B:W\n0 5\n0 0\n10 0.1\n");
    write_gauges(d.file("g.txt"), {{25, 5, "a"}});
    write_gauges(d.file("far.txt"), {{2500, 5, "beyond"}});
    std::set<std::string> inputs;
    for (const auto& e : std::filesystem::directory_iterator(d.path))
        inputs.insert(e.path().filename().string());
    for (const auto& rc : cases) {
        std::vector<std::string> args = {"bathy.grd", "-t0.05", "-N3"};
        args.insert(args.end(), rc.args.begin(), rc.args.end());
        auto r = run_pelago(args, d.path);
        std::string cmd;
        for (const auto& a : rc.args) cmd += a + " ";
        EXPECT_EQ(r.status, 255) << cmd << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, rc.message), 1u) << cmd << "\n" << r.err;
        EXPECT_EQ(r.err.find("CPU secs"), std::string::npos) << cmd;
        // Only the gauge table exists, created (empty) when the options were read.
        for (const auto& e : std::filesystem::directory_iterator(d.path)) {
            const std::string name = e.path().filename().string();
            if (inputs.count(name)) continue;
            EXPECT_TRUE(name == "g_auto.nc" || name == "g_auto.dat" || name == "far_auto.nc")
                << cmd << ": " << name << " was created before the refusal";
            std::filesystem::remove(e.path());
        }
    }
}

}  // namespace searuns
