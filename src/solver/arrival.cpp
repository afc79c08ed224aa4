#include "solver/arrival.h"

#include <cmath>
#include <limits>

#include "solver/parallel.h"
#include "solver/state.h"

namespace pelago {

namespace {

constexpr double inactive_land = -50.0;  // bat at or below this never gets water
constexpr double wet_start = 1.0e-10;    // total depth that counts as water at the start

// Node flags. A node with none of LAND, DRY0 (dry at the start), RAISED (a
// surface not at 0 at the start) and DONE is a sea node still waiting for its
// trough whose initial surface is 0: the departure is its surface, and the
// tracker reads nothing but its flag and its surface.
constexpr uint8_t ARRIVED = 1, TROUGH = 2, LAND = 4, DRY0 = 8, RAISED = 16, DONE = 32;
constexpr uint8_t SLOW = LAND | DRY0 | RAISED | DONE;
constexpr std::size_t chunk = 16;
// An initial surface within this fraction of the threshold from 0 counts as
// 0 (the far tail of a source): the departures shift by at most that much.
constexpr double still = 1.0e-3;

struct arrival_job {
    nest_state* s;
    int L;
    float t;
};

// One node that is not a plain wet sea node, or that just departed.
inline void node_event(uint8_t& f, double d, double depth, double thr, float t, float& arrival,
                       float& trough, uint32_t& wet) {
    if (d > thr || d < -thr) {
        if (!(f & ARRIVED)) arrival = t, f |= ARRIVED;
        if (d < -thr && !(f & TROUGH)) trough = t, f |= TROUGH;
    }
    if (f & LAND) {
        if (depth > thr) ++wet;
    } else if ((f & (ARRIVED | TROUGH)) == (ARRIVED | TROUGH)) {
        f |= DONE;
    }
}

void track_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const arrival_job& j = *static_cast<const arrival_job*>(ctx);
    nest_state& s = *j.s;
    arrival_state& a = s.arrival;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[j.L].nx);
    const double thr = a.threshold;
    const float t = j.t;
    const double* eta = s.etad[j.L].data();
    const double* bat = s.bat[j.L].data();
    float* arrival = a.arrival.data();
    float* trough = a.trough.data();
    uint32_t* wet = a.wet_steps.data();
    uint8_t* flags = a.flags.data();

    for (int r = first_row; r < end_row; ++r) {
        if (a.row_open[r] == 0) continue;
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        int closed = 0;
        const std::size_t end = row + nx;
        for (std::size_t k = row; k < end; ++k) {
            // Blocks of quiet wet sea nodes are passed over by a test that
            // vectorises: no flag of the slow kind, no departure.
            if ((k - row) % chunk == 0 && k + chunk <= end) {
                bool busy = false;
                for (std::size_t i = k; i < k + chunk; ++i)
                    busy |= ((flags[i] & SLOW) != 0) | (std::fabs(eta[i]) > thr);
                if (!busy) {
                    k += chunk - 1;
                    continue;
                }
            }
            uint8_t f = flags[k];
            if (!(f & SLOW)) {
                // A wet sea node from a surface at 0, still waiting for its
                // trough (one that has seen it is done).
                const double d = eta[k];
                if (!(d > thr || d < -thr)) continue;
                node_event(f, d, 0.0, thr, t, arrival[k], trough[k], wet[k]);
                closed += (f & DONE) ? 1 : 0;
                flags[k] = f;
                continue;
            }
            if (f & DONE) continue;
            const double e = eta[k];
            const double depth = bat[k] + e;
            if (f & TROUGH) {
                // Land that started wet, after its trough (eta0 is gone):
                // only the inundation is left to count.
                if (depth > thr) ++wet[k];
                continue;
            }
            // Dry at the start: eta0 is the ground -bat, the departure the depth.
            const double d = f & DRY0 ? depth : e - static_cast<double>(trough[k]);
            node_event(f, d, depth, thr, t, arrival[k], trough[k], wet[k]);
            closed += (f & DONE) ? 1 : 0;
            flags[k] = f;
        }
        a.row_open[r] -= closed;
    }
}

}  // namespace

int start_arrival_tracking(nest_state& s, int L, double threshold) {
    arrival_state& a = s.arrival;
    if (L < 0 || L >= MAX_LEVELS) return -1;
    const level_header& h = s.hdr[L];
    const std::size_t nx = static_cast<std::size_t>(h.nx), ny = static_cast<std::size_t>(h.ny);
    const std::size_t nm = nx * ny;
    if (nm == 0 || s.bat[L].size() < nm || s.etaa[L].size() < nm) return -1;
    if (alloc_array(a.arrival, nm, "(arrival)") || alloc_array(a.trough, nm, "(trough)") ||
        alloc_array(a.wet_steps, nm, "(wet_steps)") || alloc_array(a.flags, nm, "(arrival_flags)") ||
        alloc_array(a.row_open, ny, "(row_open)"))
        return -1;
    const double* bat = s.bat[L].data();
    const double* eta = s.etaa[L].data();
    for (std::size_t r = 0; r < ny; ++r) {
        int open = 0;
        for (std::size_t k = r * nx; k < (r + 1) * nx; ++k) {
            uint8_t f = 0;
            if (bat[k] <= inactive_land) f = LAND | DONE;  // never gets water
            else if (bat[k] < 0) f = LAND;
            if (!(bat[k] + eta[k] > wet_start)) f |= DRY0;
            else if (std::fabs(eta[k]) > still * threshold) f |= RAISED, a.trough[k] = static_cast<float>(eta[k]);
            a.flags[k] = f;
            if (!(f & DONE)) ++open;
        }
        a.row_open[r] = open;
    }
    a.on = 1;
    a.threshold = threshold;
    a.level = L;
    a.substep = 0;
    return 0;
}

void track_arrival(nest_state& s, int L, double t) {
    const arrival_state& a = s.arrival;
    if (!a.on || L != a.level) return;
    const std::size_t nm = static_cast<std::size_t>(s.hdr[L].nx) * static_cast<std::size_t>(s.hdr[L].ny);
    if (a.flags.size() < nm || s.etad[L].size() < nm || s.bat[L].size() < nm) return;
    arrival_job job{&s, L, static_cast<float>(t)};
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
