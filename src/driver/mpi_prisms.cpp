#include "driver/mpi_prisms.h"
#include "driver/stop_signal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifdef PELAGO_HAVE_MPI
// The C interface only (the C++ bindings are deprecated and not linked).
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#include <netcdf.h>
#endif

// Sanitizer reports of a process whose standard error is kept must still
// reach the terminal.
#if defined(__SANITIZE_ADDRESS__)
#define PELAGO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PELAGO_SANITIZED 1
#endif
#endif
#ifdef PELAGO_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "driver/prism_runs.h"
#include "driver/run.h"
#include "driver/setup.h"
#include "driver/time_loop.h"

namespace pelago {

namespace {

// The size of the job as the launcher announces it in the environment, or 0
// when the process was not started by an MPI launcher.
int announced_size() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::max(1, std::atoi(v));
    }
    // Started directly by a resource manager through PMIx: size unknown yet.
    if (std::getenv("PMIX_RANK")) return 1;
    return 0;
}

[[maybe_unused]] int announced_rank() {
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::atoi(v);
    }
    return 0;
}

#ifdef PELAGO_HAVE_MPI

void set_report_fd(int fd) {
#ifdef PELAGO_SANITIZED
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
#else
    (void)fd;
#endif
}

// Processes other than 0 write their messages into an unnamed temporary
// file instead of the terminal: the job's terminal then shows process 0's
// messages once, and a failing process shows its own.
void keep_stderr(mpi_job& job) {
    std::fflush(stderr);
    std::FILE* f = std::tmpfile();
    if (!f) return;  // the messages then go out as they are
    const int saved = dup(STDERR_FILENO);
    if (saved < 0 || dup2(fileno(f), STDERR_FILENO) < 0) {
        if (saved >= 0) close(saved);
        std::fclose(f);
        return;
    }
    job.kept = f;
    job.real_stderr = saved;
    set_report_fd(saved);
}

// Shows what the process wrote since the last call, without the progress
// fragments ("\t%d %\r"), under one line naming the process.
void show_kept(mpi_job& job) {
    if (!job.kept) return;
    std::fflush(stderr);
    struct stat st {};
    if (fstat(fileno(job.kept), &st) != 0 || st.st_size <= job.shown) return;
    std::string text(static_cast<std::size_t>(st.st_size - job.shown), '\0');
    const ssize_t got = pread(fileno(job.kept), text.data(), text.size(), job.shown);
    if (got <= 0) return;
    text.resize(static_cast<std::size_t>(got));
    job.shown += got;
    std::string out, piece;
    for (char ch : text) {
        if (ch == '\r') {
            piece.clear();
        } else {
            piece += ch;
            if (ch == '\n') out += piece, piece.clear();
        }
    }
    out += piece;
    if (out.empty()) return;
    out = "PELAGO: messages of process " + std::to_string(job.rank) + ":\n" + out;
    for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = write(job.real_stderr, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

// FNV-1a over the arguments (program name excluded: it may differ between
// machines), each followed by a zero byte.
std::uint64_t command_fingerprint(int argc, char** argv) {
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 1; i < argc; ++i) {
        for (const char* p = argv[i];; ++p) {
            h ^= static_cast<unsigned char>(*p);
            h *= 1099511628211ull;
            if (!*p) break;
        }
    }
    return h;
}

#endif  // PELAGO_HAVE_MPI

}  // namespace

#ifndef PELAGO_HAVE_MPI

int mpi_start(mpi_job& job, int& /*argc*/, char**& /*argv*/) {
    // Several copies of a program without MPI would each run the whole
    // command and write the same files over one another.
    const int n = announced_size();
    if (n <= 1) return 0;
    job.rank = announced_rank();
    if (job.rank == 0)
        std::fprintf(
            stderr,
            "PELAGO: Error, this pelago was built without MPI and cannot share a run among "
            "%d processes; run it without mpirun, or build it with MPI (libopenmpi-dev).\n",
            n);
    return -1;
}

