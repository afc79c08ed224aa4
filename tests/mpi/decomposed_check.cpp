// Run under mpirun by tests/e2e/test_mpi_single_run.cpp: the messages of a
// decomposed run between real processes.
//   1. Halo rows of slabs that hold only their band and its halo arrive
//      from their owners (bands thinner than the halo included).
//   2. Level 0 stepped band by band by the kernels, one halo exchange per
//      step, gives every process the bytes of the whole level on its rows.
//   3. A product gathered band by band on process 0 is the whole grid.
//   4. One failing process makes every process fail, named by process 0.
//   5. A blow-up scanned band by band names the node of the whole scan.
//   3b. The same through the solver's own level step (fused sweeps cut to
//      the held rows, two worker threads per process, the open boundary).
//   6. Gauge samples and tracer moves made from the nodes their owners
//      send write the bytes made from the whole level.
// Prints "decomposed check: ok" on process 0 and ends with 0 when all hold;
// otherwise one line per fault and status 1.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/solver_fixture.h"
#include "driver/decomposed_run.h"
#include "solver/parallel/bands.h"
#include "solver/diagnostics/blowup.h"
#include "output/gauges.h"
#include "solver/kernels/boundary.h"
#include "solver/kernels/coefficients.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/state.h"
#include "solver/stepping/level_step.h"
#include "solver/parallel/rest.h"

using namespace pelago;

namespace {

int rank = 0, size = 1, faults = 0;

void fault(const char* what, int detail) {
    std::fprintf(stderr, "decomposed check, process %d: %s (%d)\n", rank, what, detail);
    ++faults;
}

double value_at(int r, int c) { return r * 1000.0 + c + 0.25; }

void check_halo_slabs() {
    const int ny = 23, nx = 7;
    // Thin bands, empty bands and the balanced cut of the same rows.
    std::vector<level_partition> parts;
    parts.push_back(balance_rows(std::vector<std::int64_t>(ny, 1), size));
    std::vector<int> cut{0};
    for (int p = 1; p < size; ++p) cut.push_back(std::min(ny, p * 2));
    cut.push_back(ny);
    parts.push_back(level_partition{ny, cut});
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const level_partition& part = parts[i];
        const row_range held = part.held(rank), own = part.owned(rank);
        if (own.empty()) {
            // Takes part in nobody's exchange.
            if (exchange_rows(halo_plan_of(part, rank), {}, slab{0, 0, nx}, 10) != 0)
                fault("exchange of an empty band", 0);
            continue;
        }
        const slab at{held.first, held.size(), nx};
        std::vector<double> a(static_cast<std::size_t>(held.size()) * nx,
                              std::numeric_limits<double>::quiet_NaN());
        std::vector<double> b = a;
        for (int r = own.first; r < own.end; ++r)
            for (int c = 0; c < nx; ++c) {
                a[at.offset(r) + c] = value_at(r, c);
                b[at.offset(r) + c] = -value_at(r, c);
            }
        if (exchange_rows(halo_plan_of(part, rank), {a.data(), b.data()}, at, 10) != 0)
            fault("halo exchange failed", static_cast<int>(i));
        for (int r = held.first; r < held.end; ++r)
            for (int c = 0; c < nx; ++c)
                if (a[at.offset(r) + c] != value_at(r, c) || b[at.offset(r) + c] != -value_at(r, c)) {
                    fault("wrong halo row", r);
                    return;
                }
    }
}


