#include "driver/setup.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/arrival_and_picture.h"
#include "driver/gauge_tables.h"
#include "driver/history.h"
#include "driver/input_grids.h"
#include "driver/memory_check.h"
#include "driver/output_setup.h"
#include "driver/prism_runs.h"
#include "driver/products.h"
#include "driver/wave_sources.h"
#include "output/lost_products.h"
#include "solver/kernels/coefficients.h"
#include "solver/kernels/dispersion.h"
#include "solver/constants.h"
#include "solver/stepping/nesting.h"
#include "solver/stepping/nesting_rules.h"
#include "solver/parallel/parallel.h"
#include "solver/stepping/timestep.h"

namespace pelago {

namespace {

void fill_level_header(level_header& lh, const grid_header& g) {
    lh.nx = g.nx;
    lh.ny = g.ny;
    lh.nm = static_cast<uint32_t>(g.nx) * static_cast<uint32_t>(g.ny);
    lh.x_inc = (g.x_max - g.x_min) / (g.nx - 1);
    lh.y_inc = (g.y_max - g.y_min) / (g.ny - 1);
    lh.x_min = g.x_min, lh.x_max = g.x_max;
    lh.y_min = g.y_min, lh.y_max = g.y_max;
    lh.z_min = g.z_min, lh.z_max = g.z_max;
    lh.reserved = 0;
}

void print_run_report(const run_context& ctx) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    std::fprintf(stderr, "\nPELAGO: %s\n\n", PELAGO_REVISION);
    std::fprintf(stderr, "Layer 0  time step = %g\tx_min = %g\tx_max = %g\ty_min = %g\ty_max = %g\n",
                 cfg.dt, ctx.bathy_hdr.x_min, ctx.bathy_hdr.x_max, ctx.bathy_hdr.y_min,
                 ctx.bathy_hdr.y_max);
    for (int k = 1; k <= ctx.nlev; ++k) {
        std::fprintf(stderr, "Layer %d x_min = %g\tx_max = %g\ty_min = %g\ty_max = %g\n", k,
                     s.ll_x[k], s.lr_x[k], s.ll_y[k], s.ur_y[k]);
        std::fprintf(stderr,
                     "Layer %d inserting index (one based) LL: (row,col) = %d\t%d\t\tUR: (row,col) = "
                     "%d\t%d\n",
                     k, s.ll_row[k] + 2, s.ll_col[k] + 2, s.ur_row[k], s.ur_col[k]);
        std::fprintf(stderr, "\tTime step ratio to parent grid = %d\n", substeps(s, k));
        if (s.rule_substeps[k] > 0)
            std::fprintf(stderr,
                         "\tRaised from %d sub-steps: with those the two-dimensional Courant number "
                         "of the level was %.3f (its east-west spacing shrinks with the latitude)\n",
                         s.rule_substeps[k], s.rule_courant_2d[k]);
        std::fprintf(stderr,
                     "\tTwo-dimensional Courant number (sqrt(g*h)*dt*sqrt(1/dx^2+1/dy^2), largest "
                     "over the rows) = %g at row %d\n",
                     s.courant_2d[k], s.courant_row[k]);
        if (k > 1) std::fprintf(stderr, "\t\tdt(parent) = %g\tdt(doughter) = %g\n", s.dt[k - 1], s.dt[k]);
    }
    if (!ctx.grid_notes.empty()) std::fputs(ctx.grid_notes.c_str(), stderr);
    std::fprintf(stderr, "dtCFL = %.4f\tCourant number (sqrt(g*h)*dt / max(dx,dy)) = %g\n", ctx.dtCFL,
                 cfg.dt / ctx.dtCFL);
    std::fprintf(stderr,
                 "Two-dimensional Courant number (sqrt(g*h)*dt*sqrt(1/dx^2+1/dy^2), largest over the "
                 "rows) = %g at row %d\n",
                 s.courant_2d[0], s.courant_row[0]);
    if (s.do_long_beach) std::fprintf(stderr, "Output the 'Dry beach' mask.\n");
    if (s.do_short_beach) std::fprintf(stderr, "Output the 'Innundated beach' mask.\n");
    if (cfg.total_depth) std::fprintf(stderr, "Output wave height plus water thickness on land.\n");
    if (cfg.momentum_grids) std::fprintf(stderr, "Output momentum (V * D).\n");
    if (cfg.time_jump != 0)
        std::fprintf(stderr, "Hold on %.3f seconds before starting to save results.\n", cfg.time_jump);
    if (s.run_time_jump != 0)
        std::fprintf(stderr, "Holding on %.3f seconds before start running the nested grids.\n",
                     s.run_time_jump);
    if (cfg.power_max) std::fprintf(stderr, "Output maximum Power with a decimation of %d\n", cfg.decim);
    if (s.linear) std::fprintf(stderr, "Using Linear approximation\n");
    if (cfg.tracers_on) std::fprintf(stderr, "Computing tracers from file %s \n", cfg.in_fname.c_str());
    if (cfg.prism_mode != 0)
        std::fprintf(stderr, "Computing a grid of prisms with size %d (rows) x %d (cols)\n",
                     cfg.prism_rows, cfg.prism_cols);
    if (EPS4 != 1.0e-4) std::fprintf(stderr, "Using a modified EPS4 const of %g\n", EPS4);
    std::fprintf(stderr, "\nUsing %d cores\n", s.n_workers);
    std::fprintf(stderr, "\nUsing DISCHARGE limit to minimize sources of instability\n");
    std::fprintf(stderr, "\n");
}

// First of all: the directory of every product (before any file is
// created), the maregraph table (opened without emptying it; in a pre-flight
// check only checked) and both location files, and the outputs that exclude
// others.
int check_outputs(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;

    // Every product's directory, before any file is created.
    if (check_output_directories(cfg, s) != 0) return -1;

    // 11-12. Maregraph table and location files.
    // A pre-flight check makes the same checks without creating the tables.
    if (configure_gauges(ctx) != 0) return -1;

    // 13. SWW and MOST carry their own velocities: no separate grids.
    if (cfg.sww || cfg.most) cfg.momentum_grids = 0, cfg.vel_grids = 0;
    return 0;
}

// The grid headers against each other and the time step against the Courant
// limit of level 0; the errors counted so far end the run here.
int check_inputs(run_context& ctx) {
    run_config& cfg = ctx.cfg;

    // 14. Inputs present.
    if (cfg.bathy_file.empty() ||
        (cfg.source_file.empty() && cfg.BCfile.empty() && !cfg.okada && cfg.prism_mode == 0)) {
        std::fprintf(stderr, "PELAGO: error, bathymetry and/or source grids were not provided.\n");
        return -1;
    }

    // 15. Level-0 bathymetry header.
    raster_facts bathy_facts;
    ctx.bathy_kind = read_input_grid_header(cfg.bathy_file.c_str(), ctx.bathy_hdr, &bathy_facts);
    if (ctx.bathy_kind < 0) {
        std::fprintf(stderr, "PELAGO: %s Invalid bathymetry grid. Not in the Surfer 6 format\n",
                     cfg.bathy_file.c_str());
        return -1;
    }
    const grid_header& bh = ctx.bathy_hdr;
    if (bh.nx < 2 || bh.ny < 2 || !(bh.x_max > bh.x_min) || !(bh.y_max > bh.y_min)) {
        std::fprintf(stderr,
                     "PELAGO: %s Invalid bathymetry grid: it needs at least 2 x 2 nodes and "
                     "increasing coordinates (nx = %d, ny = %d).\n",
                     cfg.bathy_file.c_str(), bh.nx, bh.ny);
        return -1;
    }
    // A header that promises more values than the file holds is refused
    // before anything is allocated for it (here and for every grid below).
    if (check_grid_file_size(cfg.bathy_file.c_str(), bh, ctx.bathy_kind) != 0) return -1;

    note_grid_registration(ctx, cfg.bathy_file.c_str(), bh, bathy_facts);

    // 16. Geographic detection: -f or -fc decides; without them the grid's
    // coordinate system, and without one the coordinate ranges.
    if (decide_mode_from_crs(ctx, cfg.bathy_file.c_str(), bathy_facts)) {
        // decided (or confirmed) by the coordinate system
    } else if (!cfg.geographic && !cfg.cartesian && bh.x_min >= -180 && bh.x_max <= 360 &&
               bh.y_min > -90 && bh.y_max < 90) {
        std::fprintf(stderr,
                     "PELAGO: Warning, the bathymetry grid seams to be in Geographical coords but -f "
                     "was not set.\n");
        std::fprintf(stderr,
                     "        Give -fc if its coordinates are metres: the run then stays "
                     "Cartesian.\n");
        cfg.geographic = 1;
    }

    // 17. Source grid header and size.
    const bool from_grid = !cfg.okada && cfg.prism_mode == 0;
    if (from_grid && cfg.BCfile.empty()) {
        raster_facts source_facts;
        ctx.source_kind = read_input_grid_header(cfg.source_file.c_str(), ctx.source_hdr, &source_facts);
        if (ctx.source_kind >= 0)
            note_grid_registration(ctx, cfg.source_file.c_str(), ctx.source_hdr, source_facts);
        if (ctx.source_kind < 0) {
            std::fprintf(stderr, "PELAGO: %s Invalid source grid. Possibly it is in the Surfer 7 format\n",
                         cfg.source_file.c_str());
            return -1;
        }
        if (check_grid_file_size(cfg.source_file.c_str(), ctx.source_hdr, ctx.source_kind) != 0)
            return -1;
        if (ctx.source_hdr.nx != bh.nx || ctx.source_hdr.ny != bh.ny) {
            std::fprintf(stderr, "Bathymetry and source grids have different rows/columns\n");
            std::fprintf(stderr, "%d %d %d %d\n", bh.ny, ctx.source_hdr.ny, bh.nx, ctx.source_hdr.nx);
            cfg.error_count++;
        }
    }

    // 18. Hot start: both moment grids must be Surfer 6 grids of the bathymetry's size.
    if (cfg.hot_start) {
        // A hot start resumes a sea in motion from its own surface; a forced
        // edge starts from a sea at rest and reads no surface at all.
        if (!cfg.BCfile.empty()) {
            std::fprintf(stderr,
                         "PELAGO: Error -H and -B options. A hot start resumes from the surface and "
                         "momentum grids; it cannot be driven by a boundary-condition file.\n");
            cfg.error_count++;
        }
        ctx.moment_m_kind = read_input_grid_header(cfg.momentM.c_str(), ctx.moment_m_hdr);
        ctx.moment_n_kind = read_input_grid_header(cfg.momentN.c_str(), ctx.moment_n_hdr);
        if (ctx.moment_m_kind < 0 || ctx.moment_n_kind < 0) {
            std::fprintf(stderr, "PELAGO: %s Invalid moment grid. Not in the Surfer 6 format\n",
                         (ctx.moment_m_kind < 0 ? cfg.momentM : cfg.momentN).c_str());
            return -1;
        }
        if (check_grid_file_size(cfg.momentM.c_str(), ctx.moment_m_hdr, ctx.moment_m_kind) != 0 ||
            check_grid_file_size(cfg.momentN.c_str(), ctx.moment_n_hdr, ctx.moment_n_kind) != 0)
            return -1;
        if (ctx.moment_m_hdr.nx != bh.nx || ctx.moment_m_hdr.ny != bh.ny ||
            ctx.moment_n_hdr.nx != bh.nx || ctx.moment_n_hdr.ny != bh.ny) {
            std::fprintf(stderr, "Bathymetry and moment grids have different rows/columns\n");
            cfg.error_count++;
        }
    }

    // 19. Level-0 cell size and the region check of the source grid.
    ctx.dx = (bh.x_max - bh.x_min) / (bh.nx - 1);
    ctx.dy = (bh.y_max - bh.y_min) / (bh.ny - 1);
    if (from_grid && cfg.BCfile.empty()) {
        const grid_header& sh = ctx.source_hdr;
        // The edges of the two grids may differ by at most a quarter of a cell.
        if (std::fabs(sh.x_min - bh.x_min) / ctx.dx > 0.25 ||
            std::fabs(sh.x_max - bh.x_max) / ctx.dx > 0.25 ||
            std::fabs(sh.y_min - bh.y_min) / ctx.dy > 0.25 ||
            std::fabs(sh.y_max - bh.y_max) / ctx.dy > 0.25) {
            std::fprintf(stderr, "Bathymetry and source grids do not cover the same region\n");
            std::fprintf(stderr, "%lf %lf %lf %lf\n", sh.x_min, bh.x_min, sh.x_max, bh.x_max);
            std::fprintf(stderr, "%lf %lf %lf %lf\n", sh.y_min, bh.y_min, sh.y_max, bh.y_max);
            cfg.error_count++;
        }
    }

    // 20. Courant check of level 0.
    {
        level_header h0;
        fill_level_header(h0, bh);
        if (courant_limit(h0, cfg.geographic, ctx.dtCFL) != 0) return -1;
        if (check_courant(cfg.dt, ctx.dtCFL) != 0) return -1;
    }

    // 21. Counted errors end the run here.
    if (cfg.error_count > 0) return -1;
    return 0;
}

// The nested bathymetries (every header first, so that the memory of the
// whole run is known before any level array is allocated), the nesting
// corners, and the save level.
int read_nested_levels(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const grid_header& bh = ctx.bathy_hdr;

    // 22. Nested bathymetries, until the first missing level. Every header
    // comes first, so that the memory of the whole run is known before any
    // level array is allocated.
    std::array<grid_header, MAX_LEVELS> nested{};
    std::array<int, MAX_LEVELS> nested_kind{};
    int n_nested = 0;
    for (int k = 1; k < MAX_LEVELS && !cfg.nested_bathy_files[k].empty(); ++k) {
        const char* path = cfg.nested_bathy_files[k].c_str();
        grid_header& gh = nested[k];
        raster_facts facts;
        const int kind = read_input_grid_header(path, gh, &facts);
        if (kind >= 0) note_grid_registration(ctx, path, gh, facts);
        if (kind < 0) {
            std::fprintf(stderr, "PELAGO: %s Invalid bathymetry grid. Possibly it is in the Surfer 7 format\n",
                         path);
            return -1;
        }
        if (gh.nx < 2 || gh.ny < 2 || !(gh.x_max > gh.x_min) || !(gh.y_max > gh.y_min)) {
            std::fprintf(stderr,
                         "PELAGO: %s Invalid bathymetry grid: it needs at least 2 x 2 nodes and "
                         "increasing coordinates (nx = %d, ny = %d).\n",
                         path, gh.nx, gh.ny);
            return -1;
        }
        if (check_grid_file_size(path, gh, kind) != 0) return -1;
        nested_kind[k] = kind;
        n_nested = k;
    }
    if (check_run_memory(ctx, nested, n_nested) != 0) return -1;
    for (int k = 1; k <= n_nested; ++k) {
        const char* path = cfg.nested_bathy_files[k].c_str();
        grid_header& gh = nested[k];
        const std::size_t nm = static_cast<std::size_t>(gh.nx) * static_cast<std::size_t>(gh.ny);
        if (alloc_array(s.bat[k], nm, "(bat)")) return -1;
        if (read_probed_grid(path, nested_kind[k], gh, s.bat[k], -1) != 0) return -1;
        if (refuse_blank_nodes(path, gh, s.bat[k].data()) != 0) return -1;
        fill_level_header(s.hdr[k], gh);
        ctx.nlev = k;
    }

    // 23. Every nested level must sit on its parent's cell edges. The parent
    // spacing of level k > 1 is only known from its header, which is filled.
    for (int k = 1; k <= ctx.nlev; ++k) {
        level_header parent;
        if (k == 1) fill_level_header(parent, bh);
        else parent = s.hdr[k - 1];
        if (check_nest_corners(parent, s.hdr[k]) != 0) return -1;
    }

    // 24. Save level.
    if (cfg.save_level > ctx.nlev)
        std::fprintf(stderr,
                     "Requested save grid level is higher that actual number of nested grids. Using "
                     "last\n");
    const int explicit_level = cfg.save_level_set;
    cfg.save_level = chosen_save_level(cfg, ctx.nlev);
    if (!explicit_level && (cfg.write_grd || cfg.write_nc3d) && ctx.nlev > 0)
        cfg.save_level_set = 1;
    return 0;
}

// Level 0 allocated with its header, the output work arrays of the save
// level, and the level-0 bathymetry read as depth.
int read_level0(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const grid_header& bh = ctx.bathy_hdr;

    // 26. Level 0.
    fill_level_header(s.hdr[0], bh);
    s.save_level = cfg.save_level;
    s.want_vel_x = cfg.vel_u;
    s.want_vel_y = cfg.vel_v;
    s.want_momentum = cfg.momentum_grids;
    s.geographic = cfg.geographic;
    s.dt[0] = cfg.dt;  // the run's time step; the nested ones follow from it (step 36)
    if (ctx.decomposed) {
        // Bands of whole rows of about equal work (the nodes that are not
        // inactive land of a Surfer bathymetry, else rows alike), the same
        // on every process without messages: this process commits the memory
        // of its band and the halo rows only.
        std::vector<std::int64_t> work;
        if (ctx.bathy_kind == 0 || ctx.bathy_kind == 1) {
            grid_header h = ctx.bathy_hdr;
            work = bathymetry_row_work(cfg.bathy_file.c_str(), ctx.bathy_kind, h);
            if (work.empty()) return -1;
        } else {
            work.assign(static_cast<std::size_t>(bh.ny), 1);
        }
        ctx.part = balance_rows(work, ctx.n_ranks);
        const row_range held = ctx.part.held(ctx.rank);
        s.decomposed = true;
        s.held_first[0] = held.first, s.held_end[0] = held.end;
        // The nested levels are stepped whole by every process.
        for (int k = 1; k < MAX_LEVELS; ++k) s.held_first[k] = 0, s.held_end[k] = INT_MAX;
    }
    if (alloc_level(s, 0) != 0) return -1;

    // 27. Output work arrays on the save level.
    {
        const level_header& hs = s.save_level == 0 ? s.hdr[0] : s.hdr[s.save_level];
        const std::size_t nm = hs.nm;
        bool need_work = cfg.most || cfg.write_nc3d || cfg.plain_height || cfg.total_depth ||
                         cfg.energy || cfg.power || cfg.momentum_grids || cfg.vel_grids ||
                         cfg.vel_u || cfg.vel_v || cfg.vel_r || cfg.max_grid;
        // The processes of a split run other than 0 write no product: their
        // rows go to process 0's work grid. There the running maximum is
        // kept only when a product reads it.
        const bool helper = ctx.decomposed && ctx.rank != 0;
        if (need_work && !helper && alloc_array(s.work, nm, "(work)")) return -1;
        const bool need_max = !ctx.decomposed || cfg.max_grid || !cfg.quicklook_file.empty();
        // The running maxima of the rows this process holds (every row but
        // on a process of a decomposed run).
        const field_rows keep = committed_rows(s, s.save_level);
        if (need_max && alloc_array(s.wmax, nm, "(wmax)", keep.first, keep.end)) return -1;
        if ((cfg.energy_max || cfg.power_max) && alloc_array(ctx.workMax, nm, "(workMax)", keep.first, keep.end))
            return -1;
        if (cfg.speed_max && alloc_array(s.vmax, nm, "(vmax)", keep.first, keep.end)) return -1;
    }

    // 28. Level-0 bathymetry, as depth.
    // A node without a depth (NaN, infinite, blanked) has no sea floor to step on.
    if (ctx.held_rows_only && (ctx.bathy_kind == 0 || ctx.bathy_kind == 1)) {
        grid_row_facts facts;
        if (read_held_rows(cfg.bathy_file.c_str(), ctx.bathy_kind, ctx.bathy_hdr, s.bat[0],
                           s.held_first[0], s.held_end[0], -1, facts) != 0 ||
            refuse_blank_nodes(cfg.bathy_file.c_str(), ctx.bathy_hdr, facts.blanks) != 0)
            return -1;
        ctx.row_depth = std::move(facts.largest);
        return 0;
    }
    ctx.row_depth.clear();
    if (read_probed_grid(cfg.bathy_file.c_str(), ctx.bathy_kind, ctx.bathy_hdr, s.bat[0], -1) != 0 ||
        refuse_blank_nodes(cfg.bathy_file.c_str(), ctx.bathy_hdr, s.bat[0].data()) != 0)
        return -1;
    return 0;
}

// The initial surface of level 0 (from a grid, a fault, a prism, or none
// under a forced edge), the tide offset or the momenta of a hot start, and
// the two-dimensional Courant number of level 0.
int place_initial_surface(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const grid_header& bh = ctx.bathy_hdr;

    // 29. Initial surface of level 0.
    if (!cfg.BCfile.empty()) {
        // The sea starts at rest; the forced edge brings the wave in.
    } else if (cfg.okada) {
        if (place_okada_source(ctx) != 0) return -1;
    } else if (cfg.prism_mode != 0) {
        if (place_prism_source(ctx, cfg.prism_box) != 0) return -1;
    } else {
        ctx.source_kind = read_input_grid_header(cfg.source_file.c_str(), ctx.source_hdr);
        if (ctx.source_kind < 0) return -1;
        std::size_t blank = 0;
        if (ctx.held_rows_only && (ctx.source_kind == 0 || ctx.source_kind == 1)) {
            grid_row_facts facts;
            if (read_held_rows(cfg.source_file.c_str(), ctx.source_kind, ctx.source_hdr, s.etaa[0],
                               s.held_first[0], s.held_end[0], 1, facts) != 0)
                return -1;
            const field_rows held = committed_rows(s, 0);
            zero_blank_nodes(s.etaa[0].data() + held.first, held.end - held.first);
            blank = facts.blanks.count;  // of the whole grid, as a single process counts
        } else {
            if (read_probed_grid(cfg.source_file.c_str(), ctx.source_kind, ctx.source_hdr, s.etaa[0],
                                 1) != 0)
                return -1;
            blank = zero_blank_nodes(s.etaa[0].data(), s.etaa[0].size());
        }
        // A node of the initial surface without a value has no displacement.
        if (blank)
            std::fprintf(stderr,
                         "PELAGO: Warning, the initial surface %s has %zu node%s without a value "
                         "(NaN, infinite or blanked with 1.70141e38); %s no displacement (0).\n",
                         cfg.source_file.c_str(), blank, blank == 1 ? "" : "s",
                         blank == 1 ? "it starts with" : "they start with");
    }

    // 30. Tide offset, or the momenta of a hot start (which keeps the bathymetry as read).
    if (cfg.z_offset != 0 && !cfg.hot_start) {
        for (int L = 0; L <= ctx.nlev; ++L) {
            // The rows this process holds (all of them but in a decomposed run).
            const field_rows rows = committed_rows(s, L);
            for (std::size_t k = rows.first; k < std::min(rows.end, s.bat[L].size()); ++k)
                s.bat[L][k] += cfg.z_offset;
        }
    }
    if (cfg.hot_start) {
        if (read_probed_grid(cfg.momentM.c_str(), ctx.moment_m_kind, ctx.moment_m_hdr, s.fluxm_a[0], 1) ||
            read_probed_grid(cfg.momentN.c_str(), ctx.moment_n_kind, ctx.moment_n_hdr, s.fluxn_a[0], 1) ||
            refuse_blank_nodes(cfg.momentM.c_str(), ctx.moment_m_hdr, s.fluxm_a[0].data()) ||
            refuse_blank_nodes(cfg.momentN.c_str(), ctx.moment_n_hdr, s.fluxn_a[0].data()))
            return -1;
        // The resumed state is the one a cycle leaves after its swap: the
        // fluxes in both time levels (the open boundary of the first cycle
        // radiates them), and the total depth of the current level from its
        // own surface (the first momentum step averages it with the new one):
        // bat + eta on wet nodes, 0 on dry and inactive ones.
        s.fluxm_d[0] = s.fluxm_a[0];
        s.fluxn_d[0] = s.fluxn_a[0];
        for (std::size_t k = 0; k < s.htotal_a[0].size(); ++k) {
            const double h = s.bat[0][k] + s.etaa[0][k];
            s.htotal_a[0][k] =
                (s.bat[0][k] > constants::inactive_land && h > constants::water_depth) ? h : 0.0;
        }
    }

    // 31. Level-0 header from the bathymetry file (x_inc = dx, y_inc = dy).
    fill_level_header(s.hdr[0], bh);

    // The Courant number of level 0 with its true spacings, row by row: the
    // check of check_inputs takes 111 km per degree, too much for the east-west spacing
    // at high latitude. A warning only: the run goes on.
    if (!ctx.row_depth.empty()) {
        // The deepest node of each row from the largest depth seen as the
        // rows passed, with the tide offset the whole bathymetry took.
        const double off = (cfg.z_offset != 0 && !cfg.hot_start) ? cfg.z_offset : 0.0;
        std::vector<double> deepest(ctx.row_depth.size());
        for (std::size_t r = 0; r < deepest.size(); ++r)
            deepest[r] = std::max(0.0, off != 0 ? ctx.row_depth[r] + off : ctx.row_depth[r]);
        check_courant_2d(s, &deepest);
    } else {
        check_courant_2d(s);
    }
    if (const char* e = std::getenv("PELAGO_TEST_PLAIN_DISCHARGE_LIMIT"); e && e[0] == '1')
        s.plain_discharge_limit = 1;
    return 0;
}

// Maregraphs and tracers on the save level, the prism-matrix check, and the
// boundary condition with the walls.
int place_gauges_and_boundary(run_context& ctx) {
    // 32-33. Maregraphs and tracers on the save level.
    if (setup_gauges(ctx) != 0) return -1;

    // A prism matrix writes gauges only; refused before any product is created.
    if (check_prism_matrix(ctx) != 0) return -1;

    // 34. Boundary condition and walls.
    if (setup_boundary_condition(ctx) != 0) return -1;
    return 0;
}

// The output window on the save level and the room of a Surfer grid.
int fix_output_window(run_context& ctx) {
    // 35. Output window on the save level.
    if (set_output_window(ctx) != 0) return -1;
    if (check_surfer_product_size(ctx) != 0) return -1;
    return 0;
}

// The nested levels allocated, their initial surface interpolated from the
// parents.
int place_nested_levels(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;

    // 36. Nested levels, then the initial surface interpolated from the parents.
    for (int k = 1; k <= ctx.nlev; ++k)
        if (check_nest_spacing(s, k) != 0 || nested_time_step(s, k) != 0 || alloc_level(s, k) != 0)
            return -1;
    s.sim_time = cfg.start_time;
    if (ctx.before_children && ctx.before_children() != 0) return -1;
    if (ctx.nlev > 0 && cfg.interp_nested) interpolate_children(s, ctx.nlev);
    // Work arrays of the dispersive correction (-d) on every level.
    if (s.dispersion && dispersion_prepare(s, ctx.nlev) != 0) return -1;
    return 0;
}

// Arrival tracking, the picture file, the netCDF products and the maregraph
// sample buffers (in a pre-flight check the products are only checked).
int set_up_outputs(run_context& ctx) {

    // Arrival tracking from the initial surface of the save level; the
    // picture file checked before any product is created.
    if (setup_extra_outputs(ctx) != 0) return -1;

    // 37-38, 40. netCDF products and maregraph sample buffers.
    // A pre-flight check creates none of them: setup_products checks them.
    if (ctx.before_products && ctx.before_products() != 0) return -1;
    if (setup_products(ctx) != 0) return -1;
    return 0;
}

// The run report, the coefficient rows, the workers; the products take their
// names, the tables are emptied, the initial surface is written when asked;
// then the clock starts.
int start_run(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;

    // 41. Run report.
    if (cfg.verbose) print_run_report(ctx);

    // 42. Coefficient rows.
    fill_coefficient_rows(s);

    // 43. Maxima of a nested save level are tracked inside the nested stepping.
    if (s.save_level > 0 && cfg.max_level) s.track_max_level = 1, cfg.max_level = 0;
    if (s.save_level > 0 && cfg.speed_max) s.track_max_speed = 1, cfg.speed_max = 0;

    ctx.run_time_jump0 = s.run_time_jump;

    // Worker threads and the solver path for the whole run.
    start_workers(s);
    ctx.stepper = choose_level_stepper();

    // The setup succeeded: the products created under temporary names take
    // their final names, and the text tables lose their old contents only now.
    if (commit_setup_products(ctx) != 0) return -1;
    start_text_tables(ctx);

    // The initial surface of the save level as a grid, when asked (-Fo):
    // written once the setup has succeeded, so that a refused run leaves
    // none; a failed write is a lost product, and the run goes on.
    // A split run writes it from the owners' rows once every process has
    // set its part up.
    if (!ctx.decomposed && write_source_grid(ctx) != 0) note_lost(&ctx.lost, cfg.source_grid_out);

    // 44. Clock; a zero time jump saves from the first cycle on.
    ctx.clock_start = std::clock();
    if (cfg.time_jump == 0) cfg.time_jump = -1;
    ctx.progress_step = cfg.n_cycles / 100.0;
    return 0;
}

}  // namespace

