// Fuzz target: the fault-file reader (both layouts), on a Cartesian and a
// geographic grid, and the superposition of what it accepts on a 4 x 3 grid.
//
// Invariants checked besides the sanitizers:
//  - a refused file leaves no subfault, an accepted one at least one;
//  - every accepted subfault is finite, dips strictly between 0 and 90
//    degrees, is longer and wider than 0 and has its upper edge at or below
//    the sea floor; its times are not negative;
//  - the superposed surface is finite wherever it is computed.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "source/fault_file.h"

namespace {

const std::string& input_path() {
    static const std::string p = fuzzutil::make_scratch("faults");
    return p;
}

bool finite_fault(const pelago::subfault& s) {
    const pelago::fault_params& f = s.f;
    const double v[] = {f.dip,   f.strike,   f.rake,   f.slip,  f.length, f.width,
                        f.topDepth, f.x_epic, f.y_epic, s.t_rup, s.t_ris, s.t_fal};
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    fuzzutil::write_file(path, data, size);
    for (int geographic = 0; geographic < 2; ++geographic) {
        pelago::fault_set set;
        const int rc = pelago::read_fault_file(path.c_str(), geographic, set);
        fuzzutil::check(rc == 0 || rc == -1, "pelago fuzz: fault reader status");
        if (rc != 0) {
            fuzzutil::check(set.faults.empty(), "pelago fuzz: refused fault file left subfaults");
            continue;
        }
        fuzzutil::check(!set.faults.empty() && (set.layout == 1 || set.layout == 2),
                        "pelago fuzz: accepted fault file without subfaults or layout");
        for (const pelago::subfault& s : set.faults) {
            fuzzutil::check(finite_fault(s), "pelago fuzz: subfault not finite");
            fuzzutil::check(s.f.dip > 0 && s.f.dip < 90, "pelago fuzz: subfault dip out of range");
            fuzzutil::check(s.f.length > 0 && s.f.width > 0, "pelago fuzz: subfault size");
            fuzzutil::check(s.f.topDepth >= 0, "pelago fuzz: subfault above the sea floor");
            fuzzutil::check(s.t_rup >= 0 && s.t_ris >= 0 && s.t_fal >= 0,
                            "pelago fuzz: negative subfault time");
        }
        if (set.faults.size() > 64) continue;  // keeps every run short
        std::vector<double> out(12), scratch;
        const double inc = geographic ? 0.1 : 1000.0;
        const double x0 = geographic ? -10.0 : 0.0, y0 = geographic ? 36.0 : 0.0;
        if (pelago::superpose_faults(4, 3, x0, y0, inc, inc, geographic, set.faults, out,
                                     scratch) == 0)
            for (double v : out) fuzzutil::check(std::isfinite(v), "pelago fuzz: surface not finite");
    }
    return 0;
}
