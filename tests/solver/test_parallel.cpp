// Row-band fan-out: the band split, the worker pool, the momentum sweep set-up
// and the parallel swap.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;

// Sanitizers reserve more address space than a limit on it leaves room for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELAGO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Clang announces its sanitizers through __has_feature. The condition is nested because a
// preprocessor without that macro could not parse the call, even behind a defined() test on the
// same line.
#define PELAGO_SANITIZED 1
#endif
#endif

namespace {

// Counts the calls of every band and keeps the rows it was given.
struct recorder {
    // Bands run on several threads at once, so each slot is atomic; the index is the band number.
    // The braces zero the slots, so a band that was not called reads as 0.
    std::array<std::atomic<int>, MAX_WORKERS> calls{};
    std::array<std::atomic<int>, MAX_WORKERS> first{}, end{};
    std::atomic<long> rows_done{0};
};

// Band callback handed to run_bands(); ctx is the caller's recorder, which has to outlive the
// fan-out. fetch_add on calls makes a band run twice show up as 2 rather than overwrite the first
// call.
void record(void* ctx, int k, int first_row, int end_row) {
    auto& r = *static_cast<recorder*>(ctx);
    r.calls[k].fetch_add(1);
    r.first[k].store(first_row);
    r.end[k].store(end_row);
    // An empty band adds nothing: 5 rows over 4 workers give band 3 the rows [5, 5).
    r.rows_done.fetch_add(end_row > first_row ? end_row - first_row : 0);
}

// Every band of the split ran exactly once with its own rows.
void expect_split_ran(const recorder& r, int rows, int n_bands) {
    // Goes through all MAX_WORKERS slots, not just n_bands, so that a call for a band beyond the
    // split is caught too.
    for (int k = 0; k < MAX_WORKERS; ++k) {
        if (k >= n_bands) {
            EXPECT_EQ(r.calls[k].load(), 0) << "band " << k << " of " << n_bands;
            continue;
        }
        // The expected bounds come from band_of() itself; that the split is right is checked
        // separately by the BandSplit tests.
        const row_band b = band_of(rows, n_bands, k);
        EXPECT_EQ(r.calls[k].load(), 1) << "band " << k << " of " << n_bands;
        EXPECT_EQ(r.first[k].load(), b.first_row) << k;
        EXPECT_EQ(r.end[k].load(), b.end_row) << k;
    }
    EXPECT_EQ(r.rows_done.load(), rows);
}

// A level in use with every node and row array allocated, flat sea of the
// given depth.
void add_level(nest_state& s, int L, int nx, int ny, double inc, double dt, double depth) {
    testlevel::bare_level(s, L, nx, ny, inc, inc, dt);
    // z_min is an elevation, positive upwards, while bat holds depths, positive downwards, hence
    // the sign.
    s.hdr[L].z_min = -depth;
    std::fill(s.bat[L].begin(), s.bat[L].end(), depth);
    std::fill(s.htotal_a[L].begin(), s.htotal_a[L].end(), depth);
}

}  // namespace

// A band has rows / n rows, rounded up, and both bounds are cut off at the row count. For 10 rows
// and 4 workers the size is 3, so band 3 would be [9, 12) and becomes [9, 10). With more workers
// than rows the trailing bands are empty but still exist.
TEST(BandSplit, CasesOfTheSplit) {
    struct row {
        int rows, n;
        std::vector<row_band> bands;
    } rows[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},      // 3, 3, 3, 1 rows
        {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},        // the last band is empty
        {9, 3, {{0, 3}, {3, 6}, {6, 9}}},                // level 0 momentum of ny = 10
        {7, 1, {{0, 7}}},                                // one worker: one band
        {3, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const row& r : rows)
        for (int k = 0; k < r.n; ++k) {
            const row_band b = band_of(r.rows, r.n, k);
            EXPECT_EQ(b.first_row, r.bands[k].first_row) << r.rows << "/" << r.n << " band " << k;
            EXPECT_EQ(b.end_row, r.bands[k].end_row) << r.rows << "/" << r.n << " band " << k;
        }
}

