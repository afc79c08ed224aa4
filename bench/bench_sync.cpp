// Cost of syncing the gridded netCDF products after every record.
//
// The bundled example (examples/run.sh: 401 x 401 nodes, 2000 steps, gauges,
// tracers, arrival grids, the picture) with -Zstack,100 -Aex.sww added, run
// in process through driver_main, alternately with the per-record nc_sync
// (the default) and without it (PELAGO_NO_RECORD_SYNC set), `--reps=R` times
// each (default 5). Prints the wall-clock time of every run, the median and
// the fastest of each kind, and the cost of the sync as a share of the
// fastest run without it; exit status 3 when that share is 2 % or more. The inputs are made by the
// make_example program found beside this one; the case lives in a directory
// under /tmp that is removed at the end.
//
//   build/bench_sync [--reps=R] [--workers=N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "driver/run.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

int run_example(const fs::path& dir, const fs::path& out, int workers, double& seconds) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    for (const char* f : {"bathy.grd", "gauges.txt", "tracers.txt"})
        fs::copy_file(dir / f, out / f, fs::copy_options::overwrite_existing);
    std::vector<std::string> words{"pelago",       "bathy.grd",
                                   "-f",           "-t1",
                                   "-N2000",       "-F15/0/90/4/100/40/5/-9.25/36.55",
                                   "-Geta,300",    "-M",
                                   "-Sn+m+s",      "-T10,gauges.txt",
                                   "-Ltracers.txt,tracks.dat",
                                   "-x" + std::to_string(workers),
                                   "-a0.02",       "-Iexample_max.png",
                                   "-Zstack,100",  "-Aex.sww"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const fs::path back = fs::current_path();
    fs::current_path(out);
    const auto t0 = clock_type::now();
    const int status = pelago::driver_main(static_cast<int>(words.size()), argv.data());
    seconds = seconds_since(t0);
    std::fflush(stderr);
    fs::current_path(back);
    return status;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5, workers = 8;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--workers=", 10) == 0)
            workers = std::max(1, std::atoi(argv[i] + 10));
        else {
            std::fprintf(stderr, "usage: %s [--reps=R] [--workers=N]\n", argv[0]);
            return 1;
        }
    }
    const fs::path maker = fs::absolute(fs::path(argv[0])).parent_path() / "make_example";
    char tmpl[] = "/tmp/bench_sync_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    std::string make = "'";
    make += maker.string();
    make += "' '";
    make += dir.string();
    make += "' >/dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "bench_sync: %s failed\n", maker.c_str());
        fs::remove_all(dir);
        return 1;
    }

    std::printf("example + -Zstack,100 -Aex.sww, %d workers, %d runs of each\n", workers, reps);
    std::vector<double> with_sync, without;
    int status = 0;
    for (int r = 0; r < reps && status == 0; ++r) {
        for (const bool sync : {true, false}) {
            if (sync)
                unsetenv("PELAGO_NO_RECORD_SYNC");
            else
                setenv("PELAGO_NO_RECORD_SYNC", "1", 1);
            double s = 0;
            status = run_example(dir, dir / (sync ? "sync" : "nosync"), workers, s);
            if (status != 0) {
                std::fprintf(stderr, "bench_sync: the run ended with status %d\n", status);
                break;
            }
            (sync ? with_sync : without).push_back(s);
            std::printf("  run %d %-12s %8.3f s\n", r + 1, sync ? "with sync" : "without sync", s);
        }
    }
    unsetenv("PELAGO_NO_RECORD_SYNC");
    fs::remove_all(dir);
    if (status != 0) return 1;
    // The fastest run of each kind is the one least disturbed by the rest of
    // a shared machine; the medians are printed beside it.
    const double a = *std::min_element(with_sync.begin(), with_sync.end());
    const double b = *std::min_element(without.begin(), without.end());
    const double share = (a - b) / b * 100.0;
    std::printf("median with sync %.3f s, without %.3f s\n", median(with_sync), median(without));
    std::printf("fastest with sync %.3f s, without %.3f s: the sync costs %+.2f %% of the run\n", a,
                b, share);
    return share < 2.0 ? 0 : 3;
}
