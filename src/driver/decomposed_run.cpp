/*
 * Carries values between the processes of a run cut into bands of rows: halo rows go point to
 * point between neighbours, product rows go to process 0, single node values go from their owners
 * to one process or to all, and reductions settle statuses and the blow-up decision. The node
 * lists built here feed share_nodes, which fills a node_proxy read afterwards as if it were a
 * level. The agree functions and share_nodes are collective, so all processes must reach them in
 * the same order. Without PELAGO_HAVE_MPI only the proxy and the node lists are compiled.
 */
#include "driver/decomposed_run.h"

namespace pelago {

// Each array spans the whole level, not a band, because share_nodes writes at the level's own node
// number. Negative dimensions count as zero. On the first failed allocation the header is already
// set and the earlier arrays stay allocated, so a proxy that returned false must not be read.
bool node_proxy::allocate(const level_header& h) {
    hdr = h;
    const std::size_t nm = static_cast<std::size_t>(std::max(h.nx, 0)) *
                           static_cast<std::size_t>(std::max(h.ny, 0));
    for (level_array<double>* a : {&eta, &htotal, &vex, &vey, &bat})
        if (!a->allocate(nm, 0, 0)) return false;
    return true;
}

// Hands out pointers into the proxy's arrays rather than copies: the result must not outlive the
// proxy, and values a later share_nodes writes show through it.
gauge_fields node_proxy::fields() const {
    gauge_fields f;
    f.hdr = hdr;
    f.eta = {eta.data(), eta.size()};
    f.htotal = {htotal.data(), htotal.size()};
    f.vex = {vex.data(), vex.size()};
    f.vey = {vey.data(), vey.size()};
    f.bat = {bat.data(), bat.size()};
    return f;
}

std::vector<std::int64_t> gauge_nodes(const mareg_set& gauges) {
    std::vector<std::int64_t> nodes;
    // Bounded by both the count and the length of the cell list, so a count larger than the list
    // reads nothing past its end. Order and duplicates are kept.
    for (int g = 0; g < gauges.count && g < static_cast<int>(gauges.cell.size()); ++g)
        nodes.push_back(gauges.cell[static_cast<std::size_t>(g)]);
    return nodes;
}

// Here n is the one-based number of a position in each tracer's track, so position n is read at
// index n - 1. Tracers with fewer than n positions are passed over, and n below 1 gives an empty
// list.
std::vector<std::int64_t> tracer_nodes(const tracer_set& tracers, int n, const level_header& h) {
    std::vector<std::int64_t> nodes;
    const std::int64_t nx = h.nx;
    for (int k = 0; k < tracers.count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (n < 1 || i >= tracers.x.size() || static_cast<std::size_t>(n) > tracers.x[i].size() ||
            static_cast<std::size_t>(n) > tracers.y[i].size())
            continue;
        const tracer_cell_at c = tracer_cell(h, tracers.x[i][n - 1], tracers.y[i][n - 1]);
        if (!c.moves) continue;
        // The four corners of the tracer's cell: with nx = 10, row 2 and column 3, p is 23 and the
        // nodes are 23, 24, 33 and 34. Tracers in the same cell list their nodes twice, which only
        // makes share_nodes write the same values again.
        const std::int64_t p = static_cast<std::int64_t>(c.row) * nx + c.col;
        for (std::int64_t q : {p, p + 1, p + nx, p + nx + 1}) nodes.push_back(q);
    }
    return nodes;
}

}  // namespace pelago

#ifdef PELAGO_HAVE_MPI

#include <algorithm>
#include <cstdio>
#include <cstring>

// Both macros have to stand before mpi.h: they keep the C++ bindings of Open MPI and MPICH out,
// and only the C interface is used here.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

