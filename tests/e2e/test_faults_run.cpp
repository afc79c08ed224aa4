// End-to-end runs under faults of the output side: a disk that fills up, a
// directory or a protected file in the way of a product, a run stopped by a
// signal in mid-run, and a run refused at setup. After each, the exit status,
// the messages and the state of every file left behind: no grid shorter than
// its header under its final name, no temporary file, text tables that end
// with a whole line, netCDF files that read back.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

constexpr int N = 61;  // nodes a side of the basin

// A flat Cartesian basin 50 m deep with a hump of water in the middle, so the
// grids and the netCDF layers change from one instant to the next; gauges
// and tracers around the hump. Files: b.grd, s.grd, g.txt, tr.txt.
void write_basin(const std::string& dir) {
    const double inc = 100, x1 = (N - 1) * inc;
    std::vector<double> bat(N * N, -50.0), eta(N * N);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            const double dx = (c - N / 2) * inc, dy = (r - N / 2) * inc;
            eta[r * N + c] = 2.0 * std::exp(-(dx * dx + dy * dy) / (2 * 500.0 * 500.0));
        }
    write_ascii_grid(dir + "/b.grd", N, N, 0, x1, 0, x1, bat);
    write_ascii_grid(dir + "/s.grd", N, N, 0, x1, 0, x1, eta);
    write_file(dir + "/g.txt", "1000 1000 g1\n3000 3000 mid\n5000 2000 g3\n");
    write_file(dir + "/tr.txt", "2500 2500\n3500 3000\n");
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// Checks what a run left in dir: every Surfer grid is complete (56-byte
// header plus the nodes its header announces), no temporary file remains,
// and every text table ends with a whole line.
void expect_nothing_cut(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".part"), std::string::npos) << "temporary file left: " << name;
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path().string());
        if (e.path().extension() == ".grd" && name != "b.grd" && name != "s.grd" &&
            name != "out00010.grd") {
            ASSERT_GE(text.size(), 8u) << name;
            EXPECT_EQ(text.substr(0, 4), "DSBB") << name;
            int16_t nx = 0, ny = 0;
            std::memcpy(&nx, text.data() + 4, 2);
            std::memcpy(&ny, text.data() + 6, 2);
            EXPECT_EQ(text.size(), 56u + 4u * nx * ny) << name;
        }
        if (e.path().extension() == ".dat" && !text.empty()) {
            EXPECT_EQ(text.back(), '\n') << name << " ends in mid-line";
        }
    }
}

// The number of records of the unlimited dimension of a netCDF file, or -1
// when it does not read.
int nc_records(const std::string& path) {
    const run_result r = run_shell("ncdump -h " + q(path));
    if (r.status != 0) return -1;
    const std::size_t at = r.out.find("currently)");
    if (at == std::string::npos) return -1;
    const std::size_t open = r.out.rfind('(', at);
    return std::atoi(r.out.c_str() + open + 1);
}

