#include "solver/diagnostics/arrival.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "solver/constants.h"
#include "solver/parallel/parallel.h"
#include "solver/parallel/rest.h"
#include "solver/state.h"

namespace pelago {

namespace {

using constants::inactive_land;
constexpr double wet_start = constants::water_depth;  // total depth that counts as water at the start

// Node flags.
constexpr uint8_t ARRIVED = 1, TROUGH = 2, LAND = 4, DRY0 = 8, EXACT = 16, DONE = 32;

// Nodes are first tested in blocks: a block none of whose nodes departs from
// its 32-bit eta0 (`base`) by more than half the threshold holds no event,
// and is passed over. The test streams the surface and `base` and
// vectorises. A node that needs the full test at every step has base = +inf
// (always busy), one that is done base = NaN (never busy).
//
// The full test measures a wet node from its 32-bit eta0 (within 1e-7 of the
// initial surface), and a node that starts dry by its depth bat + eta in full
// precision: half the threshold leaves room for the rounding of its ground
// -bat to 32 bits, and a node whose ground rounds by more than a quarter of
// the threshold takes the full test at every step. So does land that starts
// under water, whose inundation counts whatever its surface does; its eta0
// waits in trough[] until its trough comes.
constexpr std::size_t block = 16;

// Two lanes of doubles: GCC and Clang compile these to the vector unit of
// any target.
typedef double lanes_d __attribute__((vector_size(16)));
typedef long long lanes_l __attribute__((vector_size(16)));

bool quiet_block(const double* eta, const float* base, double half) {
    lanes_l busy = {0, 0};
    const lanes_d h = {half, half};
    for (std::size_t i = 0; i < block; i += 2) {
        lanes_d e;
        std::memcpy(&e, eta + i, sizeof e);
        const lanes_d b = {static_cast<double>(base[i]), static_cast<double>(base[i + 1])};
        const lanes_d d = e - b;
        busy |= (d > h) | (d < -h);
    }
    return (busy[0] | busy[1]) == 0;
}

bool quiet_tail(const double* eta, const float* base, std::size_t k0, std::size_t k1, double half) {
    for (std::size_t k = k0; k < k1; ++k)
        if (std::fabs(eta[k] - static_cast<double>(base[k])) > half) return false;
    return true;
}

struct arrival_job {
    nest_state* s;
    int L;
    float t;
    // Rectangles whose surface may have changed since the last step (all of
    // the level unless water at rest is skipped); nothing else can hold an
    // event, and only the inundation of wet land there still counts.
    node_rect parts[5];
    int n_parts = 0;
    const double* eta = nullptr;  // the new surface
};

// Disjoint column ranges [first, second) of row r covered by the job's
// rectangles, in order; returns their number.
int row_spans(const arrival_job& j, int r, int spans[5][2]) {
    int n = 0;
    for (int i = 0; i < j.n_parts; ++i) {
        const node_rect& p = j.parts[i];
        if (r < p.r0 || r >= p.r1 || p.c0 >= p.c1) continue;
        int at = n++;
        while (at > 0 && spans[at - 1][0] > p.c0) {
            spans[at][0] = spans[at - 1][0], spans[at][1] = spans[at - 1][1];
            --at;
        }
        spans[at][0] = p.c0, spans[at][1] = p.c1;
    }
    int m = 0;  // merge overlapping or touching ranges
    for (int i = 0; i < n; ++i) {
        if (m > 0 && spans[i][0] <= spans[m - 1][1]) {
            spans[m - 1][1] = std::max(spans[m - 1][1], spans[i][1]);
        } else {
            spans[m][0] = spans[i][0], spans[m][1] = spans[i][1];
            ++m;
        }
    }
    return m;
}

void track_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const arrival_job& j = *static_cast<const arrival_job*>(ctx);
    nest_state& s = *j.s;
    arrival_state& a = s.arrival;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[j.L].nx);
    const double thr = a.threshold, half = 0.5 * thr;
    const float t = j.t;
    const double* eta = j.eta;
    const double* bat = s.bat[j.L].data();
    const float* base = a.base.data();
    float* arrival = a.arrival.data();
    float* trough = a.trough.data();
    uint32_t* wet = a.wet_steps.data();
    uint8_t* flags = a.flags.data();