// A sloping sea with a beach, an island, inactive high land and a hump.
// compact: a small hump in the south-west and the rest of the sea at rest.
bool build(nest_state& s, bool geographic, bool compact = false) {
    init_nest_state(s);
    s.geographic = geographic ? 1 : 0;
    s.coriolis = 1;
    s.coriolis_lat = 35.0;
    s.dt[0] = geographic ? 6.0 : 4.0;
    s.want_vel_x = s.want_vel_y = 1;  // the save level's velocities, for gauges and tracers
    level_header h = geographic ? testlevel::grid(-10.0, 30.0, 0.0125, 47, 53) : testlevel::grid(0, 0, 270.0, 43, 51);
    std::vector<double> bat(h.nm);
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const double u = static_cast<double>(c) / (h.nx - 1), v = static_cast<double>(r) / (h.ny - 1);
            double d = 60.0 - 75.0 * u;
            d -= 65.0 * std::exp(-((u - 0.35) * (u - 0.35) + (v - 0.55) * (v - 0.55)) / 0.004);
            if (u > 0.85 && v > 0.7) d = -80.0;
            bat[static_cast<std::size_t>(r) * h.nx + c] = d;
        }
    if (testlevel::setup_level(s, 0, h, bat) != 0) return false;
    s.manning[0] = 4.9 * 0.025 * 0.025;
    if (fill_coefficient_rows(s) != 0) return false;
    for (int r = 0; r < h.ny; ++r)
        for (int c = 0; c < h.nx; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * h.nx + c;
            const double u = static_cast<double>(c) / (h.nx - 1) - 0.25;
            const double v = static_cast<double>(r) / (h.ny - 1) - (compact ? 0.08 : 0.45);
            double e = 2.0 * std::exp(-(u * u + v * v) / (compact ? 0.002 : 0.01));
            if (compact && e < 1e-3) e = 0;
            const double b = s.bat[0][k];
            if (b > -50 && b + e > 0) {
                s.etaa[0][k] = e;
                s.htotal_a[0][k] = b + e;
                s.fluxm_a[0][k] = 0.3 * e * std::sqrt(9.8 * std::max(b, 1.0));
                s.fluxn_a[0][k] = -0.1 * e * std::sqrt(9.8 * std::max(b, 1.0));
            } else {
                s.etaa[0][k] = -b;
            }
        }
    return true;
}

using field = per_level_field<double> nest_state::*;
const field every[] = {&nest_state::bat,     &nest_state::etaa,     &nest_state::etad,
                       &nest_state::fluxm_a, &nest_state::fluxm_d,  &nest_state::fluxn_a,
                       &nest_state::fluxn_d, &nest_state::htotal_a, &nest_state::htotal_d};

// Rows outside `keep` take values no process would hold there.
void overwrite_outside(nest_state& s, const row_range& keep, int cycle) {
    const std::size_t nx = static_cast<std::size_t>(s.hdr[0].nx);
    for (int r = 0; r < s.hdr[0].ny; ++r) {
        if (keep.contains(r)) continue;
        for (field f : every)
            for (std::size_t c = 0; c < nx; ++c)
                (s.*f)[0][static_cast<std::size_t>(r) * nx + c] = 20.0 + std::sin(r + 3.0 * c + cycle);
    }
}

void band_cycle(nest_state& s, const level_partition& part, int p, int n) {
    const bool geo = s.geographic != 0;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[0].nx);
    const row_range m = mass_rows(part, p), o = part.owned(p);
    if (o.empty()) return;
    (geo ? mass_geographic : mass_cartesian)(s, 0, m.first, m.end);
    if (n > 0)
        open_boundary(s.hdr[0], s.bat[0].data(), s.fluxm_a[0].data(), s.fluxn_a[0].data(),
                      s.etad[0].data(), s);
    const momentum_sweep sw = momentum_sweep_of(s, 0);
    const row_range sx = intersect(o, {0, sw.rows_x}), sy = intersect(o, {0, sw.rows_y});
    std::fill(s.fluxm_d[0].begin() + o.first * nx, s.fluxm_d[0].begin() + o.end * nx, 0.0);
    (geo ? momentum_x_geographic : momentum_x_cartesian)(s, sw, 0, sx.first, sx.end);
    std::fill(s.fluxn_d[0].begin() + o.first * nx, s.fluxn_d[0].begin() + o.end * nx, 0.0);
    (geo ? momentum_y_geographic : momentum_y_cartesian)(s, sw, 0, sy.first, sy.end);
    const std::size_t a = static_cast<std::size_t>(o.first) * nx, len = o.size() * nx;
    std::copy_n(s.etad[0].begin() + a, len, s.etaa[0].begin() + a);
    std::copy_n(s.fluxm_d[0].begin() + a, len, s.fluxm_a[0].begin() + a);
    std::copy_n(s.fluxn_d[0].begin() + a, len, s.fluxn_a[0].begin() + a);
    std::copy_n(s.htotal_d[0].begin() + a, len, s.htotal_a[0].begin() + a);
}

