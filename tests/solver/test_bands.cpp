// Rows of a level split among processes: the balanced partition, the halo
// plan, and the row maps of the transfers between a parent and its child.
// The reach the halo rests on is checked against the kernels themselves:
// each band is stepped on a copy of the level whose rows beyond the band's
// held rows are overwritten with other values every cycle, and its own rows
// must come out byte for byte as those of the whole level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/parallel/bands.h"
#include "solver/kernels/boundary.h"
#include "solver/kernels/coefficients.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/stepping/nesting.h"
#include "solver/parallel/parallel.h"
#include "solver/state.h"

using namespace pelago;

namespace {

// Adds up the work of the rows r.first up to, but not including, r.end, so an empty range gives 0.
// The test below uses it both for the total of a level and for the share of one band.
std::int64_t band_work(const std::vector<std::int64_t>& w, const row_range& r) {
    std::int64_t t = 0;
    for (int i = r.first; i < r.end; ++i) t += w[static_cast<std::size_t>(i)];
    return t;
}

}  // namespace

// Each case goes through the same checks: the cuts must equal the expected ones where these are
// given, and the invariants of a partition must hold in every case, also for the ramps, whose
// exact cuts are left open.
TEST(Bands, PartitionCoversTheLevelAlignedBalancedAndNeverThin) {
    struct pcase {
        const char* what;
        std::vector<std::int64_t> work;
        int n, align, origin, min_rows;
        std::vector<int> expect;  // empty: only the invariants
    };
    std::vector<std::int64_t> uniform(12, 10), land(40, 1), ramp(100);
    for (int r = 20; r < 40; ++r) land[static_cast<std::size_t>(r)] = 50;  // sea in the north
    for (int r = 0; r < 100; ++r) ramp[static_cast<std::size_t>(r)] = r + 1;
    // In the land case the 40 rows weigh 20 * 1 + 20 * 50 = 1020, so half is 510. A cut at row 30
    // gives 20 + 500 = 520 against 500, while a cut at row 29 would give 470 against 550. With 12
    // rows and at least 3 per band only four of six bands can be filled; the last two own the
    // empty range from 12 to 12.
    const std::vector<pcase> cases = {
        {"12 even rows, 3 bands", uniform, 3, 1, 0, 3, {0, 4, 8, 12}},
        {"one band", uniform, 1, 1, 0, 3, {0, 12}},
        {"more bands than room: 12 rows, min 3, 6 bands", uniform, 6, 1, 0, 3, {0, 3, 6, 9, 12, 12, 12}},
        {"land in the south takes more rows", land, 2, 1, 0, 3, {0, 30, 40}},
        {"ramp, 4 bands", ramp, 4, 1, 0, 3, {}},
        {"ramp, 4 bands aligned on 3 from row 1", ramp, 4, 3, 1, 3, {}},
        {"ramp, 7 bands aligned on 5", ramp, 7, 5, 0, 4, {}},
        {"2 rows, 4 bands", std::vector<std::int64_t>(2, 5), 4, 1, 0, 3, {0, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const level_partition p = balance_rows(c.work, c.n, c.align, c.origin, c.min_rows);
        ASSERT_EQ(p.bands(), c.n);
        EXPECT_EQ(p.cut.front(), 0);
        EXPECT_EQ(p.cut.back(), static_cast<int>(c.work.size()));
        if (!c.expect.empty()) {
            EXPECT_EQ(p.cut, c.expect);
        }
        // One allowed cut step moves at most align rows, so the heaviest row times align bounds
        // the work a single step can shift. For the ramp aligned on 3 that is 100 * 3 = 300.
        std::int64_t total = band_work(c.work, {0, p.ny}), heaviest_unit = 0;
        for (int r = 0; r < p.ny; ++r)
            heaviest_unit = std::max(heaviest_unit, c.work[static_cast<std::size_t>(r)] * c.align);
        // Counts only bands that own rows, since the ideal share further down is the total divided
        // among those. With 12 rows of work 10 and four filled bands out of six the share is 30,
        // not 20.
        int filled = 0;
        for (int b = 0; b < p.bands(); ++b) {
            const row_range o = p.owned(b);
            EXPECT_LE(p.cut[static_cast<std::size_t>(b)], p.cut[static_cast<std::size_t>(b) + 1]);
            // An empty band has no size, alignment or owner to check. The order of its cuts has
            // been checked just above, so that check covers empty bands as well.
            if (o.empty()) continue;
            ++filled;
            // A level with fewer rows than min_rows cannot satisfy the minimum at all; the case of
            // 2 rows puts both into the first band and is exempt here.
            if (p.ny >= c.min_rows) {
                EXPECT_GE(o.size(), c.min_rows) << "band " << b;
            }
            // The first band starts at row 0 whatever the origin is, so only the inner cuts must
            // lie on the alignment. Adding align before the second remainder keeps the result from
            // being negative when a row lies below the origin, because % takes the sign of its
            // left operand in C++.
            if (o.first > 0) {
                EXPECT_EQ(((o.first - c.origin) % c.align + c.align) % c.align, 0);
            }
            // Looking up the owner must agree with the cuts even where cuts repeat: with 0, 3, 6,
            // 9, 12, 12, 12 row 11 belongs to band 3 and never to one of the empty bands behind
            // it.
            for (int r = o.first; r < o.end; ++r) EXPECT_EQ(owner_of_row(p, r), b);
        }
        // Balanced within two allowed cut steps of the ideal share.
        for (int b = 0; b < p.bands(); ++b) {
            if (p.owned(b).empty()) continue;
            // For the land case the limit is 1020 / 2 + 2 * 50 = 610, and the heavier band has
            // 520.
            EXPECT_LE(band_work(c.work, p.owned(b)), total / filled + 2 * heaviest_unit) << b;
        }
    }
}

TEST(Bands, HaloPlanPairsUpAndFillsEveryHeldRow) {
    // Thick bands, bands thinner than the halo (rows come from two peers
    // on a side), and empty trailing bands.
    const std::vector<level_partition> parts = {
        {30, {0, 10, 20, 30}},
        {12, {0, 2, 3, 9, 10, 12}},
        {9, {0, 5, 9, 9, 9}},
    };
    for (const auto& part : parts) {
        const int n = part.bands();
        std::vector<row_plan> plans;
        // The plans of all processes are made before anything is compared, because each check sets
        // the receives of one process against the sends of another.
        for (int p = 0; p < n; ++p) plans.push_back(halo_plan_of(part, p));
        for (int p = 0; p < n; ++p) {
            SCOPED_TRACE(testing::Message() << "ny " << part.ny << " process " << p);
            // What p receives from q is what q sends to p, in the same order.
            for (int q = 0; q < n; ++q) {
                std::vector<row_range> got, sent;
                for (const auto& t : plans[static_cast<std::size_t>(p)].recv)
                    if (t.peer == q) got.push_back(t.rows);
                for (const auto& t : plans[static_cast<std::size_t>(q)].send)
                    if (t.peer == p) sent.push_back(t.rows);
                // Must be fatal: the loop below indexes both lists with the same counter.
                ASSERT_EQ(got.size(), sent.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].first, sent[i].first);
                    EXPECT_EQ(got[i].end, sent[i].end);
                }
            }
            // Own rows plus received rows are exactly the held rows, once each.
            std::vector<int> seen(static_cast<std::size_t>(part.ny), 0);
            // Rows are counted, not flagged, so a row that is both owned and received, or received
            // twice, shows up as 2 and fails just as a row that is left out does.
            for (int r = part.owned(p).first; r < part.owned(p).end; ++r) ++seen[static_cast<std::size_t>(r)];
            for (const auto& t : plans[static_cast<std::size_t>(p)].recv) {
                EXPECT_EQ(owner_of_row(part, t.rows.first), t.peer);
                for (int r = t.rows.first; r < t.rows.end; ++r) ++seen[static_cast<std::size_t>(r)];
            }
            const row_range h = part.held(p);
            for (int r = 0; r < part.ny; ++r)
                EXPECT_EQ(seen[static_cast<std::size_t>(r)], h.contains(r) ? 1 : 0) << "row " << r;
        }
    }
}