int mpi_finish(mpi_job& /*job*/, int status) { return status; }

void mpi_note_alone(const mpi_job& /*job*/) {}

job_role mpi_choose_role(mpi_job& /*job*/, const run_config& /*cfg*/, int /*parsed*/,
                         bool /*splittable*/) {
    return job_role::alone;
}

long kept_size(const mpi_job& /*job*/) { return 0; }

std::string kept_text(const mpi_job& /*job*/, long /*from*/) { return {}; }

int run_shared_matrix(mpi_job& /*job*/, run_context& /*ctx*/, bool /*ready*/) {
    return EXIT_FAILED;  // a job without MPI has one process and never shares
}

#else  // PELAGO_HAVE_MPI

namespace {

constexpr int TAG_TIMES = 11;    // helper -> 0: sample times of prism 0 (K doubles)
constexpr int TAG_ROW = 12;      // helper -> 0: the transposed series of its next prism
constexpr int TAG_END = 13;      // helper -> 0: {rows sent, failed prism or -1, or END_STOPPED - signal}
constexpr int TAG_CONTROL = 14;  // 0 -> helper, once: CONTROL_FINISH, CONTROL_STOP or CONTROL_SIGNAL + signal
constexpr int CONTROL_FINISH = 0, CONTROL_STOP = 1, CONTROL_SIGNAL = 1000;
// A helper stopped by a signal of its own ends with END_STOPPED - signal.
constexpr int END_STOPPED = -2;

// Set-up outcome of one process.
enum setup_state : int { SETUP_OK = 0, SETUP_FAILED = 1, SETUP_IDLE = 2 };

// Waits do not spin: the processes may share cores with each other and
// with their worker threads. The pause between two looks grows from 0.1 ms
// to 10 ms while nothing comes.
struct backoff {
    int us = 100;
    void pause() {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        us = std::min(2 * us, 10000);
    }
};

// The MPI side of one process of a shared run.
struct mpi_link {
    mpi_job& job;
    std::string partial;  // process 0: the temporary Green's-function file

    // An MPI call that fails leaves the job without a way to agree on
    // anything: the message is printed and the whole job ends, process 0
    // removing its temporary file first.
    void check(int rc, const char* call) {
        if (rc == MPI_SUCCESS) return;
        char text[MPI_MAX_ERROR_STRING] = {};
        int len = 0;
        MPI_Error_string(rc, text, &len);
        std::fprintf(stderr, "PELAGO: MPI error in %s on process %d: %s\n", call, job.rank, text);
        if (!partial.empty()) std::remove(partial.c_str());
        show_kept(job);
        MPI_Abort(MPI_COMM_WORLD, EXIT_FAILED);
        std::_Exit(EXIT_FAILED);
    }

    void wait(MPI_Request& req, const char* call) {
        for (backoff b;; b.pause()) {
            int done = 0;
            check(MPI_Test(&req, &done, MPI_STATUS_IGNORE), call);
            if (done) return;
        }
    }

    bool arrived(MPI_Request& req) {
        int done = 0;
        check(MPI_Test(&req, &done, MPI_STATUS_IGNORE), "MPI_Test");
        return done != 0;
    }

    void send(const void* data, int count, MPI_Datatype type, int to, int tag) {
        MPI_Request req;
        check(MPI_Isend(data, count, type, to, tag, MPI_COMM_WORLD, &req), "MPI_Isend");
        wait(req, "MPI_Isend");
    }

    // The next message from `from`, announced (not yet received).
    MPI_Status probe(int from) {
        MPI_Status st;
        for (backoff b;; b.pause()) {
            int found = 0;
            check(MPI_Iprobe(from, MPI_ANY_TAG, MPI_COMM_WORLD, &found, &st), "MPI_Iprobe");
            if (found) return st;
        }
    }

