// Frequency dispersion: a weakly dispersive (Boussinesq) correction of the
// momentum step, of Peregrine type, in flux form on the staggered grid.
//
// The long-wave momentum equations gain the term of the vertical
// acceleration of a weakly dispersive wave over depth h,
//
//     dQ/dt - alpha grad(div(dQ/dt)) = F,      alpha = H^2/3 (on each face),
//
// where Q = (M, N) is the volume flux, H the water depth (still depth plus
// surface, of the new time level) and F everything the explicit momentum
// step computes (pressure, advection, friction, Coriolis). For small waves
// over a flat bottom this is the linear dispersion of Peregrine's equations,
// omega^2 = g h k^2 / (1 + (k h)^2 / 3); the total depth in alpha carries
// the dispersion of a steep crest over shoaling water as the depth under it
// (a shoaling solitary wave keeps its shape and speed, where the still depth
// lets its crest run ahead); the terms in grad(h) of the variable-depth form
// are left out (mild slopes; steep ones switch the correction off, below).
//
// Discretely, with R = Q* - Q^n the increment of the plain momentum step,
// the increment dQ = Q^{n+1} - Q^n solves
//
//     dQ - alpha Grad(Div dQ) = R,
//
// Div the divergence of the fluxes at the nodes (spherical metric in
// geographical mode) and Grad its negative adjoint at the faces. Over a flat
// bottom this multiplies the increment of every mode by 1/(1 + alpha k^2),
// between 0 and 1: the correction never makes a wave faster than the plain
// step would, and the plain step's time-step limit keeps holding. It is a
// symmetric positive definite system in which the x faces of a row are
// coupled along the row and the y faces of a column along the column. It is
// solved by block Gauss-Seidel in a symmetric order: the x faces of every row
// (a tridiagonal system along x, the y increments as they stand, 0 at
// first), then, dispersion_passes times, the y faces of every column (a
// tridiagonal system along y) and the x faces again. Each tridiagonal system
// is solved exactly (Thomas), rows by the row bands, columns by bands of
// columns, with the same operations in the same order whatever rows or
// columns a worker (or a process) takes: the result is the same bytes for
// any worker count. A wave along x is exact after the first solve, one along
// y after the second; the cross coupling of an oblique wave shrinks with
// every pass (by a factor of some 50 per pass at k h = 1, 45 degrees off the
// axes). The approximate inverse
// of a symmetric Gauss-Seidel sweep from 0 lies between 0 and the exact
// inverse, so the correction stays stable for any number of passes and
// any depth over cell size. With 0 passes both directions are solved once
// from 0 (block Jacobi), which is stable too, but leaves the cross coupling.
//
// A breaking front is damped by an eddy viscosity (after the breaking model
// of Kennedy et al. 2000): where the surface rises faster than
// 0.5 sqrt(g H),
//     nu = B delta^2 H d(eta)/dt,   delta = 1.2 (mixing length over depth),
// B rising from 0 at 0.5 sqrt(g H) to 1 at twice that, and each flux gains
// d/dx(nu dM/dx) (d/dy(nu dN/dy) for N), implicit in the same line solves
// (the tridiagonal systems keep their form, stay diagonally dominant, and
// the plain time step still holds). The viscosity remembers: a node keeps
// the larger of that value and its last step's viscosity times
// 1 - dt sqrt(g / H) (a decay over sqrt(H / g)), so that it does not go off
// the step after it has damped a rise (which made the surface under a bore
// rise every other step); a remembered value below nu dt / dx^2 = 1e-6 is
// dropped. A node beside inactive land carries no normal stress, so a wall
// keeps its flux and the normal terms only move momentum along a line. The
// shear stresses couple the lines: M gains d/dy(nu dM/dy) and N
// d/dx(nu dN/dx), explicit in the current fluxes (a line solve cannot take
// them implicitly), with nu at the corner between two faces the smallest of
// its four nodes (0 unless all four are active and both lines hold a
// viscosity: what one line gains the other loses, and a wall is free of
// shear), nu dt / d^2 held at or below 1/4 on each side (d the spacing
// across the lines, the x spacing at the faces' latitude for N). A face
// whose coupling and viscous terms are all 0 keeps the plain step's flux.
// The viscosity keeps off the level's edges as the correction does (the
// edge weight below), but not off shallow water or the wet/dry front: a
// bore goes on breaking up to the shore and in the uprush.
//
// Where the correction does not belong it is switched off by a weight w in
// [0, 1] per node (alpha of a face is multiplied by the smaller weight of its
// two nodes), smooth in space:
//   - shallow water for the cell size: w = 0 where h < 0.05 dx_min, 1 where
//     h > 0.1 dx_min (no resolved wave is dispersive there);
//   - a wave that breaks through its height: eta against the still depth h
//     (0 above 1.2, 1 below 0.9); a front that breaks through its steepness
//     is left to the eddy viscosity;
//   - a steep bed: |grad h| (0 above 0.5, 1 below 0.3);
//   - the edge of the level (the open boundary of level 0, the frame a
//     nested level takes from its parent): 0 within 2 cells, 1 from 6, along
//     every edge whose node in the same row or column is active (a wall of
//     inactive land along an edge is no boundary);
//   then the weight is the smallest over the node and its 8 neighbours,
//   averaged over them once more, so that it falls over a few cells, not
//   node by node;
//   - the wet/dry front: 0 on dry nodes, on wet nodes next to them and one
//     cell further, then 1/3, 2/3 and 1 (distance counted in cells,
//     diagonals included).
// Inactive high land (bat <= -50) is a wall: its faces carry no correction.
// The weights, the couplings and the Thomas factors are single precision;
// the increments and the fluxes stay double.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "solver/level_array.h"
#include "solver/state.h"

