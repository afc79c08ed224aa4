// Row-band fan-out of the mass and momentum steps over worker threads.
//
// Every new value of a row depends only on current values of that row and its
// neighbours, so a step of one level is cut into n_workers contiguous bands of
// whole rows (each worker streams through contiguous memory) which run at the
// same time and write disjoint rows. A fan-out returns only when every band is
// done; that join is the only synchronisation and orders all writes of the
// fan-out before whatever follows.
//
// The threads are started once per run (start_workers) and kept in s.pool, so
// a fan-out costs a wake-up and a join (a few microseconds), not thread
// creation: nested levels run many small steps per cycle. The calling thread
// runs band 0 and every pool thread its own band, so that a small level's rows
// stay in one core's cache across steps; a band whose thread is late is run by
// another. Which thread runs which band never changes a result: the bands are
// always those of the split of rows into n_workers, whatever number of threads
// runs them.
#pragma once

#include "solver/state.h"

namespace pelago {

// A fan-out holds at most this many bands.
constexpr int MAX_WORKERS = 64;

struct row_band {
    int first_row = 0;
    int end_row = 0;  // one past the last row; first_row >= end_row is empty
};

// The number of bands of every fan-out for a worker count: n_workers brought
// into 1 .. MAX_WORKERS (a count above 64 runs 64 bands, one below 1 runs 1).
int fanout_bands(int n_workers);

// Band k of rows 0 .. rows-1 cut into n_bands: chunk = (rows + n_bands - 1) /
// n_bands, band k = [k*chunk, min((k+1)*chunk, rows)). Bands are contiguous, in
// order, cover every row once; trailing bands may be empty.
row_band band_of(int rows, int n_bands, int k);

// Starts the pool of fanout_bands(s.n_workers) threads, the calling thread
// included, used by every fan-out of the run (kept in s.pool, replacing any
// previous pool). Called once after the worker count is final. A fan-out
// without a pool, or whose pool was started for another worker count, starts
// one itself. A thread that cannot be started is reported with one line and
// the pool goes on with the threads it has.
void start_workers(nest_state& s);

// The same, but with at most max_threads threads in all (calling thread
// included), for a machine that cannot spare one thread per band. The bands
// stay those of the worker count.
void start_workers(nest_state& s, int max_threads);

// Threads the pool of s runs, the calling thread included; 0 without a pool.
int pool_threads(const nest_state& s);

// Runs fn(ctx, k, first_row, end_row) once for every band k of the split of
// rows 0 .. rows-1 into fanout_bands(s.n_workers) bands, on the pool of s, and
// returns when all are done. fn must write only rows of its own band.
using band_fn = void (*)(void* ctx, int band, int first_row, int end_row);
void run_bands(nest_state& s, int rows, band_fn fn, void* ctx);

// True when the level a fan-out steps is in use with its arrays allocated
// (level_arrays_ready); otherwise prints "PELAGO: <what> fan-out of level L, which is not
// allocated; skipped." and returns false.
bool fanout_level_ready(const nest_state& s, int level, const char* what);

// Mass step of a level over all its rows (the kernels of s.geographic).
void mass_fanout(nest_state& s, int level);

// x then y momentum step of a level over the rows of its sweep
// (momentum_sweep_of): clears fluxm_d, runs the x step, clears fluxn_d, runs
// the y step.
void momentum_fanout(nest_state& s, int level);

// swap_time_levels of a level with its four copies cut into the same row
// bands (copy_time_level_rows per band): the same values, without leaving the copies of a large level to one
// thread.
void swap_fanout(nest_state& s, int level);

}  // namespace pelago