    int count_of(const MPI_Status& st, MPI_Datatype type) {
        int n = 0;
        check(MPI_Get_count(&st, type, &n), "MPI_Get_count");
        return n;
    }
};

int owner_of(int k, int total, int n) { return (total - 1 - k) % n; }

// The prisms of process r, in increasing order: the i-th lies in
// [i*n, (i+1)*n), and process 0 has the last one.
std::vector<int> prisms_of(int r, int total, int n) {
    std::vector<int> mine;
    for (int k = total - 1 - r; k >= 0; k -= n) mine.push_back(k);
    std::reverse(mine.begin(), mine.end());
    return mine;
}

// "1-3, 7, 9" from prism indices (numbered from 1 as in the progress lines).
std::string prism_list(std::vector<int> ks) {
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::string t;
    for (std::size_t i = 0; i < ks.size();) {
        std::size_t j = i;
        while (j + 1 < ks.size() && ks[j + 1] == ks[j] + 1) ++j;
        if (!t.empty()) t += ", ";
        t += std::to_string(ks[i] + 1);
        if (j > i) {
            t += '-';
            t += std::to_string(ks[j] + 1);
        }
        i = j + 1;
    }
    return t;
}

void report_lost(const run_config& cfg, const std::vector<int>& lost, int total) {
    std::vector<int> ks = lost;
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    std::fprintf(stderr,
                 "PELAGO: %zu of %d prisms were lost (failed or not run: %s); the Green's-function "
                 "file %s was not written.\n",
                 ks.size(), total, prism_list(ks).c_str(), cfg.outmaregs.c_str());
}

// Process 0 after a failed shared run: the files it created or emptied at
// setup (a gauge table, the tracer table) are closed unwritten and removed,
// so that nothing looks like a result. The Green's-function file is created
// only at the end, under a temporary name: an existing file of that name is
// left alone.
void abandon_files(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
    if (cfg.mareg_on && !cfg.mareg_netcdf) std::remove(cfg.outmaregs.c_str());
    if (ctx.tracer_file) {
        std::fclose(ctx.tracer_file), ctx.tracer_file = nullptr;
        std::remove(cfg.out_fname.c_str());
    }
    cfg.tracers_on = 0;
}

// Process 0: checks that every process set the run up, and alike. 1 when
// the prisms may run; 0 after the report when another process failed; -1
// when process 0's own set-up failed: its messages are those of a single
// process and stand for all (the others, given the same command line,
// would only repeat them).
int setups_agree(const std::vector<int>& all, const run_config& cfg, int total, int n) {
    if (all[0] != SETUP_OK) return -1;
    std::vector<int> lost_all;
    bool ok = true;
    for (int p = 1; p < n; ++p) {
        const int* a = &all[static_cast<std::size_t>(3 * p)];
        if (a[0] == SETUP_FAILED) {
            std::fprintf(stderr, "PELAGO: process %d could not set the run up.\n", p);
            ok = false;
        } else if (a[0] == SETUP_OK && (a[1] != all[1] || a[2] != all[2])) {
            std::fprintf(stderr,
                         "PELAGO: process %d found %d maregraphs and %d samples per prism, process "
                         "0 found %d and %d.\n",
                         p, a[1], a[2], all[1], all[2]);
            ok = false;
        }
    }
    if (ok) return 1;
    for (int k = 0; k < total; ++k) lost_all.push_back(k);
    report_lost(cfg, lost_all, total);
    return 0;
}

// Helpers (processes > 0): run the share and send each row to process 0.
// A row leaves while the next prism runs: the send of the previous row is
// only waited for when the next one is ready.
int help_matrix(mpi_link& L, run_context& ctx, const std::vector<int>& mine) {
    int control = -1;
    MPI_Request ctl;
    L.check(MPI_Irecv(&control, 1, MPI_INT, 0, TAG_CONTROL, MPI_COMM_WORLD, &ctl), "MPI_Irecv");
    std::vector<float> row_out;
    std::vector<double> times_out;
    MPI_Request row_req = MPI_REQUEST_NULL, times_req = MPI_REQUEST_NULL;
    // A stop sent by process 0 (a signal it received, or one of another
    // process) ends the prism under way at the end of its cycle.
    bool told = false;
    auto take_control = [&] {
        if (told || !L.arrived(ctl)) return told;
        told = true;
        if (control >= CONTROL_SIGNAL) request_stop(control - CONTROL_SIGNAL);
        return true;
    };
    ctx.between_cycles = [&] {
        L.arrived(row_req);
        L.arrived(times_req);
        take_control();
    };
    int sent = 0, failed = -1;
    for (int k : mine) {
        if (take_control()) break;  // process 0 has stopped the run
        // Prism 0 runs from the set-up state itself, every other from a reset.
        if ((k != 0 && reset_for_prism(ctx, k) != 0) || run_time_loop(ctx) != 0) {
            failed = k;
            break;
        }
        if (ctx.stop_signal != 0) break;  // the row of a prism cut short is not sent
        mareg_buffers& b = ctx.mbuf;
        const int G = ctx.gauges.count, K = b.sample_slot;
        const std::size_t len = static_cast<std::size_t>(G) * static_cast<std::size_t>(K);
        transpose_maregs(b.maregs_array, b.maregs_array_t, G, K);
        L.wait(row_req, "MPI_Isend");
        L.wait(times_req, "MPI_Isend");
        if (k == 0) {
            times_out.assign(b.maregs_timeout.begin(), b.maregs_timeout.begin() + K);
            L.check(MPI_Isend(times_out.data(), K, MPI_DOUBLE, 0, TAG_TIMES, MPI_COMM_WORLD,
                              &times_req),
                    "MPI_Isend");
        }
        row_out.assign(b.maregs_array_t.begin(),
                       b.maregs_array_t.begin() + static_cast<std::ptrdiff_t>(len));
        L.check(MPI_Isend(row_out.data(), static_cast<int>(len), MPI_FLOAT, 0, TAG_ROW,
                          MPI_COMM_WORLD, &row_req),
                "MPI_Isend");
        ++sent;
    }
    ctx.between_cycles = nullptr;
    L.wait(row_req, "MPI_Isend");
    L.wait(times_req, "MPI_Isend");
    if (failed >= 0) show_kept(L.job);
    // A signal of this process's own is passed on to process 0, which stops
    // the others.
    const int own_stop = ctx.stop_signal != 0 && !told ? ctx.stop_signal : 0;
    const int end[2] = {sent, own_stop != 0 ? END_STOPPED - own_stop : failed};
    L.send(end, 2, MPI_INT, 0, TAG_END);
    L.wait(ctl, "MPI_Irecv");
    end_of_run(ctx, failed < 0 && ctx.stop_signal == 0);
    if (ctx.stop_signal != 0) return stop_status(ctx.stop_signal);
    return failed >= 0 ? EXIT_FAILED : 0;
}

// A message on its way to process 0 from a helper: the sample times of
// prism 0, or a row.
struct inbound {
    int tag = 0;
    MPI_Request req = MPI_REQUEST_NULL;
    bool done = false;
    std::vector<double> times;
    std::vector<float> row;
};

// What process 0 has received, per helper in the order sent, and the end
// messages.
struct inbox {
    std::vector<std::deque<inbound>> from;
    std::vector<bool> ended;
    std::vector<std::array<int, 2>> end_of;  // rows sent, failed prism or -1
    bool failure = false;                    // a helper has reported a failed prism
    int stop_signal = 0;                     // a helper was stopped by this signal

