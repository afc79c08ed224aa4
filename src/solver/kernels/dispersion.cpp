#include "solver/kernels/dispersion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "solver/constants.h"
#include "solver/parallel/bands.h"
#include "solver/parallel/parallel.h"

// This file is compiled three times: as it stands, for any x86-64
// processor, and from dispersion_avx2.cpp and dispersion_avx3.cpp with every
// function below made for AVX2 and for AVX-512 (the same operations on wider
// vectors; no fused multiply-add, so every value is the same to the bit).
// dispersion_step runs the one of the instruction set of the fused path's
// vector kernels (solver/kernels/simd.h): AVX-512 from AVX3 on, AVX2 from
// AVX2 on, otherwise the baseline. The functions of the headers above keep
// the baseline instruction set, so that the copies the linker keeps run on
// any processor.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PELAGO_DISPERSION_HAS_VECTORS 1
#endif
#if PELAGO_DISPERSION_VECTORS == 3
#pragma GCC target("avx2,avx512f,avx512vl,avx512bw,avx512dq")
#define PELAGO_DISPERSION_STEP dispersion_step_avx3
#elif PELAGO_DISPERSION_VECTORS == 2
#pragma GCC target("avx2")
#define PELAGO_DISPERSION_STEP dispersion_step_avx2
#elif defined(PELAGO_DISPERSION_HAS_VECTORS) && defined(PELAGO_HAVE_HWY)
#include <hwy/targets.h>
#endif

