// Arrival, trough and inundation grids through the executable: the wave
// speed of the arrival times in a flat basin (single grid and nested save
// level), the trough of a leading depression, the inundation of a sloping
// beach, the variables of the 3D stack, and runs that do not ask for them.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

constexpr double g = 9.806199203;

struct grid {
    pelago::grid_header h{};
    std::vector<double> v;
    double at(int c, int r) const { return v[static_cast<size_t>(r) * h.nx + c]; }
};

grid read_grid(const std::string& path) {
    grid out;
    EXPECT_EQ(pelago::read_grid_header(path.c_str(), out.h), 1) << path;
    out.v.resize(static_cast<size_t>(out.h.nx) * out.h.ny);
    EXPECT_EQ(pelago::read_grid_binary(path.c_str(), out.h, out.v, 1), 0) << path;
    return out;
}

// A flat sea `depth` deep of n x n nodes `inc` apart from (0, 0), with a
// Gaussian hump (or hollow, amp < 0) of width sigma at the centre node.
void write_flat(const temp_dir& d, int n, double inc, double depth, double amp, double sigma,
                const std::string& bathy = "b.grd", const std::string& source = "s.grd") {
    std::vector<double> z(static_cast<size_t>(n) * n, -depth), e(z.size());
    const double c0 = (n - 1) / 2 * inc;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = c * inc - c0, y = r * inc - c0;
            e[static_cast<size_t>(r) * n + c] = amp * std::exp(-(x * x + y * y) / (2 * sigma * sigma));
        }
    const double len = (n - 1) * inc;
    write_ascii_grid(d.file(bathy), n, n, 0, len, 0, len, z);
    write_ascii_grid(d.file(source), n, n, 0, len, 0, len, e);
}

// Least-squares speed dr/dt of (distance, time) pairs.
double fitted_speed(const std::vector<std::pair<double, double>>& rt) {
    double sr = 0, st = 0, srr = 0, srt = 0;
    for (auto [r, t] : rt) sr += r, st += t, srr += r * r, srt += r * t;
    const double n = static_cast<double>(rt.size());
    const double slope = (n * srt - sr * st) / (n * srr - sr * sr);  // dt/dr
    return 1 / slope;
}

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (auto& p : fs::directory_iterator(dir)) names.insert(p.path().filename().string());
    return names;
}

}  // namespace