    explicit inbox(int n)
        : from(static_cast<std::size_t>(n)),
          ended(static_cast<std::size_t>(n), false),
          end_of(static_cast<std::size_t>(n), {0, -1}) {}

    // Takes every message that has been announced and moves the transfers
    // on; cheap enough to run after every cycle.
    void poll(mpi_link& L) {
        for (;;) {
            int found = 0;
            MPI_Message msg;
            MPI_Status st;
            L.check(MPI_Improbe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &found, &msg, &st),
                    "MPI_Improbe");
            if (!found) break;
            const std::size_t p = static_cast<std::size_t>(st.MPI_SOURCE);
            if (st.MPI_TAG == TAG_END) {
                L.check(MPI_Mrecv(end_of[p].data(), 2, MPI_INT, &msg, MPI_STATUS_IGNORE),
                        "MPI_Mrecv");
                ended[p] = true;
                if (end_of[p][1] >= 0) failure = true;
                if (end_of[p][1] <= END_STOPPED && stop_signal == 0)
                    stop_signal = END_STOPPED - end_of[p][1];
                continue;
            }
            inbound& m = from[p].emplace_back();
            m.tag = st.MPI_TAG;
            if (m.tag == TAG_TIMES) {
                m.times.resize(static_cast<std::size_t>(L.count_of(st, MPI_DOUBLE)));
                L.check(MPI_Imrecv(m.times.data(), static_cast<int>(m.times.size()), MPI_DOUBLE,
                                   &msg, &m.req),
                        "MPI_Imrecv");
            } else {
                m.row.resize(static_cast<std::size_t>(L.count_of(st, MPI_FLOAT)));
                L.check(MPI_Imrecv(m.row.data(), static_cast<int>(m.row.size()), MPI_FLOAT, &msg,
                                   &m.req),
                        "MPI_Imrecv");
            }
        }
        for (auto& q : from)
            for (inbound& m : q)
                if (!m.done) m.done = L.arrived(m.req);
    }