namespace pelago {

namespace {

using constants::earth_radius;
using constants::flux_wet_depth;
using constants::g;
using constants::inactive_land;
using constants::pi;

// Thresholds of the weight (see dispersion.h).
constexpr double shallow_off = 0.05, shallow_full = 0.1;  // h / dx_min
constexpr double break_start = 0.5;  // d(eta)/dt / sqrt(g H): the eddy viscosity starts (full at twice)
constexpr double break_memory = 1.0;  // decay time of the viscosity over sqrt(H / g)
constexpr double memory_floor = 1e-6;  // a remembered viscosity below this nu dt / dx^2 is dropped
constexpr double mixing = 1.2;       // mixing length of a breaking front over the water depth
constexpr double height_off = 1.2, height_full = 0.9;     // eta / h
constexpr double slope_off = 0.5, slope_full = 0.3;       // |grad h|
constexpr int edge_off = 2, edge_ramp = 4;                // cells from the level's edge
constexpr int front_off = 2, front_ramp = 3;              // cells from a dry node
constexpr int front_reach = front_off + front_ramp;       // beyond: no dry node matters
static_assert(dispersion_halo_rows >= front_reach + 1, "the halo of the weights");
static_assert(dispersion_halo_rows >= HALO_ROWS, "a band's held rows lie within its work rows");
constexpr int x_rows = 4;  // rows the x solve runs side by side

// 0 at `off`, 1 at `full`, linear between (either order).
inline double ramp(double x, double off, double full) {
    const double t = (x - off) / (full - off);
    return t <= 0 ? 0.0 : (t >= 1 ? 1.0 : t);
}

struct job {
    nest_state* s;
    dispersion_level* d;
    int L;
    int nx, ny;
    double dy;  // y spacing in metres
    bool first;  // the other direction's increments are taken as 0
    bool last;   // the last solve of its direction: it writes the fluxes
    // The y-face couplings, made with the weights on a level held whole
    // (null: the column solves make them from the weights and depths).
    const float* ey = nullptr;
};

// Raw weight of every node (negative on inactive land, which takes no part
// in the smoothing) into tmp, and the distance along the row to the nearest
// dry node (front_reach + 1 when none is that close) into cp.
// The part of the raw weight that depends on the bed alone (shallow water
// for the cell size, the level's edges, the slope), once per level: into
// wbed, -1 on inactive land.
void weights_bed(void* ctx, int, int r0, int r1) {
    job& j = *static_cast<job*>(ctx);
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* bat = s.bat[L].data();
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double dx = d.dxm[r], dy = j.dy;
        const double dmin = std::min(dx, dy);
        // Distance to the west and east edges counts where the edge node of
        // the row is active; to the south and north ones per column below.
        const bool west = bat[row] > inactive_land, east = bat[row + nx - 1] > inactive_land;
        // Rows 0 and ny-1 of a level split among processes come from their
        // owners.
        const bool given = d.link && d.link->edge_bat.size() >= 2 * static_cast<std::size_t>(nx);
        const double* south = given ? d.link->edge_bat.data() : bat;
        const double* north =
            given ? south + nx : bat + static_cast<std::size_t>(ny - 1) * nx;
        for (int c = 0; c < nx; ++c) {
            const std::size_t k = row + c;
            const double h = bat[k];
            if (h <= inactive_land) {
                d.wbed[k] = -1.0f;
                d.wedge[k] = 0.0f;
                continue;
            }
            double w = ramp(h / dmin, shallow_off, shallow_full);
            int e = nx + ny;
            if (west) e = std::min(e, c);
            if (east) e = std::min(e, nx - 1 - c);
            if (south[c] > inactive_land) e = std::min(e, r);
            if (north[c] > inactive_land) e = std::min(e, ny - 1 - r);
            const double we = ramp(static_cast<double>(e), edge_off, edge_off + edge_ramp);
            d.wedge[k] = static_cast<float>(we);
            w = std::min(w, we);
            if (w > 0) {
                // Largest one-sided difference on each axis, over the active
                // neighbours: a single-node spike is seen from both sides.
                auto diff = [&](std::size_t kk, bool inside) {
                    return inside && bat[kk] > inactive_land ? std::fabs(bat[kk] - h) : 0.0;
                };
                const double sx = std::max(diff(k - 1, c > 0), diff(k + 1, c < nx - 1)) / dx;
                const double sy = std::max(diff(k - nx, r > 0), diff(k + nx, r < ny - 1)) / dy;
                w = std::min(w, ramp(std::sqrt(sx * sx + sy * sy), slope_off, slope_full));
            }
            d.wbed[k] = static_cast<float>(w);
        }
    }
}

// Raw weight of row r (the bed's, and where that is not 0 the breaking
// criteria; negative on inactive land, which takes no part in the smoothing)
// into out. With `viscosity` (a row of the band, made once a step) the eddy
// viscosity of the row and its memory as well; a row beside the band whose
// weights a band needs again leaves them to its own band.
template <bool viscosity>
void raw_row(const job& j, int r, float* __restrict out) {
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx;
    const double* bat = s.bat[L].data();
    const double* ea = s.etaa[L].data();
    const double* ed = s.etad[L].data();
    const double* hd = s.htotal_d[L].data();
    const double dt = s.dt[L];
    // Below the rate where the eddy viscosity starts the node has none:
    // compared squared, (d eta)^2 against (rate dt)^2 g H, without a root or
    // a division.
    const double lim2 = break_start * break_start * dt * dt * g;
    const std::size_t row = static_cast<std::size_t>(r) * nx;
    {
        // The weights without a branch (the loop vectorises), and the nodes
        // whose surface rises fast enough for a viscosity counted: a row
        // without one, that remembers none, is done.
        const float* __restrict wb = d.wbed.data() + row;
        const double* __restrict hr = hd + row;
        const double* __restrict er = ed + row;
        const double* __restrict ar = ea + row;
        const double* __restrict br = bat + row;
        // (Chained selects: the compiler vectorises these, not a test of
        // several conditions at once.)
        for (int c = 0; c < nx; ++c) {
            const double w = wb[c], H = hr[c], e = er[c], b = br[c];
            const double rw = ramp(e / b, height_off, height_full);
            const double cut = rw < w ? rw : w;
            const double high = e > height_full * b ? cut : w;
            const double wet = H > 0 ? high : w;
            const double up = e > 0 ? wet : w;
            out[c] = static_cast<float>(w > 0 ? up : w);
        }
        if constexpr (!viscosity) return;
        double rising = 0;
        for (int c = 0; c < nx; ++c) {
            const double H = hr[c], de = er[c] - ar[c];
            const double active = br[c] > inactive_land ? 1.0 : 0.0;
            const double fast = de * de > lim2 * H ? active : 0.0;
            const double up = de > 0 ? fast : 0.0;
            rising += H > 0 ? up : 0.0;
        }
        if (rising == 0 && d.has_nu[r] == 0) return;
    }
    // A row that held a viscosity at the last step keeps its memory.
    const bool held = d.has_nu[r] != 0;
    bool any_nu = held, any_row = false;
    const double dmin = std::min(d.dxm[r], j.dy);
    const double floor = memory_floor * dmin * dmin;
    for (int c = 0; c < nx; ++c) {
        const std::size_t k = row + c;
        double w = d.wbed[k];
        const double H = hd[k];
        const double de = ed[k] - ea[k];
        // Eddy viscosity of a breaking front: nu = B delta^2 H d(eta)/dt,
        // B rising from 0 to 1 as d(eta)/dt goes from c to 2c sqrt(g H)
        // (a falling surface is no breaking front).
        double B = 0, rate = 0;
        if (H > 0 && de > 0 && de * de > lim2 * H && bat[k] > inactive_land) {
            rate = de / dt;
            B = ramp(rate / std::sqrt(g * H), break_start, 2 * break_start);
        }
        if (w > 0 && H > 0 && ed[k] > 0 && ed[k] > height_full * bat[k])
            w = std::min(w, ramp(ed[k] / bat[k], height_off, height_full));
        out[c] = static_cast<float>(w);
        // The viscosity is written from the first node of the row that
        // has one on.
        if (B > 0 && !any_nu) {
            std::fill(d.nu.begin() + static_cast<std::ptrdiff_t>(row),
                      d.nu.begin() + static_cast<std::ptrdiff_t>(k), 0.0);
            std::fill(d.nu_mem.begin() + static_cast<std::ptrdiff_t>(row),
                      d.nu_mem.begin() + static_cast<std::ptrdiff_t>(k), 0.0f);
            any_nu = true;
        }
        if (any_nu) {
            double nu = B * mixing * mixing * H * rate * dt;
            if (held && d.nu_mem[k] > 0 && H > 0) {
                // Once the rise stops the viscosity decays over
                // break_memory sqrt(H / g), rather than going off the
                // step the rise pauses (which made the surface under a
                // bore rise every other step).
                const double keep = 1.0 - dt * std::sqrt(g / H) / break_memory;
                const double kept = keep * d.nu_mem[k];
                nu = std::max(nu, kept >= floor ? kept : 0.0);
            }
            d.nu[k] = nu;
            d.nu_mem[k] = static_cast<float>(nu);
            any_row |= nu > 0;
        }
    }
    if (any_nu && !any_row)  // nothing left to remember
        std::fill(d.nu_mem.begin() + static_cast<std::ptrdiff_t>(row),
                  d.nu_mem.begin() + static_cast<std::ptrdiff_t>(row + nx), 0.0f);
    d.has_nu[r] = any_row;
}

// The distance along row r to the nearest dry node (front_reach + 1 when
// none is that close) into dist, and the columns within reach of one
// (lo > hi: none).
void front_row(const job& j, int r, float* __restrict dist, int& lo, int& hi) {
    const nest_state& s = *j.s;
    const int L = j.L, nx = j.nx;
    const double* bat = s.bat[L].data();
    const double* hd = s.htotal_d[L].data();
    const double* ha = s.htotal_a[L].data();
    const std::size_t row = static_cast<std::size_t>(r) * nx;
    const float far = front_reach + 1;
    auto is_dry = [&](std::size_t k) {
        return bat[k] > inactive_land && (hd[k] <= flux_wet_depth || ha[k] <= flux_wet_depth);
    };
    // The first and the last dry node, without a branch (chained selects:
    // the loop vectorises); every distance beyond reach to begin with.
    int first = nx, final = -1;
    {
        const double* __restrict br = bat + row;
        const double* __restrict h1 = hd + row;
        const double* __restrict h2 = ha + row;
        for (int c = 0; c < nx; ++c) {
            const double thin = h2[c] <= flux_wet_depth ? 1.0 : 0.0;
            const double either = h1[c] <= flux_wet_depth ? 1.0 : thin;
            const double dry = br[c] > inactive_land ? either : 0.0;
            final = dry != 0 ? c : final;
            const int at = dry != 0 ? c : nx;
            first = at < first ? at : first;
        }
        for (int c = 0; c < nx; ++c) dist[c] = far;
    }
    lo = nx, hi = -1;
    if (first > final) return;
    // Further than front_reach + 1 from them every distance is beyond
    // reach: two passes over the columns between.
    const int a = std::max(first - (front_reach + 1), 0);
    const int b = std::min(final + front_reach + 2, nx);
    int last = -(1 << 20);
    for (int c = a; c < b; ++c) {
        if (is_dry(row + c)) last = c;
        dist[c] = std::min(static_cast<float>(c - last), far);
    }
    last = 1 << 20;
    for (int c = b - 1; c >= a; --c) {
        if (dist[c] == 0) last = c;
        dist[c] = std::min(dist[c], static_cast<float>(last - c));
        if (dist[c] <= front_reach) lo = c, hi = std::max(hi, c);
    }
}

// Smallest raw weight over node and neighbours of row r into w; the weight of
// the distance to the wet/dry front into f over the columns flo .. fhi near a
// dry node (elsewhere it is 1, and f is neither written nor read). The raw
// weights, the distances and the columns near a dry node of a row rr come
// from raw(rr), dist(rr) and near(rr, lo, hi). Inactive nodes (raw weight
// -1) take no part; they get w = -1, f = 0.
template <class Raw, class Dist, class Near>
void min_row(const job& j, int r, Raw raw, Dist dist, Near near, float* __restrict w,
             float* __restrict f, int& flo, int& fhi) {
    const int nx = j.nx, ny = j.ny;
    const float far = front_reach + 1;
    const float* own = raw(r);
    for (int c = 0; c < nx; ++c) w[c] = 1.0f;
    const int ra = std::max(r - 1, 0), rb = std::min(r + 1, ny - 1);
    for (int rr = ra; rr <= rb; ++rr) {
        const float* __restrict v = raw(rr);
        auto take = [&](int c, float x) { w[c] = x >= 0 && x < w[c] ? x : w[c]; };
        take(0, v[0]);
        if (nx > 1) take(0, v[1]);
        for (int c = 1; c < nx - 1; ++c) {
            float m = w[c];
            const float a = v[c - 1], b = v[c], e = v[c + 1];
            m = a >= 0 && a < m ? a : m;
            m = b >= 0 && b < m ? b : m;
            m = e >= 0 && e < m ? e : m;
            w[c] = m;
        }
        if (nx > 1) take(nx - 1, v[nx - 2]), take(nx - 1, v[nx - 1]);
    }
    // Distance to the front: the rows within reach, each at its row
    // distance or further, only over the columns near a dry node of one
    // of them (elsewhere the distance stays beyond reach, its weight 1).
    const int fa = std::max(r - front_reach, 0), fb = std::min(r + front_reach, ny - 1);
    int lo = nx, hi = -1;
    for (int rr = fa; rr <= fb; ++rr) {
        int a, b;
        near(rr, a, b);
        lo = std::min(lo, a), hi = std::max(hi, b);
    }
    flo = lo, fhi = hi;
    for (int c = lo; c <= hi; ++c) f[c] = far;
    for (int rr = fa; rr <= fb && lo <= hi; ++rr) {
        const float* __restrict v = dist(rr);
        const float dr = static_cast<float>(std::abs(rr - r));
        for (int c = lo; c <= hi; ++c) {
            const float x = v[c] > dr ? v[c] : dr;
            f[c] = x < f[c] ? x : f[c];
        }
    }
    for (int c = 0; c < nx; ++c) w[c] = own[c] < 0 ? -1.0f : w[c];
    for (int c = lo; c <= hi; ++c)
        f[c] = own[c] < 0 ? 0.0f : static_cast<float>(ramp(f[c], front_off, front_off + front_ramp));
}

// Final weight of row r into out: the mean of w (rows rr from wrow(rr)) over
// the node and its active neighbours, never above the front's weight f (over
// flo .. fhi; 1 elsewhere); 0 on inactive land. Then the x-face couplings of
// the row, its flags, and its eddy viscosity kept off the level's edges.
template <bool own_row = true, class WRow>
void smooth_row(const job& j, int r, WRow wrow, const float* f, int flo, int fhi,
                float* __restrict out) {
    const nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int nx = j.nx, ny = j.ny;
    // Sums and counts over the rows of each column of a chunk (and one
    // column either side), then over three columns.
    constexpr int chunk = 1024;
    float cs[chunk + 2], cn[chunk + 2];
    const std::size_t row = static_cast<std::size_t>(r) * nx;
    const float* own = wrow(r);
    const int ra = std::max(r - 1, 0), rb = std::min(r + 1, ny - 1);
    for (int cb = 0; cb < nx; cb += chunk) {
        const int ce = std::min(cb + chunk, nx);
        // Column c sits at cs[c - cb + 1]; the columns off the level
        // count nothing.
        const int lo = std::max(cb - 1, 0), hi = std::min(ce + 1, nx);
        cs[0] = cn[0] = cs[ce - cb + 1] = cn[ce - cb + 1] = 0.0f;
        for (int c = lo; c < hi; ++c) cs[c - cb + 1] = 0.0f, cn[c - cb + 1] = 0.0f;
        for (int rr = ra; rr <= rb; ++rr) {
            const float* __restrict v = wrow(rr);
            for (int c = lo; c < hi; ++c) {
                const float x = v[c];
                cs[c - cb + 1] += x >= 0 ? x : 0.0f;
                cn[c - cb + 1] += x >= 0 ? 1.0f : 0.0f;
            }
        }
        for (int c = cb; c < ce; ++c) {
            const int i = c - cb + 1;
            const float su = cs[i - 1] + cs[i] + cs[i + 1], n = cn[i - 1] + cn[i] + cn[i + 1];
            // Nine full weights average to exactly 1.
            const float m = n == 9.0f && su == 9.0f ? 1.0f : su / (n > 0 ? n : 1.0f);
            out[c] = own[c] < 0 ? 0.0f : m;
        }
    }
    // Never above the front's weight (1 outside the columns near a dry
    // node).
    for (int c = flo; c <= fhi; ++c) {
        const float o = out[c], x = f[c];
        out[c] = own[c] < 0 ? 0.0f : (x < o ? x : o);
    }
    // A row beside the band, whose weights the band's last y faces read:
    // the rest is its own band's.
    if constexpr (!own_row) return;
    // The x-face couplings of the row from the final weights (the y faces'
    // are made beside, or in the column solves, y_coupling).
    const double* depth = s.htotal_d[j.L].data() + row;
    const double fx = 1.0 / (3.0 * d.dxm[r] * d.dxm[r]);
    float* __restrict ex = d.ex.data() + row;
    // Without a branch (counted rather than or-ed, the loops vectorise).
    int any_w = 0, any_x = 0;
    for (int c = 0; c < nx - 1; ++c) {
        const float o0 = out[c], o1 = out[c + 1];
        const double wf = o1 < o0 ? o1 : o0;
        const double h = 0.5 * (depth[c] + depth[c + 1]);
        const float e = wf > 0 ? static_cast<float>(wf * h * h * fx) : 0.0f;
        ex[c] = e;
        any_x += e != 0;
    }
    ex[nx - 1] = 0;
    for (int c = 0; c < nx; ++c) any_w += out[c] > 0;
    d.has_ex[r] = any_x != 0, d.has_w[r] = any_w != 0;
    // The eddy viscosity keeps off the level's edges as the correction
    // does, but not off shallow water or the wet/dry front: a bore that
    // reaches the shore keeps its breaking there and in the uprush.
    if (d.has_nu[r]) {
        double* nu = d.nu.data() + row;
        const float* we = d.wedge.data() + row;
        for (int c = 0; c < nx; ++c) nu[c] = own[c] < 0 ? 0.0 : nu[c] * we[c];
    }
}

// The weights in three passes over the level's arrays, as a level split
// among processes makes them (the halo rows of each pass come from the
// neighbouring bands between the passes): raw weights into tmp and the front
// distances into cp, ...
void weights_raw(void* ctx, int, int r0, int r1) {
    const job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * j.nx;
        raw_row<true>(j, r, d.tmp.data() + row);
        front_row(j, r, d.cp.data() + row, d.near_lo[r], d.near_hi[r]);
    }
}

