// A single run made by every process of an MPI job (mpirun -np N), each
// stepping one band of rows of level 0 with its own worker threads, and
// writing the bytes of one process.
//
// Every process sets the run up as a single process does, except that level
// 0 is cut into N bands of whole rows of about equal work (the same cut on
// every process, from one pass over the bathymetry) and a process reads and
// commits its band and three halo rows on either side only. Each cycle every
// process runs the fused step on the rows it holds, then swaps its halo rows
// point to point with its neighbours (exchange_rows). Nested levels are
// stepped whole by every process, level 0 over their footprint sent to all
// by its owners after each mass step of level 0. The blow-up scan runs per
// band with one decision for the job (agree_blowup), a stop asked for by a
// signal becomes one decision too; gauges and tracers are process 0's, from
// the values of their nodes the owners send; the owners fill their rows of
// each product, which process 0 gathers band by band and writes with the
// writers of a single process. Only process 0 prints and creates files; a
// set-up that fails anywhere stops every process, process 0 naming the
// processes that failed and why (agree_status).
//
// The dispersive correction (-d) of level 0 solves the band's rows, its
// column solves pipelined between neighbouring bands (dispersion_link).
// Every single run is split but one from a prism source (which goes through
// the prism driver and its Green's-function file), which process 0 keeps
// making alone (docs/distributed.md keeps the list).
#pragma once

#include "driver/mpi_prisms.h"
#include "driver/run_context.h"

namespace pelago {

// Whether the processes of a job split this single run (the option scan
// succeeded, `parsed` 0, and the run is of the kinds above).
bool decomposable_run(const run_config& cfg, const nest_state& s, int parsed);

// Makes the run on this process's band (every process of the job calls it
// after post_scan_checks; `ready` is false on a process whose option scan
// failed). Returns the exit status of the run, the same on every process:
// that of a single process (0, EXIT_LOST_PRODUCTS, 128 + a stopping signal,
// EXIT_FAILED after a refused setup or a blow-up).
int run_decomposed(mpi_job& job, run_context& ctx, bool ready);

}  // namespace pelago