    // Waits for every transfer under way, then forgets what was received.
    void drain(mpi_link& L) {
        for (auto& q : from) {
            for (inbound& m : q) L.wait(m.req, "MPI_Imrecv");
            q.clear();
        }
    }
};

// Process 0: runs its share and writes every row in prism order as soon as
// it and all rows before it are in.
int lead_matrix(mpi_link& L, run_context& ctx, const std::vector<int>& mine, int total, int n) {
    run_config& cfg = ctx.cfg;
    const int G = ctx.gauges.count;
    L.partial = cfg.outmaregs + ".partial";
    // The set-up has checked that the name can be written; the file gets
    // that name only when complete, so a job that is killed leaves nothing
    // under it (an older file of that name goes now, as the run starts).
    if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
    std::remove(cfg.outmaregs.c_str());

    inbox box(n);
    std::map<int, std::vector<float>> own;  // rows of process 0 not yet written
    std::vector<int> failed;                // prisms that failed, with their process
    std::vector<int> failed_on;
    int own_done = 0;  // prisms of process 0 computed
    int K = 0;
    std::size_t row_len = 0;
    std::vector<double> times;  // sample times of prism 0
    int next = 0;               // the row to write next
    bool broken = false;
    bool file_failed = false;

    auto write_row = [&](int k, std::span<const float> values) {
        if (k == 0) {
            create_green_nc(ctx.s, L.partial, values, times, ctx.gauges.cell, ctx.gauges.name,
                            cfg.cmd_line, ctx.green, G, K, cfg.save_level);
            if (ctx.green.ncid < 0) file_failed = broken = true;
        } else if (write_green_row(ctx.green, values) != 0) {
            file_failed = broken = true;
        }
        ++next;
    };

    // Writes every row that is in, in order, up to the first one missing.
    // A helper that has ended without the row it owes breaks the run.
    auto write_ready = [&] {
        while (!broken && next < total) {
            const int from = owner_of(next, total, n);
            if (from == 0) {
                auto it = own.find(next);
                if (it == own.end()) return;
                write_row(next, it->second);
                own.erase(it);
                continue;
            }
            std::deque<inbound>& q = box.from[static_cast<std::size_t>(from)];
            if (q.empty()) {
                if (box.ended[static_cast<std::size_t>(from)]) broken = true;
                return;
            }
            inbound& m = q.front();
            if (!m.done) return;
            if (m.tag == TAG_TIMES) {
                times = std::move(m.times);
                q.pop_front();
                continue;
            }
            if (m.tag != TAG_ROW || m.row.size() != row_len ||
                (next == 0 && times.size() != static_cast<std::size_t>(K))) {
                std::fprintf(stderr,
                             "PELAGO: process %d sent %zu values for prism %d, %zu were expected.\n",
                             from, m.row.size(), next + 1, row_len);
                failed.push_back(next), failed_on.push_back(from);
                broken = true;
                return;
            }
            write_row(next, m.row);
            q.pop_front();
        }
    };

    // A signal that stopped a helper stops this process too, at the end of
    // its cycle; the others are told below.
    ctx.between_cycles = [&] {
        box.poll(L);
        if (box.stop_signal != 0) request_stop(box.stop_signal);
    };
    for (std::size_t i = 0; i < mine.size(); ++i) {
        box.poll(L);
        if (box.stop_signal != 0) request_stop(box.stop_signal);
        if (box.failure || stop_requested() != 0) broken = true;
        if (broken) break;
        const int k = mine[i];
        // The progress lines of the prisms the processes run now.
        const int first = static_cast<int>(i) * n;
        for (int q = std::max(first, 1); q < std::min(first + n, total); ++q)
            announce_prism(cfg, q);
        if ((k != 0 && reset_for_prism(ctx, k) != 0) || run_time_loop(ctx) != 0) {
            failed.push_back(k), failed_on.push_back(0);
            broken = true;
            break;
        }
        if (ctx.stop_signal != 0) {
            broken = true;  // the prism cut short gives no row
            break;
        }
        ++own_done;
        mareg_buffers& b = ctx.mbuf;
        K = b.sample_slot;
        row_len = static_cast<std::size_t>(G) * static_cast<std::size_t>(K);
        transpose_maregs(b.maregs_array, b.maregs_array_t, G, K);
        if (k == 0) times.assign(b.maregs_timeout.begin(), b.maregs_timeout.begin() + K);
        own[k].assign(b.maregs_array_t.begin(),
                      b.maregs_array_t.begin() + static_cast<std::ptrdiff_t>(row_len));
        write_ready();
    }
    ctx.between_cycles = nullptr;
    // The rows of the helpers that are still on their way.
    for (backoff pause; !broken && next < total; pause.pause()) {
        box.poll(L);
        if (box.failure || box.stop_signal != 0 || stop_requested() != 0) broken = true;
        const int before = next;
        write_ready();
        if (next != before) pause = backoff{};
    }

    // Stop whoever still runs, then take every message still on its way.
    // A stop by a signal is passed to every process with its signal.
    const int stopped_by = ctx.stop_signal != 0 ? ctx.stop_signal
                           : box.stop_signal != 0 ? box.stop_signal
                                                  : stop_requested();
    if (stopped_by != 0 && ctx.stop_signal == 0) ctx.stop_signal = stopped_by;
    const int stop = !broken ? CONTROL_FINISH
                     : stopped_by != 0 ? CONTROL_SIGNAL + stopped_by
                                       : CONTROL_STOP;
    if (broken)
        for (int p = 1; p < n; ++p) L.send(&stop, 1, MPI_INT, p, TAG_CONTROL);
    for (backoff pause;; pause.pause()) {
        box.poll(L);
        if (std::all_of(box.ended.begin() + 1, box.ended.end(), [](bool e) { return e; })) break;
    }
    box.drain(L);
    if (!broken)
        for (int p = 1; p < n; ++p) L.send(&stop, 1, MPI_INT, p, TAG_CONTROL);

    if (!broken) {
        const bool closed =
            close_green_nc(ctx.green, bb_inc_rc(cfg.prism_box[0], cfg.prism_box[2], cfg.prism_dx,
                                                cfg.prism_dy, cfg.prism_rows, cfg.prism_cols)) == 0;
        if (closed && std::rename(L.partial.c_str(), cfg.outmaregs.c_str()) == 0) {
            end_of_run(ctx);
            return 0;
        }
        if (closed)
            std::perror(("PELAGO: naming the Green's-function file " + cfg.outmaregs).c_str());
        file_failed = true;
    }

    // Nothing may look complete: the partial file goes, and the report
    // names the prisms whose rows were never computed.
    if (ctx.green.ncid >= 0) nc_close(ctx.green.ncid), ctx.green.ncid = -1;
    std::remove(L.partial.c_str());
    abandon_files(ctx);
    std::vector<int> lost;
    for (std::size_t i = static_cast<std::size_t>(own_done); i < mine.size(); ++i)
        lost.push_back(mine[i]);
    for (int p = 1; p < n; ++p) {
        const std::array<int, 2>& e = box.end_of[static_cast<std::size_t>(p)];
        const std::vector<int> theirs = prisms_of(p, total, n);
        for (std::size_t i = static_cast<std::size_t>(std::max(e[0], 0)); i < theirs.size(); ++i)
            lost.push_back(theirs[i]);
        if (e[1] >= 0) failed.push_back(e[1]), failed_on.push_back(p);
    }
    for (std::size_t i = 0; i < failed.size(); ++i) {
        const int k = failed[i];
        std::fprintf(stderr, "PELAGO: prism %d (row = %d\tcol = %d) failed on process %d.\n", k + 1,
                     k / cfg.prism_cols + 1, k % cfg.prism_cols + 1, failed_on[i]);
        lost.push_back(k);
    }
    if (file_failed && lost.empty())
        std::fprintf(stderr, "PELAGO: the Green's-function file %s could not be written.\n",
                     cfg.outmaregs.c_str());
    else
        report_lost(cfg, lost, total);
    end_of_run(ctx, false);
    if (ctx.stop_signal != 0) {
        std::fprintf(stderr, "PELAGO: the prism matrix was stopped by signal %d (%s).\n",
                     ctx.stop_signal, strsignal(ctx.stop_signal));
        return stop_status(ctx.stop_signal);
    }
    return EXIT_FAILED;
}

}  // namespace