// ... the smallest weight over the neighbours into w, the front weight into
// fw, ...
void weights_min(void* ctx, int, int r0, int r1) {
    const job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    auto raw = [&](int rr) { return d.tmp.data() + rr * nx; };
    auto dist = [&](int rr) { return d.cp.data() + rr * nx; };
    auto near = [&](int rr, int& a, int& b) { a = d.near_lo[rr], b = d.near_hi[rr]; };
    for (int r = r0; r < r1; ++r)
        min_row(j, r, raw, dist, near, d.w.data() + r * nx, d.fw.data() + r * nx, d.front_lo[r],
                d.front_hi[r]);
}

// ... and the final weights into tmp.
void weights_smooth(void* ctx, int, int r0, int r1) {
    const job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    const std::size_t nx = static_cast<std::size_t>(j.nx);
    auto wrow = [&](int rr) -> const float* { return d.w.data() + rr * nx; };
    for (int r = r0; r < r1; ++r)
        smooth_row(j, r, wrow, d.fw.data() + r * nx, d.front_lo[r], d.front_hi[r],
                   d.tmp.data() + r * nx);
}

void solve_x_rows(const job& j, int band, const int* rows, int nr);

// Rows of the intermediate weights a band keeps in its window (powers of 2,
// at least the rows a row of each stage reads, and the row it writes).
constexpr int ring_raw = 8;     // raw weights: rows r-1 .. r+1 read 5 rows behind
constexpr int ring_front = 16;  // front distances: rows r-5 .. r+5
constexpr int ring_min = 4;     // smallest weights, front weights, final weights: rows r-1 .. r+1
constexpr int ring_rows = ring_raw + ring_front + 3 * ring_min;
constexpr int ring_ints = 2 * (ring_front + ring_min);

// The weights of a level held whole in one pass over the band's rows: each
// row's raw weights and front distances, the smallest weights of the row
// front_reach behind, and the final weights of the row behind that, the rows
// in between in a window of a few rows that stays in cache. The rows next to
// the band that its rows read are made again by the band (their raw weights
// and distances, without the viscosity, which is their own band's), so that
// no band reads what another writes. The same operations per node as the
// three passes. Then the first x solve of the band's rows, while their
// couplings are in cache (whether a row couples reads whether the rows
// beside it have a weight: the band makes that of the row below it and the
// row above it itself). The shear stress of a breaking front couples a row's
// x faces to those of the rows beside, whose viscosity is their own band's:
// the band's first and last rows, when they hold a viscosity, are left to
// after the pass (edge_rows, solve_edge_rows).
void weights_fused(void* ctx, int band, int r0, int r1) {
    if (r0 >= r1) return;
    const job& j = *static_cast<job*>(ctx);
    dispersion_level& d = *j.d;
    int* edge = d.edge_rows.data() + 2 * static_cast<std::size_t>(band);
    const int nx = j.nx, ny = j.ny;
    const std::size_t w = static_cast<std::size_t>(nx);
    float* base = d.ring.data() + static_cast<std::size_t>(band) * ring_rows * w;
    float* raw_ring = base;
    float* front_ring = raw_ring + ring_raw * w;
    float* min_ring = front_ring + ring_front * w;
    float* fw_ring = min_ring + ring_min * w;
    int* near_ring = d.ring_cols.data() + static_cast<std::size_t>(band) * ring_ints;
    int* span_ring = near_ring + 2 * ring_front;
    auto raw = [&](int rr) -> const float* { return raw_ring + (rr & (ring_raw - 1)) * w; };
    auto dist = [&](int rr) -> const float* { return front_ring + (rr & (ring_front - 1)) * w; };
    auto near = [&](int rr, int& a, int& b) {
        const int* n = near_ring + 2 * (rr & (ring_front - 1));
        a = n[0], b = n[1];
    };
    float* final_ring = fw_ring + ring_min * w;
    auto wrow = [&](int rr) -> const float* { return min_ring + (rr & (ring_min - 1)) * w; };
    auto final_row = [&](int rr) { return final_ring + (rr & (ring_min - 1)) * w; };
    // The y faces of rows r0 .. r1-1 read the final weights of row r1 too;
    // whether row r0 couples reads those of row r0-1.
    const int top = std::min(r1 + 1, ny);
    const int bottom = std::max(r0 - 1, 0);
    const int raw_lo = std::max(bottom - front_reach - 1, 0), raw_hi = std::min(top + front_reach + 1, ny);
    const int min_lo = std::max(bottom - 1, 0), min_hi = std::min(top + 1, ny);
    // Whether rows r0-1 and r1 have a weight (their own bands say so in
    // has_w, at the same time).
    bool w_below = false, w_above = false;
    auto has_w = [&](int rr) {
        return rr == r0 - 1 ? w_below : (rr == r1 ? w_above : d.has_w[rr] != 0);
    };
    auto y_faces = [&](int rr) { return rr >= 0 && rr + 1 < ny && has_w(rr) && has_w(rr + 1); };
    int rows[x_rows];
    int nr = 0, next = r0;  // rows gathered for the x solve; the next row to decide
    auto decide = [&](int q) {
        for (; next <= q && next < r1; ++next) {
            if (d.has_nu[next] && ((next == r0 && next > 0) || (next == r1 - 1 && next + 1 < ny))) {
                edge[next == r0 ? 0 : 1] = next;
                continue;
            }
            if (d.has_ex[next] || d.has_nu[next] || y_faces(next) || y_faces(next - 1))
                rows[nr++] = next;
            if (nr == x_rows) solve_x_rows(j, band, rows, nr), nr = 0;
        }
    };
    const double fy = 1.0 / (3.0 * j.dy * j.dy);
    const double* depth = j.s->htotal_d[j.L].data();
    for (int t = raw_lo; t <= top + front_reach; ++t) {
        if (t < raw_hi) {
            float* out = raw_ring + (t & (ring_raw - 1)) * w;
            if (t >= r0 && t < r1)
                raw_row<true>(j, t, out);
            else
                raw_row<false>(j, t, out);
            int* n = near_ring + 2 * (t & (ring_front - 1));
            front_row(j, t, front_ring + (t & (ring_front - 1)) * w, n[0], n[1]);
            if (t >= r0 && t < r1) d.near_lo[t] = n[0], d.near_hi[t] = n[1];
        }
        // Its rows up to m + front_reach are made.
        const int m = t - front_reach;
        if (m >= min_lo && m < min_hi) {
            const std::size_t slot = static_cast<std::size_t>(m & (ring_min - 1));
            int* span = span_ring + 2 * slot;
            min_row(j, m, raw, dist, near, min_ring + slot * w, fw_ring + slot * w, span[0],
                    span[1]);
        }
        // Its rows up to m are.
        const int r = m - 1;
        if (r >= bottom && r < top) {
            const std::size_t slot = static_cast<std::size_t>(r & (ring_min - 1));
            const int* span = span_ring + 2 * slot;
            if (r >= r0 && r < r1) {
                smooth_row(j, r, wrow, fw_ring + slot * w, span[0], span[1], final_row(r));
            } else {
                float* out = final_row(r);
                smooth_row<false>(j, r, wrow, fw_ring + slot * w, span[0], span[1], out);
                int any = 0;
                for (int c = 0; c < nx; ++c) any += out[c] > 0;
                (r < r0 ? w_below : w_above) = any != 0;
            }
            // Rows up to r - 1 know the weights beside them.
            decide(r - 1);
        }
        // The couplings of the y faces north of row r - 1 (as y_coupling
        // makes them from the weights), into ey.
        const int f = r - 1;
        if (f >= r0 && f < r1 && f < ny - 1) {
            const float* __restrict ws = final_row(f);
            const float* __restrict wn = final_row(f + 1);
            const double* __restrict hs = depth + static_cast<std::size_t>(f) * w;
            const double* __restrict hn = hs + w;
            float* __restrict e = d.w.data() + static_cast<std::size_t>(f) * w;
            for (int c = 0; c < nx; ++c) {
                const float a = ws[c], b = wn[c];
                const double wf = b < a ? b : a;
                const double h = 0.5 * (hs[c] + hn[c]);
                e[c] = wf > 0 ? static_cast<float>(wf * h * h * fy) : 0.0f;
            }
        }
    }
    decide(r1 - 1);
    if (nr > 0) solve_x_rows(j, band, rows, nr);
}

