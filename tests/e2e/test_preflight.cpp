// The pre-flight check (-P): its report, that it writes nothing, that its
// byte estimates match the files the real run then writes, and that it stops
// on the same set-up errors as the run.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

// A basin of 81 x 61 nodes 100 m apart: 60 m deep in the west rising to 8 m
// of land along the eastern edge, a hump offshore. Gauges: one at sea, one on
// land, one outside; two tracers.
void write_case(const temp_dir& d) {
    const int nx = 81, ny = 61;
    std::vector<double> z(nx * ny), e(z.size());
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const double x = c * 100.0, y = r * 100.0;
            const size_t k = static_cast<size_t>(r) * nx + c;
            z[k] = -60 + 68 * x / 8000;
            const double q = ((x - 2500) * (x - 2500) + (y - 3000) * (y - 3000)) / (400.0 * 400.0);
            e[k] = z[k] < 0 ? 0.8 * std::exp(-q) : 0;
        }
    write_ascii_grid(d.file("b.grd"), nx, ny, 0, 8000, 0, 6000, z);
    write_ascii_grid(d.file("s.grd"), nx, ny, 0, 8000, 0, 6000, e);
    write_file(d.file("g.txt"), "# x y name\n2000 3000 sea\n7900 3000 hill\n9000 3000 far\n");
    write_file(d.file("tr.txt"), "2000 2000\n3000,4000\n");
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (auto& p : fs::directory_iterator(dir)) m[p.path().filename().string()] = read_file(p.path().string());
    return m;
}

struct estimate {
    std::string name;  // file name, '#' standing for any digit
    long long files = 0, bytes = 0;
    bool bound = false;
};

std::vector<estimate> parse_products(const std::string& err) {
    std::vector<estimate> out;
    const std::regex line(R"(^  (.+?)\s+(\d+)\s+(<=)?\s*(\d+)$)");
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        estimate e;
        const std::string label = m[1];
        e.name = label.substr(label.find_last_of(' ') + 1);
        e.files = std::stoll(m[2]);
        e.bound = m[3].matched;
        e.bytes = std::stoll(m[4]);
        out.push_back(e);
    }
    return out;
}

// A file name in which '#' stands for any digit.
std::regex name_regex(const std::string& name) {
    std::string p;
    for (char c : name) {
        if (c == '#') p += "[0-9]";
        else if (std::isalnum(static_cast<unsigned char>(c))) p += c;
        else p += std::string("\\") + c;
    }
    return std::regex(p);
}

// Files of dir matching such a name: count, bytes.
std::pair<long long, long long> matching(const std::string& dir, const std::string& name) {
    const std::regex re = name_regex(name);
    long long n = 0, bytes = 0;
    for (auto& p : fs::directory_iterator(dir))
        if (std::regex_match(p.path().filename().string(), re)) ++n, bytes += static_cast<long long>(fs::file_size(p));
    return {n, bytes};
}

const std::vector<std::string> run_args{"b.grd", "s.grd", "-t1", "-N200", "-Gout,50", "-M",
                                        "-Sn+s", "-a0.01", "-Iq.png", "-T10,g.txt",
                                        "-Ltr.txt,tr_out.txt", "-x2"};

}  // namespace

TEST(Preflight, ReportsWritesNothingAndEstimatesTheRun) {
    temp_dir d;
    write_case(d);
    const auto before = snapshot(d.path);
    auto args = run_args;
    args.push_back("-P");
    const auto pre = run_pelago(args, d.path);
    ASSERT_EQ(pre.status, 0) << pre.err;
    EXPECT_EQ(pre.out, "");
    EXPECT_EQ(snapshot(d.path), before) << "a pre-flight check writes no file";
    for (const char* part :
         {"pre-flight check", "Level 0: 81 x 61 nodes, spacing 100 x 100 m, dt = 1 s", "Courant number 0.243",
          "Memory needed: ", "200 cycles, 5 grid saves, 20 maregraph samples",
          "Maregraphs: 3 in g.txt, 2 on the saved level 0",
          "line 3 hill at 7900 3000: dry (ground 7.15 m above the sea)",
          "line 4 far at 9000 3000: outside the saved level", "Tracers: 2 in tr.txt, 2 on the saved level 0",
          "Run time: "})
        EXPECT_NE(pre.err.find(part), std::string::npos) << part << "\n" << pre.err;
    EXPECT_EQ(pre.err.find("CPU secs/ticks"), std::string::npos) << "no time loop";

    const std::vector<estimate> est = parse_products(pre.err);
    ASSERT_GE(est.size(), 9u) << pre.err;

    const auto run = run_pelago(run_args, d.path);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const estimate& e : est) {
        const auto [files, bytes] = matching(d.path, e.name);
        EXPECT_EQ(files, e.files) << e.name;
        if (e.bound) {
            EXPECT_LE(bytes, e.bytes) << e.name;
        } else {
            EXPECT_NEAR(static_cast<double>(e.bytes), static_cast<double>(bytes), 0.10 * bytes) << e.name;
        }
    }
    // Every file the run wrote was foreseen.
    for (const auto& [name, text] : snapshot(d.path)) {
        if (before.count(name)) continue;
        bool foreseen = false;
        for (const estimate& e : est) foreseen = foreseen || std::regex_match(name, name_regex(e.name));
        EXPECT_TRUE(foreseen) << name;
    }
}