// The range 4 to 15 starts inside band 0 and ends inside band 3, and band 1 owns nothing. The
// result is therefore three pieces of 2, 7 and 2 rows, together 11, with no entry for the empty
// band.
TEST(Bands, ProductPiecesFollowTheOwnersInRowOrder) {
    const level_partition part{20, {0, 6, 6, 13, 20}};
    const auto pieces = pieces_of(part, {4, 15});
    ASSERT_EQ(pieces.size(), 3u);
    const int expect[3][3] = {{0, 4, 6}, {2, 6, 13}, {3, 13, 15}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].peer, expect[i][0]);
        EXPECT_EQ(pieces[i].rows.first, expect[i][1]);
        EXPECT_EQ(pieces[i].rows.end, expect[i][2]);
    }
}

namespace {


// A sloping sea with a beach in the east, an island that falls dry, a block
// of inactive high land in the north-east, and a hump of water moving east;
// with `nested`, a child of ratio 3 over parent cells 12 .. 27 and a hump of
// its own, so that both levels move.
void build(nest_state& s, bool geographic, bool physics, bool nested) {
    init_nest_state(s);
    s.geographic = geographic ? 1 : 0;
    s.coriolis = physics ? 1 : 0;
    s.coriolis_lat = physics ? 35.0 : -100.0;
    s.dt[0] = geographic ? 6.0 : 4.0;
    const int levels = nested ? 2 : 1;
    s.two_way = nested ? 1 : 0;
    const level_header h0 = geographic ? testlevel::grid(-10.0, 30.0, 0.0125, 47, 53) : testlevel::grid(0, 0, 270.0, 43, 51);
    for (int L = 0; L < levels; ++L) {
        level_header h = h0;
        if (L == 1) {
            // The child has 16 * 3 = 48 nodes a side. On the Cartesian grid its spacing is 270 / 3
            // = 90, and its first node lies 12 * 270 + 135 + 45 = 3420 past the parent's first.
            // The second child node is then at 3510 = 13 * 270, so the middle one of each three
            // falls on a parent node.
            const int ratio = 3, ll = 12, cells = 16;
            const double inc = h0.x_inc / ratio;
            h = testlevel::grid(h0.x_min + ll * h0.x_inc + h0.x_inc / 2 + inc / 2,
                     h0.y_min + ll * h0.y_inc + h0.y_inc / 2 + inc / 2, inc, cells * ratio,
                     cells * ratio);
        }
        std::vector<double> bat(h.nm);
        for (int r = 0; r < h.ny; ++r)
            for (int c = 0; c < h.nx; ++c) {
                // Both levels measure u and v as fractions of the parent's extent, so the child
                // samples the same sea bed as the parent, only more finely.
                const double u = (h.x_min + c * h.x_inc - h0.x_min) / (h0.x_max - h0.x_min);
                const double v = (h.y_min + r * h.y_inc - h0.y_min) / (h0.y_max - h0.y_min);
                // The depth falls from 60 in the west to -15 in the east and passes zero at u =
                // 0.8, which is the shoreline. At the island's centre, u = 0.35, it is 60 - 26.25
                // - 65 = -31.25, well above the water.
                double d = 60.0 - 75.0 * u;
                const double r2 = (u - 0.35) * (u - 0.35) + (v - 0.55) * (v - 0.55);
                d -= 65.0 * std::exp(-r2 / 0.004);
                // The block lies below the -50 limit tested when the hump is laid on, so no water
                // is ever put there.
                if (u > 0.85 && v > 0.7) d = -80.0;
                bat[static_cast<std::size_t>(r) * h.nx + c] = d;
            }
        ASSERT_EQ(testlevel::setup_level(s, L, h, bat), 0);
        s.manning[L] = physics ? 4.9 * 0.025 * 0.025 : 0.0;
    }
    ASSERT_EQ(fill_coefficient_rows(s), 0);
    for (int L = 0; L < levels; ++L) {
        const level_header& p = s.hdr[L];
        for (int r = 0; r < p.ny; ++r)
            for (int c = 0; c < p.nx; ++c) {
                const std::size_t k = static_cast<std::size_t>(r) * p.nx + c;
                // Here u and v are fractions of the level's own extent, measured from the centre
                // of its hump, unlike those used for the depths above.
                const double u = static_cast<double>(c) / (p.nx - 1) - (L ? 0.6 : 0.25);
                const double v = static_cast<double>(r) / (p.ny - 1) - (L ? 0.4 : 0.45);
                const double e = 2.0 * std::exp(-(u * u + v * v) / 0.01);
                const double b = s.bat[L][k];
                // Low land under the hump starts flooded: with b = -1 and e = 2 the total depth is
                // 1. Nodes that stay dry get a surface equal to the ground, so that b plus the
                // surface is 0.
                if (b > -50 && b + e > 0) {
                    s.etaa[L][k] = e;
                    s.htotal_a[L][k] = b + e;
                    // The fluxes are a fraction of the surface height times the long-wave speed,
                    // the root of g times depth. With b = 50 and e = 2 they are about 13.3 and
                    // -4.4. The floor of 1 under the root keeps it real where flooded land has a
                    // negative b.
                    s.fluxm_a[L][k] = 0.3 * e * std::sqrt(9.8 * std::max(b, 1.0));
                    s.fluxn_a[L][k] = -0.1 * e * std::sqrt(9.8 * std::max(b, 1.0));
                } else {
                    s.etaa[L][k] = -b;
                }
            }
    }
}

using field = per_level_field<double> nest_state::*;
// Pointers to members let one loop handle the same field of several states. These four are what
// the halo exchange copies from the owner; the new time level is missing because the exchange
// derives it from them.
const field current[] = {&nest_state::etaa, &nest_state::fluxm_a, &nest_state::fluxn_a,
                         &nest_state::htotal_a};
// The wider set includes the depths and both time levels. It is used where rows are overwritten
// and where whole bands are compared, so a stale or misread value in either time level counts.
const field every[] = {&nest_state::bat,     &nest_state::etaa,     &nest_state::etad,
                       &nest_state::fluxm_a, &nest_state::fluxm_d,  &nest_state::fluxn_a,
                       &nest_state::fluxn_d, &nest_state::htotal_a, &nest_state::htotal_d};

// Rows of level L outside `keep` take other values, as on a process that
// holds only `keep`: plausible depths, surfaces and fluxes, so that any read
// of them changes a result.
void overwrite_outside(nest_state& s, int L, const row_range& keep, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    for (int r = 0; r < s.hdr[L].ny; ++r) {
        if (keep.contains(r)) continue;
        for (field f : every) {
            double* row = (s.*f)[L].data() + static_cast<std::size_t>(r) * nx;
            // Depths come out between 10 and 70 and never read as dry, while surfaces and fluxes
            // lie between -3 and 3.
            const bool depth = f == &nest_state::bat || f == &nest_state::htotal_a ||
                               f == &nest_state::htotal_d;
            for (std::size_t c = 0; c < nx; ++c) row[c] = depth ? 40.0 + 30.0 * u(rng) : 3.0 * u(rng);
        }
    }
}

template <class A, class B>
bool same_rows(const A& a, const B& b, std::size_t nx,
               const row_range& rows) {
    // The comparison is of bytes, so it is stricter than == on zeros of different sign and accepts
    // a NaN that both sides hold with the same bits. Both arrays must reach at least to rows.end.
    if (rows.empty()) return true;
    const std::size_t at = static_cast<std::size_t>(rows.first) * nx;
    return std::memcmp(a.data() + at, b.data() + at,
                       static_cast<std::size_t>(rows.size()) * nx * sizeof(double)) == 0;
}

// One cycle of level 0 on the rows a process computes: mass on mass_rows,
// the open boundary, momentum and the time-level copy on the band.
void band_cycle(nest_state& s, const level_partition& part, int p, int n) {
    // The order matters: mass is stepped first, the open boundary next, then momentum, and the
    // copy to the current time level comes last, since it replaces the values the step started
    // from.
    const bool geo = s.geographic != 0;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[0].nx);
    const row_range m = mass_rows(part, p), o = part.owned(p);
    (geo ? mass_geographic : mass_cartesian)(s, 0, m.first, m.end);
    // The boundary is handed the new-time fluxes before momentum rewrites them, that is, those of
    // the previous cycle. In cycle 0 no momentum step has written any yet, so the call is left
    // out.
    if (n > 0)
        open_boundary(s.hdr[0], s.bat[0].data(), s.fluxm_d[0].data(), s.fluxn_d[0].data(),
                      s.etad[0].data(), s);
    const momentum_sweep sw = momentum_sweep_of(s, 0);
    // The sweep may end before the last row of the level. Intersecting its row count with the band
    // keeps each process to its own rows and can leave a band with nothing to sweep.
    const row_range sx = intersect(o, {0, sw.rows_x}), sy = intersect(o, {0, sw.rows_y});
    // Clearing the band first means that nodes the sweep does not write hold zero and not the flux
    // of the cycle before. This has to come after the open boundary, which is still given the old
    // values.
    std::fill(s.fluxm_d[0].begin() + o.first * nx, s.fluxm_d[0].begin() + o.end * nx, 0.0);
    (geo ? momentum_x_geographic : momentum_x_cartesian)(s, sw, 0, sx.first, sx.end);
    std::fill(s.fluxn_d[0].begin() + o.first * nx, s.fluxn_d[0].begin() + o.end * nx, 0.0);
    (geo ? momentum_y_geographic : momentum_y_cartesian)(s, sw, 0, sy.first, sy.end);
    // Only the band's own rows move to the current time level here; its halo rows are brought up
    // to date by the exchange.
    const std::size_t a = static_cast<std::size_t>(o.first) * nx, len = o.size() * nx;
    std::copy_n(s.etad[0].begin() + a, len, s.etaa[0].begin() + a);
    std::copy_n(s.fluxm_d[0].begin() + a, len, s.fluxm_a[0].begin() + a);
    std::copy_n(s.fluxn_d[0].begin() + a, len, s.fluxn_a[0].begin() + a);
    std::copy_n(s.htotal_d[0].begin() + a, len, s.htotal_a[0].begin() + a);
}

