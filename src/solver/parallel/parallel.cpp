#include "solver/parallel/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"

namespace pelago {

// The pool. One fan-out at a time: the coordinating thread publishes a job
// (fn, ctx, rows) and bumps `generation`; every thread, the coordinator
// included, then claims bands and runs them, and `pending` counts the bands
// not yet finished. The coordinator returns once `pending` reaches 0.
//
// Band k has a claim slot holding the generation that last claimed it; a
// thread claims a band by moving its slot to the current generation. Each
// thread first claims its own bands (thread t of T takes t, t + T, ...), then
// any band still unclaimed. With one thread per band each thread therefore
// runs the same rows in every fan-out, so a small level's rows stay in that
// core's cache from the mass step to the momentum steps and from one
// sub-step to the next; a late thread's band is taken over by the others.
//
// Every fan-out of a pool claims all its bands (empty ones too), so a thread
// still holding an older generation finds every slot at that generation or
// later and claims nothing; it reads the job only after a successful claim,
// and the job stays fixed until the band it claimed is finished.
//
// Waiting threads first spin on `generation` for a short while (consecutive
// fan-outs of a nested level follow each other within microseconds, far less
// than a sleep and wake-up through the kernel costs), then sleep in a futex
// wait on it (std::atomic wait/notify). Spinning is off when the pool has more
// threads than the machine has cores, where it would only steal time from the
// threads doing the work.
struct worker_pool {
    int n_bands = 1;  // fanout_bands(n_workers) the pool was started for
    int spin_us = 0;
    std::vector<std::thread> threads;

    // Job of the current fan-out, written by the coordinator before it bumps
    // `generation`, read by the threads after they claimed a band.
    band_fn fn = nullptr;
    void* ctx = nullptr;
    int rows = 0;

    struct alignas(64) claim_slot {
        std::atomic<uint32_t> gen{0};
    };
    std::array<claim_slot, MAX_WORKERS> claims{};

    alignas(64) std::atomic<uint32_t> generation{0};
    alignas(64) std::atomic<int> pending{0};
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<bool> busy{false};  // a fan-out is running on this pool

    worker_pool() = default;
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool();

    int n_threads() const { return static_cast<int>(threads.size()) + 1; }
};

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins up to spin_us microseconds for done() to become true: a few
// microseconds of pause instructions, then yielding the core between checks,
// so that on a machine running more threads than cores the spinning threads
// give way to the ones with work.
template <class Pred>
bool spin_until(Pred done, int spin_us) {
    if (spin_us <= 0) return done();
    const auto start = std::chrono::steady_clock::now();
    const auto yield_from = start + std::chrono::microseconds(std::min(spin_us, 5));
    const auto limit = start + std::chrono::microseconds(spin_us);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) return done();
        if (now >= yield_from) std::this_thread::yield();
    }
}