TEST(BandSplit, ContiguousCoverForAnyCount) {
    for (int rows = 0; rows <= 130; ++rows)
        for (int n = 1; n <= MAX_WORKERS; ++n) {
            // next carries the end of the previous band, so each band has to start where the last
            // one stopped: no gap and no overlap.
            int next = 0;
            for (int k = 0; k < n; ++k) {
                const row_band b = band_of(rows, n, k);
                ASSERT_EQ(b.first_row, std::min(next, rows)) << rows << "/" << n << " " << k;
                ASSERT_GE(b.end_row, b.first_row);
                // The rounded-up share limits the largest band: 130 rows over 64 workers allow
                // (130 + 63) / 64 = 3 rows.
                ASSERT_LE(b.end_row - b.first_row, (rows + n - 1) / n);
                next = b.end_row;
            }
            ASSERT_EQ(next, rows) << rows << "/" << n;
        }
    // A huge level does not overflow the band bounds.
    const row_band last = band_of(2000000000, 3, 2);
    // The band size is 2000000002 / 3 = 666666667, so band 2 starts at twice that, 1333333334. Its
    // uncut end, 2000000001, is brought back to the row count.
    EXPECT_EQ(last.first_row, 1333333334);
    EXPECT_EQ(last.end_row, 2000000000);
}

// The count is held to 1..64: zero and negative counts fall back to a single band, and 65 or 1000
// give 64.
TEST(BandSplit, WorkerCountBroughtIntoRange) {
    struct row {
        int n_workers, bands;
    } rows[] = {{1, 1}, {15, 15}, {64, 64}, {65, 64}, {1000, 64}, {0, 1}, {-4, 1}};
    for (const row& r : rows) EXPECT_EQ(fanout_bands(r.n_workers), r.bands) << r.n_workers;
}

TEST(WorkerPool, EveryBandRunsOnceForAnyWorkerAndThreadCount) {
    for (int n_workers : {1, 2, 3, 4, 8, 15, 64, 100})
        for (int max_threads : {1, 2, 5, 64}) {
            nest_state s;
            init_nest_state(s);
            s.n_workers = n_workers;
            start_workers(s, max_threads);
            const int bands = fanout_bands(n_workers);
            // max_threads limits the threads but not the bands: 8 workers with at most 5 threads
            // still run 8 bands, some threads taking more than one.
            EXPECT_EQ(pool_threads(s), std::min(max_threads, bands));
            // With 1 row and 64 bands, 63 bands are empty; the callback is still expected once for
            // each.
            for (int rows : {1, 7, 97, 500}) {
                recorder r;
                run_bands(s, rows, record, &r);
                expect_split_ran(r, rows, bands);
            }
        }
}

TEST(WorkerPool, StartedOnFirstUseAndRestartedForNewCount) {
    nest_state s;
    init_nest_state(s);
    s.n_workers = 4;
    // Setting n_workers starts nothing; the pool comes into being in the first run_bands() that
    // needs it.
    EXPECT_EQ(pool_threads(s), 0);
    recorder r;
    run_bands(s, 20, record, &r);
    expect_split_ran(r, 20, 4);
    EXPECT_EQ(pool_threads(s), 4);

    // No call to start_workers() here: run_bands() itself has to notice that the count differs
    // from the pool's and replace the pool.
    s.n_workers = 6;
    recorder r6;
    run_bands(s, 20, record, &r6);
    expect_split_ran(r6, 20, 6);
    EXPECT_EQ(pool_threads(s), 6);

    s.n_workers = 1;  // runs on the calling thread, the pool is left alone
    recorder r1;
    run_bands(s, 20, record, &r1);
    expect_split_ran(r1, 20, 1);
}

