/*
 * Settles the coordinate mode from a raster's coordinate system, gathers report lines in
 * ctx.grid_notes, and reads grids whole or row by row. The row-wise readers fill a grid_rows
 * request with a row range, a callback and a context pointer, and read_grid_rows passes the rows
 * to that callback. look_at_row collects blanks and row maxima; weigh_row turns a row into its
 * work. Both contexts are locals of the calling function, so the request must not outlive the
 * call.
 */
#include "driver/input_grids.h"

#include "solver/parallel/bands.h"

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <string>

namespace pelago {

bool decide_mode_from_crs(run_context& ctx, const char* path, const raster_facts& facts) {
    run_config& cfg = ctx.cfg;
    if (facts.crs == crs_none) return false;
    const char* name = facts.crs_name.empty() ? "unnamed" : facts.crs_name.c_str();
    char line[1024];
    // The options are tested before the grid's own system, so a system that contradicts them
    // brings a warning but does not change the mode.
    if (cfg.geographic) {
        if (facts.crs != crs_geographic)
            std::fprintf(stderr,
                         "PELAGO: Warning, -f was set but the bathymetry grid %s has a projected "
                         "coordinate system (%s); its coordinates are taken as degrees, as -f "
                         "says.\n",
                         path, name);
        return true;
    }
    if (cfg.cartesian) {
        if (facts.crs == crs_geographic)
            std::fprintf(stderr,
                         "PELAGO: Warning, -fc was set but the bathymetry grid %s has the geographic "
                         "coordinate system %s; its coordinates are taken as metres, as -fc "
                         "says.\n",
                         path, name);
        return true;
    }
    if (facts.crs == crs_geographic) {
        cfg.geographic = 1;
        std::snprintf(line, sizeof line,
                      "Geographical coordinates: the bathymetry grid %s has the geographic "
                      "coordinate system %s.\n",
                      path, name);
        ctx.grid_notes += line;
        return true;
    }
    // Neither flag is set here, so Cartesian mode stands. Even with another unit the result is
    // true, which keeps the caller from judging by the coordinate ranges.
    if (facts.crs == crs_projected_other)
        std::fprintf(stderr,
                     "PELAGO: Warning, the bathymetry grid %s has a coordinate system (%s) whose "
                     "unit is not the metre; its coordinates are taken as metres.\n",
                     path, name);
    return true;
}

void note_grid_registration(run_context& ctx, const char* path, const grid_header& h,
                            const raster_facts& facts) {
    if (!facts.pixel_registered) return;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "Grid %s is pixel-registered: its cell centres are read as nodes (x = %.10g to "
                  "%.10g, y = %.10g to %.10g).\n",
                  path, h.x_min, h.x_max, h.y_min, h.y_max);
    ctx.grid_notes += line;
}

int read_probed_grid(const char* path, int kind, grid_header& h, level_array<double>& dst,
                     int scale) {
    return read_input_grid(path, kind, h, dst.data(), dst.size(), scale);
}

namespace {

struct row_look {
    grid_row_facts* facts;
    std::size_t nx;
};

void look_at_row(void* p, int row, const double* v) {
    row_look& l = *static_cast<row_look*>(p);
    grid_row_facts& f = *l.facts;
    double largest = -HUGE_VAL;
    for (std::size_t c = 0; c < l.nx; ++c) {
        if (is_blank_value(v[c])) {
            // The index counts through the whole grid, not the held rows: row 2, column 5 of a
            // grid 100 wide gives 205. Testing the count before it grows lets only the first blank
            // met set it.
            if (f.blanks.count++ == 0) f.blanks.first = static_cast<std::size_t>(row) * l.nx + c;
            continue;
        }
        largest = std::max(largest, v[c]);
    }
    if (row >= 0 && static_cast<std::size_t>(row) < f.largest.size())
        f.largest[static_cast<std::size_t>(row)] = largest;
}

struct row_weigh {
    std::vector<std::int64_t>* work;
    int nx;
    std::vector<double> depth;  // the row as depth, positive down
};

void weigh_row(void* p, int row, const double* v) {
    row_weigh& w = *static_cast<row_weigh*>(p);
    if (row < 0 || static_cast<std::size_t>(row) >= w.work->size()) return;
    // The values are copied with their sign unchanged, so the reader must already deliver depths.
    // row_work then sees a grid of one row, whose only figure is element 0.
    for (int c = 0; c < w.nx; ++c) w.depth[static_cast<std::size_t>(c)] = v[c];
    (*w.work)[static_cast<std::size_t>(row)] = row_work(w.depth.data(), w.nx, 1)[0];
}

}  // namespace

std::vector<std::int64_t> bathymetry_row_work(const char* path, int kind, grid_header& h) {
    std::vector<std::int64_t> work(static_cast<std::size_t>(std::max(h.ny, 0)), 0);
    row_weigh w{&work, std::max(h.nx, 0), std::vector<double>(static_cast<std::size_t>(std::max(h.nx, 0)))};
    grid_rows want;
    want.first = 0, want.end = 0;  // no row kept
    want.each_row = weigh_row;
    want.ctx = &w;
    // The scale of -1 gives weigh_row its depths positive down. A failed read discards the rows
    // already weighed, so no partial balance gets out.
    if (read_grid_rows(path, kind, h, want, -1) != 0) return {};
    return work;
}

int read_held_rows(const char* path, int kind, grid_header& h, level_array<double>& dst, int first,
                   int end, int scale, grid_row_facts& facts) {
    const std::size_t nx = static_cast<std::size_t>(std::max(h.nx, 0));
    facts = grid_row_facts{};
    facts.largest.assign(static_cast<std::size_t>(std::max(h.ny, 0)), -HUGE_VAL);
    row_look look{&facts, nx};
    grid_rows want;
    want.first = first;
    want.end = end;
    const std::size_t at = static_cast<std::size_t>(first) * nx;
    // The reader gets the address of row first, not of the array: with first = 10 and nx = 100 it
    // starts at value 1000 and may fill size - 1000. A start beyond the array gives null and
    // capacity 0, so no pointer outside it is formed.
    want.values = at <= dst.size() ? dst.data() + at : nullptr;
    want.capacity = at <= dst.size() ? dst.size() - at : 0;
    want.each_row = look_at_row;
    want.ctx = &look;
    return read_grid_rows(path, kind, h, want, scale);
}

}  // namespace pelago