// The halo exchange between the emulated processes: every row another band
// owns comes from that band, into the current time level and (as after a
// time-level copy) the new one.
void exchange(std::vector<nest_state>& procs, const level_partition& part) {
    const std::size_t nx = static_cast<std::size_t>(procs[0].hdr[0].nx);
    for (int p = 0; p < part.bands(); ++p) {
        // A process writes only rows it does not own and reads only from their owner, so no copy
        // can alter what a later one reads, and the order of the processes makes no difference.
        for (const row_transfer& t : halo_plan_of(part, p).recv) {
            const std::size_t a = static_cast<std::size_t>(t.rows.first) * nx;
            const std::size_t len = static_cast<std::size_t>(t.rows.size()) * nx;
            nest_state& to = procs[static_cast<std::size_t>(p)];
            const nest_state& from = procs[static_cast<std::size_t>(t.peer)];
            for (field f : current) std::copy_n((from.*f)[0].begin() + a, len, (to.*f)[0].begin() + a);
            // The source is the receiver's own current level, filled by the line above, so this
            // must follow it. The next cycle needs the new level too, because its open boundary
            // gets those fluxes before momentum sets them.
            std::copy_n(to.etaa[0].begin() + a, len, to.etad[0].begin() + a);
            std::copy_n(to.fluxm_a[0].begin() + a, len, to.fluxm_d[0].begin() + a);
            std::copy_n(to.fluxn_a[0].begin() + a, len, to.fluxn_d[0].begin() + a);
            std::copy_n(to.htotal_a[0].begin() + a, len, to.htotal_d[0].begin() + a);
        }
    }
}

}  // namespace

