// End-to-end runs of prism matrices shared among the processes of an MPI
// job: the Green's-function file of `mpirun -np N` must be byte for byte the
// file of one process (flat and nested grids, threads inside each process,
// more processes than prisms), only process 0 may talk and write, and a
// process that fails or cannot set the run up must cost the whole file, with
// the lost prisms named and a non-zero exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"

using namespace testutil;

namespace {

// Flat Cartesian sea, `inc` metres between nodes, `depth` deep; `odd` (if
// not empty) is written at the middle node instead of the depth.
void write_sea(const std::string& path, int n, double x0, double inc, double depth,
               const std::string& odd = "") {
    std::string t = "DSAA\n" + std::to_string(n) + " " + std::to_string(n) + "\n";
    char line[200];
    std::snprintf(line, sizeof line, "%.17g %.17g\n%.17g %.17g\n%.17g %.17g\n", x0,
                  x0 + (n - 1) * inc, x0, x0 + (n - 1) * inc, -depth, -depth);
    t += line;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            std::snprintf(line, sizeof line, "%g ", -depth);
            t += (r == n / 2 && c == n / 2 && !odd.empty()) ? odd + " " : std::string(line);
        }
        t += "\n";
    }
    write_file(path, t);
}

// A deep sea of 81 x 81 km with four gauges around the prisms.
void write_case(const std::string& dir, const std::string& odd = "") {
    write_sea(dir + "/bathy.grd", 81, 0, 1000, 4000, odd);
    write_file(dir + "/g.txt",
               "52000 43000 east\n35000 57000 north\n42000 22000 south\n40000 40000 middle\n");
}

const std::vector<std::string> matrix_args = {
    "bathy.grd", "-t2", "-N40", "-x1", "-Fk34000/38000/36000/40000/2x3", "-T2,g.txt,green.nc"};

#ifdef PELAGO_HAVE_MPI

std::string join(const std::vector<std::string>& args) {
    std::string t;
    for (const auto& a : args) {
        t += ' ';
        t += shell_word(a);
    }
    return t;
}

// mpirun on this machine, as root too, without the single-copy transfer
// that containers often forbid; OpenMPI's own allocations that live until
// exit are not pelago's leaks (suppressed for the sanitizer build).
std::string mpirun(const std::string& options) {
    std::string cmd =
        "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
        "OMPI_MCA_btl_vader_single_copy_mechanism=none "
        "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" PELAGO_SOURCE_DIR
        "/tests/e2e/openmpi_leaks.supp ";
    cmd += shell_word(PELAGO_MPIEXEC) + " --oversubscribe --bind-to none";
    if (geteuid() == 0) cmd += " --allow-run-as-root";
    return cmd + " " + options;
}

// Runs one pelago command line in `dir` as `np` MPI processes.
run_result run_mpi(int np, const std::vector<std::string>& args, const std::string& dir) {
    return run_shell(
        "cd " + shell_word(dir) + " && " +
        mpirun("-np " + std::to_string(np) + " " + shell_word(PELAGO_EXE) + join(args)));
}

#endif

}  // namespace

#ifndef PELAGO_HAVE_MPI

TEST(MpiPrisms, NotInstalled) {
    GTEST_SKIP() << "MPI is not installed (pelago was built without it): the shared prism "
                    "matrices are not tested";
}