// The first x solve of the rows weights_fused left to after its pass (in
// order; each row's operations are those of the row alone, whatever rows it
// is grouped with).
void solve_edge_rows(const job& j) {
    const std::vector<int>& e = j.d->edge_rows;
    int rows[x_rows];
    int nr = 0, last = -1;
    for (std::size_t k = 0; k < e.size(); ++k) {
        if (e[k] < 0 || e[k] == last) continue;  // a band of one row lists it twice
        rows[nr++] = last = e[k];
        if (nr == x_rows) solve_x_rows(j, 0, rows, nr), nr = 0;
    }
    if (nr > 0) solve_x_rows(j, 0, rows, nr);
}

// The row couples through some face: one of its x faces, or a y face north
// or south of it.
inline bool row_on(const dispersion_level& d, int r) {
    auto y_faces = [&](int rr) { return rr >= 0 && rr + 1 < static_cast<int>(d.has_w.size()) && d.has_w[rr] && d.has_w[rr + 1]; };
    return d.has_ex[r] || d.has_nu[r] || y_faces(r) || y_faces(r - 1);
}

// The viscous coefficients nu dt / dx^2 of the nodes west (bl) and east (bu)
// of x face c. A node takes part only with active nodes on both sides (a
// node beside a wall or the edge carries no viscous stress), so the row's
// total flux is kept: the viscosity only moves momentum along the row.
inline void viscous_x(const double* nu, const double* bat, int c, int nx, double idx2, double& bl,
                      double& bu) {
    auto act = [&](int cc) { return bat[cc] > inactive_land; };
    const bool mid = act(c) && act(c + 1);
    bl = mid && c >= 1 && act(c - 1) ? nu[c] * idx2 : 0.0;
    bu = mid && c + 2 < nx && act(c + 2) ? nu[c + 1] * idx2 : 0.0;
}

// The same for y face r of column c (k = r nx + c), the nodes south (bl) and
// north (bu) of it.
inline void viscous_y(const double* nub, const double* nut, const double* bat, std::size_t k, int r,
                      int nx, int ny, int c, double idy2, double& bl, double& bu) {
    auto act = [&](std::size_t kk) { return bat[kk] > inactive_land; };
    const bool mid = act(k) && act(k + nx);
    bl = mid && r >= 1 && act(k - nx) ? nub[c] * idy2 : 0.0;
    bu = mid && r + 2 < ny && act(k + 2 * static_cast<std::size_t>(nx)) ? nut[c] * idy2 : 0.0;
}

// The shear coefficient nu dt / d^2 between two neighbouring lines of faces
// (two rows of x faces, or two columns of y faces), at the corner of the
// nodes c and c + 1 of the lines of nodes a and b that the faces lie between:
// nu there is the smallest of the four nodes (0 unless all four are active),
// the same seen from either line, so that what one line gains the other
// loses; held at or below 1/4, so that the explicit exchange over both sides
// of a face stays stable.
inline double shear_coef(const double* nua, const double* nub, const double* bata,
                         const double* batb, int c, double id2) {
    const bool act = bata[c] > inactive_land && bata[c + 1] > inactive_land &&
                     batb[c] > inactive_land && batb[c + 1] > inactive_land;
    const double n4 = std::min(std::min(nua[c], nua[c + 1]), std::min(nub[c], nub[c + 1]));
    return act ? std::min(n4 * id2, 0.25) : 0.0;
}

// The shear coefficients west (sw) and east (se) of y face c between the
// rows of nodes whose viscosity is nub, nut and depths bats, batn.
inline void shear_y(const double* nub, const double* nut, const double* bats, const double* batn,
                    int c, int nx, double idx2, double& sw, double& se) {
    sw = c > 0 ? shear_coef(nub, nut, bats, batn, c - 1, idx2) : 0.0;
    se = c + 1 < nx ? shear_coef(nub, nut, bats, batn, c, idx2) : 0.0;
}

// The x faces of row r have the equations
//   (1 + 2 a_k) dM_k - a_k (dM_{k-1} + dM_{k+1}) = right-hand side,
// the y faces of a column
//   (1 + b_k (q_r + p_r)) dN_k - b_k (p_{r+1} dN_{k+nx} + q_{r-1} dN_{k-nx}) = ...
// with p_r = cos(face r)/cos(node r), q_r = cos(face r)/cos(node r+1) (1 on
// Cartesian grids). The first x solve of a step stores the Thomas factors of
// its rows (a_k/pivot in cp; the later ones make the pivots again from it,
// to the same bits, rather than read them); every y
// solve makes its own and keeps the upper factor for its back substitution
// (in cy).

