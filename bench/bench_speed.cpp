// Node updates per second of whole-level sweeps, for one or more builds of
// the program side by side in the same run.
//
//   bench_speed [--exe=PATH]... [--n=1500] [--cycles=60] [--repeats=3]
//               [--threads=1,all] [--core=C] [--modes=friction,plain,linear]
//               [--dir=DIR]
//   bench_speed --list-targets
//
// The case: a geographic level of n x n nodes at 0.01 degree from 140 E, 30 N
// (30 to 45 N for n = 1500), 4000 m of ocean over the western 80 %, rising in
// a straight slope to 100 m of land at the eastern edge (inactive above
// 50 m); the whole sea moving from the first cycle with a surface of
// 0.5 cos(2 pi c/375) cos(2 pi r/375) m. Modes: "friction" (non-linear,
// Manning 0.025 everywhere), "plain" (non-linear, no friction), "linear" (-L,
// no friction). Every run sweeps the whole level (PELAGO_SKIP_REST=0).
//
// Each executable (--exe, repeatable; default the pelago built beside this
// program) runs as a child process: once for `cycles` + 5 cycles and once for
// 5, and the difference of the two wall times is the time of `cycles`
// cycles, without the reading of the grids, the set-up and the output (one
// gauge, written once). The
// executables take turns, `repeats` times, and the fastest difference of
// each counts (the machine may be shared). With one thread (-x1) the child is
// pinned to one core (--core, default the last one this process may use);
// with more threads it may use every core this process may use.
//
// --list-targets prints the instruction sets of the vector kernels that this
// build and processor have, best first, one a line (the names
// PELAGO_SIMD_TARGET takes), and exits.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "io/surfer.h"
#include "solver/kernels/simd.h"

namespace fs = std::filesystem;
using bench::clock_type;
using bench::seconds_since;

namespace {

constexpr double inc = 0.01;  // degrees
constexpr double lon0 = 140.0, lat0 = 30.0;

int write_case(const fs::path& dir, int n) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<float> z(nn), eta(nn);
    const double two_pi = 2 * 3.141592653589793;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double u = static_cast<double>(c) / (n - 1);
            const double elevation = u < 0.8 ? -4000.0 : -4000.0 + (u - 0.8) / 0.2 * 4100.0;
            const std::size_t k = static_cast<std::size_t>(r) * n + c;
            z[k] = static_cast<float>(elevation);
            eta[k] = elevation < 0 ? static_cast<float>(0.5 * std::cos(two_pi * c / 375.0) *
                                                        std::cos(two_pi * r / 375.0))
                                   : 0.0f;
        }
    if (pelago::write_grid_binary((dir / "bathy.grd").c_str(), lon0, lat0, inc, inc, 0, 0, n, n, n,
                          z.data()) != 0)
        return -1;
    if (pelago::write_grid_binary((dir / "surface.grd").c_str(), lon0, lat0, inc, inc, 0, 0, n, n,
                                  n, eta.data()) != 0)
        return -1;
    // One gauge in mid-ocean, written once: the program wants an output.
    std::ofstream g(dir / "gauges.txt");
    g << lon0 + inc * (n / 3) << " " << lat0 + inc * (n / 2) << "\n";
    return g ? 0 : -1;
}

std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    return cores;
}

