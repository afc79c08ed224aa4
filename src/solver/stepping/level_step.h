// One cycle of one level, the same sequence on every level:
//
//   1. plan the sweep           which rectangle the step covers (solver/parallel/rest.h)
//   2. inflow                   nested: the boundary fluxes from the parent
//   3. mass step                etad, htotal_d
//   4. after the mass step      level 0: its outer edge (open boundary or the
//                               forced series); nested: the maximum trackers
//   5. the levels below         step_nested of level L+1, all its sub-steps
//   6. momentum step            fluxm_d, fluxn_d, with the dispersive
//                               correction under -d (solver/kernels/dispersion.h)
//   7. after the momentum step  nested: edge copy, arrival tracking, feedback
//   8. end of the step          the new level becomes the current one: copied
//                               over it (reference path, split runs) or
//                               exchanged with it (fused path); then the end
//                               of the cycle of the sweep plan
//
// A finished step is read from the current level (etaa, fluxm_a, fluxn_a,
// htotal_a): after an exchange the new level holds the step's starting
// values. Where the levels differ the caller names a hook; a level without an
// after-momentum hook (level 0) has its momentum step and the end of its
// step done in one sweep on the fused path, and when nothing but the open
// boundary runs between its mass and momentum steps (no after-mass hook, no
// level below), the mass step and the open boundary in that sweep too.
//
// Two paths compute the same bytes: the fused sweeps of solver/parallel/fused.h, with
// skipping of water at rest, and the straightforward fan-outs of
// solver/parallel/parallel.h kept as the reference. Which one runs is chosen once per
// run (choose_level_stepper) and handed to every step as a level_stepper.
#pragma once

#include "solver/state.h"

namespace pelago {

enum class solver_path { reference, fused };

// A run whose levels are split among processes by rows: what moves rows of
// a nested level and its parent between the processes around the nested
// steps (the driver's messages; the solver only says when). Each hook gets
// the state, the child level L and `ctx`; a null hook does nothing.
struct nest_links {
    void* ctx = nullptr;
    // Before the sub-steps of child L, after the parent's mass step: the
    // parent rows the boundary transfer and the feedback of this process's
    // child rows read.
    void (*before_substeps)(nest_state& s, int L, void* ctx) = nullptr;
    // After each sub-step of L: its halo rows.
    void (*after_substep)(nest_state& s, int L, void* ctx) = nullptr;
    // After the sub-step of L that fed back onto its parent (two-way
    // nesting): the parent rows the feedback set, to every process that
    // holds them or reads them in the transfers of the later sub-steps.
    void (*after_feedback)(nest_state& s, int L, void* ctx) = nullptr;
    // Before child L is taken afresh from its parent (a delayed start): the
    // parent rows its interpolation reads.
    void (*before_interpolation)(nest_state& s, int L, void* ctx) = nullptr;
};

struct level_stepper {
    solver_path path = solver_path::fused;
    bool skip_rest = true;  // fused path: skip water at rest (solver/parallel/rest.h)
    const nest_links* links = nullptr;  // a split run's transfers between processes
};

// The path PELAGO_SOLVER asks for: "fused", unset or empty give the fused
// sweeps, "reference" the separate fan-outs; any other value prints one line
// and gives the reference.
solver_path requested_solver_path();

// The stepper of a run: the path of PELAGO_SOLVER, and on the fused path the
// skipping of water at rest unless PELAGO_SKIP_REST turns it off.
level_stepper choose_level_stepper();

// The fused path whatever PELAGO_SOLVER says (the reference path writes the
// same bytes), with the skipping of water at rest unless PELAGO_SKIP_REST
// turns it off: the stepper of a run whose levels are split among processes,
// as only the fused sweeps are cut to a process's rows.
level_stepper fused_level_stepper();

// Starts a run (or a prism of a matrix) from its initial state: the sweep
// plan of every level, on when the stepper skips water at rest.
void start_level_stepping(nest_state& s, const level_stepper& st);

// What a level does where level 0 and the nested levels differ. Each hook
// receives the state and `ctx`; a null hook does nothing.
struct level_hooks {
    void* ctx = nullptr;
    // Level 0: a boundary series forces an edge this cycle (the sweep plan
    // takes it in).
    bool forced_edge = false;
    // Level 0: the open boundary radiates the current fluxes onto the edge
    // of the new surface after the mass step (before after_mass).
    bool open_edge = false;
    void (*inflow)(nest_state& s, void* ctx) = nullptr;
    void (*after_mass)(nest_state& s, void* ctx) = nullptr;
    void (*after_momentum)(nest_state& s, void* ctx) = nullptr;
};

// Steps level L once, with the `below` levels under it (L+1 .. L+below)
// through step_nested. 0, or -1 when a level below cannot be stepped (then
// the step stops there, after one message).
int step_level(nest_state& s, const level_stepper& st, int L, int below, const level_hooks& h);

}  // namespace pelago