TEST(Bands, ThreeHaloRowsAndOneExchangePerStepGiveTheBytesOfTheWholeLevel) {
    struct kcase {
        bool geographic, physics;
        int n;
    };
    const kcase cases[] = {{false, false, 2}, {false, true, 3}, {true, false, 4},
                           {true, true, 5},   {false, false, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.geographic ? "geographic" : "Cartesian")
                                        << (c.physics ? ", friction and Coriolis" : "") << ", "
                                        << c.n << " processes");
        nest_state whole;
        build(whole, c.geographic, c.physics, false);
        const level_header& h = whole.hdr[0];
        const level_partition part = balance_rows(row_work(whole.bat[0].data(), h.nx, h.ny), c.n);
        std::vector<nest_state> procs(static_cast<std::size_t>(c.n));
        // Each emulated process holds a state of full size from the same build, so rows keep their
        // level numbers everywhere and no offsets are needed.
        for (auto& p : procs) build(p, c.geographic, c.physics, false);
        std::mt19937 rng(7);
        double moved = 0;
        for (int n = 0; n < 12; ++n) {
            for (int p = 0; p < c.n; ++p) {
                nest_state& s = procs[static_cast<std::size_t>(p)];
                // The generator runs on from process to process and from cycle to cycle, so the
                // foreign rows keep changing. A kernel that reads past the held rows therefore
                // gets values the whole level does not have.
                overwrite_outside(s, 0, part.held(p), rng);
                band_cycle(s, part, p, n);
            }
            // The reference goes through the same band_cycle with a single band over all rows, so
            // a difference can only come from splitting the level, not from another way of
            // stepping it.
            band_cycle(whole, level_partition{h.ny, {0, h.ny}}, 0, n);
            // The exchange waits until every process has stepped; done earlier, it would pass on
            // rows of neighbours that are still one cycle behind.
            exchange(procs, part);
            for (int p = 0; p < c.n; ++p)
                for (field f : every)
                    ASSERT_TRUE(same_rows((procs[static_cast<std::size_t>(p)].*f)[0], (whole.*f)[0],
                                          h.nx, part.owned(p)))
                        << "cycle " << n << ", process " << p;
        }
        // Guards against an empty success: water without a y flux would carry nothing from one
        // band of rows to the next.
        for (double f : whole.fluxn_a[0]) moved = std::max(moved, std::fabs(f));
        EXPECT_GT(moved, 0.1);  // the hump moved, across the band edges
    }
}