// Copies of a program without MPI started by a launcher would all write the
// same files: they refuse.
TEST(MpiPrisms, BuildWithoutMpiRefusesSeveralProcesses) {
    temp_dir d;
    write_case(d.path);
    auto r = run_pelago(matrix_args, d.path, {"OMPI_COMM_WORLD_SIZE=4", "OMPI_COMM_WORLD_RANK=0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("PELAGO: Error, this pelago was built without MPI"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(d.file("green.nc")));
}

#else

// The same command line in two directories: one process, then N processes.
// Identical bytes need identical "History" attributes, hence the same
// arguments and the same relative names.
TEST(MpiPrisms, SharedMatrixWritesTheFileOfOneProcess) {
    struct share_case {
        const char* what;
        int np;
        std::vector<std::string> args;
        bool nested;
        bool many_gauges;  // rows of 72 kB, beyond the eager size of every transport
    };
    const std::vector<std::string> nested_args = {"p.grd",
                                                  "-1c.grd",
                                                  "-t2",
                                                  "-N20",
                                                  "-x1",
                                                  "-Fk3600/4800/3600/4800/1x3",
                                                  "-T1,g.txt,green.nc"};
    std::vector<std::string> threaded = matrix_args;
    threaded[3] = "-x2";
    const std::vector<share_case> cases = {
        {"4 processes, 6 prisms, 450 gauges", 4, matrix_args, false, true},
        {"2 processes of 2 threads", 2, threaded, false, false},
        {"nested level, 4 processes for 3 prisms", 4, nested_args, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir one, many;
        for (const temp_dir* d : {&one, &many}) {
            if (!c.nested) {
                write_case(d->path);
                if (c.many_gauges) {
                    std::string g;
                    for (int i = 0; i < 450; ++i)
                        g += std::to_string(20000 + (i % 30) * 1500) + " " +
                             std::to_string(20000 + (i / 30) * 2500) + " g" + std::to_string(i) +
                             "\n";
                    write_file(d->file("g.txt"), g);
                }
                continue;
            }
            // Parent 41 x 41 nodes 300 m apart, child of ratio 3 over its
            // cells 10 .. 20; the gauges lie in the child.
            write_sea(d->file("p.grd"), 41, 0, 300, 200);
            write_sea(d->file("c.grd"), 33, 2900, 100, 200);
            write_file(d->file("g.txt"), "4200 4200 in\n5500 3300 edge\n3000 6000 corner\n");
        }
        auto r1 = run_pelago(c.args, one.path);
        ASSERT_EQ(r1.status, 0) << r1.err;
        auto rn = run_mpi(c.np, c.args, many.path);
        ASSERT_EQ(rn.status, 0) << rn.err;

        const std::string a = read_file(one.file("green.nc")), b = read_file(many.file("green.nc"));
        ASSERT_GT(a.size(), 1000u);
        EXPECT_TRUE(a == b) << "the Green's-function files differ (" << a.size() << " and "
                            << b.size() << " bytes)";
        EXPECT_FALSE(file_exists(many.file("green.nc.partial")));

        // Process 0 alone talks: every progress line once, one timing line,
        // and the same lines as the single process, in the same order.
        const int total = c.nested ? 3 : 6;
        for (int k = 2; k <= total; ++k)
            EXPECT_EQ(count_of(rn.err, "Computing prism " + std::to_string(k) + " out of " +
                                           std::to_string(total) + " "),
                      1u)
                << rn.err;
        EXPECT_EQ(count_of(rn.err, "CPU secs/ticks"), 1u) << rn.err;
        EXPECT_EQ(count_of(rn.err, "PELAGO"), 0u) << rn.err;
        size_t at = 0;
        for (int k = 2; k <= total; ++k) {
            const size_t p = rn.err.find("Computing prism " + std::to_string(k) + " ", at);
            ASSERT_NE(p, std::string::npos) << rn.err;
            at = p;
        }
    }
}

// A run that is not a matrix is made by process 0 alone, as by a single
// process: the same gauge table, one warning.
TEST(MpiPrisms, OtherRunsAreMadeByProcessZeroAlone) {
    temp_dir one, many;
    write_case(one.path);
    write_case(many.path);
    const std::vector<std::string> args = {"bathy.grd", "-t2", "-N40", "-Fk34000/38000/36000/40000",
                                           "-T2,g.txt"};
    auto r1 = run_pelago(args, one.path);
    ASSERT_EQ(r1.status, 0) << r1.err;
    auto rn = run_mpi(3, args, many.path);
    ASSERT_EQ(rn.status, 0) << rn.err;
    const std::string table = read_file(one.file("g_auto.dat"));
    EXPECT_GT(table.size(), 100u);
    EXPECT_EQ(read_file(many.file("g_auto.dat")), table);
    EXPECT_EQ(count_of(rn.err,
                       "PELAGO: Warning, only the prisms of a matrix (-Fk.../RxC) are "
                       "shared among processes; this run is made by process 0 alone (3 "
                       "processes started).\n"),
              1u)
        << rn.err;
    EXPECT_EQ(count_of(rn.err, "CPU secs/ticks"), 1u) << rn.err;
}

// One process of four works in another directory (as on a machine whose
// copy of the inputs differs): a bathymetry with a node that is not a
// number, or no bathymetry at all, stops its set-up; a different command
// line is refused. Either way the job fails,
// process 0 names the prisms that were lost, the failing process shows its
// own messages, and no Green's-function file is left.
TEST(MpiPrisms, AFailingProcessCostsTheFileAndNamesTheLostPrisms) {
    struct fail_case {
        const char* what;
        const char* odd_bathymetry;  // null: no bathymetry at all
        std::vector<std::string> args3;
        std::vector<std::string> expected;
    };
    std::vector<std::string> other_line = matrix_args;
    other_line.push_back("-L");
    const std::vector<fail_case> cases = {
        {"node without a depth",
         "nan",
         matrix_args,
         {"PELAGO: process 3 could not set the run up.\n", "PELAGO: messages of process 3:\n",
          "PELAGO: Grid bathy.grd has 1 node without a value (NaN, infinite or blanked with "
          "1.70141e38), the first at column 40, row 40 (x = 40000, y = 40000)\n",
          "PELAGO: 6 of 6 prisms were lost (failed or not run: 1-6); the Green's-function file "
          "green.nc was not written.\n"}},
        // One node 40 km deep: the Courant check of the header's depth passes
        // (with a warning on the two-dimensional number), and the prism the
        // process computes blows up in mid-run.
        {"instability in mid-prism",
         "-40000",
         matrix_args,
         {"failed on process 3.\n", "Numerical instability after cycle 39",
          "prisms were lost (failed or not run: "}},
        {"set-up",
         nullptr,
         matrix_args,
         {"PELAGO: process 3 could not set the run up.\n", "PELAGO: messages of process 3:\n",
          "PELAGO: Unable to read file -- bathy.grd",
          "PELAGO: 6 of 6 prisms were lost (failed or not run: 1-6); the Green's-function file "
          "green.nc was not written.\n"}},
        {"command line",
         "-4000",
         other_line,
         {"PELAGO: Error, process 3 was started with another command line than process 0.\n",
          "PELAGO: 6 of 6 prisms were lost"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir good, bad;
        write_case(good.path);
        if (c.odd_bathymetry)
            write_case(bad.path, c.odd_bathymetry);
        else
            write_file(bad.file("g.txt"), read_file(good.file("g.txt")));
        auto r =
            run_shell("cd " + shell_word(good.path) + " && " +
                      mpirun("-np 3 -wdir " + shell_word(good.path) + " " + shell_word(PELAGO_EXE) +
                             join(matrix_args) + " : -np 1 -wdir " + shell_word(bad.path) + " " +
                             shell_word(PELAGO_EXE) + join(c.args3)));
        EXPECT_NE(r.status, 0) << r.err;
        for (const auto& e : c.expected)
            EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
        EXPECT_EQ(r.err.find("CPU secs/ticks"), std::string::npos) << r.err;
        for (const temp_dir* d : {&good, &bad}) {
            EXPECT_FALSE(file_exists(d->file("green.nc")));
            EXPECT_FALSE(file_exists(d->file("green.nc.partial")));
        }
    }
}

// A signal that reaches one helper in mid-prism stops every process at the
// end of its cycle: each says where it stopped, process 0 names the prisms
// lost and leaves no Green's-function file, and the job fails. The signal is
// sent once process 0 has announced the prisms of the first round; the run
// is far too long to end on its own.
TEST(MpiPrisms, ASignalToOneProcessStopsThemAll) {
    temp_dir d;
    write_case(d.path);
    std::vector<std::string> args = matrix_args;
    args[2] = "-N400000";
    const std::string cmd =
        "cd " + shell_word(d.path) + " || exit; " +
        term_rank_one_when(
            mpirun("-np 3 " + shell_word(PELAGO_EXE) + join(args)),
            "Computing prism 3");
    const run_result r = run_shell(cmd);
    const std::string err = read_file(d.file("err.txt"));
    EXPECT_NE(std::atoi(r.out.c_str()), 0) << err;
    EXPECT_EQ(count_of(err, "PELAGO: stopped by signal 15 (Terminated) at the end of cycle "), 3u)
        << err;
    EXPECT_NE(err.find("PELAGO: the prism matrix was stopped by signal 15 (Terminated).\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("PELAGO: 6 of 6 prisms were lost"), std::string::npos) << err;
    EXPECT_EQ(err.find("CPU secs/ticks"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(d.file("green.nc")));
    EXPECT_FALSE(file_exists(d.file("green.nc.partial")));
}

#endif