TEST(Preflight, StackEstimateBoundsTheFile) {
    temp_dir d;
    write_case(d);
    const std::vector<std::string> args{"b.grd", "s.grd", "-t1", "-N60", "-Zst,20", "-M", "-a0.01", "-x2"};
    auto pre = args;
    pre.push_back("-P");
    const auto r = run_pelago(pre, d.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(d.file("st.nc")));
    const std::vector<estimate> est = parse_products(r.err);
    ASSERT_EQ(run_pelago(args, d.path).status, 0);
    bool seen = false;
    for (const estimate& e : est)
        if (e.name == "st.nc") {
            seen = true;
            EXPECT_TRUE(e.bound);
            EXPECT_LE(static_cast<long long>(fs::file_size(d.file("st.nc"))), e.bytes);
        }
    EXPECT_TRUE(seen) << r.err;
}

TEST(Preflight, StopsOnTheSetUpErrorsOfTheRun) {
    temp_dir d;
    write_case(d);
    const std::vector<std::string> args{"b.grd", "s.grd", "-t1", "-N20", "-M", "-T10,g.txt,nodir/out.dat"};
    auto pre = args;
    pre.push_back("-P");
    const auto p = run_pelago(pre, d.path);
    const auto r = run_pelago(args, d.path);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(p.err, "pelago: Unable to create file nodir/out.dat - exiting\n");
    EXPECT_EQ(p.err, r.err);

    // A picture that cannot be written is refused before the run starts.
    for (bool preflight : {true, false}) {
        std::vector<std::string> pic{"b.grd", "s.grd", "-t1", "-N20", "-Inodir/q.png"};
        if (preflight) pic.push_back("-P");
        const auto q = run_pelago(pic, d.path);
        EXPECT_EQ(q.status, 255);
        EXPECT_EQ(q.err, "PELAGO: Error -I option. Unable to create the picture file nodir/q.png\n");
    }
    // Green's-function runs write gauges only.
    const auto m = run_pelago({"b.grd", "-t1", "-N20", "-Fk1000/2000/2000/3000/1x2", "-T10,g.txt", "-a", "-P"},
                              d.path);
    EXPECT_EQ(m.status, 255);
    EXPECT_NE(m.err.find("PELAGO: Error -Fk option. Green's-function runs write gauges only; remove the "
                         "arrival grids and the picture (-a -I).\n"),
              std::string::npos)
        << m.err;

    // A time step above the Courant limit: the same message, and no report.
    const std::vector<std::string> fast{"b.grd", "s.grd", "-t9", "-N20", "-M", "-P"};
    const auto f = run_pelago(fast, d.path);
    EXPECT_EQ(f.status, 255);
    EXPECT_NE(f.err.find("dt is greater than dtCFL"), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("pre-flight"), std::string::npos);
}

// A x5 child whose outer cell edges fall on the parent's says so; one shifted
// by one child cell (a fifth of a parent cell, within what the nesting check
// accepts) runs, and the report gives the offset in child cells.
TEST(Preflight, NestedAlignmentIsReportedInChildCells) {
    struct row {
        const char* name;
        double shift;  // metres east
        const char* said;
    } rows[] = {
        {"aligned", 0, "5 x finer, cell edges aligned\n"},
        {"one child cell east", 20,
         "5 x finer, cell edges off the parent's by 1 (west), 1 (east), 0 (south) and 0 (north) "
         "child cells\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        temp_dir d;
        write_case(d);
        const int n = 50;
        write_ascii_grid(d.file("c.grd"), n, n, 1060 + w.shift, 2040 + w.shift, 1060, 2040,
                         std::vector<double>(n * n, -55.0));
        auto r = run_pelago({"b.grd", "s.grd", "-1c.grd", "-t1", "-N10", "-Gw,5", "-P"}, d.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(w.said), std::string::npos) << r.err;
    }
}
