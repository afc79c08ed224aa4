// Cost of the messages of a decomposed run between the processes of one
// machine: the halo exchange after a step, for the levels of the benchmark
// case (level 0 of 4000 x 4000 nodes, a child of ratio 3 over 400 x 400
// parent cells, 1200 x 1200 nodes, three sub-steps per cycle), and a product
// row gather of level 0 on process 0. Each process holds only its band and
// three halo rows of the four arrays of the current time level.
//
//   mpirun -np 4 bench_halo [--cycles=50]
//
// Reports, on process 0: the bytes and the mean wait of one exchange of each
// level, the wait per cycle (one exchange of level 0 and one per child
// sub-step), and the time of one product gather of level 0; the largest over
// the processes. No stepping is done: what is measured is the traffic alone
// (a real run overlaps nothing with it either: every process waits for its
// halo before the next step).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef PELAGO_HAVE_MPI
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include "driver/decomposed_run.h"
#include "solver/parallel/bands.h"
#endif

#ifndef PELAGO_HAVE_MPI
int main() {
    std::fprintf(stderr, "bench_halo: built without MPI; nothing to measure\n");
    return 0;
}
#else

using namespace pelago;

namespace {

struct level_cost {
    double bytes = 0;      // sent by the busiest process per exchange
    double wait_us = 0;    // mean wait per exchange, largest over processes
};

level_cost measure(int nx, int ny, int rounds, int rank, int size) {
    const level_partition part = balance_rows(std::vector<std::int64_t>(ny, nx), size);
    const row_range held = part.held(rank);
    const slab at{held.first, held.size(), nx};
    std::vector<std::vector<double>> arrays(4, std::vector<double>(static_cast<std::size_t>(held.size()) * nx, 1.0));
    std::vector<double*> ptr;
    for (auto& a : arrays) ptr.push_back(a.data());
    const row_plan plan = halo_plan_of(part, rank);
    exchange_clock clock;
    MPI_Barrier(MPI_COMM_WORLD);
    exchange_rows(plan, ptr, at, 30);  // first touch of the transport
    clock = {};
    for (int i = 0; i < rounds; ++i) exchange_rows(plan, ptr, at, 30, &clock);
    double sent = 0;
    for (const auto& t : plan.send) sent += static_cast<double>(t.rows.size()) * nx * 8 * 4;
    level_cost c, worst;
    c.bytes = sent;
    c.wait_us = 1e6 * clock.waiting / rounds;
    MPI_Reduce(&c.bytes, &worst.bytes, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    MPI_Reduce(&c.wait_us, &worst.wait_us, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int cycles = 50;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--cycles=", 9) == 0) cycles = std::max(1, std::atoi(argv[i] + 9));
    const int substeps = 3;
    const level_cost l0 = measure(4000, 4000, cycles, rank, size);
    const level_cost l1 = measure(1200, 1200, cycles * substeps, rank, size);

    // One product of level 0 gathered on process 0, band by band.
    const int nx = 4000, ny = 4000;
    const level_partition part = balance_rows(std::vector<std::int64_t>(ny, nx), size);
    const row_range own = part.owned(rank);
    std::vector<float> mine(static_cast<std::size_t>(own.size()) * nx, 0.5f);
    std::vector<float> grid(rank == 0 ? static_cast<std::size_t>(nx) * ny : 0);
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime();
    gather_rows(part, {0, ny}, nx, mine.data(), grid.data());
    const double gather_ms = 1e3 * (MPI_Wtime() - t0);
    if (rank == 0) {
        std::printf("processes                      %d\n", size);
        std::printf("level 0 exchange (4000 wide)   %.0f kB sent, %.1f us wait\n", l0.bytes / 1024, l0.wait_us);
        std::printf("level 1 exchange (1200 wide)   %.0f kB sent, %.1f us wait\n", l1.bytes / 1024, l1.wait_us);
        std::printf("halo wait per cycle            %.1f us (1 + %d sub-steps)\n",
                    l0.wait_us + substeps * l1.wait_us, substeps);
        std::printf("product gather of level 0      %.1f ms (%.0f MB of 32-bit values)\n", gather_ms,
                    4.0 * nx * ny / 1048576.0);
    }
    MPI_Finalize();
    return 0;
}
#endif