    for (int r = first_row; r < end_row; ++r) {
        if (a.row_open[r] == 0) continue;
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        int spans[5][2];
        const int n_spans = row_spans(j, r, spans);
        // Land outside the spans is at rest: wet, it stays wet.
        int span = 0;
        for (int32_t i = a.land_first[r]; i < a.land_first[r + 1]; ++i) {
            const int c = a.land_cols[i];
            while (span < n_spans && spans[span][1] <= c) ++span;
            if (span < n_spans && spans[span][0] <= c) continue;
            const std::size_t k = row + static_cast<std::size_t>(c);
            if (!(flags[k] & DONE) && bat[k] + eta[k] > thr) ++wet[k];
        }
        int closed = 0;
        for (int sp = 0; sp < n_spans; ++sp) {
        const std::size_t end = row + static_cast<std::size_t>(spans[sp][1]);
        for (std::size_t k0 = row + static_cast<std::size_t>(spans[sp][0]); k0 < end; k0 += block) {
            const std::size_t k1 = k0 + block < end ? k0 + block : end;
            if (k1 - k0 == block ? quiet_block(eta + k0, base + k0, half) : quiet_tail(eta, base, k0, k1, half))
                continue;

            for (std::size_t k = k0; k < k1; ++k) {
                uint8_t f = flags[k];
                if (f & DONE) continue;
                const double e = eta[k];
                if (!(f & (LAND | DRY0 | EXACT))) {
                    // A wet sea node still waiting for its trough.
                    const double d = e - static_cast<double>(base[k]);
                    if (!(d > thr || d < -thr)) continue;
                    if (!(f & ARRIVED)) arrival[k] = t, f |= ARRIVED;
                    if (d < -thr) {
                        trough[k] = t, f |= TROUGH | DONE;  // nothing left to see at sea
                        a.base[k] = std::numeric_limits<float>::quiet_NaN();  // quiet from now on
                        ++closed;
                    }
                    flags[k] = f;
                    continue;
                }
                const double depth = bat[k] + e;
                if (f & TROUGH) {
                    // Land that started wet, after its trough: only the
                    // inundation is left to count.
                    if (depth > thr) ++wet[k];
                    continue;
                }
                // Dry at the start: eta0 is the ground, the departure the depth.
                const double eta0 = static_cast<double>(f & EXACT ? trough[k] : base[k]);
                const double d = f & DRY0 ? depth : e - eta0;
                if (d > thr || d < -thr) {
                    if (!(f & ARRIVED)) arrival[k] = t, f |= ARRIVED;
                    if (d < -thr) trough[k] = t, f |= TROUGH;
                }
                if (f & LAND) {
                    if (depth > thr) ++wet[k];
                } else if (f & TROUGH) {
                    f |= DONE;
                    a.base[k] = std::numeric_limits<float>::quiet_NaN();
                    ++closed;
                }
                flags[k] = f;
            }
        }
        }
        a.row_open[r] -= closed;
    }
}

}  // namespace