int chosen_save_level(const run_config& cfg, int nlev) {
    if (cfg.save_level_set) return std::clamp(cfg.save_level, 0, std::max(nlev, 0));
    // Without +lev, maregraphs and grid series describe the finest level.
    if ((cfg.mareg_on || cfg.mareg_elsewhere || cfg.write_grd || cfg.write_nc3d) && nlev > 0)
        return nlev;
    return std::clamp(cfg.save_level, 0, std::max(nlev, 0));
}

int run_setup(run_context& ctx) {
    // The order is the run's, and every message comes in it: the outputs'
    // directories and the maregraph table first (the table opened without
    // emptying it), then every check the grid headers allow, before any
    // level array is allocated; the netCDF products are created, under
    // temporary names, only once the levels, the initial surface and the
    // gauges are in place, and take their names when nothing can refuse the
    // run any more.
    if (check_outputs(ctx) != 0) return -1;
    if (check_inputs(ctx) != 0) return -1;
    if (read_nested_levels(ctx) != 0) return -1;
    // The command line, stored by every netCDF product.
    if (check_command_line_length(ctx.cfg) != 0) return -1;
    if (read_level0(ctx) != 0) return -1;
    if (place_initial_surface(ctx) != 0) return -1;
    if (place_gauges_and_boundary(ctx) != 0) return -1;
    if (fix_output_window(ctx) != 0) return -1;
    if (place_nested_levels(ctx) != 0) return -1;
    if (set_up_outputs(ctx) != 0) return -1;
    return start_run(ctx);
}

}  // namespace pelago
