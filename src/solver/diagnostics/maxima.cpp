#include "solver/diagnostics/maxima.h"

#include <cstddef>
#include <vector>

#include "solver/constants.h"
#include "solver/parallel/rest.h"

namespace pelago {

namespace {

bool has(const level_array<double>& v, std::size_t n) { return v.size() >= n; }

}  // namespace

namespace {

// Calls visit(k) for every node of the save level whose maxima may move this
// cycle: with skipping of water at rest, the rest kept the values its maxima
// already hold. Where swept strips overlap a node is visited twice, which a
// running maximum does not mind.
template <class F>
void for_each_maxima_node(const nest_state& s, int S, F visit) {
    node_rect parts[5];
    const int n_parts = step_parts(s, S, parts);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[S].nx);
    for (int i = 0; i < n_parts; ++i)
        for (int r = parts[i].r0; r < parts[i].r1; ++r) {
            const std::size_t end = r * nx + parts[i].c1;
            for (std::size_t k = r * nx + parts[i].c0; k < end; ++k) visit(k);
        }
}

}  // namespace

namespace {

// The arrays of the level maximum of save level S, or false when one is missing.
struct max_level_arrays {
    const double* etad;
    const double* etaa;
    const double* bat;
    float* wmax;
    float* work;
};

bool max_level_ready(nest_state& s, int S, max_level_arrays& a, bool finished) {
    // Sized by the arrays themselves: the outputs also apply this rule to a
    // save level they were handed directly.
    if (S < 0 || S >= MAX_LEVELS) return false;
    const std::size_t nm = s.hdr[S].nm;
    if (!has(s.etad[S], nm) || !has(s.etaa[S], nm) || !has(s.bat[S], nm) || s.wmax.size() < nm)
        return false;
    a = {(finished ? s.etaa[S] : s.etad[S]).data(), s.etaa[S].data(), s.bat[S].data(), s.wmax.data(),
         s.work.size() >= nm ? s.work.data() : nullptr};
    return true;
}

// The surface, or on land the water thickness above the ground, into the
// running maximum.
inline void track_level(const max_level_arrays& a, std::size_t k) {
    float w = static_cast<float>(a.etad[k]);
    if (a.bat[k] < 0) {  // land: water thickness above the ground
        const double h = a.bat[k] + a.etaa[k];
        w = h < 0 ? 0.0f : static_cast<float>(h);
    }
    if (a.work) a.work[k] = w;
    if (w > a.wmax[k]) a.wmax[k] = w;
}

}  // namespace

void max_level_tracker(nest_state& s, int S, bool finished) {
    max_level_arrays a;
    if (!max_level_ready(s, S, a, finished)) return;
    for_each_maxima_node(s, S, [&](std::size_t k) { track_level(a, k); });
}

void max_level_edges(nest_state& s, int S) {
    max_level_arrays a;
    if (!max_level_ready(s, S, a, false)) return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[S].nx);
    const std::size_t ny = static_cast<std::size_t>(s.hdr[S].ny);
    for (std::size_t r = 0; r < ny; ++r) track_level(a, r * nx);
    for (std::size_t c = 1; c < nx; ++c) track_level(a, c);
}

void max_speed_tracker(nest_state& s, int S, bool finished) {
    if (S < 0 || S >= MAX_LEVELS) return;
    const std::size_t nm = s.hdr[S].nm;
    const level_array<double>& depth = finished ? s.htotal_a[S] : s.htotal_d[S];
    if (!has(depth, nm) || s.vmax.size() < nm) return;
    const double* D = depth.data();
    const double* u = has(s.vex[S], nm) ? s.vex[S].data() : nullptr;
    const double* v = has(s.vey[S], nm) ? s.vey[S].data() : nullptr;
    float* vmax = s.vmax.data();
    for_each_maxima_node(s, S, [&](std::size_t k) {
        double s2 = 0;
        if (D[k] > constants::product_wet_depth) {
            const double uk = u ? u[k] : 0.0, vk = v ? v[k] : 0.0;
            s2 = uk * uk + vk * vk;
        }
        float f = static_cast<float>(s2);
        if (D[k] < 0.1 && f > 400) f = 0;  // above 20 m/s in a film of water
        if (f > vmax[k]) vmax[k] = f;
    });
}

}  // namespace pelago
