// Straightforward against fused level steps, side by side, and the time to
// solution of a far-field run with and without skipping of water at rest.
//
//   bench_fused [--quick] [--sizes=2000,4000] [--steps=40]
//               [--threads=1,2,4,8,all] [--copy-gbs=X]
//               [--far-field=4000] [--far-minutes=60] [--far-dt=S] [--far-arrival] [--no-far-field]
//
// Kernel rates. Node updates per second on a synthetic geographical level
// (deep ocean, shelf, a coast with dry and inactive land, Manning friction,
// non-linear terms), bytes each path moves per node, and the fraction of the
// copy bandwidth that reaches. The fused arm is the cycle of the time loop
// (mass_swept, then momentum_swap_fused); skipping of water at rest is off
// here (start_rest_tracking is never called), so both arms sweep the whole
// level every step and the figures are those of full sweeps.
//
// A node update is one full step of one node: mass, x and y momentum and the
// time-level copies. Bytes per node, every array a pass streams counted once
// at 8 bytes:
//   straightforward  mass 48 (reads bat, etaa, fluxm_a, fluxn_a; writes etad,
//                    htotal_d); x and y momentum 64 each (read bat, etad,
//                    htotal_d, htotal_a, fluxm_a, fluxn_a; clear and write the
//                    target); four copies 64 (read and write)         = 240
//   fused            mass 48; x and y momentum in one sweep, 48 read + 16
//                    written (the clears hit cache); the copies read rows the
//                    sweep just read or wrote and write 32             = 144
// The bound of a path is its bytes per node at the copy bandwidth measured
// here (bytes read plus bytes written by a large multi-threaded memcpy).
//
// Far-field time to solution (--far-field=N nodes a side, default 4000, 800
// with --quick; --far-minutes=M simulated minutes, default 60, 10 with
// --quick; --far-dt=S imposes the time step, otherwise it keeps the Courant
// number of the northern row at 0.5; --far-arrival also writes the arrival,
// trough and inundation grids (-a); --no-far-field skips the section). A
// whole run of the program, in process through driver_main, on a geographic
// N x N level at 1 arc-minute from 140 E, 10 N over a 4000 m ocean (shoaling
// gently to 3500 m in the east), with an Okada thrust in the south-west
// corner as the source grid, maximum water level and four gauges. It runs
// twice with every worker: PELAGO_SKIP_REST=0 (every cycle sweeps the whole
// level) and the default (only the rectangle that can change is swept),
// prints the wall-clock time of each (setup, time loop and writing) and their
// ratio, and compares every file the two runs wrote byte for byte:
// "identical", or "DIFFER" and exit status 3. The case lives in a directory
// under /tmp that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "driver/run.h"
#include "io/surfer.h"
#include "solver/kernels/coefficients.h"
#include "solver/parallel/fused.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"
#include "source/okada.h"

using namespace pelago;
using namespace bench;
namespace fs = std::filesystem;

namespace {

constexpr double reference_bytes = 240.0;
constexpr double fused_bytes = 144.0;

// One step of level 0 as the time loop runs it with either solver path. The
// state's skipping of water at rest is off, so mass_swept sweeps every row.
void step(nest_state& s, bool fused) {
    if (fused) {
        mass_swept(s, 0);
        momentum_swap_fused(s, 0);
    } else {
        mass_fanout(s, 0);
        momentum_fanout(s, 0);
        swap_fanout(s, 0);
    }
}

uint64_t checksum(const nest_state& s) {
    uint64_t h = 1469598103934665603ull;
    for (const level_array<double>* a : {&s.etaa[0], &s.fluxm_a[0], &s.fluxn_a[0], &s.htotal_a[0]})
        for (double v : *a) {
            uint64_t b;
            std::memcpy(&b, &v, 8);
            h = (h ^ b) * 1099511628211ull;
        }
    return h;
}

// Node updates per second of `steps` steps, after one warm-up step. The steps
// are timed in four runs of a quarter each and the fastest run counts: the
// machine is shared, and the least disturbed run is the closest to what the
// code can do.
double measure(int n, int workers, int steps, bool fused, uint64_t& sum) {
    nest_state s;
    make_coast_level(s, n, workers, 20.0, 0.025);
    start_workers(s);
    step(s, fused);
    const int runs = steps >= 4 ? 4 : 1;
    const int per_run = steps / runs;
    double best = 1e30;
    for (int k = 0; k < runs; ++k) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < per_run; ++i) step(s, fused);
        best = std::min(best, seconds_since(t0));
    }
    for (int i = runs * per_run; i < steps; ++i) step(s, fused);  // the same state at the end
    sum = checksum(s);
    return static_cast<double>(n) * n * per_run / best;
}