int mpi_start(mpi_job& job, int& argc, char**& argv) {
    if (announced_size() == 0) return 0;  // not launched by mpirun
    int provided = 0;
    // Only the main thread calls MPI; the workers of the fan-outs never do.
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
        std::fprintf(stderr, "PELAGO: Error, MPI could not be started.\n");
        return -1;
    }
    job.started = true;
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &job.size);
    if (job.rank > 0) keep_stderr(job);
    job.command = command_fingerprint(argc, argv);
    return 0;
}

int mpi_finish(mpi_job& job, int status) {
    if (status != 0 && job.show_on_failure) show_kept(job);
    if (job.kept) {
        std::fflush(stderr);
        dup2(job.real_stderr, STDERR_FILENO);
        close(job.real_stderr);
        std::fclose(job.kept);
        job.kept = nullptr, job.real_stderr = -1;
        set_report_fd(STDERR_FILENO);
    }
    if (job.started) {
        // Processes that have finished early (or had nothing to do) wait
        // here for the others without spinning.
        if (job.size > 1) {
            mpi_link L{job, {}};
            MPI_Request req;
            L.check(MPI_Ibarrier(MPI_COMM_WORLD, &req), "MPI_Ibarrier");
            L.wait(req, "MPI_Ibarrier");
        }
        MPI_Finalize();
        job.started = false;
    }
    return status;
}