// The x-face increments dM along every row of the band, with the y-face
// increments dN as they stand (0 on the first solve):
//   dM_k - (alpha_k / dx) (D_{k+1} - D_k) = R_k,
// D the divergence of the increments at the nodes, R = fluxm_d - fluxm_a.
// The rows rows[0 .. nr-1] (1 to x_rows of them, each coupling), side by
// side.
void solve_x_rows(const job& j, int band, const int* rows, int nr) {
    nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx;
    const double* ma = s.fluxm_a[L].data();
    double* md = s.fluxm_d[L].data();
    double* vex = j.last && L == s.save_level && s.want_vel_x && s.vex[L].size() >= s.hdr[L].nm
                      ? s.vex[L].data()
                      : nullptr;
    const double inv_dy = 1.0 / j.dy;
    const double idy2 = inv_dy * inv_dy;
    const double* nu0 = d.nu.data();
    const double* bat0 = s.bat[L].data();
    constexpr int W = x_rows;
    {
        const float* ex[W];
        float* cp[W];
        const double* dn[W];
        const double* dns[W];
        double* rm[W];
        const double* ra[W];
        double* vx[W];
        double* dm[W];
        const double* nu[W];
        const double* bat[W];
        // The rows south and north whose x faces the shear stress couples
        // (both lines hold a viscosity): their viscosity, depths and fluxes.
        const double* nus[W];
        const double* nun[W];
        const double* bats[W];
        const double* batn[W];
        const double* ras[W];
        const double* ran[W];
        bool shs[W], shn[W];
        double dx[W], p[W], qs[W], prev[W], y_here[W], cprev[W], idx2[W];
        bool diffuse = false;
        for (int i = 0; i < W; ++i) {
            const int rr = rows[std::min(i, nr - 1)];
            const std::size_t row = static_cast<std::size_t>(rr) * nx;
            ex[i] = d.ex.data() + row, cp[i] = d.cp.data() + row;
            dn[i] = d.dn.data() + row;
            dns[i] = rr > 0 ? dn[i] - nx : dn[i];
            rm[i] = md + row, ra[i] = ma + row;
            vx[i] = vex ? vex + row : nullptr;
            // A repeated row (fewer than W left) writes its own values again
            // in the forward pass, and is left out of the back substitution.
            // The increments of the last solve are read by no other row: they
            // stay in the band's own rows, in cache, rather than in dm.
            dm[i] = j.last ? d.xrows.data() +
                                 (static_cast<std::size_t>(band) * W + std::min(i, nr - 1)) * nx
                           : d.dm.data() + row;
            dx[i] = d.dxm[rr];
            nu[i] = d.has_nu[rr] ? nu0 + row : d.zero.data();
            bat[i] = bat0 + row;
            shs[i] = d.has_nu[rr] && rr > 0 && d.has_nu[rr - 1];
            shn[i] = d.has_nu[rr] && rr + 1 < j.ny && d.has_nu[rr + 1];
            nus[i] = shs[i] ? nu[i] - nx : d.zero.data();
            nun[i] = shn[i] ? nu[i] + nx : d.zero.data();
            bats[i] = shs[i] ? bat[i] - nx : bat[i];
            batn[i] = shn[i] ? bat[i] + nx : bat[i];
            ras[i] = shs[i] ? ra[i] - nx : ra[i];
            ran[i] = shn[i] ? ra[i] + nx : ra[i];
            idx2[i] = 1.0 / (dx[i] * dx[i]);
            diffuse |= d.has_nu[rr] != 0;
            p[i] = d.p[rr] * inv_dy;
            qs[i] = rr > 0 ? d.q[rr - 1] * inv_dy : 0.0;
            prev[i] = 0;
            cprev[i] = 0;  // cp of the face before
            y_here[i] = j.first ? 0.0 : p[i] * dn[i][0] - qs[i] * dns[i][0];
        }
        // Without viscosity every solve makes the factors again, to the same
        // bits, in the band's own rows (in cache) rather than reading them
        // from the level's array; with it they are stored there by the first.
        if (!diffuse)
            for (int i = 0; i < W; ++i)
                cp[i] = d.xcp.data() +
                        (static_cast<std::size_t>(band) * W + std::min(i, nr - 1)) * nx;
        // The shear coefficients south (ss) and north (sn) of x face c of
        // row i (0 where that line holds no viscosity).
        auto shear = [&](int i, int c, double& ss, double& sn) {
            ss = shs[i] ? shear_coef(nu[i], nus[i], bat[i], bats[i], c, idy2) : 0.0;
            sn = shn[i] ? shear_coef(nu[i], nun[i], bat[i], batn[i], c, idy2) : 0.0;
        };
        if (diffuse) {
            // With the eddy viscosity of a breaking front the face equation
            // gains dt d/dx(nu d(M)/dx), implicit:
            //   (1 + 2 a_k + b_k + b_{k+1}) dM_k - (a_k + b_k) dM_{k-1}
            //       - (a_k + b_{k+1}) dM_{k+1} = R_k + [b (M^n differences)]
            // with b = nu dt / dx^2 at the nodes west and east of the face
            // (viscous_x: none at a node beside inactive land), and the shear
            // stress dt d/dy(nu d(M)/dy), explicit in M^n (it couples the
            // rows, which the solve along a row cannot take implicitly):
            //   + s_n (M^n_north - M^n) - s_s (M^n - M^n_south),
            // s = nu dt / dy^2 at the corners north and south of the face
            // (shear_coef). A face whose s are 0 gets no term at all.
            for (int c = 0; c < nx - 1; ++c)
                for (int i = 0; i < W; ++i) {
                    const double a = ex[i][c];
                    double bl, bu;
                    viscous_x(nu[i], bat[i], c, nx, idx2[i], bl, bu);
                    const double lo = a + bl;
                    const double m = 1.0 / (1.0 + 2.0 * a + bl + bu - lo * cprev[i]);
                    const double mf = static_cast<float>(m);
                    // A row without viscosity makes its factors again in
                    // every solve (to the bits of the solve without any):
                    // the rows a solve groups need not be the first's.
                    if (j.first || nu[i] == d.zero.data()) cp[i][c] = static_cast<float>((a + bu) * m);
                    cprev[i] = cp[i][c];
                    double v = rm[i][c] - ra[i][c];
                    v += bu * (ra[i][c + 1] - ra[i][c]) - bl * (ra[i][c] - (c > 0 ? ra[i][c - 1] : 0.0));
                    if (shs[i] || shn[i]) {
                        double ss, sn;
                        shear(i, c, ss, sn);
                        if (ss != 0 || sn != 0)
                            v += sn * (ran[i][c] - ra[i][c]) - ss * (ra[i][c] - ras[i][c]);
                    }
                    if (!j.first) {
                        const double y_next = p[i] * dn[i][c + 1] - qs[i] * dns[i][c + 1];
                        v += a * dx[i] * (y_next - y_here[i]);
                        y_here[i] = y_next;
                    }
                    prev[i] = (v + lo * prev[i]) * mf;
                    dm[i][c] = prev[i];
                }
        } else {
            // The factors are a recurrence through the pivots, kept in
            // registers.
            auto forward = [&](auto first_solve) {
                constexpr bool first = decltype(first_solve)::value;
                for (int c = 0; c < nx - 1; ++c)
#pragma GCC unroll 4
                    for (int i = 0; i < W; ++i) {
                        const double a = ex[i][c];
                        const double m = 1.0 / (1.0 + 2.0 * a - a * cprev[i]);
                        const double mf = static_cast<float>(m);
                        const float f = static_cast<float>(a * m);
                        cp[i][c] = f;
                        cprev[i] = f;
                        double v = rm[i][c] - ra[i][c];
                        if constexpr (!first) {
                            // y part of the divergence at node c + 1
                            const double y_next = p[i] * dn[i][c + 1] - qs[i] * dns[i][c + 1];
                            v += a * dx[i] * (y_next - y_here[i]);
                            y_here[i] = y_next;
                        }
                        prev[i] = (v + a * prev[i]) * mf;
                        dm[i][c] = prev[i];
                    }
            };
            if (j.first)
                forward(std::true_type{});
            else
                forward(std::false_type{});
        }
        for (int i = 0; i < W; ++i) dm[i][nx - 1] = 0.0;
        // Q^{n+1} = Q^n + dQ where the face couples (through alpha, or a
        // normal or a shear viscous term); the others keep the plain step's
        // value. The velocities follow their fluxes.
        auto finish = [&](int i, int c) {
            if (ex[i][c] == 0) {
                double bl, bu;
                viscous_x(nu[i], bat[i], c, nx, idx2[i], bl, bu);
                if (bl == 0 && bu == 0) {
                    if (!shs[i] && !shn[i]) return;
                    double ss, sn;
                    shear(i, c, ss, sn);
                    if (ss == 0 && sn == 0) return;
                }
            }
            const double old = rm[i][c];
            const double q = ra[i][c] + dm[i][c];
            rm[i][c] = q;
            if (vx[i] && old != 0) vx[i][c] *= q / old;
        };
        // Back substitution updates in place: each row once.
        // The increment of the face east of c rides in a register.
        double east[W];
        for (int i = 0; i < W; ++i) east[i] = dm[i][nx - 2];
        if (nr == W && (!j.last || (!diffuse && !vex))) {
            for (int c = nx - 3; c >= 0; --c)
#pragma GCC unroll 4
                for (int i = 0; i < W; ++i) {
                    const double x = dm[i][c] + cp[i][c] * east[i];
                    dm[i][c] = x;
                    east[i] = x;
                }
            // Without viscosity a face couples where its coupling is not 0
            // (the loops vectorise).
            for (int i = 0; i < W && j.last; ++i) {
                double* __restrict q = rm[i];
                const double* __restrict q0 = ra[i];
                const double* __restrict x = dm[i];
                const float* __restrict e = ex[i];
                for (int c = 0; c < nx - 1; ++c) q[c] = e[c] != 0 ? q0[c] + x[c] : q[c];
            }
        } else {
            for (int i = 0; i < nr && j.last && nx >= 2; ++i) finish(i, nx - 2);
            for (int c = nx - 3; c >= 0; --c)
                for (int i = 0; i < nr; ++i) {
                    const double x = dm[i][c] + cp[i][c] * east[i];
                    dm[i][c] = x;
                    east[i] = x;
                    if (j.last) finish(i, c);
                }
        }
    }
}

// The rows r0 .. r1-1 that couple, four side by side (independent
// recurrences; each row's operations are those of the row alone, whatever
// rows it is grouped with).
void solve_x(void* ctx, int band, int r0, int r1) {
    const job& j = *static_cast<job*>(ctx);
    const dispersion_level& d = *j.d;
    int rows[x_rows];
    int r = r0;
    while (r < r1) {
        int nr = 0;
        for (; r < r1 && nr < x_rows; ++r)
            if (row_on(d, r)) rows[nr++] = r;
        if (nr == 0) break;
        solve_x_rows(j, band, rows, nr);
    }
}

// The coupling alpha / dy^2 of the y face north of node k, made as the x
// faces' are (weights_smooth): from the final weights and the water depth of
// the new time level, rounded to single precision; 0 wherever a weight is.
inline double y_coupling(const float* w, const double* depth, std::size_t k, int nx, double fy) {
    const double wf = std::min(w[k], w[k + nx]);
    const double h = 0.5 * (depth[k] + depth[k + nx]);
    const double b = static_cast<float>(wf * h * h * fy);
    return wf > 0 ? b : 0.0;  // without a branch, so that the column loops vectorise
}

