// Fuzz target: the command-line parser and the checks after the scan, with
// an argument vector built from the input (one argument per line; a NUL byte
// also ends an argument; a final newline does not start an empty one).
//
// Invariants checked besides the sanitizers (libFuzzer itself reports a
// target that calls exit):
//  - the parser answers 1 (usage) only without arguments, -1 exactly when
//    errors were counted, 0 otherwise;
//  - nothing is written to standard output;
//  - an accepted command line keeps its texts within their limits and its
//    counts in range (workers >= 1, decimation >= 1, save level >= 0, a prism
//    matrix of at least 1 x 1, a saving interval >= 0), every number it took
//    is finite, and the checks after the scan add errors only.
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/history.h"
#include "fuzz_common.h"

namespace {

// Standard output goes to a scratch file whose size must stay 0.
int stdout_fd = -1;

bool stdout_untouched() {
    std::fflush(stdout);
    struct stat st {};
    return fstat(stdout_fd, &st) == 0 && st.st_size == 0;
}

std::vector<std::string> split_arguments(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"pelago"};
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' || c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) args.push_back(cur);
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string out = fuzzutil::make_scratch("stdout");
    if (!std::freopen(out.c_str(), "w", stdout)) std::abort();
    stdout_fd = fileno(stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args = split_arguments(data, size);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    pelago::EPS4 = 1.0e-4;  // the process-wide constant that -EPS4= sets
    pelago::run_config cfg;
    pelago::nest_state s;
    pelago::init_nest_state(s);

    const int rc = pelago::parse_command_line(argc, argv.data(), cfg, s);
    fuzzutil::check(rc == -1 || rc == 0 || rc == 1, "pelago fuzz: parser result out of range");
    fuzzutil::check((rc == 1) == (argc == 1), "pelago fuzz: usage answer with arguments");
    fuzzutil::check((rc == -1) == (cfg.error_count > 0), "pelago fuzz: result and error count differ");
    fuzzutil::check(stdout_untouched(), "pelago fuzz: the parser wrote to standard output");
    if (rc != 0) return 0;

    const int before = cfg.error_count;
    const int added = pelago::post_scan_checks(cfg, s);
    fuzzutil::check(added >= 0 && cfg.error_count == before + added, "pelago fuzz: post-scan count");
    cfg.cmd_line = pelago::command_line_text(argc, argv.data());
    pelago::check_command_line_length(cfg);
    fuzzutil::check(stdout_untouched(), "pelago fuzz: the checks wrote to standard output");

    fuzzutil::check(s.n_workers >= 1 && cfg.decim >= 1 && cfg.save_level >= 0,
                    "pelago fuzz: count out of range");
    if (cfg.prism_mode != 0)
        fuzzutil::check(cfg.prism_rows >= 1 && cfg.prism_cols >= 1, "pelago fuzz: empty prism matrix");
    fuzzutil::check(cfg.grid_interval >= 0, "pelago fuzz: negative saving interval");
    // Every number an accepted command line stores as it was given is finite.
    bool finite = std::isfinite(cfg.dt) && std::isfinite(cfg.z_offset) &&
                  std::isfinite(cfg.time_jump) && std::isfinite(s.coriolis_lat) &&
                  std::isfinite(s.run_time_jump) && std::isfinite(s.manning_depth);
    for (double v : cfg.region) finite = finite && std::isfinite(v);
    for (double v : {cfg.dip, cfg.strike, cfg.rake, cfg.slip, cfg.x_epic, cfg.y_epic})
        finite = finite && std::isfinite(v);
    fuzzutil::check(finite, "pelago fuzz: a non-finite number was accepted");
    using pelago::MAX_FILE_NAME;
    for (const std::string* t : {&cfg.bathy_file, &cfg.source_file, &cfg.BCfile, &cfg.maregs,
                                 &cfg.outmaregs, &cfg.in_fname, &cfg.sww_file, &cfg.most_base,
                                 &cfg.momentM, &cfg.momentN, &cfg.long_beach_file,
                                 &cfg.short_beach_file, &cfg.grid_stem})
        fuzzutil::check(t->size() <= static_cast<std::size_t>(MAX_FILE_NAME),
                        "pelago fuzz: a file name longer than its limit");
    for (const std::string& t : cfg.nested_bathy_files)
        fuzzutil::check(t.size() <= static_cast<std::size_t>(MAX_FILE_NAME),
                        "pelago fuzz: a nested file name longer than its limit");
    fuzzutil::check(cfg.out_fname.size() <= static_cast<std::size_t>(pelago::MAX_TRACER_OUT_NAME),
                    "pelago fuzz: tracer output name longer than its limit");
    fuzzutil::check(cfg.cmd_line.size() <= static_cast<std::size_t>(pelago::MAX_CMD_LINE),
                    "pelago fuzz: command line longer than its limit");
    return 0;
}
