// The messages of a run whose levels are split among the processes of an MPI
// job (rows of each level in bands, solver/parallel/bands.h;
// docs/distributed.md).
//
// A process holds rows row0 .. row0+rows-1 of every field of a level, node
// (c, r) at (r - row0)*nx + c (a `slab`); with full-size level arrays whose
// memory is committed only where written (solver/level_array.h) the slab is
// the whole level, row0 = 0. The traffic, all point to point between the
// processes that own values and those that need them, never a gather of a
// level:
//   exchange_rows    the halo rows after a step (and any other row plan, such
//                    as the transfers between a parent and its child)
//   gather_rows      process 0 collects the rows of a 32-bit product band by
//                    band into the one grid it writes
//   agree_status     one decision for the whole job at the points where a
//                    process may have failed, named by process 0
//   agree_blowup     one blow-up decision from the scans of every band
//   share_nodes      the values of a few nodes (gauges, tracer cells) from
//                    their owners
//
// Only the main thread of each process calls these; the worker threads of
// the fan-outs never do. Without MPI there is nothing to exchange: a build
// without it runs every level whole in one process.
#pragma once

#include <string>
#include <vector>

#include "output/gauges.h"
#include "solver/parallel/bands.h"
#include "solver/diagnostics/blowup.h"
#include "solver/level_array.h"

namespace pelago {

// Rows of a level a process holds, and where they sit in its arrays.
struct slab {
    int row0 = 0;  // first row held
    int rows = 0;  // rows held
    int nx = 0;
    // The columns of every row that travel: col0 .. col0+cols-1, or the
    // whole row when cols is 0 (a child's transfers read its parent over
    // the child's columns only).
    int col0 = 0;
    int cols = 0;
    std::size_t offset(int r) const {
        return static_cast<std::size_t>(r - row0) * static_cast<std::size_t>(nx);
    }
};

// The values of a few nodes of the save level that other processes hold
// (the gauges' nodes, the cells the tracers move in), in full-size arrays
// that cost memory only at those nodes, so that the samplers and the tracer
// moves run on them unchanged and write the bytes of one process.
struct node_proxy {
    level_header hdr;
    level_array<double> eta, htotal, vex, vey, bat;
    // Full-size arrays of level h, nothing committed. False when the
    // address space cannot be had.
    bool allocate(const level_header& h);
    gauge_fields fields() const;
};

// The node of every gauge (their cells on the save level).
std::vector<std::int64_t> gauge_nodes(const mareg_set& gauges);

// The four nodes of the cell each tracer moves in during cycle n (from its
// position after cycle n-1), for the tracers that move.
std::vector<std::int64_t> tracer_nodes(const tracer_set& tracers, int n, const level_header& h);

#ifdef PELAGO_HAVE_MPI

// Every process sends the sampled values (surface, total depth, velocities,
// depth) of the nodes among `nodes` whose rows it owns in `part` (the save
// level's partition); process `root` receives them into proxy, or every
// process when root < 0 (the tracers, which every process moves alike).
// Absent velocities count as 0, as in a level without them. 0, or -1 after
// one line.
int share_nodes(const std::vector<std::int64_t>& nodes, const level_partition& part,
                const gauge_fields& local, int root, node_proxy& proxy);

// Time spent waiting in the exchanges, for the benchmark's report.
struct exchange_clock {
    double waiting = 0;  // seconds
    long exchanges = 0;
};

// Sends and receives the rows of `plan` of every array in `arrays` (each a
// slab laid out as `at`; with at.cols, only those columns of each row),
// all at once with non-blocking pairs, and waits for all of them. Messages are tagged tag_base + the array's index, so plans
// that run at the same time must use tag ranges that do not overlap. 0, or
// -1 after one line naming the failed call (the caller ends the job).
int exchange_rows(const row_plan& plan, const std::vector<double*>& arrays, const slab& at,
                  int tag_base, exchange_clock* clock = nullptr);

// Process 0 receives the rows `rows` of a product `width` values wide into
// grid (row rows.first at grid[0]); every other process sends the rows of
// its own piece (pieces_of(part, rows)) from `mine`, which holds them in
// order from the first of them. Process 0's own piece is copied from `mine`.
// 0, or -1 after one line.
int gather_rows(const level_partition& part, const row_range& rows, int width, const float* mine,
                float* grid);

// One status for the job: 0 when every process passed 0; otherwise every
// process gets the largest status passed, and process 0 prints, for each
// process that failed, "PELAGO: process %d failed: %s\n" with the reason that
// process gave (its last line when the reason holds several). Process 0
// failing with an empty reason is not named: its own messages are on the
// terminal already.
int agree_status(int status, const std::string& reason);

// One blow-up decision for the job: every process has scanned its own rows
// of each level (rows_offend over `mine`, its answer in `offends`). 0 when no
// process found an offender; otherwise 1, with `where` on every process the
// node a scan of the whole state names (the sums of the non-finite nodes
// and the candidates of all processes combined by first_wins, the node
// named by the process that holds it). -1 after one line when a call fails.
int agree_blowup(const nest_state& s, int last_level, const blowup_watch& w, const level_rows& mine,
                 bool offends, blowup_site& where);

#endif  // PELAGO_HAVE_MPI

}  // namespace pelago