namespace {
// Holds band 0 until another band has started on another thread (at most 10 s).
struct overlap_probe {
    // Guards ids, since std::set does not allow concurrent inserts. started is atomic instead,
    // because band 0 polls it without the lock.
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> started{0};
};
void probe(void* ctx, int k, int, int) {
    auto& p = *static_cast<overlap_probe*>(ctx);
    {
        // The lock ends with this block, before band 0 starts to wait. Held any longer, it would
        // keep the other bands from reaching the started count, and band 0 would sit out its whole
        // time limit.
        std::lock_guard<std::mutex> l(p.m);
        p.ids.insert(std::this_thread::get_id());
    }
    p.started.fetch_add(1);
    if (k != 0) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Band 0 has already counted itself, so a count of 2 means that one other band has started.
    while (p.started.load() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}
}  // namespace

TEST(WorkerPool, BandsRunConcurrently) {
    nest_state s;
    init_nest_state(s);
    s.n_workers = 4;
    start_workers(s);
    overlap_probe p;
    const auto t0 = std::chrono::steady_clock::now();
    run_bands(s, 8, probe, &p);
    // The bound lies below the probe's 10 s limit, so a band 0 that gave up waiting fails here
    // instead of passing late.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9))
        << "band 0 never saw another band start while it ran";
    EXPECT_GE(p.ids.size(), 2u);
}

TEST(WorkerPool, ManyFanOutsAndPoolSharedByTwoSteppingThreads) {
    nest_state a;
    init_nest_state(a);
    a.n_workers = 8;
    start_workers(a);
    nest_state b = a;  // shares the pool
    std::atomic<long> rows_a{0}, rows_b{0};
    auto stepper = [](nest_state* s, std::atomic<long>* total) {
        for (int i = 0; i < 3000; ++i) {
            recorder r;
            // The row count cycles through 37 to 41, so the band size changes between fan-outs: 5
            // rows for 37 to 40, 6 for 41. Bounds left over from the previous fan-out, or taken
            // from the other thread's, would upset the totals.
            run_bands(*s, 37 + i % 5, record, &r);
            for (int k = 0; k < 8; ++k)
                if (r.calls[k].load() != 1) return;  // the total below then falls short
            *total += r.rows_done.load();
        }
    };
    std::thread ta(stepper, &a, &rows_a);
    std::thread tb(stepper, &b, &rows_b);
    ta.join();
    tb.join();
    long want = 0;
    // 600 rounds of 37 + 38 + 39 + 40 + 41 = 195 rows make 117000 for each stepper.
    for (int i = 0; i < 3000; ++i) want += 37 + i % 5;
    EXPECT_EQ(rows_a.load(), want);
    EXPECT_EQ(rows_b.load(), want);
}

TEST(WorkerPool, ThreadThatCannotStartLeavesPoolWorking) {
#if defined(PELAGO_SANITIZED)
    GTEST_SKIP() << "the address-space limit used here is incompatible with the sanitizers";
#else
    // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
    // bare fork, which copies only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the lowered limit does not reach the other tests. Exit
    // code 0 means fewer threads than asked for but each band run once, 1 that either failed, 3
    // that the limit could not be set.
    EXPECT_EXIT(
        {
            nest_state s;
            init_nest_state(s);
            s.n_workers = 6;
            // Leave no address space for the stack of a new thread.
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                // The first field of statm is the total virtual size in pages. A failed read
                // leaves 0, which ends the child with code 3 rather than setting a meaningless
                // limit.
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rlimit lim{};
            getrlimit(RLIMIT_AS, &lim);
            lim.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                           (256 << 10);
            if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::exit(3);
            start_workers(s);
            const bool fewer = pool_threads(s) < 6;
            recorder r;
            run_bands(s, 50, record, &r);
            bool once = r.rows_done.load() == 50;
            for (int k = 0; k < 6; ++k) once = once && r.calls[k].load() == 1;
            std::exit(fewer && once ? 0 : 1);
        },
        testing::ExitedWithCode(0), "PELAGO: could not start worker thread 2 of 6");
#endif
}

TEST(SwapFanout, SameAsSwapTimeLevels) {
    nest_state s;
    init_nest_state(s);
    s.n_workers = 5;
    add_level(s, 0, 37, 23, 100.0, 1.0, 10.0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    // Different random values in all eight arrays make a pair left unswapped, or exchanged with
    // the wrong partner, visible; the fixed seed keeps the run repeatable.
    for (auto* a : {&s.etaa, &s.etad, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d,
                    &s.htotal_a, &s.htotal_d})
        for (double& v : (*a)[0]) v = u(rng);
    // The copy is taken before either swap so that both start from the same values. It also shares
    // the pool, and the reset below drops only ref's hold on it.
    nest_state ref = s;
    ref.pool.reset();
    swap_time_levels(ref, 0);
    swap_fanout(s, 0);
    const per_level_field<double> nest_state::*arrays[] = {
        &nest_state::etaa,    &nest_state::etad,    &nest_state::fluxm_a,  &nest_state::fluxm_d,
        &nest_state::fluxn_a, &nest_state::fluxn_d, &nest_state::htotal_a, &nest_state::htotal_d};
    // Compares bytes, with no tolerance: a swap moves values and must not change a single bit.
    for (auto a : arrays)
        EXPECT_EQ(std::memcmp((s.*a)[0].data(), (ref.*a)[0].data(), s.hdr[0].nm * sizeof(double)),
                  0);
}

TEST(Fanout, LevelNotInUseIsReportedAndLeftAlone) {
    nest_state s;
    init_nest_state(s);
    s.n_workers = 3;
    // -1 and MAX_LEVELS lie outside the level range, while 0 and 4 are valid indices that have not
    // been set up.
    for (int level : {-1, 0, 4, MAX_LEVELS}) {
        testing::internal::CaptureStderr();
        mass_fanout(s, level);
        momentum_fanout(s, level);
        swap_fanout(s, level);
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind() with position 0 tests for a prefix. The captured text joins the output of the
        // three calls, so it is the first message that must begin this way.
        EXPECT_EQ(err.rfind("PELAGO: ", 0), 0u) << err;
    }
}

// The momentum sweep on a tilted sea with one inactive node: the flux arrays
// start full of garbage so that every face the steps leave alone must have
// been cleared.
class MomentumSweep : public testing::Test {
protected:
    nest_state s;
    static constexpr int nx = 14, ny = 11;

    void SetUp() override {
        init_nest_state(s);
        s.n_workers = 3;
        for (int L : {0, 1}) {
            add_level(s, L, nx, ny, L == 0 ? 300.0 : 100.0, L == 0 ? 3.0 : 1.0, 20.0);
            for (int r = 0; r < ny; ++r)
                for (int c = 0; c < nx; ++c) {
                    const int k = r * nx + c;
                    // The surface climbs by 0.02 per column and 0.03 per row, to 0.56 at the far
                    // corner: small against the depth of 20, but a slope in both directions, so
                    // both fluxes get a definite sign.
                    s.etaa[L][k] = 0.02 * c + 0.03 * r;
                    s.htotal_a[L][k] = s.bat[L][k] + s.etaa[L][k];
                }
            s.bat[L][5 * nx + 6] = -60;  // inactive high land
            // On dry land the surface is kept at ground height, -bat, which goes with a total
            // depth of 0.
            s.etaa[L][5 * nx + 6] = 60;
            s.htotal_a[L][5 * nx + 6] = 0;
            std::fill(s.fluxm_d[L].begin(), s.fluxm_d[L].end(), 99.0);
            std::fill(s.fluxn_d[L].begin(), s.fluxn_d[L].end(), 99.0);
        }
    }
    // Mass runs before momentum as in a time step, but no swap follows, so the new fluxes are
    // still in the _d arrays, where m() and n() read them.
    void step(int L) {
        mass_fanout(s, L);
        momentum_fanout(s, L);
    }
    double m(int L, int c, int r) const { return s.fluxm_d[L][r * nx + c]; }
    double n(int L, int c, int r) const { return s.fluxn_d[L][r * nx + c]; }
};

TEST_F(MomentumSweep, LevelZeroLeavesLastRowAndColumnAtZero) {
    step(0);
    const momentum_sweep sw = momentum_sweep_of(s, 0);
    EXPECT_EQ(sw.x_first_col, 0);
    EXPECT_EQ(sw.y_col_margin, 1);
    EXPECT_EQ(sw.adv_margin, 10);
    EXPECT_TRUE(sw.advection);
    // The outermost row is left out of both sweeps: with ny = 11 they cover rows 0 to 9.
    EXPECT_EQ(sw.rows_x, ny - 1);
    EXPECT_EQ(sw.rows_y, ny - 1);
    for (int c = 0; c < nx; ++c) {
        EXPECT_EQ(m(0, c, ny - 1), 0.0) << "x flux, last row, column " << c;
        EXPECT_EQ(n(0, c, ny - 1), 0.0) << "y flux, last row, column " << c;
    }
    for (int r = 0; r < ny; ++r) {
        EXPECT_EQ(m(0, nx - 1, r), 0.0) << "x flux, last column, row " << r;
        EXPECT_EQ(n(0, nx - 1, r), 0.0) << "y flux, last column, row " << r;
    }
    EXPECT_EQ(m(0, 6, 5), 0.0) << "the face east of inactive land carries nothing";
    EXPECT_EQ(n(0, 6, 5), 0.0);
    // The surface rises to the north-east: water is pushed south-west.
    EXPECT_LT(m(0, 0, 0), 0.0);
    // Column nx - 2, row ny - 2 is the last face swept on this level; a sweep that stops one short
    // would leave it at 0.
    EXPECT_LT(m(0, nx - 2, ny - 2), 0.0);
    EXPECT_LT(n(0, 0, 0), 0.0);
    EXPECT_LT(n(0, nx - 2, ny - 2), 0.0);
}

TEST_F(MomentumSweep, NestedLevelSweepsItsLastRowButNotItsEdgeColumns) {
    step(1);
    const momentum_sweep sw = momentum_sweep_of(s, 1);
    EXPECT_EQ(sw.x_first_col, 1);
    EXPECT_EQ(sw.y_col_margin, 0);
    EXPECT_EQ(sw.adv_margin, 0);
    // The x flux of the last row joins two nodes of that row, so all 11 rows are swept. The y flux
    // leads on to the next row, which the last one lacks, hence ny - 1 below.
    EXPECT_EQ(sw.rows_x, ny);
    EXPECT_EQ(sw.rows_y, ny - 1);
    for (int r = 0; r < ny; ++r) {
        // The 0 shows that the initial 99 was cleared; no parent exchange runs in this test to
        // fill the column.
        EXPECT_EQ(m(1, 0, r), 0.0) << "x flux of column 0 comes from the parent, row " << r;
        EXPECT_EQ(m(1, nx - 1, r), 0.0) << "row " << r;
    }
    for (int c = 0; c < nx; ++c) EXPECT_EQ(n(1, c, ny - 1), 0.0) << "column " << c;
    EXPECT_LT(m(1, 3, ny - 1), 0.0) << "the last row's x flux is swept";
    EXPECT_LT(n(1, nx - 1, 3), 0.0) << "the last column's y flux is swept";
    EXPECT_EQ(m(1, 6, 5), 0.0);
}

TEST_F(MomentumSweep, LinearModeSwitchesAdvectionOffOnEveryLevel) {
    s.linear = 1;
    for (int L : {0, 1}) {
        step(L);
        EXPECT_FALSE(momentum_sweep_of(s, L).advection) << L;
        // Linear mode must change the advection flag alone; the first column still depends on the
        // level.
        EXPECT_EQ(momentum_sweep_of(s, L).x_first_col, L == 0 ? 0 : 1);
    }
}