namespace pelago {

namespace {

// A failing code gets here only if the communicator's error handler returns it; MPI's default
// handler ends the job inside the call.
bool mpi_ok(int rc, const char* call) {
    if (rc == MPI_SUCCESS) return true;
    char text[MPI_MAX_ERROR_STRING] = {};
    int len = 0;
    MPI_Error_string(rc, text, &len);
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::fprintf(stderr, "PELAGO: MPI error in %s on process %d: %s\n", call, rank, text);
    return false;
}

// The one line a reason of several lines is reported by: its last non-empty one.
std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    // For "a\nb\n\n" end has come down to 3, the search from index 2 finds the break at 1, and "b"
    // is returned. A text of line breaks alone leaves end at 0 with a break still found at 0; the
    // test nl >= end then gives an empty line.
    const std::size_t nl = text.rfind('\n', end == 0 ? 0 : end - 1);
    const std::size_t begin = nl == std::string::npos || nl >= end ? 0 : nl + 1;
    return text.substr(begin, end - begin);
}

}  // namespace

// Both sides of a transfer must pass the same arrays in the same order with the same tag_base,
// since an array's position makes its tag: base 100 with three arrays uses tags 100 to 102. All
// messages are complete on return, so the halo rows can be read at once. Returns 0, or -1 after an
// MPI failure.
int exchange_rows(const row_plan& plan, const std::vector<double*>& arrays, const slab& at,
                  int tag_base, exchange_clock* clock) {
    // The requests of the usual plans (two neighbours, a few arrays) on the
    // stack: an exchange every cycle allocates nothing.
    constexpr std::size_t ON_STACK = 64;
    // One request per transfer and array: two neighbours with three arrays make (2 + 2) * 3 = 12.
    const std::size_t wanted = (plan.send.size() + plan.recv.size()) * arrays.size();
    MPI_Request on_stack[ON_STACK];
    std::vector<MPI_Request> on_heap(wanted > ON_STACK ? wanted : 0);
    MPI_Request* const reqs = wanted > ON_STACK ? on_heap.data() : on_stack;
    std::size_t n_req = 0;
    const std::size_t nx = static_cast<std::size_t>(at.nx);
    bool ok = true;
    // A window of columns travels as rows of a strided type: cols values
    // of each row, rows nx values apart.
    const bool window = at.cols > 0 && at.cols < at.nx;
    MPI_Datatype row_type = MPI_DOUBLE;
    std::size_t per_row = nx, first_col = 0;
    if (window) {
        MPI_Datatype piece;
        // The resized extent makes consecutive elements start nx doubles apart; the contiguous
        // piece alone would place them cols apart. With nx = 100 and cols = 20, three rows are
        // taken from offsets 0, 100 and 200, 60 values in all.
        ok = mpi_ok(MPI_Type_contiguous(at.cols, MPI_DOUBLE, &piece), "MPI_Type_contiguous") &&
             mpi_ok(MPI_Type_create_resized(piece, 0, static_cast<MPI_Aint>(nx * sizeof(double)),
                                            &row_type),
                    "MPI_Type_create_resized") &&
             mpi_ok(MPI_Type_commit(&row_type), "MPI_Type_commit");
        // The committed type does not depend on the piece it was built from, so the piece can go
        // now.
        if (ok) MPI_Type_free(&piece);
        per_row = 1, first_col = static_cast<std::size_t>(std::max(at.col0, 0));
        if (!ok) return -1;
    }
    // The count is in units of row_type: three rows of nx = 100 are 300 doubles when whole rows
    // travel, but 3 elements when a window does.
    auto count = [&](const row_transfer& t) {
        return static_cast<int>(static_cast<std::size_t>(t.rows.size()) * per_row);
    };
    // Receives first, so that no message waits for its buffer.
    for (std::size_t a = 0; a < arrays.size() && ok; ++a)
        for (const row_transfer& t : plan.recv) {
            MPI_Request r;
            ok = mpi_ok(MPI_Irecv(arrays[a] + at.offset(t.rows.first) + first_col, count(t), row_type,
                                  t.peer, tag_base + static_cast<int>(a), MPI_COMM_WORLD, &r),
                        "MPI_Irecv");
            if (!ok) break;
            reqs[n_req++] = r;
        }
    for (std::size_t a = 0; a < arrays.size() && ok; ++a)
        for (const row_transfer& t : plan.send) {
            MPI_Request r;
            ok = mpi_ok(MPI_Isend(arrays[a] + at.offset(t.rows.first) + first_col, count(t), row_type,
                                  t.peer, tag_base + static_cast<int>(a), MPI_COMM_WORLD, &r),
                        "MPI_Isend");
            if (!ok) break;
            reqs[n_req++] = r;
        }
    // A type may be freed while the messages that use it are under way.
    if (window) MPI_Type_free(&row_type);
    const double t0 = MPI_Wtime();
    // Requests posted before a failed call are still waited for, because the request array and the
    // caller's rows must not go away or change under a pending message.
    if (n_req > 0 &&
        !mpi_ok(MPI_Waitall(static_cast<int>(n_req), reqs, MPI_STATUSES_IGNORE), "MPI_Waitall"))
        ok = false;
    // The time covers the wait alone, not the posting of messages, and an exchange without any
    // transfer is counted too.
    if (clock) {
        clock->waiting += MPI_Wtime() - t0;
        ++clock->exchanges;
    }
    return ok ? 0 : -1;
}