// Runs exe with args in dir, on the given cores; wall seconds, or -1 on failure.
double run_child(const std::string& exe, const std::vector<std::string>& args,
                 const fs::path& dir, const std::vector<int>& cores) {
    std::fflush(stdout);
    const auto t0 = clock_type::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores) CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("run.log", "w", stderr))
            _exit(126);
        setenv("PELAGO_SKIP_REST", "0", 1);
        std::vector<char*> argv;
        std::vector<std::string> words{exe};
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    const double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return s;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return in ? a + " " + b + " " + c : "unknown";
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> exes;
    int n = 1500, cycles = 60, repeats = 3, core = -1;
    std::string threads_text = "1,all", modes_text = "friction,plain,linear";
    fs::path dir;
    const char* usage =
        "usage: bench_speed [--exe=PATH]... [--n=1500] [--cycles=60] [--repeats=3]\n"
        "                   [--threads=1,all] [--core=C] [--modes=friction,plain,linear] "
        "[--dir=DIR]\n";
    if (argc == 2 && std::strcmp(argv[1], "--list-targets") == 0) {
        for (const std::string& t : pelago::simd_targets()) std::printf("%s\n", t.c_str());
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key) -> const char* {
            const std::size_t l = std::strlen(key);
            return a.compare(0, l, key) == 0 ? argv[i] + l : nullptr;
        };
        if (const char* v = value("--exe=")) exes.push_back(fs::absolute(v).string());
        else if (const char* v = value("--n=")) n = std::atoi(v);
        else if (const char* v = value("--cycles=")) cycles = std::atoi(v);
        else if (const char* v = value("--repeats=")) repeats = std::atoi(v);
        else if (const char* v = value("--threads=")) threads_text = v;
        else if (const char* v = value("--core=")) core = std::atoi(v);
        else if (const char* v = value("--modes=")) modes_text = v;
        else if (const char* v = value("--dir=")) dir = v;
        else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (n < 16 || n > 32767 || cycles < 1 || repeats < 1) {
        std::fprintf(stderr, "bench_speed: --n takes 16 to 32767 nodes, --cycles and --repeats "
                             "positive counts\n");
        return 2;
    }
    if (exes.empty())
        exes.push_back((fs::canonical("/proc/self/exe").parent_path() / "pelago").string());
    const std::vector<int> cores = allowed_cores();
    if (cores.empty()) {
        std::fprintf(stderr, "bench_speed: cannot read the cores this process may use\n");
        return 1;
    }
    if (core < 0) core = cores.back();
    const std::vector<int> thread_counts =
        bench::parse_list(threads_text, static_cast<int>(cores.size()));
    std::vector<std::string> modes;
    {
        std::stringstream ss(modes_text);
        for (std::string m; std::getline(ss, m, ',');)
            if (m == "friction" || m == "plain" || m == "linear") modes.push_back(m);
            else {
                std::fprintf(stderr, "bench_speed: unknown mode %s\n", m.c_str());
                return 2;
            }
    }

    const bool own_dir = dir.empty();
    if (own_dir) {
        char tmpl[] = "/tmp/bench_speed.XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::fprintf(stderr, "bench_speed: cannot create a directory under /tmp\n");
            return 1;
        }
        dir = tmpl;
    }
    fs::create_directories(dir);
    if (write_case(dir, n) != 0) {
        std::fprintf(stderr, "bench_speed: cannot write the grids into %s\n", dir.c_str());
        return 1;
    }

    std::printf("machine: %s, %u hardware threads, %zu usable here; load average %s\n",
                cpu_model().c_str(), std::thread::hardware_concurrency(), cores.size(),
                load_average().c_str());
    std::printf("vector kernels of this build: %s (available:", pelago::simd_target().c_str());
    for (const std::string& t : pelago::simd_targets()) std::printf(" %s", t.c_str());
    std::printf(")\n");
    std::printf("case: geographic %d x %d at %g degree, 4000 m ocean to land in the east, the whole "
                "sea moving; %d cycles timed (%d + 5 minus 5), fastest of %d, whole sweeps "
                "(PELAGO_SKIP_REST=0)\n",
                n, n, inc, cycles, cycles, repeats);
    for (std::size_t e = 0; e < exes.size(); ++e)
        std::printf("  [%zu] %s\n", e, exes[e].c_str());

    const double dt = 1.5;  // Courant 0.38 on the northern row at 4000 m
    const double updates = static_cast<double>(n) * n * cycles;
    std::printf("\n%-9s %-8s %5s %12s %14s %10s  %s\n", "mode", "threads", "exe", "seconds",
                "node upd/s", "vs [0]", "load");
    int failures = 0;
    for (const std::string& mode : modes) {
        for (int t : thread_counts) {
            std::vector<int> use = t == 1 ? std::vector<int>{core} : cores;
            std::vector<double> best(exes.size(), 1e30);
            std::vector<std::string> loads(exes.size());
            for (int rep = 0; rep < repeats; ++rep) {
                for (std::size_t e = 0; e < exes.size(); ++e) {
                    auto args = [&](int cyc) {
                        std::vector<std::string> a{"../bathy.grd", "../surface.grd", "-f",
                                                   "-T100000,../gauges.txt,g.dat",
                                                   "-t" + std::to_string(dt),
                                                   "-N" + std::to_string(cyc),
                                                   "-x" + std::to_string(t)};
                        if (mode == "friction") a.push_back("-X0.025");
                        if (mode == "linear") a.push_back("-L");
                        return a;
                    };
                    const fs::path run = dir / ("run" + std::to_string(e));
                    fs::create_directories(run);
                    const double t_short = run_child(exes[e], args(5), run, use);
                    const double t_long = run_child(exes[e], args(cycles + 5), run, use);
                    if (t_short < 0 || t_long < 0) {
                        std::printf("  %s failed (%s, %d threads); see %s\n", exes[e].c_str(),
                                    mode.c_str(), t, (run / "run.log").c_str());
                        ++failures;
                        continue;
                    }
                    if (t_long - t_short < best[e]) {
                        best[e] = t_long - t_short;
                        loads[e] = load_average();
                    }
                }
            }
            for (std::size_t e = 0; e < exes.size(); ++e) {
                if (best[e] >= 1e30) continue;
                const double rate = updates / best[e];
                const double ratio = best[0] < 1e30 ? best[0] / best[e] : 0;
                std::printf("%-9s %-8d %5zu %12.3f %14.4g %9.2fx  %s\n", mode.c_str(), t, e,
                            best[e], rate, ratio, loads[e].c_str());
            }
        }
    }
    if (own_dir) fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