// Claims band k for generation gen and runs it; false when it was taken.
bool try_band(worker_pool& p, int k, uint32_t gen) {
    std::atomic<uint32_t>& slot = p.claims[static_cast<std::size_t>(k)].gen;
    uint32_t seen = slot.load(std::memory_order_relaxed);
    // Generations compare modulo 2^32: a slot is free while it lags behind.
    if (static_cast<int32_t>(seen - gen) >= 0) return false;
    if (!slot.compare_exchange_strong(seen, gen, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return false;
    const row_band b = band_of(p.rows, p.n_bands, k);
    p.fn(p.ctx, k, b.first_row, b.end_row);
    if (p.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) p.pending.notify_one();
    return true;
}

// The bands of thread `self` (self, self + T, ... of T threads), then
// whatever is left, starting after its own.
void take_bands(worker_pool& p, int self, uint32_t gen) {
    const int nb = p.n_bands;
    for (int k = self; k < nb; k += p.n_threads()) try_band(p, k, gen);
    for (int j = 1; j < nb; ++j) try_band(p, (self + j) % nb, gen);
}

void worker_main(worker_pool* p, int self) {
    uint32_t seen = 0;  // the generation when the pool starts its threads
    for (;;) {
        if (!spin_until([&] { return p->generation.load(std::memory_order_acquire) != seen; },
                        p->spin_us))
            p->generation.wait(seen, std::memory_order_acquire);
        seen = p->generation.load(std::memory_order_acquire);
        if (p->stop.load(std::memory_order_acquire)) return;
        take_bands(*p, self, seen);
    }
}

// Runs every band on the calling thread, in order.
void run_serial(int rows, int n_bands, band_fn fn, void* ctx) {
    for (int k = 0; k < n_bands; ++k) {
        const row_band b = band_of(rows, n_bands, k);
        fn(ctx, k, b.first_row, b.end_row);
    }
}

}  // namespace

bool fanout_level_ready(const nest_state& s, int level, const char* what) {
    const bool ok = level_arrays_ready(s, level);
    if (!ok)
        std::fprintf(stderr, "PELAGO: %s fan-out of level %d, which is not allocated; skipped.\n",
                     what, level);
    return ok;
}

worker_pool::~worker_pool() {
    stop.store(true, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
    for (std::thread& t : threads) t.join();
}

int fanout_bands(int n_workers) {
    // The fan-out tables hold 64 entries: a larger worker count (from
    // NUMBER_OF_PROCESSORS or -x) is clamped to 64, and a count below 1 runs
    // one band.
    return std::clamp(n_workers, 1, MAX_WORKERS);
}

row_band band_of(int rows, int n_bands, int k) {
    if (rows <= 0 || k < 0) return {0, 0};
    n_bands = std::max(n_bands, 1);
    const int64_t chunk = (static_cast<int64_t>(rows) + n_bands - 1) / n_bands;
    const int64_t first = std::min<int64_t>(k * chunk, rows);
    const int64_t end = std::min<int64_t>((k + 1) * chunk, rows);
    return {static_cast<int>(first), static_cast<int>(end)};
}

void start_workers(nest_state& s, int max_threads) {
    s.pool.reset();  // joins the threads of a previous pool
    auto p = std::make_shared<worker_pool>();
    p->n_bands = fanout_bands(s.n_workers);
    const int wanted = std::clamp(max_threads, 1, p->n_bands) - 1;  // beside the caller
    const unsigned cores = std::thread::hardware_concurrency();
    p->spin_us = (cores != 0 && static_cast<unsigned>(wanted + 1) <= cores) ? 200 : 0;
    p->threads.reserve(static_cast<std::size_t>(wanted));
    for (int i = 0; i < wanted; ++i) {
        try {
            p->threads.emplace_back(worker_main, p.get(), i + 1);
        } catch (const std::system_error& e) {
            std::fprintf(stderr,
                         "PELAGO: could not start worker thread %d of %d (%s); the fan-outs go on "
                         "with %d threads.\n",
                         i + 2, wanted + 1, e.what(), i + 1);
            break;
        }
    }
    s.pool = std::move(p);
}

void start_workers(nest_state& s) { start_workers(s, MAX_WORKERS); }

int pool_threads(const nest_state& s) {
    return s.pool ? static_cast<int>(s.pool->threads.size()) + 1 : 0;
}

void run_bands(nest_state& s, int rows, band_fn fn, void* ctx) {
    const int n_bands = fanout_bands(s.n_workers);
    if (rows <= 0) return;
    if (n_bands == 1) {
        fn(ctx, 0, 0, rows);
        return;
    }
    if (!s.pool || s.pool->n_bands != n_bands) start_workers(s);
    worker_pool& p = *s.pool;
    // A pool shared with a state stepped by another thread at this moment is
    // not waited for: this fan-out then runs its bands alone.
    if (p.threads.empty() || p.busy.exchange(true, std::memory_order_acquire)) {
        run_serial(rows, n_bands, fn, ctx);
        return;
    }
    p.fn = fn;
    p.ctx = ctx;
    p.rows = rows;
    p.pending.store(n_bands, std::memory_order_relaxed);
    const uint32_t gen = p.generation.fetch_add(1, std::memory_order_release) + 1;
    p.generation.notify_all();

    take_bands(p, 0, gen);
    if (!spin_until([&] { return p.pending.load(std::memory_order_acquire) == 0; }, p.spin_us)) {
        for (int v = p.pending.load(std::memory_order_acquire); v != 0;
             v = p.pending.load(std::memory_order_acquire))
            p.pending.wait(v, std::memory_order_acquire);
    }
    p.busy.store(false, std::memory_order_release);
}

namespace {

// A kernel over rows first_row .. end_row-1 of a level: a mass step, or a
// momentum step with the level's sweep.
using mass_rows_kernel = void (*)(nest_state&, int, int, int);
using momentum_rows_kernel = void (*)(nest_state&, const momentum_sweep&, int, int, int);

struct step_job {
    nest_state* s;
    int level;
    mass_rows_kernel mass;                // or
    momentum_rows_kernel momentum;        // with
    const momentum_sweep* sweep;
    double* clear;  // momentum: the target flux array, cleared row block by row block
    int nx;

    void run(int first_row, int end_row) const {
        if (mass)
            mass(*s, level, first_row, end_row);
        else
            momentum(*s, *sweep, level, first_row, end_row);
    }
};

void run_step_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const step_job& j = *static_cast<const step_job*>(ctx);
    if (!j.clear) {
        j.run(first_row, end_row);
        return;
    }
    // The steps only write their target array, never read it, so clearing a
    // band's rows just before stepping them leaves what clearing the whole
    // array first would; done in blocks of about 64 KB the cleared rows are
    // still in cache when the step writes them.
    const int block = std::max(1, 8192 / j.nx);
    for (int r = first_row; r < end_row; r += block) {
        const int e = std::min(end_row, r + block);
        std::fill(j.clear + static_cast<std::size_t>(r) * j.nx,
                  j.clear + static_cast<std::size_t>(e) * j.nx, 0.0);
        j.run(r, e);
    }
}

// Clears the target rows rows .. ny-1 that no band of the sweep covers, then
// runs the step over the bands of rows 0 .. rows-1.
void momentum_direction(nest_state& s, int level, const momentum_sweep& sw,
                        momentum_rows_kernel step, level_array<double>& target, int rows) {
    const level_header& h = s.hdr[level];
    rows = std::clamp(rows, 0, h.ny);
    // On a process of a decomposed run only the rows it holds are written.
    const field_rows held = committed_rows(s, level);
    const std::size_t from = std::max(static_cast<std::size_t>(rows) * h.nx, held.first);
    if (from < held.end)
        std::fill(target.begin() + static_cast<std::ptrdiff_t>(from),
                  target.begin() + static_cast<std::ptrdiff_t>(held.end), 0.0);
    step_job job{&s, level, nullptr, step, &sw, target.data(), h.nx};
    run_bands(s, rows, run_step_band, &job);
}

struct swap_job {
    nest_state* s;
    int level;
    int row0 = 0;  // the first row of the bands
};

void run_swap_band(void* ctx, int /*band*/, int first_row, int end_row) {
    const swap_job& j = *static_cast<const swap_job*>(ctx);
    copy_time_level_rows(*j.s, j.level, j.row0 + first_row, j.row0 + end_row);
}

}  // namespace

void mass_fanout(nest_state& s, int level) {
    if (!fanout_level_ready(s, level, "mass")) return;
    step_job job{&s, level, s.geographic ? mass_geographic : mass_cartesian, nullptr, nullptr,
                 nullptr, s.hdr[level].nx};
    run_bands(s, s.hdr[level].ny, run_step_band, &job);
}

void momentum_fanout(nest_state& s, int level) {
    if (!fanout_level_ready(s, level, "momentum")) return;
    const momentum_sweep sw = momentum_sweep_of(s, level);
    const bool geo = s.geographic != 0;
    momentum_direction(s, level, sw, geo ? momentum_x_geographic : momentum_x_cartesian,
                       s.fluxm_d[level], sw.rows_x);
    momentum_direction(s, level, sw, geo ? momentum_y_geographic : momentum_y_cartesian,
                       s.fluxn_d[level], sw.rows_y);
}

void swap_fanout(nest_state& s, int level) {
    if (!fanout_level_ready(s, level, "swap")) return;
    // On a process of a decomposed run, the rows it holds only.
    const int ny = s.hdr[level].ny;
    const int first = s.decomposed ? std::clamp(s.held_first[level], 0, ny) : 0;
    const int end = s.decomposed ? std::clamp(s.held_end[level], first, ny) : ny;
    swap_job job{&s, level, first};
    run_bands(s, end - first, run_swap_band, &job);
}

}  // namespace pelago