// All processes derive the same pieces from the same partition and rows, so a process without a
// piece sends nothing and process 0 expects nothing from it. `mine` starts at the first row of the
// process's own piece, not at rows.first, and `grid` is used on process 0 only.
int gather_rows(const level_partition& part, const row_range& rows, int width, const float* mine,
                float* grid) {
    constexpr int TAG_PRODUCT_ROWS = 900;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
    const std::vector<row_transfer> pieces = pieces_of(part, rows);
    if (rank != 0) {
        for (const row_transfer& p : pieces) {
            if (p.peer != rank) continue;
            // The send may block until process 0 comes to this band. The tag is the same for every
            // product, so products are told apart by order alone, and all processes must gather
            // them in the same order.
            if (!mpi_ok(MPI_Send(mine, static_cast<int>(static_cast<std::size_t>(p.rows.size()) * w),
                                 MPI_FLOAT, 0, TAG_PRODUCT_ROWS, MPI_COMM_WORLD),
                        "MPI_Send"))
                return -1;
        }
        return 0;
    }
    // Band by band, in row order, straight into the rows of the grid.
    for (const row_transfer& p : pieces) {
        // Places are relative to the first row of the product: with rows starting at 10 and a
        // width of 50, a piece starting at row 20 goes to offset 500.
        float* at = grid + static_cast<std::size_t>(p.rows.first - rows.first) * w;
        const std::size_t n = static_cast<std::size_t>(p.rows.size()) * w;
        if (p.peer == 0) {
            if (mine != at) std::copy_n(mine, n, at);  // filled in place already
        } else if (!mpi_ok(MPI_Recv(at, static_cast<int>(n), MPI_FLOAT, p.peer, TAG_PRODUCT_ROWS,
                                    MPI_COMM_WORLD, MPI_STATUS_IGNORE),
                           "MPI_Recv")) {
            return -1;
        }
    }
    return 0;
}