namespace pelago {

struct dispersion_link;

struct dispersion_level {
    // The weights, the couplings and the Thomas factors are kept in single
    // precision (they scale the increments, which stay in double): fewer
    // bytes per node to move, with the same operations for any worker count.
    //
    // The arrays of nodes are indexed as the level's fields (node (c, r) at
    // r*nx + c) and committed on rows rows_first .. rows_end-1 only: every
    // row of a level held whole; on a process that owns a band of a split
    // level, the band and the rows beyond it that the correction reads and
    // writes (dispersion_halo_rows either side). The other rows read as
    // zeros and cost no memory (solver/level_array.h). The per-row arrays
    // (a few tens of bytes a row) and the per-band buffers are whole on
    // every process.
    level_array<float> ex;          // x-face couplings alpha/dx^2 (the y faces' are made as needed)
    level_array<float> w;           // node weight (smallest over the neighbours) on a level split
                                    // among processes; on a level held whole, the y-face couplings
                                    // alpha/dy^2 (the faces north of each node)
    level_array<float> wbed;        // the part of the weight the bed alone decides
    level_array<float> wedge;       // the part of the bed weight the level's edges decide
    level_array<float> fw;          // the weight of the distance to the wet/dry front
    bool bed_ready = false;         // wbed computed
    level_array<float> tmp;         // raw, then final node weights (a level split among processes)
    level_array<double> nu;         // node eddy viscosity of a breaking front times dt (m^2),
                                    // written only in rows with has_nu
    level_array<float> nu_mem;      // the viscosity of the last step (its memory), in rows with has_nu
    std::vector<double> zero;       // one row of zeros
    level_array<double> dm, dn;     // increments of the x and the y fluxes
    std::vector<double> xrows;      // per band of workers: 4 rows of x increments of the last x solve
    std::vector<float> xcp;         // per band of workers: 4 rows of upper factors of the x solves
    std::vector<float> ring;        // per band of workers: a window of rows of the weights being made
    std::vector<int> ring_cols;     // per band of workers: the columns near a dry node of those rows
    std::vector<int> edge_rows;     // per band of workers: its first and last row when their first
                                    // x solve waits for the viscosity of the bands beside (-1: none)
    level_array<float> cp;          // upper Thomas factors along the rows (first the front distances)
    level_array<float> cy;          // upper Thomas factors along the columns
    int rows_first = 0, rows_end = 0;  // the rows committed in the arrays of nodes
    std::vector<double> dxm, p, q;  // per row: x spacing (m), metric ratios (see factors_y)
    std::vector<char> has_ex;          // per row: some x face couples
    std::vector<char> has_w;           // per row: some node has a weight (its y faces may couple)
    std::vector<char> has_nu;          // per row: some node of the row has an eddy viscosity
    std::vector<int> near_lo, near_hi;  // per row: columns within reach of a dry node
    std::vector<int> front_lo, front_hi;  // per row: the columns where fw holds the front weight
    // Set on a process that owns a band of the level's rows; none when it
    // holds the level whole.
    const dispersion_link* link = nullptr;
};

// Rows beyond a band that the correction of the band reads or writes: the
// smallest raw weight over the neighbours of the row next to the band reads
// the distances to the front 5 rows further.
constexpr int dispersion_halo_rows = 6;

// The rows of one array that a message between processes carries: row r
// at base + r * row_bytes (a level field of nx values, or a per-row flag).
struct dispersion_rows {
    void* base = nullptr;
    std::size_t row_bytes = 0;
};

// A level whose rows are split among the processes of a run, each owning
// one band (solver/parallel/bands.h): what the correction of this band
// needs of the others. The correction says which rows of which arrays travel
// and when; the messages are the driver's. A message that cannot be passed
// ends the job there (the functions do not return a failure).
//
// The weights, the smoothing and the line solves read a few rows beyond the
// band (halo); the tridiagonal solves along the columns run as a pipeline:
// the columns are cut into `chunks` pieces, the forward elimination of a
// piece passes the state of the band's last row (the upper factor and the
// eliminated increment of each column) to the band above, the back
// substitution passes the band's first increment to the band below, so that
// every column sees the operations of one process in the same order.
struct dispersion_link {
    int first = 0, end = 0;      // rows this process owns (empty: it computes nothing)
    int south = -1, north = -1;  // the processes owning rows first-1 and end (-1: the level's edge)
    int chunks = 1;              // pieces of the columns in the pipeline
    // Depths of rows 0 and ny-1 (nx each), which the distance to the level's
    // edges reads on every row: filled by the driver before the first step.
    std::vector<double> edge_bat;
    void* ctx = nullptr;
    // Rows first-below .. first-1 and end .. end+above-1 (within the level)
    // of each array from their owners; this process's rows that the others
    // hold so likewise to them.
    void (*halo)(void* ctx, int below, int above, const dispersion_rows* arrays, int count) = nullptr;
    // A message to a process, sent without waiting (complete after `settle`).
    void (*send)(void* ctx, int peer, int tag, const void* data, std::size_t bytes) = nullptr;
    // A message from a process, waited for.
    void (*recv)(void* ctx, int peer, int tag, void* data, std::size_t bytes) = nullptr;
    // Waits until every message sent has left its buffer.
    void (*settle)(void* ctx) = nullptr;
};

struct dispersion_work {
    std::array<dispersion_level, MAX_LEVELS> lev;
};

// Corrects fluxm_d and fluxn_d of a level (the plain momentum step's result,
// fluxm_a and fluxn_a still holding the current fluxes) by the dispersive
// term, and the velocities of the save level with them. Runs only with
// s.dispersion set; a no-op otherwise. Work arrays are allocated on the first
// call for a level (dispersion_prepare does it up front), on the rows the
// process works on (dispersion_level): again when a link given since gives
// it other rows.
void dispersion_step(nest_state& s, int level);

// Allocates the work arrays of levels 0 .. last_level; 0, or -1 after the
// allocation failure was printed.
int dispersion_prepare(nest_state& s, int last_level);

// Forgets what the correction carries from step to step (the memory of the
// eddy viscosity of a breaking front), for a run that starts again from its
// initial state (the next prism of a matrix).
void dispersion_restart(nest_state& s);

// The instruction set dispersion_step runs on at this moment, after the one
// of the fused path's vector kernels (solver/kernels/simd.h): "AVX-512" from
// AVX3 on, "AVX2" from AVX2 on, otherwise "baseline". All write the same
// bytes.
const char* dispersion_instruction_set();

}  // namespace pelago