namespace {

// A parent and its child of ratio 3, both moving.
struct nest_case {
    nest_state whole;
    nest_frame f;
    void make(bool geographic) {
        build(whole, geographic, false, true);
        // The frame is taken from the built state, so make must run before either member is used.
        f = nest_frame_of(whole, 1);
    }
};

}  // namespace

// Each transfer is run twice, once on an intact state and once on a copy in which the rows outside
// the map hold other values. Equal results on the band's rows show that the map names every row
// the transfer needs.
TEST(Bands, TransferMapsNameEveryParentRowTheTransfersRead) {
    for (bool geographic : {false, true}) {
        SCOPED_TRACE(geographic ? "geographic" : "Cartesian");
        nest_case nc;
        nc.make(geographic);
        nest_state& whole = nc.whole;
        const nest_frame& f = nc.f;
        ASSERT_EQ(f.ratio, 3);
        const int cny = whole.hdr[1].ny;
        const std::size_t cnx = static_cast<std::size_t>(whole.hdr[1].nx);
        for (int n : {2, 3, 5}) {
            // Aligning the cuts on the ratio, counted from the feedback origin, keeps the three
            // child rows that make up one parent row in the same band. The count at the end of the
            // test, one band for each feedback row, depends on this.
            const level_partition cpart =
                balance_rows(row_work(whole.bat[1].data(), whole.hdr[1].nx, cny), n, f.ratio,
                             feedback_origin(f));
            std::mt19937 rng(11);
            for (int p = 0; p < n; ++p) {
                SCOPED_TRACE(testing::Message() << n << " child processes, process " << p);
                const row_range held = cpart.held(p), own = cpart.owned(p);
                if (own.empty()) continue;

                // Boundary transfer of the child's held rows from a parent of
                // which only the mapped rows are right.
                nest_state ref = whole, part = whole;
                const row_range fx = frame_rows_x(f, held);
                // This map is a list because a band that holds both the first and the last child
                // row needs parent rows at two separate places.
                const std::vector<row_range> fy = frame_rows_y(f, held);
                auto keep_parent = [&](int r) {
                    if (fx.contains(r)) return true;
                    for (const auto& y : fy)
                        if (y.contains(r)) return true;
                    return false;
                };
                const std::size_t pnx = static_cast<std::size_t>(whole.hdr[0].nx);
                for (int r = 0; r < whole.hdr[0].ny; ++r) {
                    if (keep_parent(r)) continue;
                    // The replacement runs from 1.5 to 3.0 with the column, for example 2.0 at
                    // column 9, so it varies along the row as well as differing from the true
                    // state.
                    for (field fl : every)
                        for (std::size_t c = 0; c < pnx; ++c)
                            (part.*fl)[0][static_cast<std::size_t>(r) * pnx + c] =
                                1.5 + 0.25 * static_cast<double>(c % 7);
                }
                for (nest_state* t : {&ref, &part}) {
                    transfer_boundary(*t, t->fluxm_a[0], t->fluxm_a[1], nest_axis::x, 1, 0.5);
                    transfer_boundary(*t, t->fluxn_a[0], t->fluxn_a[1], nest_axis::y, 1, 0.5);
                }
                // The x flux is compared in the first and last column of each held row, the two
                // sides where it enters the child; the y flux is compared along the whole first
                // and last row, if the band holds them.
                for (int r = held.first; r < held.end; ++r) {
                    const std::size_t k = static_cast<std::size_t>(r) * cnx;
                    EXPECT_EQ(std::memcmp(&ref.fluxm_a[1][k], &part.fluxm_a[1][k], sizeof(double)), 0) << r;
                    EXPECT_EQ(std::memcmp(&ref.fluxm_a[1][k + cnx - 1], &part.fluxm_a[1][k + cnx - 1], sizeof(double)), 0) << r;
                }
                for (int r : {0, cny - 1}) {
                    if (held.contains(r)) {
                        EXPECT_TRUE(same_rows(ref.fluxn_a[1], part.fluxn_a[1], cnx, {r, r + 1})) << r;
                    }
                }

                // Feedback: the child rows of this band alone decide the
                // parent rows the map gives it.
                ref = whole, part = whole;
                // Here the band keeps only its own rows, not its halo, so feedback must manage
                // without any row of a neighbour.
                overwrite_outside(part, 1, own, rng);
                feed_back(ref, ref.etad[0], 1, 4);
                feed_back(part, part.etad[0], 1, 4);
                const row_range fb = feedback_parent_rows(f, own);
                EXPECT_TRUE(same_rows(ref.etad[0], part.etad[0], static_cast<std::size_t>(whole.hdr[0].nx), fb));
                // Mapping the parent rows back to child rows must stay inside the band. The bounds
                // are inequalities because parent rows near the rim of the nest take no feedback,
                // so a band at the rim may get back fewer rows than it owns.
                const row_range back = feedback_child_rows(f, fb);
                EXPECT_GE(back.first, own.first);
                EXPECT_LE(back.end, own.end);

                // Initial interpolation of the band's rows from the mapped
                // parent rows only.
                ref = whole, part = whole;
                // The map is asked for the held rows, so the halo rows of the child must also come
                // out right without an exchange after the interpolation.
                const row_range ip = interp_parent_rows(f, held);
                overwrite_outside(part, 0, ip, rng);
                interpolate_children(ref, 1);
                interpolate_children(part, 1);
                for (field fl : current)
                    EXPECT_TRUE(same_rows((ref.*fl)[1], (part.*fl)[1], cnx, held));
            }
            // Every feedback row of the parent comes from exactly one band.
            std::vector<int> from(static_cast<std::size_t>(whole.hdr[0].ny), 0);
            for (int p = 0; p < n; ++p) {
                const row_range fb = feedback_parent_rows(f, cpart.owned(p));
                for (int r = fb.first; r < fb.end; ++r) ++from[static_cast<std::size_t>(r)];
            }
            // The condition as a whole selects 1 or 0, since ?: binds more loosely than &&. Rows
            // from ll_row + 2 to ul_row - 2 must be counted once; a 2 would mean two bands feed
            // the same row, and a 0 that none does.
            for (int r = 0; r < whole.hdr[0].ny; ++r)
                EXPECT_EQ(from[static_cast<std::size_t>(r)], f.ll_row + 2 <= r && r <= f.ul_row - 2 ? 1 : 0) << r;
        }
    }
}
