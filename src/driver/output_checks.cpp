#include "driver/output_checks.h"

#include <unistd.h>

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

}  // namespace pelago