void check_stepping(bool geographic) {
    nest_state whole, mine;
    if (!build(whole, geographic) || !build(mine, geographic)) {
        fault("level set-up failed", 0);
        return;
    }
    const level_header& h = whole.hdr[0];
    const level_partition part = balance_rows(row_work(whole.bat[0].data(), h.nx, h.ny), size);
    const row_plan plan = halo_plan_of(part, rank);
    const slab at{0, h.ny, h.nx};
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    bool differs = false;
    for (int n = 0; n < 12; ++n) {
        overwrite_outside(mine, part.held(rank), n);
        band_cycle(mine, part, rank, n);
        band_cycle(whole, level_partition{h.ny, {0, h.ny}}, 0, n);
        if (exchange_rows(plan, {mine.etaa[0].data(), mine.fluxm_a[0].data(), mine.fluxn_a[0].data(),
                                 mine.htotal_a[0].data()},
                          at, 20) != 0) {
            fault("exchange failed in cycle", n);
            return;
        }
        for (const row_transfer& t : plan.recv) {
            const std::size_t a = static_cast<std::size_t>(t.rows.first) * nx, len = t.rows.size() * nx;
            std::copy_n(mine.etaa[0].begin() + a, len, mine.etad[0].begin() + a);
            std::copy_n(mine.fluxm_a[0].begin() + a, len, mine.fluxm_d[0].begin() + a);
            std::copy_n(mine.fluxn_a[0].begin() + a, len, mine.fluxn_d[0].begin() + a);
            std::copy_n(mine.htotal_a[0].begin() + a, len, mine.htotal_d[0].begin() + a);
        }
        const row_range own = part.owned(rank);
        if (own.empty() || differs) continue;  // the exchanges go on on every process
        for (field f : every)
            if (!differs && std::memcmp((mine.*f)[0].data() + own.first * nx,
                                        (whole.*f)[0].data() + own.first * nx,
                                        own.size() * nx * sizeof(double)) != 0) {
                fault(geographic ? "geographic band differs in cycle" : "Cartesian band differs in cycle", n);
                differs = true;
            }
    }
}

// The state a level step leaves: its current level. A process of a split run
// copies the new level over it; a whole level exchanges the two, and its new
// level then holds the step's starting values, which nothing reads.
const field finished[] = {&nest_state::bat, &nest_state::etaa, &nest_state::fluxm_a,
                          &nest_state::fluxn_a, &nest_state::htotal_a};

void check_level_step(bool geographic, bool skip_rest) {
    nest_state whole, mine;
    // Skipping water at rest: a wave that enters a band at rest from its halo.
    if (!build(whole, geographic, skip_rest) || !build(mine, geographic, skip_rest)) {
        fault("level set-up failed", 0);
        return;
    }
    whole.n_workers = mine.n_workers = 2;
    const level_header& h = whole.hdr[0];
    const level_partition part = balance_rows(row_work(whole.bat[0].data(), h.nx, h.ny), size);
    const row_range held = part.held(rank), own = part.owned(rank);
    mine.decomposed = true;
    mine.held_first[0] = held.first, mine.held_end[0] = held.end;
    level_stepper st;
    st.path = solver_path::fused;
    st.skip_rest = skip_rest;
    start_level_stepping(whole, st);
    start_level_stepping(mine, st);
    int cycle = 0;
    level_hooks hooks;
    const row_plan plan = halo_plan_of(part, rank);
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    bool differs = false;
    for (cycle = 0; cycle < (skip_rest ? 40 : 12); ++cycle) {
        // Rows beyond the held ones: other values; with skipping, the stale
        // values of the start, as rows a process never writes keep.
        if (!skip_rest) overwrite_outside(mine, held, cycle);
        hooks.open_edge = cycle > 0;
        if (step_level(whole, st, 0, 0, hooks) != 0 || step_level(mine, st, 0, 0, hooks) != 0) {
            fault("level step failed", cycle);
            return;
        }
        if (exchange_rows(plan, {mine.etaa[0].data(), mine.fluxm_a[0].data(), mine.fluxn_a[0].data(),
                                 mine.htotal_a[0].data()},
                          slab{0, h.ny, h.nx}, 40) != 0) {
            fault("exchange failed in cycle", cycle);
            return;
        }
        for (const row_transfer& t : plan.recv) {
            const std::size_t a = static_cast<std::size_t>(t.rows.first) * nx, len = t.rows.size() * nx;
            std::copy_n(mine.etaa[0].begin() + a, len, mine.etad[0].begin() + a);
            std::copy_n(mine.fluxm_a[0].begin() + a, len, mine.fluxm_d[0].begin() + a);
            std::copy_n(mine.fluxn_a[0].begin() + a, len, mine.fluxn_d[0].begin() + a);
            std::copy_n(mine.htotal_a[0].begin() + a, len, mine.htotal_d[0].begin() + a);
            note_received_rows(mine, 0, t.rows.first, t.rows.end);
        }
        // A difference is reported once; the loop goes on, so that every
        // process makes the same exchanges.
        if (own.empty() || differs) continue;
        for (field f : finished)
            if (!differs && std::memcmp((mine.*f)[0].data() + own.first * nx,
                                        (whole.*f)[0].data() + own.first * nx,
                                        own.size() * nx * sizeof(double)) != 0) {
                fault(geographic ? "geographic level step differs in cycle"
                                 : "Cartesian level step differs in cycle",
                      cycle);
                differs = true;
            }
    }
}

