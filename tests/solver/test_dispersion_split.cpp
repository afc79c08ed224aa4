// The dispersive correction of a level cut into bands of rows, each band
// corrected by its own copy of the state on its own thread, as a process of
// a split run corrects its band, the messages of its link passed in memory:
// after every step each band's rows must be those of the whole level, byte
// for byte, whatever the cut (bands of one row, bands narrower than the
// halo, many bands), the chunks of the column pipeline and the passes, with
// a breaking front, a wet/dry front, a wall of high land, Cartesian and
// geographic. A band's arrays of the correction hold only its rows and the
// halo rows it reads: the pages of the others are never touched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "solver/kernels/coefficients.h"
#include "solver/kernels/dispersion.h"
#include "solver/parallel/bands.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;

namespace {

struct split_case {
    const char* what;
    bool geographic;
    int passes;
    std::vector<int> cut;
    int chunks;
    int whole_workers = 2;  // the workers of the whole level's run
    bool sheared = true;    // the front is to reach a cut with a viscosity on both sides of it
};

// A dam break in a basin 1 m deep (0.5 m cells), a beach in the east that
// stays dry at its top, a block of high land in the middle, walls of high
// land along most of the south and north edges (where the correction keeps
// on up to the wall): the bore rises fast enough for the eddy viscosity of
// a breaking front. 40 x 30 nodes unless told; a wider level keeps the
// beach 12 columns from its east edge, the block and the walls where they
// lie in proportion.
void make_basin(nest_state& s, bool geographic, int passes, int NX = 40, int NY = 30) {
    init_nest_state(s);
    s.geographic = geographic;
    s.linear = 0;
    s.n_workers = 2;
    s.dispersion = 1;
    s.dispersion_passes = passes;
    level_header& h = s.hdr[0];
    h.nx = NX, h.ny = NY;
    h.nm = NX * NY;
    h.x_inc = h.y_inc = geographic ? 5e-6 : 0.5;
    h.x_min = geographic ? 10.0 : 0.0;
    h.y_min = geographic ? 40.0 : 0.0;
    h.x_max = h.x_min + (NX - 1) * h.x_inc;
    h.y_max = h.y_min + (NY - 1) * h.y_inc;
    s.dt[0] = 0.02;
    ASSERT_EQ(alloc_level(s, 0), 0);
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    ASSERT_EQ(dispersion_prepare(s, 0), 0);
    for (int r = 0; r < NY; ++r)
        for (int c = 0; c < NX; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * NX + c;
            double b = 1.0 - (c > NX - 12 ? 0.1 * (c - (NX - 12)) : 0.0);
            if (c >= NX / 2 - 2 && c < NX / 2 + 1 && r >= NY / 2 - 3 && r < NY / 2 + 2)
                b = -60.0;  // high land
            if ((r == 0 || r == NY - 1) && c < 3 * NX / 5) b = -60.0;  // walls along the edges
            const double e = c < 8 && r >= 2 && r < NY - 4 ? 1.0 : 0.0;
            s.bat[0][k] = b;
            const bool wet = b > 0 && b + e > 0;
            s.etaa[0][k] = s.etad[0][k] = wet ? e : -b;
            s.htotal_a[0][k] = s.htotal_d[0][k] = wet ? b + e : 0.0;
        }
}

// The in-memory messages between the bands.
struct network {
    std::vector<nest_state>* states = nullptr;
    int nx = 0, ny = 0;
    level_partition part;
    std::barrier<>* sync = nullptr;
    std::mutex m;
    std::condition_variable arrived;
    std::map<std::tuple<int, int, int>, std::deque<std::vector<char>>> box;  // (from, to, tag)
};

struct endpoint {
    network* net;
    int me;
};

// The bases of the arrays of a level's correction that a halo may name.
std::vector<char*> bases(dispersion_level& d) {
    return {reinterpret_cast<char*>(d.tmp.data()),    reinterpret_cast<char*>(d.cp.data()),
            reinterpret_cast<char*>(d.nu.data()),     reinterpret_cast<char*>(d.dm.data()),
            reinterpret_cast<char*>(d.dn.data()),     reinterpret_cast<char*>(d.has_w.data()),
            reinterpret_cast<char*>(d.has_ex.data()), reinterpret_cast<char*>(d.has_nu.data()),
            reinterpret_cast<char*>(d.near_lo.data()), reinterpret_cast<char*>(d.near_hi.data())};
}

void halo(void* ctx, int below, int above, const dispersion_rows* arrays, int count) {
    endpoint& e = *static_cast<endpoint*>(ctx);
    network& n = *e.net;
    n.sync->arrive_and_wait();  // every band has made its rows
    const row_range own = n.part.owned(e.me);
    const std::vector<char*> mine = bases((*n.states)[e.me].disp->lev[0]);
    for (int a = 0; a < count; ++a) {
        const auto at = std::find(mine.begin(), mine.end(), static_cast<char*>(arrays[a].base));
        ASSERT_NE(at, mine.end()) << "a halo of an array the test does not know";
        const std::size_t which = static_cast<std::size_t>(at - mine.begin());
        const std::size_t rb = arrays[a].row_bytes;
        auto take = [&](int r) {
            const int q = owner_of_row(n.part, r);
            char* from = bases((*n.states)[q].disp->lev[0])[which];
            std::memcpy(mine[which] + r * rb, from + r * rb, rb);
        };
        for (int r = std::max(own.first - below, 0); r < own.first; ++r) take(r);
        for (int r = own.end; r < std::min(own.end + above, n.ny); ++r) take(r);
    }
    n.sync->arrive_and_wait();  // every band has taken its rows
}

void send(void* ctx, int peer, int tag, const void* data, std::size_t bytes) {
    endpoint& e = *static_cast<endpoint*>(ctx);
    const char* p = static_cast<const char*>(data);
    {
        std::lock_guard<std::mutex> lock(e.net->m);
        e.net->box[{e.me, peer, tag}].emplace_back(p, p + bytes);
    }
    e.net->arrived.notify_all();
}

void recv(void* ctx, int peer, int tag, void* data, std::size_t bytes) {
    endpoint& e = *static_cast<endpoint*>(ctx);
    std::unique_lock<std::mutex> lock(e.net->m);
    auto& q = e.net->box[{peer, e.me, tag}];
    e.net->arrived.wait(lock, [&] { return !q.empty(); });
    ASSERT_EQ(q.front().size(), bytes);
    std::memcpy(data, q.front().data(), bytes);
    q.pop_front();
}

void settle(void*) {}

// The rows of the new fluxes and velocities that band `me` does not own,
// from their owners.
void take_others(std::vector<nest_state>& st, const level_partition& part, int me) {
    const int NX = st[me].hdr[0].nx, NY = st[me].hdr[0].ny;
    for (int r = 0; r < NY; ++r) {
        const int q = owner_of_row(part, r);
        if (q == me) continue;
        const std::size_t k = static_cast<std::size_t>(r) * NX;
        for (auto f : {&nest_state::fluxm_d, &nest_state::fluxn_d})
            std::memcpy((st[me].*f)[0].data() + k, (st[q].*f)[0].data() + k, NX * sizeof(double));
    }
}

// The basin of NX x NY nodes stepped `steps` times whole and as the bands
// of the case: every band's fields must be the whole level's after every
// step. `inspect` sees the bands' states after the last step.
void compare_bands(const split_case& sc, int NX, int NY, int steps,
                   const std::function<void(const std::vector<nest_state>&)>& inspect = {}) {
    {
        nest_state whole;
        make_basin(whole, sc.geographic, sc.passes, NX, NY);
        whole.n_workers = sc.whole_workers;
        const int bands = static_cast<int>(sc.cut.size()) - 1;
        std::vector<nest_state> st(static_cast<std::size_t>(bands));
        for (auto& s : st) make_basin(s, sc.geographic, sc.passes, NX, NY);
        network net;
        net.states = &st;
        net.nx = NX, net.ny = NY;
        net.part.ny = NY;
        net.part.cut = sc.cut;
        std::barrier<> sync(bands);
        net.sync = &sync;
        std::vector<endpoint> ends(static_cast<std::size_t>(bands));
        std::vector<dispersion_link> links(static_cast<std::size_t>(bands));
        for (int p = 0; p < bands; ++p) {
            ends[p] = {&net, p};
            dispersion_link& l = links[p];
            l.first = sc.cut[p], l.end = sc.cut[p + 1];
            l.south = p > 0 ? p - 1 : -1;
            l.north = p + 1 < bands ? p + 1 : -1;
            l.chunks = sc.chunks;
            l.ctx = &ends[p];
            l.halo = halo, l.send = send, l.recv = recv, l.settle = settle;
            // The depths of the edge rows, as the driver gives them.
            l.edge_bat.assign(whole.bat[0].data(), whole.bat[0].data() + NX);
            l.edge_bat.insert(l.edge_bat.end(), whole.bat[0].data() + (NY - 1) * NX,
                              whole.bat[0].data() + NY * NX);
            st[p].disp->lev[0].link = &l;
        }
        // sheared: the shear stress of the breaking front couples two rows
        // on either side of a cut.
        bool breaking = false, dry = false, coupled = false, sheared = false;
        for (int n = 0; n < steps; ++n) {
            mass_fanout(whole, 0);
            momentum_fanout(whole, 0);
            dispersion_step(whole, 0);
            const dispersion_level& d = whole.disp->lev[0];
            breaking |= std::any_of(d.has_nu.begin(), d.has_nu.end(), [](char v) { return v != 0; });
            dry |= std::any_of(d.near_hi.begin(), d.near_hi.end(), [](int v) { return v >= 0; });
            coupled |= std::any_of(d.has_ex.begin(), d.has_ex.end(), [](char v) { return v != 0; });
            for (std::size_t p = 1; p + 1 < sc.cut.size(); ++p)
                sheared |= d.has_nu[sc.cut[p] - 1] && d.has_nu[sc.cut[p]];
            swap_fanout(whole, 0);
            // Every band steps the whole level plainly, corrects its rows,
            // then takes the others' rows of the new fluxes.
            std::vector<std::thread> threads;
            for (int p = 0; p < bands; ++p)
                threads.emplace_back([&, p] {
                    mass_fanout(st[p], 0);
                    momentum_fanout(st[p], 0);
                    dispersion_step(st[p], 0);
                    sync.arrive_and_wait();
                    take_others(st, net.part, p);
                    sync.arrive_and_wait();
                    swap_fanout(st[p], 0);
                });
            for (auto& t : threads) t.join();
            for (int p = 0; p < bands; ++p) {
                SCOPED_TRACE(testing::Message() << "step " << n << ", band " << p);
                for (auto f : {&nest_state::fluxm_a, &nest_state::fluxn_a, &nest_state::etaa})
                    ASSERT_EQ(std::memcmp((st[p].*f)[0].data(), (whole.*f)[0].data(),
                                          NX * NY * sizeof(double)),
                              0);
            }
        }
        if (inspect) inspect(st);
        for (auto& s : st) s.disp->lev[0].link = nullptr;
        // The case reaches what it is meant to test.
        EXPECT_TRUE(breaking);
        EXPECT_TRUE(dry);
        EXPECT_TRUE(coupled);
        if (sc.sheared) {
            EXPECT_TRUE(sheared);
        }
        for (const auto& q : net.box)
            EXPECT_TRUE(q.second.empty()) << "a message left unread";
    }
}

}  // namespace