// The y-face increments dN along columns c0 .. c1-1, with dM as it stands
// (0 with `first`):
//   dN_k - (alpha_k / dy) (D_{k+nx} - D_k) = R_k,     R = fluxn_d - fluxn_a.
// A column is solved in two halves that a split level runs band by band:
// the forward elimination of rows r0 .. r1-1 (from the upper factor and the
// eliminated increment of row r0-1, unless r0 is 0), and the back
// substitution of rows r1-1 down to r0 (from the increment of row r1, unless
// r1 is ny). Rows 0 .. ny-1 in one go are the whole column.
void eliminate_columns(job& j, int c0, int c1, int r0, int r1) {
    nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* na = s.fluxn_a[L].data();
    double* nd = s.fluxn_d[L].data();
    double* dn = d.dn.data();
    const double* dm = d.dm.data();
    const float* wt = d.tmp.data();
    const double* depth = s.htotal_d[L].data();
    const double fy = 1.0 / (3.0 * j.dy * j.dy);
    // Forward elimination, rows in order, the band's columns side by side,
    // with the factors made on the way (the upper one kept in cy, both
    // rounded to single precision as along the rows).
    for (int r = r0; r < std::min(r1, ny - 1); ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        float* cy = d.cy.data() + row;
        const float* cys = r > 0 ? cy - nx : cy;
        const double p = d.p[r], q = d.q[r], pn = d.p[r + 1];
        const double ix = 1.0 / d.dxm[r], ixn = 1.0 / d.dxm[r + 1];
        const double qs = r > 0 ? d.q[r - 1] : 0.0;
        double* dnr = dn + row;
        const double* dms = dm + row;       // x faces of row r
        const double* dmn = dm + row + nx;  // x faces of row r + 1
        const bool on = row_on(d, r) || row_on(d, r + 1);
        if (d.has_nu[r] || d.has_nu[r + 1]) {
            // The eddy viscosity of a breaking front: dt d/dy(nu d(N)/dy),
            // implicit, and where both rows hold a viscosity the shear stress
            // dt d/dx(nu d(N)/dx), explicit in N^n (see solve_x), with the x
            // spacing at the faces' latitude.
            const double idy2 = 1.0 / (j.dy * j.dy);
            const double* nub = d.has_nu[r] ? d.nu.data() + row : d.zero.data();
            const double* nut = d.has_nu[r + 1] ? d.nu.data() + row + nx : d.zero.data();
            const double* bat = s.bat[L].data();
            const bool sheared = d.has_nu[r] && d.has_nu[r + 1];
            const double dxf = d.dxm[r] * d.p[r];
            const double idxf2 = 1.0 / (dxf * dxf);
            for (int c = c0; c < c1; ++c) {
                const double b = j.ey ? j.ey[row + c] : y_coupling(wt, depth, row + c, nx, fy);
                double bl, bu;
                viscous_y(nub, nut, bat, row + c, r, nx, ny, c, idy2, bl, bu);
                const double lo = b * qs + bl;
                const double m = 1.0 / (1.0 + b * (q + p) + bl + bu - (r > 0 ? lo * cys[c] : 0.0));
                const double mf = static_cast<float>(m);
                cy[c] = static_cast<float>((b * pn + bu) * m);
                const std::size_t k = row + c;
                double v = nd[k] - na[k];
                v += bu * (na[k + nx] - na[k]) - bl * (na[k] - (r > 0 ? na[k - nx] : 0.0));
                if (sheared) {
                    double sw, se;
                    shear_y(nub, nut, bat + row, bat + row + nx, c, nx, idxf2, sw, se);
                    if (sw != 0 || se != 0)
                        v += (se != 0 ? se * (na[k + 1] - na[k]) : 0.0) -
                             (sw != 0 ? sw * (na[k] - na[k - 1]) : 0.0);
                }
                if (!j.first && on && b != 0) {
                    const double x_here = (dms[c] - (c > 0 ? dms[c - 1] : 0.0)) * ix;
                    const double x_next = (dmn[c] - (c > 0 ? dmn[c - 1] : 0.0)) * ixn;
                    v += b * j.dy * (x_next - x_here);
                }
                const double low = r > 0 ? lo * dnr[c - nx] : 0.0;
                dnr[c] = (v + low) * mf;
            }
            continue;
        }
        // The conditions that hold for the whole row are taken out of the
        // column loop (it vectorises); column 0 has no x face to its west.
        const double dy = j.dy;
        auto columns = [&](auto south, auto cross, auto given) {
            const float* __restrict w_ = wt;
            const float* __restrict ey_ = j.ey;
            const double* __restrict h_ = depth;
            const double* __restrict na_ = na;
            const double* __restrict nd_ = nd;
            const float* __restrict cys_ = cys;
            const double* __restrict dms_ = dms;
            const double* __restrict dmn_ = dmn;
            float* __restrict cy_ = cy;
            double* __restrict dn_ = dnr;
            auto one = [&](int c, double west, double westn) {
                double b;
                if constexpr (given.value)
                    b = ey_[row + c];
                else
                    b = y_coupling(w_, h_, row + c, nx, fy);
                double lowf = 0.0;
                if constexpr (south.value) lowf = b * qs * cys_[c];
                const double m = 1.0 / (1.0 + b * (q + p) - lowf);
                const double mf = static_cast<float>(m);
                cy_[c] = static_cast<float>(b * pn * m);
                double v = nd_[row + c] - na_[row + c];
                if constexpr (cross.value) {
                    // b = 0 adds an exact zero
                    const double x_here = (dms_[c] - west) * ix;
                    const double x_next = (dmn_[c] - westn) * ixn;
                    v += b * dy * (x_next - x_here);
                }
                double low = 0.0;
                if constexpr (south.value) low = b * qs * dn_[c - static_cast<std::ptrdiff_t>(nx)];
                dn_[c] = (v + low) * mf;
            };
            int c = c0;
            if (c == 0 && c < c1) one(c++, 0.0, 0.0);
            for (; c < c1; ++c) one(c, dms_[c - 1], dmn_[c - 1]);
        };
        using yes = std::true_type;
        using no = std::false_type;
        const bool cross = !j.first && on;
        auto go = [&](auto south, auto cr) {
            if (j.ey)
                columns(south, cr, yes{});
            else
                columns(south, cr, no{});
        };
        if (r > 0)
            cross ? go(yes{}, yes{}) : go(yes{}, no{});
        else
            cross ? go(no{}, yes{}) : go(no{}, no{});
    }
    if (r1 >= ny)
        for (int c = c0; c < c1; ++c) dn[static_cast<std::size_t>(ny - 1) * nx + c] = 0.0;
}

void substitute_columns(job& j, int c0, int c1, int r0, int r1) {
    nest_state& s = *j.s;
    dispersion_level& d = *j.d;
    const int L = j.L, nx = j.nx, ny = j.ny;
    const double* na = s.fluxn_a[L].data();
    double* nd = s.fluxn_d[L].data();
    double* vey = j.last && L == s.save_level && s.want_vel_y && s.vey[L].size() >= s.hdr[L].nm
                      ? s.vey[L].data()
                      : nullptr;
    double* dn = d.dn.data();
    const float* wt = d.tmp.data();
    const double* depth = s.htotal_d[L].data();
    const double fy = 1.0 / (3.0 * j.dy * j.dy);
    // Q^{n+1} = Q^n + dQ where the face couples (through alpha, or a normal
    // or a shear viscous term; last solve only).
    auto finish = [&](int r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const double* nub = d.has_nu[r] ? d.nu.data() + row : d.zero.data();
        const double* nut = d.has_nu[r + 1] ? d.nu.data() + row + nx : d.zero.data();
        const double* bat = s.bat[L].data();
        const double idy2 = 1.0 / (j.dy * j.dy);
        const bool sheared = d.has_nu[r] && d.has_nu[r + 1];
        const double dxf = d.dxm[r] * d.p[r];
        const double idxf2 = 1.0 / (dxf * dxf);
        if (!vey && !d.has_nu[r] && !d.has_nu[r + 1]) {
            // No viscosity and no velocities: the same, without branches.
            // Without viscosity the upper factor b pn m of the elimination
            // is 0 exactly where the coupling b is (pn and m are positive,
            // and a coupling that is not 0 is far above single precision's
            // smallest number), so the face is told by cy, already in cache,
            // rather than by the weights and depths of two rows.
            const float* cyr = d.cy.data() + row;
            for (int c = c0; c < c1; ++c) {
                const double q = na[row + c] + dn[row + c];
                nd[row + c] = cyr[c] != 0 ? q : nd[row + c];
            }
            return;
        }
        for (int c = c0; c < c1; ++c) {
            bool viscous = false;
            if (nub[c] != 0 || nut[c] != 0) {
                double bl, bu;
                viscous_y(nub, nut, bat, row + c, r, nx, ny, c, idy2, bl, bu);
                viscous = bl != 0 || bu != 0;
                if (!viscous && sheared) {
                    double sw, se;
                    shear_y(nub, nut, bat + row, bat + row + nx, c, nx, idxf2, sw, se);
                    viscous = sw != 0 || se != 0;
                }
            }
            const double b = j.ey ? j.ey[row + c] : y_coupling(wt, depth, row + c, nx, fy);
            if (!viscous && b == 0) continue;
            const double old = nd[row + c];
            const double q = na[row + c] + dn[row + c];
            nd[row + c] = q;
            if (vey && old != 0) vey[row + c] *= q / old;
        }
    };
    // Row ny-1 has no y face (its increment is 0), row ny-2 is its own.
    if (j.last && ny >= 2 && r0 <= ny - 2 && r1 >= ny - 1) finish(ny - 2);
    // Back substitution.
    for (int r = std::min(r1 - 1, ny - 3); r >= r0; --r) {
        const std::size_t row = static_cast<std::size_t>(r) * nx;
        const float* cy = d.cy.data() + row;
        double* dnr = dn + row;
        for (int c = c0; c < c1; ++c) dnr[c] += cy[c] * dnr[c + nx];
        if (j.last) finish(r);
    }
}