// Collective, and called by processes that succeeded as well. All get the same result: statuses 0,
// 3 and 1 give 3 everywhere.
int agree_status(int status, const std::string& reason) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int worst = status;
    if (!mpi_ok(MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD),
                "MPI_Allreduce")) {
        // Without an agreement the job cannot go on as one.
        MPI_Abort(MPI_COMM_WORLD, 255);
        return 255;
    }
    int least = status;
    MPI_Allreduce(&status, &least, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    // Both extremes are the same on every process, so either all return here or all go on to the
    // gathers below.
    if (worst == 0 && least == 0) return 0;
    // Statuses are 0 or positive; a negative one counts as a failure too.
    const int job_status = worst != 0 ? worst : least;
    // The reasons of the processes that failed, to process 0.
    const std::string line =
        status == 0 ? std::string()
                    : reason.empty() ? (rank == 0 ? std::string() : std::string("no reason given"))
                                     : last_line(reason);
    int len = static_cast<int>(line.size());
    std::vector<int> lens(static_cast<std::size_t>(size), 0), failed(static_cast<std::size_t>(size), 0);
    // Sent apart from the length, because a failed process can have an empty line and would
    // otherwise look like one that succeeded.
    int mine_failed = status != 0 ? 1 : 0;
    MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    MPI_Gather(&mine_failed, 1, MPI_INT, failed.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displs(static_cast<std::size_t>(size), 0);
    int total = 0;
    // Lengths 3, 0 and 5 give displacements 0, 3 and 3 and a total of 8. Only process 0 has the
    // real lengths; elsewhere the total is 0 and the buffer is a single unused character.
    for (int p = 0; p < size; ++p) displs[static_cast<std::size_t>(p)] = total, total += lens[static_cast<std::size_t>(p)];
    std::string all(static_cast<std::size_t>(std::max(total, 1)), '\0');
    MPI_Gatherv(line.data(), len, MPI_CHAR, all.data(), lens.data(), displs.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    if (rank == 0) {
        for (int p = 0; p < size; ++p) {
            if (!failed[static_cast<std::size_t>(p)]) continue;
            // Process 0 without a reason has printed its own messages.
            if (p == 0 && lens[0] == 0) continue;
            const std::string why = all.substr(static_cast<std::size_t>(displs[static_cast<std::size_t>(p)]),
                                               static_cast<std::size_t>(lens[static_cast<std::size_t>(p)]));
            std::fprintf(stderr, "PELAGO: process %d failed: %s\n", p, why.c_str());
        }
        std::fflush(stderr);
    }
    return job_status;
}

// Collective; a negative root sends the values to every process. Node numbers are those of the
// whole level, in the list, in `local` and in the proxy alike. Only receiving processes have their
// proxy written, and nodes not listed keep their former values.
int share_nodes(const std::vector<std::int64_t>& nodes, const level_partition& part,
                const gauge_fields& local, int root, node_proxy& proxy) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const std::int64_t nx = local.hdr.nx;
    const row_range own = part.owned(rank);
    auto at = [](std::span<const double> v, std::int64_t k) {
        return static_cast<std::size_t>(k) < v.size() ? v[static_cast<std::size_t>(k)] : 0.0;
    };
    // Records of six doubles: the node, then its five values.
    std::vector<double> mine;
    for (std::int64_t k : nodes) {
        // Each node is sent by the owner of its row alone: with nx = 100, node 250 lies in row 2.
        // Negative numbers are dropped before the division, which would round -5 / 100 to row 0.
        if (k < 0 || nx <= 0 || !own.contains(static_cast<int>(k / nx))) continue;
        // The node number travels as a double so that one message of one type suffices; whole
        // numbers up to 2^53 stay exact.
        const double rec[6] = {static_cast<double>(k), at(local.eta, k), at(local.htotal, k),
                               at(local.vex, k),       at(local.vey, k), at(local.bat, k)};
        mine.insert(mine.end(), rec, rec + 6);
    }
    int count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<std::size_t>(size), 0), displs(static_cast<std::size_t>(size), 0);
    const bool to_all = root < 0;
    const bool receives = to_all || rank == root;
    if (to_all) {
        if (!mpi_ok(MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD),
                    "MPI_Allgather"))
            return -1;
    } else if (!mpi_ok(MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, root, MPI_COMM_WORLD),
                       "MPI_Gather")) {
        return -1;
    }
    // Counts and displacements are in doubles, not records, hence multiples of six.
    int total = 0;
    for (int p = 0; p < size; ++p)
        displs[static_cast<std::size_t>(p)] = total, total += counts[static_cast<std::size_t>(p)];
    std::vector<double> all(receives ? static_cast<std::size_t>(std::max(total, 1)) : 1);
    const int rc = to_all ? MPI_Allgatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(),
                                           displs.data(), MPI_DOUBLE, MPI_COMM_WORLD)
                          : MPI_Gatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(),
                                        displs.data(), MPI_DOUBLE, root, MPI_COMM_WORLD);
    if (!mpi_ok(rc, to_all ? "MPI_Allgatherv" : "MPI_Gatherv")) return -1;
    if (!receives) return 0;
    for (int i = 0; i + 6 <= total; i += 6) {
        const std::size_t k = static_cast<std::size_t>(all[static_cast<std::size_t>(i)]);
        // A proxy smaller than the level, or never allocated, is not written past its end; the
        // test on eta serves all five arrays because allocate gives them one size.
        if (k >= proxy.eta.size()) continue;
        proxy.eta[k] = all[static_cast<std::size_t>(i) + 1];
        proxy.htotal[k] = all[static_cast<std::size_t>(i) + 2];
        proxy.vex[k] = all[static_cast<std::size_t>(i) + 3];
        proxy.vey[k] = all[static_cast<std::size_t>(i) + 4];
        proxy.bat[k] = all[static_cast<std::size_t>(i) + 5];
    }
    return 0;
}