void check_gather() {
    const int ny = 29, width = 11;
    const level_partition part = balance_rows(std::vector<std::int64_t>(ny, 3), size);
    const row_range win{2, ny - 3};
    std::vector<float> mine;
    for (const row_transfer& p : pieces_of(part, win))
        if (p.peer == rank)
            for (int r = p.rows.first; r < p.rows.end; ++r)
                for (int c = 0; c < width; ++c) mine.push_back(static_cast<float>(value_at(r, c)));
    std::vector<float> grid(rank == 0 ? static_cast<std::size_t>(win.size()) * width : 0);
    if (gather_rows(part, win, width, mine.data(), grid.data()) != 0) fault("gather failed", 0);
    if (rank != 0) return;
    for (int r = win.first; r < win.end; ++r)
        for (int c = 0; c < width; ++c)
            if (grid[static_cast<std::size_t>(r - win.first) * width + c] != static_cast<float>(value_at(r, c))) {
                fault("gathered row differs", r);
                return;
            }
}

void check_agreement() {
    if (agree_status(0, "") != 0) fault("all sound, yet a failure was agreed", 0);
    // The last process fails; everyone learns it.
    const bool me = rank == size - 1;
    const int st = agree_status(me ? 255 : 0, me ? "first line\nthe state blew up in its band\n" : "");
    if (st != 255) fault("the failure was not agreed", st);
}

void check_blowup_agreement() {
    nest_state s;
    if (!build(s, false)) {
        fault("level set-up failed", 0);
        return;
    }
    const level_header& h = s.hdr[0];
    const level_partition part = balance_rows(row_work(s.bat[0].data(), h.nx, h.ny), size);
    level_rows mine{};
    mine[0] = part.owned(rank);
    // Rounds: growing offenders in several bands, then a non-finite patch
    // across band edges.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) {
            s.etaa[0][10 * h.nx + 5] = 700.0;
            s.etaa[0][40 * h.nx + 20] = 700.0;  // the same growth: the first in scan order
        } else {
            for (int r = 12; r < 38; ++r) s.fluxm_a[0][static_cast<std::size_t>(r) * h.nx + 9] =
                std::numeric_limits<double>::quiet_NaN();
        }
        blowup_watch w;
        w.bound = 100.0;
        blowup_watch whole_w = w;
        blowup_site whole, agreed;
        const bool found = find_blowup(s, 0, whole_w, whole);
        blowup_watch band_w = w;
        const bool offends = !part.owned(rank).empty() && rows_offend(s, 0, band_w, mine);
        const int st = agree_blowup(s, 0, w, mine, offends, agreed);
        if (!found || st != 1) {
            fault("blow-up not agreed in round", round);
            continue;
        }
        if (agreed.level != whole.level || agreed.row != whole.row || agreed.col != whole.col ||
            agreed.finite != whole.finite)
            fault("agreed blow-up node differs in round", round);
    }
}