// The whole columns c0 .. c1-1 of a level held whole.
void solve_y(void* ctx, int, int c0, int c1) {
    job& j = *static_cast<job*>(ctx);
    eliminate_columns(j, c0, c1, 0, j.ny);
    substitute_columns(j, c0, c1, 0, j.ny);
}

// Rows first .. end-1 of a band function, cut among the workers.
struct row_range_job {
    band_fn fn;
    void* ctx;
    int first;
};

void in_row_range(void* ctx, int band, int r0, int r1) {
    const row_range_job& g = *static_cast<const row_range_job*>(ctx);
    g.fn(g.ctx, band, g.first + r0, g.first + r1);
}

void run_rows(nest_state& s, int first, int end, band_fn fn, void* ctx) {
    if (end <= first) return;
    if (first == 0) {
        run_bands(s, end, fn, ctx);
        return;
    }
    row_range_job g{fn, ctx, first};
    run_bands(s, end - first, in_row_range, &g);
}

// One half of the column solve over rows r0 .. r1-1 of columns c0 + the
// workers' part of the chunk.
struct column_chunk_job {
    job* j;
    int c0;
    int r0, r1;
    bool forward;
};

void column_chunk(void* ctx, int, int a, int b) {
    const column_chunk_job& g = *static_cast<const column_chunk_job*>(ctx);
    if (g.forward)
        eliminate_columns(*g.j, g.c0 + a, g.c0 + b, g.r0, g.r1);
    else
        substitute_columns(*g.j, g.c0 + a, g.c0 + b, g.r0, g.r1);
}

// First column of chunk k of n (multiples of 8 columns, so that the column
// loops keep their vectors aligned as on one piece); chunk n starts at nx.
int chunk_start(int k, int n, int nx) {
    if (k >= n) return nx;
    const long long c = static_cast<long long>(k) * nx / n;
    return static_cast<int>(std::min<long long>(nx, (c + 7) / 8 * 8));
}

// Messages of the column pipeline (the driver gives them their own range).
enum : int { TAG_ELIM_DN = 0, TAG_ELIM_CY = 1, TAG_SUBST_DN = 2, TAG_FINAL_DN = 3 };

// The y faces of the rows a .. b-1 of a level split by rows, the columns in
// chunks, as a pipeline between the bands: each chunk's elimination starts
// from the state of row a-1 the band below sends and passes on that of row
// b-1; its back substitution starts from the increment of row b the band
// above sends and passes on that of row a. The final increments of row b-1
// go north too (the x solve of the band above reads them). Every column
// sees the operations and the order of one process.
void solve_y_split(nest_state& s, job& j, const dispersion_link& l, int a, int b) {
    dispersion_level& d = *j.d;
    const int nx = j.nx;
    const int n = std::clamp(l.chunks, 1, nx);
    const std::size_t south_row = static_cast<std::size_t>(a > 0 ? a - 1 : 0) * nx;
    const std::size_t first_row = static_cast<std::size_t>(a) * nx;
    const std::size_t last_row = static_cast<std::size_t>(b - 1) * nx;
    const std::size_t north_row = static_cast<std::size_t>(b < j.ny ? b : b - 1) * nx;
    double* dn = d.dn.data();
    float* cy = d.cy.data();
    for (int k = 0; k < n; ++k) {
        const int c0 = chunk_start(k, n, nx), c1 = chunk_start(k + 1, n, nx);
        if (c1 <= c0) continue;
        const std::size_t w = static_cast<std::size_t>(c1 - c0);
        if (l.south >= 0) {
            l.recv(l.ctx, l.south, TAG_ELIM_DN, dn + south_row + c0, w * sizeof(double));
            l.recv(l.ctx, l.south, TAG_ELIM_CY, cy + south_row + c0, w * sizeof(float));
        }
        column_chunk_job g{&j, c0, a, b, true};
        run_bands(s, c1 - c0, column_chunk, &g);
        if (l.north >= 0) {
            l.send(l.ctx, l.north, TAG_ELIM_DN, dn + last_row + c0, w * sizeof(double));
            l.send(l.ctx, l.north, TAG_ELIM_CY, cy + last_row + c0, w * sizeof(float));
        }
    }
    // The back substitution rewrites the rows just sent.
    l.settle(l.ctx);
    for (int k = 0; k < n; ++k) {
        const int c0 = chunk_start(k, n, nx), c1 = chunk_start(k + 1, n, nx);
        if (c1 <= c0) continue;
        const std::size_t w = static_cast<std::size_t>(c1 - c0);
        if (l.north >= 0)
            l.recv(l.ctx, l.north, TAG_SUBST_DN, dn + north_row + c0, w * sizeof(double));
        column_chunk_job g{&j, c0, a, b, false};
        run_bands(s, c1 - c0, column_chunk, &g);
        if (l.south >= 0)
            l.send(l.ctx, l.south, TAG_SUBST_DN, dn + first_row + c0, w * sizeof(double));
        if (l.north >= 0)
            l.send(l.ctx, l.north, TAG_FINAL_DN, dn + last_row + c0, w * sizeof(double));
    }
    if (l.south >= 0)
        for (int k = 0; k < n; ++k) {
            const int c0 = chunk_start(k, n, nx), c1 = chunk_start(k + 1, n, nx);
            if (c1 > c0)
                l.recv(l.ctx, l.south, TAG_FINAL_DN, dn + south_row + c0,
                       static_cast<std::size_t>(c1 - c0) * sizeof(double));
        }
    l.settle(l.ctx);
}

// The rows of level L the correction of this process reads and writes (its
// arrays of nodes commit only those): the whole level; on a process owning
// a band of a split level, the band and dispersion_halo_rows either side,
// from its link or, before the link is given, from its held rows (the band
// and HALO_ROWS either side); none without rows of the level.
field_rows work_rows(const nest_state& s, int L) {
    const int ny = s.hdr[L].ny;
    const dispersion_link* link = s.disp->lev[L].link;
    int first = 0, end = ny;
    if (link) {
        if (link->end <= link->first) return {};
        first = link->first - dispersion_halo_rows, end = link->end + dispersion_halo_rows;
    } else if (s.decomposed) {
        if (s.held_end[L] <= s.held_first[L]) return {};
        constexpr int more = dispersion_halo_rows - HALO_ROWS;
        first = s.held_first[L] - more, end = s.held_end[L] + more;
    }
    first = std::clamp(first, 0, ny), end = std::clamp(end, first, ny);
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(end)};
}

// The rows each band of workers keeps of the x solves and, on a level held
// whole (`window`), of the weights' window, for the run's worker count.
int prepare_band_rows(nest_state& s, int L, bool window) {
    dispersion_level& d = s.disp->lev[L];
    const std::size_t bands = static_cast<std::size_t>(fanout_bands(s.n_workers));
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    if ((d.xrows.size() != bands * x_rows * nx || d.xcp.size() != bands * x_rows * nx) &&
        (alloc_array(d.xrows, bands * x_rows * nx, "(dispersion)") != 0 ||
         alloc_array(d.xcp, bands * x_rows * nx, "(dispersion)") != 0))
        return -1;
    if (window && (d.ring.size() != bands * ring_rows * nx || d.ring_cols.size() != bands * ring_ints ||
                   d.edge_rows.size() != 2 * bands) &&
        (alloc_array(d.ring, bands * ring_rows * nx, "(dispersion)") != 0 ||
         alloc_array(d.ring_cols, bands * ring_ints, "(dispersion)") != 0 ||
         alloc_array(d.edge_rows, 2 * bands, "(dispersion)") != 0))
        return -1;
    return 0;
}