// Returns 0 if no process offends, 1 with `where` filled on every process, and -1 on failure.
// Every process must call it at each scan with its own `offends`; once one offends, those with
// sound rows also go on, since the steps below are collective.
int agree_blowup(const nest_state& s, int last_level, const blowup_watch& w, const level_rows& mine,
                 bool offends, blowup_site& where) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int any = offends ? 1 : 0, all = 0;
    if (!mpi_ok(MPI_Allreduce(&any, &all, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD), "MPI_Allreduce"))
        return -1;
    if (all == 0) return 0;
    // Non-finite nodes: the sums are whole numbers, exact in any order.
    const blowup_nonfinite own = nonfinite_stats(s, last_level, mine);
    double local[3 * MAX_LEVELS], total[3 * MAX_LEVELS];
    // Three sums per level, so level 1 takes entries 3 to 5.
    for (int L = 0; L < MAX_LEVELS; ++L)
        local[3 * L] = own.count[L], local[3 * L + 1] = own.sum_c[L], local[3 * L + 2] = own.sum_r[L];
    if (!mpi_ok(MPI_Allreduce(local, total, 3 * MAX_LEVELS, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD),
                "MPI_Allreduce"))
        return -1;
    int nonfinite_level = -1;
    // The lowest level with a non-finite node on any process is taken.
    for (int L = 0; L <= last_level && L < MAX_LEVELS && nonfinite_level < 0; ++L)
        if (total[3 * L] > 0) nonfinite_level = L;
    const int Ln = nonfinite_level;
    // The sums of all bands give the mean position of the non-finite nodes: 4 nodes with a column
    // sum of 48 centre on column 12. Each process searches its own rows against that common
    // centre, so the candidates can be compared. With no non-finite node anywhere, growth decides
    // instead.
    const blowup_candidate mine_c =
        Ln >= 0 ? nearest_nonfinite(s, Ln, mine, total[3 * Ln + 1] / total[3 * Ln],
                                    total[3 * Ln + 2] / total[3 * Ln])
                : largest_growth(s, last_level, w, mine);
    // Every process's candidate, to every process; the same choice everywhere.
    const double packed[6] = {mine_c.found ? 1.0 : 0.0, static_cast<double>(mine_c.level),
                              static_cast<double>(mine_c.row), static_cast<double>(mine_c.col),
                              mine_c.key, mine_c.now};
    std::vector<double> every(static_cast<std::size_t>(6 * size));
    if (!mpi_ok(MPI_Allgather(packed, 6, MPI_DOUBLE, every.data(), 6, MPI_DOUBLE, MPI_COMM_WORLD),
                "MPI_Allgather"))
        return -1;
    blowup_candidate pick;
    int holder = -1;
    // Going through the same candidates in rank order leads every process to the same pick and
    // holder, so the broadcast below has one agreed root.
    for (int p = 0; p < size; ++p) {
        const double* e = &every[static_cast<std::size_t>(6 * p)];
        const blowup_candidate c{e[0] != 0, static_cast<int>(e[1]), static_cast<int>(e[2]),
                                 static_cast<int>(e[3]), e[4], e[5]};
        if (first_wins(c, pick, Ln >= 0)) pick = c, holder = p;
    }
    if (holder < 0) return -1;  // some process offends, so some candidate exists
    // The node lies in the holder's rows, so the holder describes it. The record then travels as
    // raw bytes, so blowup_site must stay trivially copyable, without pointers or strings.
    if (rank == holder) name_blowup_node(s, w, pick.level, pick.col, pick.row, where);
    if (!mpi_ok(MPI_Bcast(&where, static_cast<int>(sizeof where), MPI_BYTE, holder, MPI_COMM_WORLD),
                "MPI_Bcast"))
        return -1;
    return 1;
}

}  // namespace pelago

#endif  // PELAGO_HAVE_MPI
