// Helpers of the pelago-greens tests: synthetic Green's-function files
// written by the prism driver's own writer, running the command, reading
// maregraph netCDF files, portable noise.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "output/nc_mareg.h"
#include "solver/state.h"

namespace greens_test {

// The lines of a text, and the numbers of one line.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline std::vector<double> numbers(const std::string& line) {
    std::vector<double> v;
    std::istringstream in(line);
    for (double x; in >> x;) v.push_back(x);
    return v;
}

// A prism matrix of rows x cols unit responses at G gauges, K samples each,
// on a save level of 10 x 10 nodes (x 1000 .. 1900 by 100, y 2000 .. 2450 by
// 50). Gauge g sits on node cells[g].
struct synthetic {
    int rows = 2, cols = 2, G = 3, K = 50;
    bool geographic = false;
    std::vector<int> cells = {12, 45, 87};
    std::vector<std::string> names = {"north", "e", "far_south_gauge"};
    std::vector<double> time;    // 0.5, 1.5, ...
    std::vector<float> greens;   // prisms x (G*K), gauge-major rows

    // A pulse that reaches gauge g from prism p at its own time and with its
    // own height and width, so that no two rows are alike.
    static float response(int p, int g, double t) {
        const double arrival = 8.0 + 6.0 * p + 4.0 * g;
        const double width = 3.0 + p + 0.5 * g;
        const double height = (1.0 + g) / (1.0 + p + g);
        const double u = (t - arrival) / width;
        return static_cast<float>(height * std::exp(-u * u) * std::cos(1.3 * u));
    }

    void build() {
        time.resize(static_cast<size_t>(K));
        for (int q = 0; q < K; ++q) time[static_cast<size_t>(q)] = 0.5 + q;
        const int P = rows * cols;
        greens.assign(static_cast<size_t>(P) * G * K, 0.0f);
        for (int p = 0; p < P; ++p)
            for (int g = 0; g < G; ++g)
                for (int q = 0; q < K; ++q)
                    greens[(static_cast<size_t>(p) * G + g) * K + q] =
                        response(p, g, time[static_cast<size_t>(q)]);
    }
    float at(int p, int g, int q) const {
        return greens[(static_cast<size_t>(p) * G + g) * K + q];
    }
    double x(int g) const { return (cells[static_cast<size_t>(g)] % 10) * 100.0 + 1000.0; }
    double y(int g) const { return (cells[static_cast<size_t>(g)] / 10) * 50.0 + 2000.0; }

    pelago::nest_state level() const {
        pelago::nest_state s;
        s.geographic = geographic ? 1 : 0;
        s.hdr[0].nx = 10;
        s.hdr[0].ny = 10;
        s.hdr[0].x_inc = 100;
        s.hdr[0].y_inc = 50;
        s.hdr[0].x_min = 1000;
        s.hdr[0].y_min = 2000;
        s.hdr[0].x_max = 1900;
        s.hdr[0].y_max = 2450;
        return s;
    }

    // Writes the file the way the prism driver does. With `finish` false the
    // file is closed without "BB_inc_RC" (a matrix that did not run to its
    // end); `rows_written` < prisms leaves rows out.
    void write(const std::string& path, bool finish = true, int rows_written = -1) const {
        const pelago::nest_state s = level();
        const size_t len = static_cast<size_t>(G) * K;
        const int P = rows_written < 0 ? rows * cols : rows_written;
        pelago::green_writer w;
        for (int p = 0; p < P; ++p) {
            std::vector<float> row(greens.begin() + static_cast<long>(p * len),
                                   greens.begin() + static_cast<long>((p + 1) * len));
            if (p == 0)
                ASSERT_GE(pelago::create_green_nc(s, path, row, time, cells, names, "test ", w, G,
                                                  K, 0),
                          0);
            else
                ASSERT_EQ(pelago::write_green_row(w, row), 0);
        }
        if (finish)
            ASSERT_EQ(pelago::close_green_nc(w, pelago::bb_inc_rc(0, 0, 10, 5, rows, cols)), 0);
        else
            ASSERT_EQ(nc_close(w.ncid), NC_NOERR);
    }
};

inline testutil::run_result run_greens(const std::vector<std::string>& args,
                                       const std::string& cwd) {
    std::string cmd = "cd '" + cwd + "' && '" PELAGO_GREENS_EXE "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return testutil::run_shell(cmd);
}

// The series of a maregraph netCDF file: "maregs" (time x count) and its axes.
struct mareg_file {
    size_t K = 0, G = 0;
    std::vector<float> maregs;
    std::vector<double> time, x, y;
    std::vector<std::string> names;
    bool geographic = false;
    float at(size_t g, size_t q) const { return maregs[q * G + g]; }
};

inline mareg_file read_mareg_file(const std::string& path) {
    mareg_file m;
    int id = -1, d = -1, v = -1;
    EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR) << path;
    if (id < 0) return m;
    if (nc_inq_dimid(id, "time", &d) == NC_NOERR) nc_inq_dimlen(id, d, &m.K);
    if (nc_inq_dimid(id, "count", &d) == NC_NOERR) nc_inq_dimlen(id, d, &m.G);
    m.maregs.resize(m.K * m.G);
    m.time.resize(m.K);
    m.x.resize(m.G);
    m.y.resize(m.G);
    EXPECT_EQ(nc_inq_varid(id, "maregs", &v), NC_NOERR);
    EXPECT_EQ(nc_get_var_float(id, v, m.maregs.data()), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(id, "time", &v), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, v, m.time.data()), NC_NOERR);
    m.geographic = nc_inq_varid(id, "lonMareg", &v) == NC_NOERR;
    EXPECT_EQ(nc_inq_varid(id, m.geographic ? "lonMareg" : "xMareg", &v), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, v, m.x.data()), NC_NOERR);
    EXPECT_EQ(nc_inq_varid(id, m.geographic ? "latMareg" : "yMareg", &v), NC_NOERR);
    EXPECT_EQ(nc_get_var_double(id, v, m.y.data()), NC_NOERR);
    std::vector<char*> cn(m.G, nullptr);
    EXPECT_EQ(nc_inq_varid(id, "NamesMareg", &v), NC_NOERR);
    if (nc_get_var_string(id, v, cn.data()) == NC_NOERR) {
        for (char* s : cn) m.names.emplace_back(s ? s : "");
        nc_free_string(cn.size(), cn.data());
    }
    nc_close(id);
    return m;
}

// Standard normal numbers from the portable Mersenne twister (Box-Muller),
// the same on every platform for a given seed.
struct normal_noise {
    std::mt19937 gen;
    explicit normal_noise(std::uint32_t seed) : gen(seed) {}
    double operator()() {
        const double u1 = (gen() + 1.0) / 4294967297.0, u2 = gen() / 4294967296.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

}  // namespace greens_test