int start_arrival_tracking(nest_state& s, int L, double threshold) {
    arrival_state& a = s.arrival;
    if (!(threshold > 0)) {
        std::fprintf(stderr, "PELAGO: the arrival threshold must be positive (%g).\n", threshold);
        return -1;
    }
    const bool level_ok = L >= 0 && L < MAX_LEVELS && s.hdr[L].nx > 0 && s.hdr[L].ny > 0;
    const std::size_t nx = level_ok ? static_cast<std::size_t>(s.hdr[L].nx) : 0;
    const std::size_t ny = level_ok ? static_cast<std::size_t>(s.hdr[L].ny) : 0;
    const std::size_t nm = nx * ny;
    if (!level_ok || s.bat[L].size() < nm || s.etaa[L].size() < nm) {
        std::fprintf(stderr, "PELAGO: no grid %d to track the arrival times on.\n", L);
        return -1;
    }
    // The rows this process holds (every row but in a decomposed run); the
    // others stay closed and cost no memory.
    const field_rows held = committed_rows(s, L);
    if (alloc_array(a.base, nm, "(arrival_base)", held.first, held.end) ||
        alloc_array(a.arrival, nm, "(arrival)", held.first, held.end) ||
        alloc_array(a.trough, nm, "(trough)", held.first, held.end) ||
        alloc_array(a.wet_steps, nm, "(wet_steps)", held.first, held.end) ||
        alloc_array(a.flags, nm, "(arrival_flags)", held.first, held.end) ||
        alloc_array(a.row_open, ny, "(row_open)") || alloc_array(a.land_first, ny + 1, "(land_first)"))
        return -1;
    a.land_cols.clear();
    const double* bat = s.bat[L].data();
    const double* eta = s.etaa[L].data();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t r = 0; r < ny; ++r) {
        if (r * nx < held.first || (r + 1) * nx > held.end) {
            a.row_open[r] = 0;
            a.land_first[r + 1] = static_cast<int32_t>(a.land_cols.size());
            continue;
        }
        int open = 0;
        for (std::size_t k = r * nx; k < (r + 1) * nx; ++k) {
            const bool dry = !(bat[k] + eta[k] > wet_start);
            const double eta0 = dry ? -bat[k] : eta[k];  // a dry node's surface is its ground
            uint8_t f = dry ? DRY0 : 0;
            if (bat[k] < 0) f |= LAND;
            a.base[k] = static_cast<float>(eta0);
            if (dry ? std::fabs(static_cast<double>(a.base[k]) - eta0) > 0.25 * threshold : (f & LAND) != 0) {
                f |= EXACT;
                a.trough[k] = a.base[k];  // eta0 of land under water, until its trough
                a.base[k] = std::numeric_limits<float>::infinity();
            }
            if (bat[k] <= inactive_land) f = LAND | DONE, a.base[k] = nan;  // never gets water
            a.flags[k] = f;
            if (!(f & DONE)) ++open;
            if ((f & LAND) && !(f & DONE)) a.land_cols.push_back(static_cast<int32_t>(k - r * nx));
        }
        a.row_open[r] = open;
        a.land_first[r + 1] = static_cast<int32_t>(a.land_cols.size());
    }
    a.on = 1;
    a.threshold = threshold;
    a.level = L;
    a.substep = 0;
    return 0;
}

void track_arrival(nest_state& s, int L, double t, bool finished) {
    const arrival_state& a = s.arrival;
    if (!a.on || L != a.level) return;
    const std::size_t nm = static_cast<std::size_t>(s.hdr[L].nx) * static_cast<std::size_t>(s.hdr[L].ny);
    const level_array<double>& eta = finished ? s.etaa[L] : s.etad[L];
    if (a.flags.size() < nm || eta.size() < nm || s.bat[L].size() < nm) return;
    arrival_job job{&s, L, static_cast<float>(t), {}, 0, eta.data()};
    job.n_parts = step_parts(s, L, job.parts);
    run_bands(s, s.hdr[L].ny, track_band, &job);
}

void track_arrival_substep(nest_state& s, int L) {
    if (!s.arrival.on || L != s.arrival.level) return;
    const double t = s.sim_time + static_cast<double>(++s.arrival.substep) * s.dt[L];
    track_arrival(s, L, t);
}

float arrival_time(const nest_state& s, std::size_t k) {
    const arrival_state& a = s.arrival;
    return a.flags[k] & ARRIVED ? a.arrival[k] : std::numeric_limits<float>::quiet_NaN();
}

float trough_time(const nest_state& s, std::size_t k) {
    const arrival_state& a = s.arrival;
    return a.flags[k] & TROUGH ? a.trough[k] : std::numeric_limits<float>::quiet_NaN();
}

float inundation_duration(const nest_state& s, std::size_t k) {
    const arrival_state& a = s.arrival;
    if (!(a.flags[k] & LAND)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(static_cast<double>(a.wet_steps[k]) * s.dt[a.level]);
}

}  // namespace pelago
