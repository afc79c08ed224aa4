/*
 * Adds up array bytes from grid sizes and options alone, then compares the sum with what the
 * process may use. check_run_memory asks for the budget first and calls run_memory_need only when
 * it is known. The tally is written out by hand, so an array added to a run needs its term here
 * too.
 */
#include "driver/memory_check.h"

#include <algorithm>
#include <cstdio>

#include "driver/setup.h"
#include "solver/memory.h"

namespace pelago {

memory_need run_memory_need(const run_context& ctx, const std::array<grid_header, MAX_LEVELS>& nested,
                            int nlev) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    const int save = chosen_save_level(cfg, nlev);
    memory_need need;
    unsigned long long save_nm = 0;
    for (int L = 0; L <= nlev; ++L) {
        const grid_header& g = L == 0 ? ctx.bathy_hdr : nested[static_cast<std::size_t>(L)];
        // Negative sizes count as 0 instead of wrapping to huge values. The product is taken in 64
        // bits because 50000 by 50000 nodes already exceed a 32-bit int.
        const unsigned long long nx = static_cast<unsigned long long>(std::max<int>(g.nx, 0));
        const unsigned long long ny = static_cast<unsigned long long>(std::max<int>(g.ny, 0));
        const unsigned long long nm = nx * ny;
        // bat, etaa, etad, fluxm_a/_d, fluxn_a/_d, htotal_a/_d.
        unsigned long long b = 9 * 8 * nm;
        if (L == save) {
            save_nm = nm;
            b += (s.do_long_beach ? 2 * nm : 0) + (s.do_short_beach ? 2 * nm : 0);
            b += (cfg.vel_u ? 8 * nm : 0) + (cfg.vel_v ? 8 * nm : 0);
        }
        // For a child of 1000 by 500 nodes these rows take 36000 bytes in geographical mode or
        // 8000 in Cartesian, and the edge exchange 48000, beside 36 million for the nine fields.
        b += 8 * ny * (cfg.geographic ? 9 : 2);  // coefficient rows
        if (L > 0) b += 8 * 4 * (nx + ny);       // edge exchange with the parent
        need.levels += b;
    }
    const bool need_work = cfg.most || cfg.write_nc3d || cfg.plain_height || cfg.total_depth ||
                           cfg.energy || cfg.power || cfg.momentum_grids || cfg.vel_grids ||
                           cfg.vel_u || cfg.vel_v || cfg.vel_r || cfg.max_grid;
    unsigned long long out = 4 * save_nm;  // wmax
    // Counted once, however many of these products are asked for.
    if (need_work) out += 4 * save_nm;
    if (cfg.energy_max || cfg.power_max) out += 4 * save_nm;
    if (cfg.speed_max) out += 4 * save_nm;
    if (cfg.arrival) out += 17 * save_nm;           // base, arrival, trough, wet steps, flags
    if (cfg.sww || cfg.most) out += 4 * save_nm;     // record buffer
    need.outputs = out;
    return need;
}

int check_run_memory(const run_context& ctx, const std::array<grid_header, MAX_LEVELS>& nested,
                     int nlev) {
    const memory_budget budget = memory_available();
    if (!budget.known) return 0;
    const memory_need need = run_memory_need(ctx, nested, nlev);
    // A need exactly equal to the budget passes.
    if (need.total() <= budget.bytes) return 0;
    std::fprintf(stderr,
                 "PELAGO: The run needs %s of memory (%llu bytes: %llu for the %d level%s, %llu "
                 "for the output arrays) but this process may use only %s (%llu bytes, %s) - "
                 "exiting\n",
                 memory_text(need.total()).c_str(), need.total(), need.levels, nlev + 1,
                 nlev == 0 ? "" : "s", need.outputs, memory_text(budget.bytes).c_str(),
                 budget.bytes, budget.source.c_str());
    return -1;
}

}  // namespace pelago