int prepare_level(nest_state& s, int L) {
    const bool geographic = s.geographic != 0;
    const level_header& h = s.hdr[L];
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    const std::size_t nm = nx * static_cast<std::size_t>(h.ny);
    const std::size_t ny = static_cast<std::size_t>(h.ny);
    dispersion_level& d = s.disp->lev[L];
    const field_rows rows = work_rows(s, L);
    if (d.ex.size() == nm && d.dxm.size() == ny && static_cast<std::size_t>(d.rows_first) == rows.first &&
        static_cast<std::size_t>(d.rows_end) == rows.end)
        return 0;
    const std::size_t first = rows.first * nx, end = rows.end * nx;
    for (auto* v : {&d.ex, &d.w, &d.wbed, &d.fw, &d.tmp, &d.cp, &d.cy, &d.nu_mem, &d.wedge})
        if (alloc_array(*v, nm, "(dispersion)", first, end) != 0) return -1;
    for (auto* v : {&d.nu, &d.dm, &d.dn})
        if (alloc_array(*v, nm, "(dispersion)", first, end) != 0) return -1;
    d.rows_first = static_cast<int>(rows.first), d.rows_end = static_cast<int>(rows.end);
    if (alloc_array(d.zero, static_cast<std::size_t>(h.nx), "(dispersion)") != 0) return -1;
    if (alloc_array(d.dxm, ny, "(dispersion)") || alloc_array(d.p, ny, "(dispersion)") ||
        alloc_array(d.q, ny, "(dispersion)"))
        return -1;
    d.has_ex.assign(ny, 0);
    d.has_w.assign(ny, 0);
    d.has_nu.assign(ny, 0);
    d.bed_ready = false;
    d.near_lo.assign(ny, 0);
    d.near_hi.assign(ny, -1);
    d.front_lo.assign(ny, 0);
    d.front_hi.assign(ny, -1);
    auto cos_node = [&](double r) {
        return geographic ? std::cos((h.y_min + r * h.y_inc) * pi / 180.0) : 1.0;
    };
    for (std::size_t r = 0; r < ny; ++r) {
        const double rr = static_cast<double>(r);
        const double face = cos_node(rr + 0.5);
        d.p[r] = face / cos_node(rr);
        d.q[r] = face / cos_node(rr + 1.0);
        d.dxm[r] = geographic ? earth_radius * cos_node(rr) * h.x_inc * pi / 180.0 : h.x_inc;
    }
    return 0;
}

double y_spacing(const nest_state& s, int L) {
    return s.geographic ? earth_radius * s.hdr[L].y_inc * pi / 180.0 : s.hdr[L].y_inc;
}

}  // namespace

#ifndef PELAGO_DISPERSION_STEP
int dispersion_prepare(nest_state& s, int last_level) {
    if (!s.disp) s.disp = std::make_shared<dispersion_work>();
    for (int L = 0; L <= last_level && L < MAX_LEVELS; ++L)
        // A level of a run split among processes gets its link, and no window.
        if (prepare_level(s, L) != 0 || prepare_band_rows(s, L, !s.decomposed) != 0) return -1;
    return 0;
}

void dispersion_restart(nest_state& s) {
    if (!s.disp) return;
    for (dispersion_level& d : s.disp->lev) {
        if (d.has_nu.empty()) continue;
        // Only the committed rows: the others read as zeros already.
        const std::size_t nx = d.nu.size() / d.has_nu.size();
        const std::size_t a = static_cast<std::size_t>(d.rows_first) * nx;
        const std::size_t b = static_cast<std::size_t>(d.rows_end) * nx;
        std::fill(d.nu.begin() + a, d.nu.begin() + b, 0.0);
        std::fill(d.nu_mem.begin() + a, d.nu_mem.begin() + b, 0.0f);
        std::fill(d.has_nu.begin(), d.has_nu.end(), 0);
    }
}

#ifdef PELAGO_DISPERSION_HAS_VECTORS
void dispersion_step_avx2(nest_state& s, int level);
void dispersion_step_avx3(nest_state& s, int level);

namespace {

// The vector width of the correction: 3 (AVX-512) where the fused path's
// instruction set is AVX3 or better, 2 (AVX2) where it is AVX2, 0 otherwise
// (without the vector library: what the processor has).
int vectors_chosen() {
#ifdef PELAGO_HAVE_HWY
    const int64_t t = hwy::SupportedTargets();
    const int64_t best = t & -t;  // the lowest bit is the best instruction set
    return best == 0 ? 0 : (best <= HWY_AVX3 ? 3 : (best <= HWY_AVX2 ? 2 : 0));
#else
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return 3;
    return __builtin_cpu_supports("avx2") ? 2 : 0;
#endif
}

}  // namespace
#endif

const char* dispersion_instruction_set() {
#ifdef PELAGO_DISPERSION_HAS_VECTORS
    switch (vectors_chosen()) {
        case 3: return "AVX-512";
        case 2: return "AVX2";
        default: break;
    }
#endif
    return "baseline";
}

void dispersion_step(nest_state& s, int level) {
#ifdef PELAGO_DISPERSION_HAS_VECTORS
    switch (vectors_chosen()) {
        case 3: dispersion_step_avx3(s, level); return;
        case 2: dispersion_step_avx2(s, level); return;
        default: break;
    }
#endif
#else
void PELAGO_DISPERSION_STEP(nest_state& s, int level) {
#endif
    if (!s.dispersion || level < 0 || level >= MAX_LEVELS) return;
    if (!fanout_level_ready(s, level, "dispersion")) return;
    const level_header& h = s.hdr[level];
    if (h.nx < 2 || h.ny < 2) return;
    if (!s.disp) s.disp = std::make_shared<dispersion_work>();
    if (prepare_level(s, level) != 0) return;
    job j{&s, &s.disp->lev[level], level, h.nx, h.ny, y_spacing(s, level), false, false};
    dispersion_level& d = *j.d;
    const dispersion_link* link = d.link;
    const int ny = h.ny;
    // The rows this process computes: all of them, or its band.
    const int a = link ? std::clamp(link->first, 0, ny) : 0;
    const int b = link ? std::clamp(link->end, a, ny) : ny;
    if (b <= a) return;  // a process without rows of the level
    // Made at set-up; again only for a worker count changed since.
    if (prepare_band_rows(s, level, !link) != 0) return;
    // The rows of a few arrays from the neighbouring bands.
    auto halo = [&](int below, int above, std::initializer_list<dispersion_rows> arrays) {
        if (link) link->halo(link->ctx, below, above, arrays.begin(), static_cast<int>(arrays.size()));
    };
    const std::size_t fl = sizeof(float) * static_cast<std::size_t>(h.nx);
    const std::size_t db = sizeof(double) * static_cast<std::size_t>(h.nx);
    if (!d.bed_ready) {
        run_rows(s, a, b, weights_bed, &j);
        d.bed_ready = true;
    }
    const int passes = s.dispersion_passes;
    j.first = true, j.last = passes == 0;
    if (!link) {
        // With the first x solve (but for the rows it leaves to after it).
        std::fill(d.edge_rows.begin(), d.edge_rows.end(), -1);
        run_bands(s, ny, weights_fused, &j);
        solve_edge_rows(j);
        j.ey = d.w.data();
    } else {
        run_rows(s, a, b, weights_raw, &j);
        // The smallest weight over the neighbours reads the raw weights a row
        // beyond, the distance to the front front_reach rows beyond that, for
        // the rows next to the band that the smoothing reads.
        halo(front_reach + 1, front_reach + 1,
             {{d.tmp.data(), fl}, {d.cp.data(), fl}, {d.near_lo.data(), sizeof(int)},
              {d.near_hi.data(), sizeof(int)}});
        run_rows(s, std::max(a - 1, 0), std::min(b + 1, ny), weights_min, &j);
        run_rows(s, a, b, weights_smooth, &j);
    }
    // The solves read the final weight and the viscosity of the row north of
    // the band (its y faces), and whether the rows beside couple.
    halo(1, 2,
         {{d.tmp.data(), fl}, {d.nu.data(), db}, {d.has_w.data(), 1}, {d.has_ex.data(), 1},
          {d.has_nu.data(), 1}});
    // x faces (with dN = 0), then (y faces, x faces) as many times as asked:
    // a symmetric order of block Gauss-Seidel. Without passes, both
    // directions once from 0 (block Jacobi). The last solve of each
    // direction writes its fluxes.
    auto columns = [&]() {
        if (!link) {
            run_bands(s, h.nx, solve_y, &j);
            return;
        }
        // The cross term of row end-1 reads the x increments of row end.
        if (!j.first) halo(0, 1, {{d.dm.data(), db}});
        solve_y_split(s, j, *link, a, b);
    };
    if (link) run_rows(s, a, b, solve_x, &j);
    if (passes == 0) columns();
    j.first = false;
    for (int p = 0; p < passes; ++p) {
        j.last = p == passes - 1;
        columns();
        run_rows(s, a, b, solve_x, &j);
    }
}

}  // namespace pelago