std::string table_of(const mareg_set& g, const gauge_fields& f) {
    std::FILE* out = std::tmpfile();
    if (!out) return "";
    sample_maregraphs(out, nullptr, g, f, 0, 1, 10.0, 4.0, 0);
    sample_maregraphs(out, nullptr, g, f, 0, 1, 14.0, 4.0, 1);
    std::string text;
    std::rewind(out);
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    return text;
}

void check_gauges_and_tracers() {
    nest_state whole;
    if (!build(whole, false)) {
        fault("level set-up failed", 0);
        return;
    }
    const level_header& h = whole.hdr[0];
    const level_partition one{h.ny, {0, h.ny}};
    for (int n = 0; n < 8; ++n) band_cycle(whole, one, 0, n);  // a moving sea with currents
    const level_partition part = balance_rows(row_work(whole.bat[0].data(), h.nx, h.ny), size);
    // This process holds only its rows: the others are not what they are.
    nest_state mine = whole;
    overwrite_outside(mine, part.owned(rank), 99);
    mine.vex[0].assign(mine.vex[0].size(), 0.0), mine.vey[0].assign(mine.vey[0].size(), 0.0);
    const std::size_t nx = static_cast<std::size_t>(h.nx);
    for (int r = part.owned(rank).first; r < part.owned(rank).end; ++r)
        for (std::size_t c = 0; c < nx; ++c) {
            mine.vex[0][r * nx + c] = whole.vex[0][r * nx + c];
            mine.vey[0][r * nx + c] = whole.vey[0][r * nx + c];
        }
    mareg_set g;
    for (int r : {1, 9, 17, 26, 33, 41, 49}) {
        g.cell.push_back(r * h.nx + (r * 7) % h.nx);
        std::string name = "g";
        name += std::to_string(r);
        g.name.push_back(name);
    }
    g.count = static_cast<int>(g.cell.size());
    node_proxy proxy;
    if (!proxy.allocate(h) || share_nodes(gauge_nodes(g), part, save_level_fields(mine, 0), 0, proxy) != 0) {
        fault("gauge nodes not shared", 0);
        return;
    }
    if (rank == 0 && table_of(g, proxy.fields()) != table_of(g, save_level_fields(whole, 0)))
        fault("gauge table from the owners' nodes differs", 0);
    // Tracers across the level, moved by every process from the cells'
    // nodes their owners send.
    tracer_set tr, ref;
    for (int k = 0; k < 6; ++k) {
        tr.x.push_back({1000.0 + 1500.0 * k, 0, 0});
        tr.y.push_back({500.0 + 2200.0 * k, 0, 0});
    }
    tr.count = 6;
    ref = tr;
    for (int n = 1; n <= 2; ++n) {
        node_proxy tp;
        if (!tp.allocate(h) ||
            share_nodes(tracer_nodes(tr, n, h), part, save_level_fields(mine, 0), -1, tp) != 0) {
            fault("tracer nodes not shared", n);
            return;
        }
        advect_tracers(tr, tp.fields(), 0, 4.0, n);
        advect_tracers(ref, save_level_fields(whole, 0), 0, 4.0, n);
    }
    int moved = 0;
    for (int k = 0; k < 6; ++k) {
        if (std::memcmp(tr.x[k].data(), ref.x[k].data(), 3 * sizeof(double)) != 0 ||
            std::memcmp(tr.y[k].data(), ref.y[k].data(), 3 * sizeof(double)) != 0)
            fault("tracer track differs", k);
        moved += tr.x[k][2] != tr.x[k][0] || tr.y[k][2] != tr.y[k][0];
    }
    if (moved < 4) fault("too few tracers moved", moved);  // the case must carry them
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    check_halo_slabs();
    check_stepping(false);
    check_stepping(true);
    check_level_step(false, false);
    check_level_step(true, false);
    check_level_step(false, true);  // skipping the water at rest, as runs do by default
    check_gather();
    check_agreement();
    check_blowup_agreement();
    check_gauges_and_tracers();
    int all = 0;
    MPI_Allreduce(&faults, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0 && all == 0) std::fprintf(stderr, "decomposed check: ok (%d processes)\n", size);
    MPI_Finalize();
    return all == 0 ? 0 : 1;
}