// A small tmpfs mounted for the life of the object; `ok` is false (with the
// reason) where mounting is not permitted.
struct small_disk {
    temp_dir mount_point;
    bool ok = false;
    std::string why;
    explicit small_disk(long bytes) {
        const std::string opts = "size=" + std::to_string(bytes);
        ok = mount("tmpfs", mount_point.path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        if (!ok) why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~small_disk() {
        if (ok) umount2(mount_point.path.c_str(), MNT_DETACH);
    }
};

struct disk_case {
    const char* name;
    long free_bytes;                 // the size of the tmpfs
    const char* cycles;
    std::vector<std::string> args;   // outputs, relative to the tmpfs
    std::vector<std::string> named;  // products the last line must name
};

}  // namespace

// A disk that fills up during the run: each failed product is reported with
// the system's reason, the run goes on and ends with status 2 after a last
// line naming the products lost; nothing cut short remains under a final name
// and the process never crashes in the netCDF library.
TEST(FaultsRun, FullDiskLosesProductsWithStatus2) {
    temp_dir in;
    write_basin(in.path);
    const std::vector<disk_case> cases = {
        {"grid series, maximum and gauge table", 60000, "-N40",
         {"-Gwave,5", "-M", "-T1,g.txt,g.dat"}, {"wave_max.grd", "wave00039.grd"}},
        {"gauge table with 8 KB free", 8192, "-N400", {"-T1,g.txt,g.dat"}, {"g.dat"}},
        {"netCDF stack", 20000, "-N40", {"-Zst,5"}, {"st.nc"}},
        {"SWW file", 20000, "-N40", {"-Gq,5", "-Arun.sww"}, {"run.sww"}},
        {"MOST triplet", 30000, "-N40", {"-Gq,5", "-nmost"}, {"most_ha.nc"}},
        {"netCDF gauges", 4096, "-N40", {"-T1,g.txt,g.nc+n"}, {"g.nc"}},
        {"tracer table", 4096, "-N400", {"-Ltr.txt,tr.dat", "-M"}, {"tr.dat"}},
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.name);
        small_disk disk(c.free_bytes);
        if (!disk.ok) GTEST_SKIP() << disk.why;
        std::vector<std::string> args{in.file("b.grd"), in.file("s.grd"), "-t1", c.cycles, "-x1"};
        for (std::string a : c.args) {
            // The point files are read from the input directory.
            for (const char* f : {"g.txt", "tr.txt"})
                if (const std::size_t at = a.find(f); at != std::string::npos)
                    a.replace(at, std::string(f).size(), in.file(f));
            args.push_back(a);
        }
        const run_result r = run_pelago(args, disk.mount_point.path);
        EXPECT_EQ(r.status, 2) << r.err;
        // The netCDF library gives its own text for the failed call.
        const bool nc = c.named[0].find(".nc") != std::string::npos ||
                        c.named[0].find(".sww") != std::string::npos;
        EXPECT_NE(r.err.find(nc ? "NetCDF: HDF error" : "No space left on device"),
                  std::string::npos)
            << r.err;
        // The last line lists the lost products.
        const std::size_t last = r.err.rfind("PELAGO: the run lost ");
        ASSERT_NE(last, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n', last), r.err.size() - 1) << r.err;
        for (const std::string& p : c.named)
            EXPECT_NE(r.err.find(p, last), std::string::npos) << p << "\n" << r.err;
        expect_nothing_cut(disk.mount_point.path);
        // A lost gauge netCDF file is not left under its name.
        if (c.named[0] == "g.nc") {
            EXPECT_FALSE(file_exists(disk.mount_point.file("g.nc")));
        }
    }
}

// Products that cannot take their names: a directory in the way of a grid of
// the series, of the maximum, arrival and dry-beach grids, and an existing
// grid made immutable.
// The run reports each with the system's reason, writes everything else,
// leaves what was in the way as it was, and ends with status 2.
TEST(FaultsRun, ProductsInTheWayAreReportedAndLeftAlone) {
    temp_dir d;
    write_basin(d.path);
    fs::create_directory(d.file("out00020.grd"));
    for (const char* in_the_way : {"out_max.grd", "out_arrival.grd", "dry.grd"})
        fs::create_directory(d.file(in_the_way));
    write_file(d.file("out00010.grd"), "old");
    const bool immutable = run_shell("chattr +i " + q(d.file("out00010.grd"))).status == 0;
    const run_result r =
        run_pelago({"b.grd", "s.grd", "-t1", "-N30", "-x1", "-Gout,10", "-M", "-M-dry.grd", "-a0.01"},
                   d.path);
    if (immutable) run_shell("chattr -i " + q(d.file("out00010.grd")));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Error writing file out00020.grd! (Is a directory)"), std::string::npos)
        << r.err;
    const std::size_t last = r.err.rfind("PELAGO: the run lost ");
    ASSERT_NE(last, std::string::npos) << r.err;
    for (const char* in_the_way : {"out00020.grd", "out_max.grd", "out_arrival.grd", "dry.grd"}) {
        EXPECT_NE(r.err.find(std::string("Error writing file ") + in_the_way + "! (Is a directory)"),
                  std::string::npos)
            << in_the_way << "\n" << r.err;
        EXPECT_NE(r.err.find(in_the_way, last), std::string::npos) << in_the_way;
        EXPECT_TRUE(fs::is_directory(d.file(in_the_way))) << in_the_way;
    }
    // The other grids of the last cycle are written all the same.
    EXPECT_TRUE(file_exists(d.file("out_trough.grd")));
    EXPECT_TRUE(file_exists(d.file("out00000.grd")));
    EXPECT_TRUE(file_exists(d.file("out00029.grd")));
    if (immutable) {
        EXPECT_NE(r.err.find("out00010.grd! (Operation not permitted)"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(d.file("out00010.grd")), "old");
    } else {
        std::cerr << "chattr +i not supported here: immutable-file case skipped\n";
    }
    expect_nothing_cut(d.path);
}

// SIGINT, SIGTERM and SIGHUP in mid-run: the run stops at the end of the
// cycle under way, says where, finishes every product with what it holds and
// ends with 128 + the signal. The signal is sent once six grids of the series
// show the run is well under way; the run is far too long to end on its own.
TEST(FaultsRun, SignalStopsAtTheEndOfACycle) {
    temp_dir in;
    write_basin(in.path);
    struct signal_case {
        const char* sig;
        int number;
        bool netcdf_gauges;  // the gauges go to g.nc instead of the g.dat table
    };
    for (const auto& [sig, number, netcdf_gauges] :
         {signal_case{"INT", 2, false}, {"TERM", 15, false}, {"HUP", 1, true}}) {
        SCOPED_TRACE(sig);
        temp_dir d;
        const std::string cmd =
            "cd " + q(d.path) + " || exit; " + q(PELAGO_EXE) + " " + q(in.file("b.grd")) + " " +
            q(in.file("s.grd")) +
            " -t1 -N100000 -x2 -Gw,10 -M -Zst,10 -T1," + q(in.file("g.txt")) +
            (netcdf_gauges ? ",g.nc+n" : ",g.dat") + " -L" + q(in.file("tr.txt")) +
            ",tr.dat 2>err.txt & p=$!; "
            "until [ \"$(ls | grep -c '^st.nc0.*grd$')\" -ge 6 ]; do "
            "kill -0 $p 2>/dev/null || break; sleep 0.02; done; kill -" + sig + " $p; wait $p; echo $?";
        const run_result r = run_shell(cmd);
        const std::string err = read_file(d.file("err.txt"));
        EXPECT_EQ(std::atoi(r.out.c_str()), 128 + number) << err;
        const std::size_t at = err.find("PELAGO: stopped by signal " + std::to_string(number));
        ASSERT_NE(at, std::string::npos) << err;
        // "... at the end of cycle <n> of 100000, simulated time <n>.000 s"
        const int cycle = std::atoi(err.c_str() + err.find("cycle ", at) + 6);
        EXPECT_GT(cycle, 50);
        EXPECT_NE(err.find("simulated time " + std::to_string(cycle) + ".000 s", at),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("CPU secs/ticks"), std::string::npos);
        // Every product finished as at a normal end: the final grids of the
        // stop cycle, the stack closed with one layer per saved instant, the
        // gauge table one line per cycle, the tracer table one per cycle.
        EXPECT_TRUE(file_exists(d.file("st_max.grd")));
        char last_grid[32];
        std::snprintf(last_grid, sizeof last_grid, "st.nc%05d.grd", cycle - 1);
        EXPECT_TRUE(file_exists(d.file(last_grid))) << last_grid;
        EXPECT_EQ(nc_records(d.file("st.nc")), (cycle - 1) / 10 + 1 + ((cycle - 1) % 10 != 0));
        if (netcdf_gauges) {
            // Written at the end under a temporary name: complete, one sample per cycle.
            const run_result h = run_shell("ncdump -h " + q(d.file("g.nc")));
            EXPECT_NE(h.out.find("time = " + std::to_string(cycle) + " ;"), std::string::npos)
                << h.out;
        } else {
            int samples = 0;
            for (char ch : read_file(d.file("g.dat"))) samples += ch == '\n';
            EXPECT_EQ(samples, 7 + cycle);  // six header lines, ">XY", one line per cycle
        }
        int tracks = 0;
        for (char ch : read_file(d.file("tr.dat"))) tracks += ch == '\n';
        EXPECT_EQ(tracks, cycle);
        fs::remove(d.file("err.txt"));
        expect_nothing_cut(d.path);
    }
}

// A run killed without warning: the stack is synced after every layer, so it
// reads back with the layers written before the kill; the gauge table,
// flushed per line, ends with a whole line; no grid cut short lies under its
// final name (a temporary one may remain).
TEST(FaultsRun, KilledRunLeavesReadableProducts) {
    temp_dir in, d;
    write_basin(in.path);
    const std::string cmd =
        "cd " + q(d.path) + " || exit; " + q(PELAGO_EXE) + " " + q(in.file("b.grd")) + " " +
        q(in.file("s.grd")) + " -t1 -N100000 -x2 -Gw,10 -Zst,10 -T1," + q(in.file("g.txt")) +
        ",g.dat 2>/dev/null & p=$!; "
        "until [ \"$(ls | grep -c '^st.nc0.*grd$')\" -ge 6 ]; do "
        "kill -0 $p 2>/dev/null || break; sleep 0.02; done; kill -KILL $p; wait $p; echo $?";
    const run_result r = run_shell(cmd);
    EXPECT_EQ(std::atoi(r.out.c_str()), 128 + 9);
    // The grid of an instant is written before its layer of the stack.
    EXPECT_GE(nc_records(d.file("st.nc")), 5);
    const std::string table = read_file(d.file("g.dat"));
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.back(), '\n');
    for (const auto& e : fs::directory_iterator(d.path)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".grd") continue;
        EXPECT_EQ(fs::file_size(e.path()), 56u + 4u * N * N) << name;
    }
}

