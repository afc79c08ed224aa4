#include "solver/stepping/level_step.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "solver/kernels/boundary.h"
#include "solver/kernels/dispersion.h"
#include "solver/kernels/simd.h"
#include "solver/parallel/fused.h"
#include "solver/parallel/parallel.h"
#include "solver/parallel/rest.h"
#include "solver/stepping/nesting.h"

namespace pelago {

solver_path requested_solver_path() {
    const char* v = std::getenv("PELAGO_SOLVER");
    if (!v || !*v || std::strcmp(v, "fused") == 0) return solver_path::fused;
    if (std::strcmp(v, "reference") == 0) return solver_path::reference;
    std::fprintf(stderr,
                 "PELAGO: PELAGO_SOLVER=%s is neither \"reference\" nor \"fused\"; using the "
                 "reference solver.\n",
                 v);
    return solver_path::reference;
}

namespace {

// PELAGO_SIMD_TARGET names the instruction set of the vector kernels of the
// fused path (for checks that they all write the same bytes); unset, the best.
void choose_simd_target_from_environment() {
    const char* t = std::getenv("PELAGO_SIMD_TARGET");
    if (choose_simd_target(t)) return;
    std::string known;
    for (const std::string& n : simd_targets()) known += (known.empty() ? "" : ", ") + n;
    std::fprintf(stderr,
                 "PELAGO: PELAGO_SIMD_TARGET=%s is not an instruction set of this build and "
                 "processor (%s); using %s.\n",
                 t, known.empty() ? "none" : known.c_str(), simd_target().c_str());
}

}  // namespace

level_stepper choose_level_stepper() {
    level_stepper st;
    st.path = requested_solver_path();
    if (st.path == solver_path::fused) choose_simd_target_from_environment();
    st.skip_rest = st.path == solver_path::fused && rest_skipping_requested();
    return st;
}

level_stepper fused_level_stepper() {
    level_stepper st;
    st.path = solver_path::fused;
    choose_simd_target_from_environment();
    st.skip_rest = rest_skipping_requested();
    return st;
}

void start_level_stepping(nest_state& s, const level_stepper& st) {
    // The dispersive correction reaches further than a step's few cells.
    start_rest_tracking(s, st.path == solver_path::fused && st.skip_rest && !s.dispersion);
}

namespace {

// The open boundary of level L on the rows this process holds: every row but
// in a decomposed run, whose process touches no edge node of another band.
void open_edge_of(nest_state& s, int L) {
    const level_header& hd = s.hdr[L];
    if (!s.decomposed) {
        open_boundary(hd, s.bat[L].data(), s.fluxm_a[L].data(), s.fluxn_a[L].data(),
                      s.etad[L].data(), s);
        return;
    }
    node_rect held;
    held.c0 = 0, held.c1 = hd.nx;
    held.r0 = std::clamp(s.held_first[L], 0, hd.ny);
    held.r1 = std::clamp(s.held_end[L], held.r0, hd.ny);
    if (!held.empty())
        open_boundary_rect(hd, s.bat[L].data(), s.fluxm_a[L].data(), s.fluxn_a[L].data(),
                           s.etad[L].data(), s, held);
}

}  // namespace

int step_level(nest_state& s, const level_stepper& st, int L, int below, const level_hooks& h) {
    const bool fused = st.path == solver_path::fused;
    const bool has_child = below > 0 && L + 1 < MAX_LEVELS;

    if (s.rest[L].on) {
        if (L == 0)
            plan_rest_sweep(s, h.forced_edge, has_child);
        else
            plan_nested_sweep(s, L, has_child);
    }
    if (h.inflow) h.inflow(s, h.ctx);

    // The fused path exchanges the roles of the two time levels rather than
    // copying the new one over the current one (exchange_swept in fused.h
    // says why that is the same for every reader); the reference path copies.
    // A run whose levels are split among processes keeps the copy.
    const bool exchange = fused && !s.decomposed;
    const bool one_sweep = !h.after_momentum && !s.dispersion;
    // Nothing but the open boundary between the mass and the momentum
    // steps: one sweep steps all three and ends the step.
    if (exchange && one_sweep && !h.after_mass && !has_child &&
        mass_momentum_exchange_fused(s, L, h.open_edge)) {
        end_rest_cycle(s, L);
        return 0;
    }

    if (fused)
        mass_swept(s, L);
    else
        mass_fanout(s, L);
    if (h.open_edge) open_edge_of(s, L);
    if (h.after_mass) h.after_mass(s, h.ctx);

    if (has_child && step_nested(s, st, below, L + 1) != 0) return -1;

    if (one_sweep) {
        // Nothing between the momentum step and the end of the step: one
        // sweep does both.
        if (exchange)
            momentum_exchange_fused(s, L);
        else if (fused)
            momentum_swap_fused(s, L);
        else
            momentum_fanout(s, L), swap_fanout(s, L);
    } else {
        if (fused)
            momentum_fused(s, L);
        else
            momentum_fanout(s, L);
        // The dispersive correction of the fluxes (-d) needs the plain step's
        // fluxes and the current ones side by side.
        dispersion_step(s, L);
        if (h.after_momentum) h.after_momentum(s, h.ctx);
        if (exchange)
            exchange_swept(s, L);
        else if (fused)
            swap_swept(s, L);
        else
            swap_fanout(s, L);
    }
    end_rest_cycle(s, L);
    return 0;
}

}  // namespace pelago
