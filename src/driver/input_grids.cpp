#include "driver/input_grids.h"

#include <cstdio>
#include <string>

namespace pelago {

bool decide_mode_from_crs(run_context& ctx, const char* path, const raster_facts& facts) {
    run_config& cfg = ctx.cfg;
    if (facts.crs == crs_none) return false;
    const char* name = facts.crs_name.empty() ? "unnamed" : facts.crs_name.c_str();
    char line[1024];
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

}  // namespace pelago