// A run refused at setup removes the products it created (here the gauge
// table, created before the stack was refused) and leaves an existing table
// untouched.
TEST(FaultsRun, RefusedRunLeavesNoFileOfItsOwn) {
    temp_dir d;
    write_basin(d.path);
    const std::vector<std::string> base{"b.grd", "s.grd", "-t1", "-N5", "-x1"};
    auto args = base;
    args.insert(args.end(), {"-T1,g.txt,new.dat", "-Znodir/st,1"});
    run_result r = run_pelago(args, d.path);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_FALSE(file_exists(d.file("new.dat")));

    write_file(d.file("old.dat"), "kept\n");
    args = base;
    args.insert(args.end(), {"-T1,g.txt,old.dat", "-Ltr.txt,trout.txt", "-Znodir/st,1"});
    r = run_pelago(args, d.path);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(read_file(d.file("old.dat")), "kept\n");
    EXPECT_FALSE(file_exists(d.file("trout.txt")));
    expect_nothing_cut(d.path);
}

// Tracer tracks that cannot be allocated stop the run instead of letting it
// go on without them, and the tracer table it created is removed. Tracks of
// 2e9 cycles cannot be had under a 4 GB address-space limit (in which
// AddressSanitizer cannot run).
TEST(FaultsRun, TracerMemoryFailingStopsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit does not leave room for AddressSanitizer";
#else
    temp_dir d;
    write_basin(d.path);
    const run_result t = run_shell("cd " + q(d.path) + " && ulimit -v 4000000 && " + q(PELAGO_EXE) +
                                   " b.grd s.grd -t1 -N2000000000 -x1 -M -Ltr.txt,trout.txt");
    EXPECT_EQ(t.status, 255) << t.err;
    EXPECT_NE(t.err.find("(tracers) could not allocate memory"), std::string::npos) << t.err;
    EXPECT_FALSE(file_exists(d.file("trout.txt")));
#endif
}
