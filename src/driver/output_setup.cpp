#include "driver/output_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace pelago {

namespace {

// The directory part of a path ("." when it has none).
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Files are created in the directory: it must exist, be searchable and writable.
bool directory_writable(const std::string& path) {
    return access(directory_of(path).c_str(), W_OK | X_OK) == 0;
}

int refuse(const char* what, const std::string& path) {
    std::fprintf(stderr,
                 "PELAGO: Unable to write the %s %s: directory %s does not exist or is not "
                 "writable - exiting\n",
                 what, path.c_str(), directory_of(path).c_str());
    return -1;
}

}  // namespace

int check_output_directories(const run_config& cfg, const nest_state& s) {
    // Every Surfer grid of the run (series, momenta, velocities, energy or
    // power, the maxima of the last cycle) is named from the stem.
    const bool stem_grids = cfg.write_grd || cfg.vel_grids || cfg.momentum_grids || cfg.max_grid ||
                            cfg.speed_max || cfg.energy || cfg.power || cfg.arrival;
    if (stem_grids && !directory_writable(cfg.grid_stem)) return refuse("grids", cfg.grid_stem);
    if (s.do_long_beach && !directory_writable(cfg.long_beach_file))
        return refuse("dry-beach mask", cfg.long_beach_file);
    if (s.do_short_beach && !directory_writable(cfg.short_beach_file))
        return refuse("inundated-beach mask", cfg.short_beach_file);
    // The netCDF products are created at setup and refused there by their
    // own creators; the tables are checked when they are opened.
    return 0;
}

void start_text_tables(run_context& ctx) {
    for (std::FILE* f : {ctx.mareg_file, ctx.tracer_file}) {
        if (!f) continue;
        std::fflush(f);
        if (ftruncate(fileno(f), 0) != 0) std::perror("PELAGO: emptying an output table");
    }
}

// Output window on the save level. A region that misses the level is an
// error; one that overlaps it in part is clipped to the level, so no output
// ever indexes outside the level.
int set_output_window(run_context& ctx) {
    const run_config& cfg = ctx.cfg;
    const level_header& h = ctx.s.hdr[ctx.s.save_level];
    out_window& w = ctx.win;
    bool wanted = cfg.any_grid || cfg.sww || cfg.most || cfg.write_nc3d;
    if (!wanted) return 0;
    w = out_window{0, h.nx, 0, h.ny, h.x_min, h.y_min};
    if (!cfg.region_set) return 0;
    const double rw = cfg.region[0], re = cfg.region[1], rs = cfg.region[2], rn = cfg.region[3];
    int c0 = static_cast<int>(std::floor((rw - h.x_min) / h.x_inc + 0.5));
    int r0 = static_cast<int>(std::floor((rs - h.y_min) / h.y_inc + 0.5));
    int c1 = static_cast<int>(std::floor((re - h.x_min) / h.x_inc + 0.5)) + 1;
    int r1 = static_cast<int>(std::floor((rn - h.y_min) / h.y_inc + 0.5)) + 1;
    if (c1 <= 0 || r1 <= 0 || c0 >= h.nx || r0 >= h.ny) {
        std::fprintf(stderr,
                     "PELAGO: Error -R option. The region %g/%g/%g/%g does not overlap the grid "
                     "being saved (%g/%g/%g/%g).\n",
                     rw, re, rs, rn, h.x_min, h.x_max, h.y_min, h.y_max);
        ctx.cfg.error_count++;
        return -1;
    }
    if (c0 < 0 || r0 < 0 || c1 > h.nx || r1 > h.ny) {
        c0 = std::max(c0, 0), r0 = std::max(r0, 0);
        c1 = std::min(c1, static_cast<int>(h.nx)), r1 = std::min(r1, static_cast<int>(h.ny));
        std::fprintf(stderr,
                     "PELAGO: Warning, the region %g/%g/%g/%g reaches outside the grid being saved; "
                     "outputs are clipped to %g/%g/%g/%g.\n",
                     rw, re, rs, rn, h.x_min + c0 * h.x_inc, h.x_min + (c1 - 1) * h.x_inc,
                     h.y_min + r0 * h.y_inc, h.y_min + (r1 - 1) * h.y_inc);
    }
    w.win_col0 = c0, w.win_col1 = c1, w.win_row0 = r0, w.win_row1 = r1;
    w.win_x0 = h.x_min + c0 * h.x_inc;
    w.win_y0 = h.y_min + r0 * h.y_inc;
    return 0;
}

int check_surfer_product_size(const run_context& ctx) {
    if (!ctx.cfg.any_grid) return 0;
    // A nested save level chosen by default is written whole (the window of
    // -R is dropped for it later).
    int w = ctx.win.win_col1 - ctx.win.win_col0, h = ctx.win.win_row1 - ctx.win.win_row0;
    if (ctx.nlev > 0 && ctx.cfg.save_level_set) {
        w = ctx.s.hdr[ctx.s.save_level].nx;
        h = ctx.s.hdr[ctx.s.save_level].ny;
    }
    if (w <= 32767 && h <= 32767) return 0;
    std::fprintf(stderr,
                 "PELAGO: Error, Surfer 6 grids cannot hold the saved part of level %d: it has %d x "
                 "%d nodes, and the format counts at most 32767 a side. Save a smaller region "
                 "(-R), or save the level as a netCDF stack (-Z) instead of grids.\n",
                 ctx.s.save_level, w, h);
    return -1;
}

}  // namespace pelago