TEST(DispersionSplit, BandsWithTheirPipelineWriteTheBytesOfTheWholeLevel) {
    const std::vector<split_case> cases = {
        {"a band of one row, chunks of 8 columns", false, 1, {0, 5, 6, 13, 22, 30}, 5},
        {"two bands, two passes, one chunk, the whole level on 4 workers", false, 2, {0, 15, 30}, 1, 4},
        {"geographic, seven bands narrower than the halo", true, 1, {0, 4, 8, 12, 16, 20, 24, 30}, 3},
        {"no passes (both directions once from 0), the last row alone", false, 0, {0, 10, 20, 29, 30}, 2},
        {"the last row alone, one pass, the whole level on 3 workers", false, 1, {0, 14, 29, 30}, 4, 3},
    };
    for (const split_case& sc : cases) {
        SCOPED_TRACE(sc.what);
        compare_bands(sc, 40, 30, 30);
    }
}

// Bands of a level wide enough that their arrays of nodes are mapped (a
// row of floats is half a page): each band's arrays hold its rows and
// dispersion_halo_rows either side, the pages of every other row never
// mapped (neither written nor read), while the bytes stay those of the
// whole level.
TEST(DispersionSplit, EachBandHoldsOnlyItsRowsAndTheirHalo) {
    constexpr int nx = 512, ny = 96;
    const split_case sc{"three bands, one pass", false, 1, {0, 30, 62, 96}, 3, 2, false};
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // No page of an array that covers only rows outside lo .. hi-1 is
    // resident; with `written`, every page within the band's own rows
    // first .. end-1 is.
    auto check = [&](const char* name, const void* base, std::size_t elem, int first, int end,
                     int lo, int hi, bool written) {
        SCOPED_TRACE(name);
        const std::size_t bytes = elem * nx * ny;
        ASSERT_GE(bytes, LEVEL_ARRAY_MAP_BYTES);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(base) % page, 0u) << "not a mapping";
        std::vector<unsigned char> in((bytes + page - 1) / page);
        ASSERT_EQ(mincore(const_cast<void*>(base), bytes, in.data()), 0);
        const std::size_t row = elem * nx;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const int r0 = static_cast<int>(i * page / row);
            const int r1 = static_cast<int>((std::min(bytes, (i + 1) * page) - 1) / row);
            if (r1 < lo || r0 >= hi) {
                EXPECT_EQ(in[i] & 1, 0) << "page of rows " << r0 << " .. " << r1;
            } else if (written && r0 >= first && r1 < end) {
                EXPECT_EQ(in[i] & 1, 1) << "page of rows " << r0 << " .. " << r1;
            }
        }
    };
    compare_bands(sc, nx, ny, 6, [&](const std::vector<nest_state>& st) {
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(testing::Message() << "band " << p);
            const dispersion_level& d = st[p].disp->lev[0];
            const int first = sc.cut[p], end = sc.cut[p + 1];
            const int lo = std::max(first - dispersion_halo_rows, 0);
            const int hi = std::min(end + dispersion_halo_rows, ny);
            EXPECT_EQ(d.rows_first, lo);
            EXPECT_EQ(d.rows_end, hi);
            // Every step writes these on the band's rows; fw only near a dry
            // node, nu and nu_mem only in rows of a breaking front.
            for (auto [name, a, written] :
                 {std::tuple{"ex", &d.ex, true}, {"w", &d.w, true}, {"wbed", &d.wbed, true},
                  {"wedge", &d.wedge, true}, {"tmp", &d.tmp, true}, {"cp", &d.cp, true},
                  {"cy", &d.cy, true}, {"fw", &d.fw, false}, {"nu_mem", &d.nu_mem, false}})
                check(name, a->data(), sizeof(float), first, end, lo, hi, written);
            for (auto [name, a, written] :
                 {std::tuple{"dm", &d.dm, true}, {"dn", &d.dn, true}, {"nu", &d.nu, false}})
                check(name, a->data(), sizeof(double), first, end, lo, hi, written);
        }
    });
}