// ---------------------------------------------------------------------------
// Far-field time to solution.

constexpr double arc_minute = 1.0 / 60.0;
constexpr double far_depth = 4000.0;         // metres, western edge (deepest)
constexpr double far_east_depth = 3500.0;    // metres, eastern edge
constexpr double far_lon0 = 140.0, far_lat0 = 10.0;
constexpr int source_nodes = 300;            // side of the sub-grid the source is computed on
constexpr double metres_per_degree = 111000.0;  // as the Courant check of the program
constexpr double g_check = 9.8;

// Removes the case directory however the section ends.
struct temp_case {
    fs::path dir;
    ~temp_case() {
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct far_case {
    int n = 0;
    double dt = 0;
    int cycles = 0;
    int gauge_interval = 1;
    double courant_checked = 0;  // dt over the program's dtCFL
    double courant_north = 0;    // dt * sqrt(g h) over the east-west spacing of the northern row
    double uplift_max = 0, uplift_min = 0, edge_tail = 0;
};

// Writes bathy.grd, source.grd and gauges.txt of an n x n case into dir.
//
// The source is the sea-floor displacement of the fault computed on the
// source_nodes x source_nodes nodes of the south-west corner and zero beyond.
// Given with -F, the closed-form deformation would be stored at every node of
// the level, and its 1/r^3 tail sets the whole ocean in motion at micro-metre
// amplitude from the first cycle, so that no water is ever at rest. A real
// far-field run starts from a compact source: the deformation computed over
// the region where it matters and handed over as a source grid. Cut at 300
// nodes (5 degrees) the field still has about 1 cm at the edge of the
// sub-grid (printed as the tail), a small step that the run carries away as
// a minor wave; it does not change what is timed.
int write_far_case(const fs::path& dir, far_case& fc) {
    const int n = fc.n;
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<float> z(nn);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            z[static_cast<std::size_t>(r) * n + c] = static_cast<float>(
                -(far_depth - (far_depth - far_east_depth) * c / (n - 1)));  // elevation, up
    if (write_grid_binary((dir / "bathy.grd").c_str(), far_lon0, far_lat0, arc_minute, arc_minute, 0,
                          0, n, n, n, z.data()) != 0)
        return -1;

    fault_params f;
    f.dip = 15, f.strike = 0, f.rake = 90;
    f.slip = 5, f.length = 150e3, f.width = 70e3, f.topDepth = 10e3;
    f.x_epic = far_lon0 + 1.5, f.y_epic = far_lat0 + 1.5;
    const int m = std::min(source_nodes, n);
    std::vector<double> sub(static_cast<std::size_t>(m) * m);
    if (okada_surface(m, m, far_lon0, far_lat0, arc_minute, arc_minute, 1, f, std::span<double>(sub)) != 0)
        return -1;
    std::fill(z.begin(), z.end(), 0.0f);
    fc.uplift_max = -1e30, fc.uplift_min = 1e30, fc.edge_tail = 0;
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) {
            const double v = sub[static_cast<std::size_t>(r) * m + c];
            z[static_cast<std::size_t>(r) * n + c] = static_cast<float>(v);
            fc.uplift_max = std::max(fc.uplift_max, v);
            fc.uplift_min = std::min(fc.uplift_min, v);
            if (r == m - 1 || c == m - 1) fc.edge_tail = std::max(fc.edge_tail, std::fabs(v));
        }
    if (write_grid_binary((dir / "source.grd").c_str(), far_lon0, far_lat0, arc_minute, arc_minute, 0,
                          0, n, n, n, z.data()) != 0)
        return -1;

    // One gauge beside the source, one at mid range, two far away.
    const double span = (n - 1) * arc_minute;
    std::ofstream g(dir / "gauges.txt");
    g << "# lon lat name\n";
    g << f.x_epic + 1.2 << ' ' << f.y_epic + 0.7 << " near\n";
    g << std::min(146.0, far_lon0 + 0.5 * span) << ' ' << std::min(14.0, far_lat0 + 0.5 * span)
      << " mid\n";
    g << far_lon0 + 0.9 * span << ' ' << far_lat0 + 0.1 * span << " far_east\n";
    g << far_lon0 + 0.9 * span << ' ' << far_lat0 + 0.9 * span << " far_north_east\n";
    g.close();
    if (!g) {
        std::fprintf(stderr, "bench_fused: cannot write %s\n", (dir / "gauges.txt").c_str());
        return -1;
    }
    return 0;
}

// The time step. The program checks dt against the spacing of the level in
// metres at 111 km per degree, but on a geographic level the east-west
// spacing of a row shrinks with the cosine of its latitude, and the solver is
// stable only under the Courant limit of the northern row: dt is taken so that
// the Courant number there stays at 0.5, in steps of 0.01 s. A given dt
// (given_dt > 0) is taken as it is.
void choose_time_step(far_case& fc, double minutes, double given_dt) {
    const double lat_north = far_lat0 + (fc.n - 1) * arc_minute;
    const double dy = arc_minute * metres_per_degree;
    const double dx_north = dy * std::cos(lat_north * 3.141592653589793 / 180.0);
    const double c = std::sqrt(g_check * far_depth);
    fc.dt = given_dt > 0 ? given_dt : std::floor(0.5 * std::min(dx_north, dy) / c * 100.0) / 100.0;
    fc.cycles = std::max(1, static_cast<int>(std::lround(minutes * 60.0 / fc.dt)));
    fc.gauge_interval = std::max(1, static_cast<int>(std::lround(30.0 / fc.dt)));  // every ~30 s
    fc.courant_checked = fc.dt * c / dy;
    fc.courant_north = fc.dt * c / std::min(dx_north, dy);
}

// Runs the program in process with `args` from the directory `cwd`; returns
// its exit status and the wall-clock seconds of the whole run.
int run_in_process(const std::vector<std::string>& args, const fs::path& cwd, double& seconds) {
    std::vector<std::string> words{"pelago"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const fs::path back = fs::current_path();
    fs::current_path(cwd);
    std::fflush(stdout);
    const auto t0 = clock_type::now();
    const int status = driver_main(static_cast<int>(words.size()), argv.data());
    seconds = seconds_since(t0);
    std::fflush(stderr);
    fs::current_path(back);
    return status;
}

bool read_file(const fs::path& p, std::string& bytes) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Compares every regular file of two directories, names and contents byte for
// byte; lists the files compared in `names`.
bool same_outputs(const fs::path& a, const fs::path& b, std::string& names) {
    std::vector<std::string> fa, fb;
    for (const auto& e : fs::directory_iterator(a))
        if (e.is_regular_file()) fa.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(b))
        if (e.is_regular_file()) fb.push_back(e.path().filename().string());
    std::sort(fa.begin(), fa.end());
    std::sort(fb.begin(), fb.end());
    bool same = !fa.empty() && fa == fb;
    if (!same) std::printf("  the two runs wrote different sets of files\n");
    for (const std::string& name : fa) {
        if (!names.empty()) names += ", ";
        std::string x, y;
        const bool ok = read_file(a / name, x) && read_file(b / name, y);
        names += name + " (" + std::to_string(x.size()) + " bytes";
        if (!ok || x != y) {
            same = false;
            names += ", DIFFER";
        }
        names += ")";
    }
    return same;
}

// 0 identical, 3 outputs differ, 1 the case or a run failed.
int far_field(int n, double minutes, double given_dt, int workers, bool arrival) {
    const double span = (n - 1) * arc_minute;
    far_case fc;
    fc.n = n;
    choose_time_step(fc, minutes, given_dt);
    std::printf("far-field time to solution: geographic level %d x %d at 1 arc-minute "
                "(%.2f..%.2f E, %.2f..%.2f N), ocean %.0f m deep shoaling to %.0f m eastwards\n",
                n, n, far_lon0, far_lon0 + span, far_lat0, far_lat0 + span, far_depth, far_east_depth);

    std::string templ = (fs::temp_directory_path() / "bench_fused_far_XXXXXX").string();
    if (!mkdtemp(templ.data())) {
        std::fprintf(stderr, "bench_fused: cannot create a directory under %s\n",
                     fs::temp_directory_path().c_str());
        return 1;
    }
    temp_case tc{templ};
    const fs::path whole = tc.dir / "whole", skip = tc.dir / "skip";
    fs::create_directory(whole);
    fs::create_directory(skip);
    if (write_far_case(tc.dir, fc) != 0) return 1;

    const int m = std::min(source_nodes, n);
    std::printf("  source: Okada thrust, dip 15, strike 0, rake 90, slip 5 m, 150 x 70 km, top at "
                "10 km, trace from %.1f E %.1f N;\n"
                "          computed on the %d x %d south-west nodes, zero beyond (uplift %.3f to "
                "%.3f m, |tail| at the sub-grid edge %.2g m)\n",
                far_lon0 + 1.5, far_lat0 + 1.5, m, m, fc.uplift_min, fc.uplift_max, fc.edge_tail);
    std::printf("  dt %g s (Courant %.3f as the program checks it, %.3f on the northern row), "
                "%d cycles = %.2f min, %d workers, 4 gauges every %d cycles, maximum water level%s\n",
                fc.dt, fc.courant_checked, fc.courant_north, fc.cycles, fc.cycles * fc.dt / 60.0,
                workers, fc.gauge_interval, arrival ? ", arrival grids (-a)" : "");
    std::fflush(stdout);

    char dt_arg[32], n_arg[32], t_arg[64], x_arg[32];
    std::snprintf(dt_arg, sizeof dt_arg, "-t%.17g", fc.dt);
    std::snprintf(n_arg, sizeof n_arg, "-N%d", fc.cycles);
    std::snprintf(t_arg, sizeof t_arg, "-T%d,../gauges.txt,g.dat", fc.gauge_interval);
    std::snprintf(x_arg, sizeof x_arg, "-x%d", workers);
    std::vector<std::string> args{"../bathy.grd", "../source.grd", "-f", dt_arg, n_arg, "-M",
                                  t_arg, x_arg};
    if (arrival) args.push_back("-a");  // arrival, trough and inundation grids too

    // The comparison is one of the fused solver with and without skipping.
    if (const char* solver = std::getenv("PELAGO_SOLVER"); solver && *solver) {
        std::printf("  (PELAGO_SOLVER=%s is ignored here: both runs use the fused solver)\n", solver);
        unsetenv("PELAGO_SOLVER");
    }
    double t_whole = 0, t_skip = 0;
    setenv("PELAGO_SKIP_REST", "0", 1);
    const int st_whole = run_in_process(args, whole, t_whole);
    unsetenv("PELAGO_SKIP_REST");
    const int st_skip = run_in_process(args, skip, t_skip);
    if (st_whole != 0 || st_skip != 0) {
        std::printf("  a run failed (exit status %d without skipping, %d with)\n", st_whole, st_skip);
        return 1;
    }

    const double updates = static_cast<double>(n) * n * fc.cycles;
    std::printf("%-36s %10s %22s\n", "  run", "wall s", "equiv. node updates/s");
    std::printf("%-36s %10.2f %22.4g\n", "  whole level (PELAGO_SKIP_REST=0)", t_whole,
                updates / t_whole);
    std::printf("%-36s %10.2f %22.4g\n", "  water at rest skipped (default)", t_skip,
                updates / t_skip);
    std::printf("  time to solution, whole / skipped: %.2f\n", t_whole / t_skip);
    std::string names;
    const bool same = same_outputs(whole, skip, names);
    std::printf("  output files: %s: %s\n\n", names.c_str(), same ? "identical" : "DIFFER");
    return same ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> sizes = {2000, 4000};
    std::vector<int> threads = {1, 2, 4, 8, all};
    int steps = 40;
    double given_bw = 0;
    bool quick = false, far_on = true;
    int far_n = 0;           // 0: the default of the mode
    double far_minutes = 0;  // 0: the default of the mode
    double far_dt = 0;       // 0: chosen from the northern row
    bool far_arrival = false;
    const char* usage =
        "usage: bench_fused [--quick] [--sizes=2000,4000] [--steps=40] "
        "[--threads=1,2,4,8,all] [--copy-gbs=X]\n"
        "                   [--far-field=4000] [--far-minutes=60] [--far-dt=S] [--far-arrival] [--no-far-field]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
            sizes = {1000};
            steps = 10;
        } else if (a.rfind("--sizes=", 0) == 0) {
            sizes = parse_list(a.substr(8), all);
        } else if (a.rfind("--steps=", 0) == 0) {
            steps = std::atoi(a.c_str() + 8);
        } else if (a.rfind("--threads=", 0) == 0) {
            threads = parse_list(a.substr(10), all);
        } else if (a.rfind("--copy-gbs=", 0) == 0) {
            given_bw = std::atof(a.c_str() + 11) * 1e9;
        } else if (a.rfind("--far-field=", 0) == 0) {
            far_n = std::atoi(a.c_str() + 12);
            if (far_n < 1) far_n = -1;
        } else if (a.rfind("--far-minutes=", 0) == 0) {
            far_minutes = std::atof(a.c_str() + 14);
            if (!(far_minutes > 0)) far_minutes = -1;
        } else if (a.rfind("--far-dt=", 0) == 0) {
            far_dt = std::atof(a.c_str() + 9);
            if (!(far_dt > 0)) far_dt = -1;
        } else if (a == "--far-arrival") {
            far_arrival = true;
        } else if (a == "--no-far-field") {
            far_on = false;
        } else {
            std::fprintf(stderr, "%s", usage);
            return 1;
        }
    }
    if (far_n == 0) far_n = quick ? 800 : 4000;
    if (far_minutes == 0) far_minutes = quick ? 10 : 60;
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    if (steps < 1 || threads.empty() ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 3; }) ||
        std::any_of(threads.begin(), threads.end(), [](int n) { return n < 1; })) {
        std::fprintf(stderr, "bench_fused: sizes, steps and worker counts must be positive\n");
        return 1;
    }
    // The source sub-grid must fit, and the northern row stay clear of the pole.
    if (far_on && (far_n < source_nodes || far_n > 4500 || far_minutes < 0 || far_dt < 0)) {
        std::fprintf(stderr, "bench_fused: --far-field takes %d to 4500 nodes, --far-minutes and "
                             "--far-dt positive numbers\n",
                     source_nodes);
        return 1;
    }

    const double bw = given_bw > 0 ? given_bw : copy_bandwidth(all);
    std::printf(
        "machine: %d hardware threads; copy bandwidth (read + write, %d threads): %.1f GB/s%s\n",
        all, all, bw / 1e9, given_bw > 0 ? " (given)" : "");
    std::printf("bytes per node update: straightforward %.0f, fused %.0f; bounds %.3g and %.3g "
                "node updates/s\n",
                reference_bytes, fused_bytes, bw / reference_bytes, bw / fused_bytes);
    std::printf("kernel rates: full sweeps of the level every step (skipping of water at rest "
                "off); fused = mass_swept + momentum_swap_fused as in the time loop\n\n");

    bool all_same = true;
    for (int n : sizes) {
        std::printf("geographic level %d x %d, %d steps, Manning on, non-linear\n", n, n, steps);
        std::printf("%8s %14s %8s %14s %8s %8s %10s\n", "workers", "straight n/s", "% bound",
                    "fused n/s", "% bound", "fused/st", "results");
        for (int w : threads) {
            uint64_t sum_ref = 0, sum_fused = 0;
            const double ref = measure(n, w, steps, false, sum_ref);
            const double fus = measure(n, w, steps, true, sum_fused);
            all_same = all_same && sum_ref == sum_fused;
            std::printf("%8d %14.4g %7.1f%% %14.4g %7.1f%% %8.2f %10s\n", w, ref,
                        100.0 * ref * reference_bytes / bw, fus, 100.0 * fus * fused_bytes / bw,
                        fus / ref, sum_ref == sum_fused ? "same" : "DIFFERENT");
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    const int far_status = far_on ? far_field(far_n, far_minutes, far_dt, all, far_arrival) : 0;
    if (far_status != 0) return far_status;
    return all_same ? 0 : 2;
}