void mpi_note_alone(const mpi_job& job) {
    std::fprintf(stderr,
                 "PELAGO: Warning, only the prisms of a matrix (-Fk.../RxC) are shared among "
                 "processes; this run is made by process 0 alone (%d processes started).\n",
                 job.size);
}

long kept_size(const mpi_job& job) {
    if (!job.kept) return 0;
    std::fflush(stderr);
    struct stat st {};
    return fstat(fileno(job.kept), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

std::string kept_text(const mpi_job& job, long from) {
    const long end = kept_size(job);
    if (end <= from) return {};
    std::string text(static_cast<std::size_t>(end - from), '\0');
    const ssize_t got = pread(fileno(job.kept), text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

job_role mpi_choose_role(mpi_job& job, const run_config& cfg, int parsed, bool splittable) {
    mpi_link L{job, {}};
    const bool matrix = parsed == 0 && !cfg.preflight && cfg.prism_mode != 0 &&
                        static_cast<long long>(cfg.prism_rows) * cfg.prism_cols > 1;
    const std::uint64_t mine = job.command;
    std::uint64_t word[2] = {matrix ? 1u : splittable ? 2u : 0u, mine};
    MPI_Request req;
    L.check(MPI_Ibcast(word, 2, MPI_UINT64_T, 0, MPI_COMM_WORLD, &req), "MPI_Ibcast");
    L.wait(req, "MPI_Ibcast");
    if (word[0] == 0) return job.rank == 0 ? job_role::alone : job_role::idle;
    if (job.rank != 0 && word[1] != mine) {
        job.same_command = false;
        std::fprintf(stderr,
                     "PELAGO: Error, process %d was started with another command line than "
                     "process 0.\n",
                     job.rank);
    }
    return word[0] == 2 ? job_role::split : job_role::share;
}

int run_shared_matrix(mpi_job& job, run_context& ctx, bool ready) {
    mpi_link L{job, {}};
    run_config& cfg = ctx.cfg;
    const int n = job.size, r = job.rank;
    const int total = cfg.prism_rows * cfg.prism_cols;
    ctx.rank = r, ctx.n_ranks = n;
    if (r != 0) cfg.tracers_on = 0;  // the tracer table is process 0's
    const std::vector<int> mine = prisms_of(r, total, n);

    // Every process sets the run up as a single process would (a process
    // without prisms does not); process 0 checks that all did, and alike.
    int state = ready && job.same_command ? SETUP_OK : SETUP_FAILED;
    if (state == SETUP_OK && mine.empty()) state = SETUP_IDLE;
    if (state == SETUP_OK && run_setup(ctx) != 0) state = SETUP_FAILED;
    const int me[3] = {state, ctx.gauges.count, ctx.n_samples};
    std::vector<int> all(static_cast<std::size_t>(3 * n));
    MPI_Request req;
    L.check(MPI_Igather(me, 3, MPI_INT, all.data(), 3, MPI_INT, 0, MPI_COMM_WORLD, &req),
            "MPI_Igather");
    L.wait(req, "MPI_Igather");
    int go = r == 0 ? setups_agree(all, cfg, total, n) : 0;
    L.check(MPI_Ibcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD, &req), "MPI_Ibcast");
    L.wait(req, "MPI_Ibcast");
    if (go != 1) {
        if (go < 0) job.show_on_failure = false;
        if (state == SETUP_OK) {
            if (r == 0) abandon_files(ctx);
            end_of_run(ctx, false);
        }
        return (state == SETUP_FAILED || r == 0) ? EXIT_FAILED : 0;
    }
    if (state == SETUP_IDLE) {
        // Nothing to run: report at once and wait for the end.
        int control = -1;
        const int end[2] = {0, -1};
        L.send(end, 2, MPI_INT, 0, TAG_END);
        MPI_Request ctl;
        L.check(MPI_Irecv(&control, 1, MPI_INT, 0, TAG_CONTROL, MPI_COMM_WORLD, &ctl), "MPI_Irecv");
        L.wait(ctl, "MPI_Irecv");
        return 0;
    }
    return r == 0 ? lead_matrix(L, ctx, mine, total, n) : help_matrix(L, ctx, mine);
}

#endif  // PELAGO_HAVE_MPI

}  // namespace pelago