TEST(ArrivalRun, FlatBasinArrivalsTravelAtTheLongWaveSpeed) {
    temp_dir d;
    const int n = 201;
    const double inc = 100, depth = 100;
    write_flat(d, n, inc, depth, 1.0, 200);
    auto r = run_pelago({"b.grd", "s.grd", "-t1", "-N330", "-Gf,1000", "-a0.01", "-x3"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const grid a = read_grid(d.file("f_arrival.grd"));
    ASSERT_EQ(a.h.nx, n);
    const int c0 = n / 2;
    // Along both axes and both diagonals, from 2 km to 8 km.
    std::vector<std::pair<double, double>> rt;
    for (int k = 20; k <= 80; k += 5) {
        for (auto [dc, dr] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            const double t = a.at(c0 + dc * k, c0 + dr * k);
            ASSERT_FALSE(std::isnan(t)) << k;
            rt.emplace_back(k * inc, t);
        }
        const int q = static_cast<int>(std::lround(k / std::sqrt(2.0)));
        for (auto [dc, dr] : {std::pair{1, 1}, {-1, -1}, {1, -1}, {-1, 1}})
            rt.emplace_back(q * inc * std::sqrt(2.0), a.at(c0 + dc * q, c0 + dr * q));
        // The symmetric sea gives the same times on the four half-axes, to a step.
        EXPECT_NEAR(a.at(c0 + k, c0), a.at(c0, c0 + k), 1.0);
        EXPECT_NEAR(a.at(c0 - k, c0), a.at(c0, c0 - k), 1.0);
    }
    const double c = std::sqrt(g * depth);
    EXPECT_NEAR(fitted_speed(rt), c, 0.02 * c);
    // And distance / speed itself, once the front has left the hump (whose
    // edge starts 2 sigma out), to within 2 % of the travel time.
    const double t_far = a.at(c0 + 80, c0);
    EXPECT_NEAR(t_far, (8000 - 400) / c, 0.02 * 8000 / c) << t_far;
    // Beyond the reach of the wave within the run: no arrival.
    EXPECT_TRUE(std::isnan(a.at(0, 0)));
}

TEST(ArrivalRun, NestedSaveLevelKeepsTheSubStepClock) {
    // Parent 121 x 121 nodes 300 m apart, 100 m deep, hump at the centre.
    // Child refining it 3 times over parent cells 70..99 east of the hump
    // (its rows hold the centre row, y = 18000 m). dt 3 s, 2 sub-steps.
    temp_dir d;
    write_flat(d, 121, 300, 100, 1.0, 900, "p.grd", "s.grd");
    const int nc = 90;
    std::vector<double> zc(static_cast<size_t>(nc) * nc, -100.0);
    write_ascii_grid(d.file("c.grd"), nc, nc, 20900, 20900 + 89 * 100, 13400, 13400 + 89 * 100, zc);
    auto nested = run_pelago({"p.grd", "s.grd", "-1c.grd", "-t3", "-N160", "-Gn+1,1000", "-a0.01", "-x2", "-V"},
                             d.path);
    ASSERT_EQ(nested.status, 0) << nested.err;
    ASSERT_NE(nested.err.find("Time step ratio to parent grid = 2"), std::string::npos) << nested.err;
    // The same run saved on the parent.
    temp_dir p;
    write_flat(p, 121, 300, 100, 1.0, 900, "p.grd", "s.grd");
    write_ascii_grid(p.file("c.grd"), nc, nc, 20900, 20900 + 89 * 100, 13400, 13400 + 89 * 100, zc);
    auto coarse = run_pelago({"p.grd", "s.grd", "-1c.grd", "-t3", "-N160", "-a0.01", "-x2"}, p.path);
    ASSERT_EQ(coarse.status, 0) << coarse.err;

    const grid child = read_grid(d.file("n_arrival.grd"));
    const grid parent = read_grid(p.file("_arrival.grd"));
    ASSERT_EQ(child.h.nx, nc);
    ASSERT_EQ(parent.h.nx, 121);
    const int row = 46;  // y = 18000 m
    std::vector<std::pair<double, double>> rt;
    for (int i = 1; i < nc - 1; i += 4) {
        const double x = 20900 + i * 100.0;
        const double t = child.at(i, row);
        ASSERT_FALSE(std::isnan(t)) << i;
        rt.emplace_back(x - 18000, t);
    }
    const double c = std::sqrt(g * 100);
    // The threshold crossings of a spreading, decaying front lag behind the
    // long-wave speed: a single 100 m grid over the whole basin gives 30.63
    // m/s here (2.2 % low), the child 30.61.
    EXPECT_NEAR(fitted_speed(rt), c, 0.03 * c);
    // Child nodes on parent nodes: the child's times lie between the parent
    // steps, not on them, and agree with the parent to two parent steps (the
    // finer grid keeps a steeper front, which crosses the threshold sooner).
    int between = 0;
    for (int pc = 71; pc <= 98; pc += 3) {
        const int i = 1 + 3 * (pc - 70);
        const double tc = child.at(i, row), tp = parent.at(pc, 60);
        EXPECT_NEAR(tc, tp, 6.0) << pc;
        between += std::fmod(tc, 3.0) != 0;
    }
    EXPECT_GT(between, 0);
}

TEST(ArrivalRun, LeadingDepressionArrivesAsATrough) {
    for (double amp : {-1.0, 1.0}) {
        temp_dir d;
        write_flat(d, 101, 100, 100, amp, 200);
        auto r = run_pelago({"b.grd", "s.grd", "-t1", "-N200", "-Gf,1000", "-a0.01", "-x2"}, d.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const grid a = read_grid(d.file("f_arrival.grd"));
        const grid t = read_grid(d.file("f_trough.grd"));
        int reached = 0;
        for (int k = 10; k <= 40; k += 5) {
            const double ta = a.at(50 + k, 50), tt = t.at(50 + k, 50);
            ASSERT_FALSE(std::isnan(ta)) << k;
            ASSERT_FALSE(std::isnan(tt)) << k;
            ++reached;
            if (amp < 0) {
                EXPECT_EQ(tt, ta) << "the first departure of a depression is its trough, " << k;
            } else {
                EXPECT_GT(tt, ta + 5) << "a crest arrives before its trough, " << k;
            }
        }
        EXPECT_EQ(reached, 7);
    }
}

TEST(ArrivalRun, InundationLastsLongestNearTheSea) {
    // A channel 8 km long, 11 nodes wide (the two outer rows on each side
    // walls of high land), 50 m apart: 20 m deep in the west, rising at 1:267
    // to 10 m of land in the east (coast at x = 5333 m); a 1.5 m plane wave
    // starts at x = 2000 m, and its eastern half runs up the beach.
    temp_dir d;
    const int nx = 161, ny = 11;
    const double inc = 50;
    std::vector<double> z(static_cast<size_t>(nx) * ny), e(z.size());
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * inc;
            const size_t k = static_cast<size_t>(r) * nx + c;
            z[k] = (r < 2 || r >= ny - 2) ? 60 : -20 + 30 * x / 8000;
            e[k] = z[k] < 0 ? 1.5 * std::exp(-(x - 2000) * (x - 2000) / (2 * 400.0 * 400.0)) : 0;
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 8000, 0, (ny - 1) * inc, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 8000, 0, (ny - 1) * inc, e);
    auto r = run_pelago({"b.grd", "s.grd", "-t0.5", "-N2400", "-Gf,100000", "-M", "-a0.02", "-x2"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const grid dur = read_grid(d.file("f_inundation.grd"));
    const grid mx = read_grid(d.file("f_max.grd"));
    const int row = ny / 2;
    int wet = 0, first_dry = -1;
    double last = 1e30;
    for (int c = 0; c < nx; ++c) {
        const double zb = z[static_cast<size_t>(row) * nx + c];
        const double t = dur.at(c, row);
        if (zb <= 0) {  // the sea: no inundation
            EXPECT_TRUE(std::isnan(t)) << c;
            continue;
        }
        ASSERT_FALSE(std::isnan(t)) << c;
        if (t > 0) {
            ++wet;
            EXPECT_GT(mx.at(c, row), 0.02) << "inundated land had water above it, " << c;
            EXPECT_LE(t, last + 0.5) << "longer inundation further inland at " << c;
            EXPECT_EQ(first_dry, -1) << "wet land above the runup line at " << c;
        } else {
            if (first_dry < 0) first_dry = c;
            EXPECT_LE(mx.at(c, row), 0.02 + 1e-6) << "dry land above the runup line, " << c;
        }
        last = t;
    }
    EXPECT_GE(wet, 4) << "the wave ran up the beach";
    EXPECT_GT(first_dry, 0) << "and stopped below the top of the beach";
    const int shore = static_cast<int>(std::ceil(5333.4 / inc));
    EXPECT_GT(dur.at(shore, row), dur.at(first_dry - 1, row));
}

TEST(ArrivalRun, RunsWithoutTheNewOptionsWriteTheSameFiles) {
    // The same run with and without -a and -I: every file of the plain run
    // is written byte for byte the same, and the others are the new ones.
    temp_dir a, b;
    for (const temp_dir* t : {&a, &b}) {
        write_flat(*t, 61, 100, 100, 1.0, 200);
        write_file(t->file("g.txt"), "3000 3000 centre\n4500 3000 east\n");
    }
    std::vector<std::string> args{"b.grd", "s.grd", "-t1", "-N80", "-Go,20", "-M", "-Sn+s", "-T5,g.txt", "-x2"};
    ASSERT_EQ(run_pelago(args, a.path).status, 0);
    auto extra = args;
    extra.insert(extra.end(), {"-a0.02", "-Iq.png"});
    auto rb = run_pelago(extra, b.path);
    ASSERT_EQ(rb.status, 0) << rb.err;
    const std::set<std::string> fa = files_in(a.path), fb = files_in(b.path);
    for (const std::string& f : fa) {
        ASSERT_TRUE(fb.count(f)) << f;
        EXPECT_EQ(read_file(a.file(f)), read_file(b.file(f))) << f;
    }
    std::set<std::string> added;
    for (const std::string& f : fb)
        if (!fa.count(f)) added.insert(f);
    EXPECT_EQ(added, (std::set<std::string>{"o_arrival.grd", "o_trough.grd", "o_inundation.grd", "q.png"}));
}

TEST(ArrivalRun, StackHoldsTheArrivalVariables) {
    temp_dir d, plain;
    for (const temp_dir* t : {&d, &plain}) write_flat(*t, 41, 100, 100, 1.0, 200);
    ASSERT_EQ(run_pelago({"b.grd", "s.grd", "-t1", "-N40", "-Zst,20", "-x2"}, plain.path).status, 0);
    auto r = run_pelago({"b.grd", "s.grd", "-t1", "-N40", "-Zst,20", "-a0.01", "-x2"}, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("error at line"), std::string::npos) << r.err;
    const grid sg = read_grid(d.file("st_arrival.grd"));

    auto read_var = [](const std::string& path, const char* name, std::vector<float>& out) {
        int ncid = -1, id = -1;
        if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) return false;
        int ndims = 0;
        bool ok = nc_inq_varid(ncid, name, &id) == NC_NOERR && nc_inq_varndims(ncid, id, &ndims) == NC_NOERR;
        size_t len = 1;
        int dims[3];
        ok = ok && nc_inq_vardimid(ncid, id, dims) == NC_NOERR;
        for (int i = 0; ok && i < ndims; ++i) {
            size_t l = 0;
            ok = nc_inq_dimlen(ncid, dims[i], &l) == NC_NOERR;
            len *= l;
        }
        out.resize(len);
        ok = ok && nc_get_var_float(ncid, id, out.data()) == NC_NOERR;
        nc_close(ncid);
        return ok;
    };
    std::vector<float> arr, trough, dur, z, z_plain;
    ASSERT_TRUE(read_var(d.file("st.nc"), "arrival_time", arr));
    ASSERT_TRUE(read_var(d.file("st.nc"), "trough_time", trough));
    ASSERT_TRUE(read_var(d.file("st.nc"), "inundation_duration", dur));
    ASSERT_EQ(arr.size(), 41u * 41u);
    for (size_t k = 0; k < arr.size(); ++k) {
        const double want = sg.v[k];
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(arr[k])) << k;
        else EXPECT_EQ(arr[k], want) << k;
        EXPECT_TRUE(std::isnan(dur[k])) << "no land in this basin";
    }
    // The layers are the same as without -a.
    ASSERT_TRUE(read_var(d.file("st.nc"), "z", z));
    ASSERT_TRUE(read_var(plain.file("st.nc"), "z", z_plain));
    EXPECT_EQ(z, z_plain);
}
