// Prism matrices shared among the processes of an MPI job (mpirun -np N).
//
// Every process sets the run up once, exactly as a single process does, then
// runs its share of the prisms, each from the clean state of the setup with
// that prism in place, so that the row of prism k is bit for bit the row a
// single process computes. Prism k belongs to process (total - 1 - k) mod N:
// the shares are interleaved, so that the N processes run neighbouring
// prisms at the same time and process 0 can write the rows in prism order as
// they arrive, and process 0 runs the last prism (its tracers, if any, are
// those of the last prism, as in a single process). Process 0 writes the
// Green's-function file with the calls of a single process (row 0 creates
// it, rows 1 .. total - 1 follow in order, then "BB_inc_RC" and the close),
// into a temporary file "<name>.partial" that gets its name only once every
// row is in. Only process 0 creates files and prints progress; the others
// keep their messages and show them only when they fail.
//
// Without mpirun, with one process, or in a build without MPI, nothing
// changes: the run is that of a single process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/run_context.h"

namespace pelago {

// This process's place in the MPI job.
struct mpi_job {
    int rank = 0;
    int size = 1;
    bool started = false;         // MPI was initialised (launched by mpirun)
    bool same_command = true;     // the command line is process 0's
    std::uint64_t command = 0;    // fingerprint of the arguments, taken when MPI starts
    int real_stderr = -1;         // processes > 0: standard error before it was kept
    std::FILE* kept = nullptr;    // processes > 0: their messages
    long shown = 0;               // how much of `kept` was shown already
    bool show_on_failure = true;  // false once process 0 has reported for all
};

// Joins the MPI job when the process was launched by mpirun (MPI is never
// initialised otherwise) and takes the fingerprint of the arguments that the
// processes compare. Processes other than 0 keep what they write on
// standard error from here on. 0, or -1 after one line (a build without MPI
// launched as several processes, or MPI that cannot start).
int mpi_start(mpi_job& job, int& argc, char**& argv);

// Leaves the job and returns `status`: a process other than 0 that failed
// shows the messages it kept; MPI is finalised.
int mpi_finish(mpi_job& job, int status);

// What a process of a job with more than one process does with a command
// line: runs it alone (process 0 with a single run the processes cannot
// split), waits for process 0 to finish (the others then), takes a share of
// a matrix, or steps its band of a single run split among all of them
// (driver/decomposed_driver.h).
enum class job_role { alone, idle, share, split };

// Process 0 decides from its own option scan (`parsed` as returned by
// parse_command_line; `splittable` whether the single run is of the kind
// the processes split, decomposable_run) and tells the others, with the
// fingerprint of its command line (job.command); a process started with
// another command line is marked (job.same_command false, one line printed)
// and fails in the shared or split run.
job_role mpi_choose_role(mpi_job& job, const run_config& cfg, int parsed, bool splittable);

// Processes other than 0: how much they have written on their kept standard
// error so far, and what they wrote from byte `from` on (the reason of a
// failure, for process 0 to name). 0 and "" on process 0.
long kept_size(const mpi_job& job);
std::string kept_text(const mpi_job& job, long from);

// Process 0 of a job with more than one process, once the set-up of a run
// it makes alone has succeeded: one warning line.
void mpi_note_alone(const mpi_job& job);

// Runs the shared matrix (every process of the job calls it after
// post_scan_checks; `ready` is false on a process whose option scan failed).
// Returns the process's exit status: 0, or 255 when the matrix is not
// complete (process 0 then names the prisms that were lost and leaves no
// Green's-function file).
int run_shared_matrix(mpi_job& job, run_context& ctx, bool ready);

}  // namespace pelago
