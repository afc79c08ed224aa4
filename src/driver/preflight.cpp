/*
 * Tells what a prepared run would cost, as a report on standard error, and stops before any
 * product is written. run_preflight walks the nested levels, adds up their memory, lists the sizes
 * from estimate_products, rereads the gauge and tracer files to name points that are outside or
 * dry, then times a short sample of real steps. The estimates repeat the rules of the time loop
 * and the widths of the text formats, so a change to either must be made here too. They read the
 * starting surface and s.sim_time, both of which the sample moves on; it therefore has to come
 * last.
 */
#include "driver/preflight.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "driver/arrival_and_picture.h"
#include "driver/wave_sources.h"
#include "output/arrival_grids.h"
#include "output/grid_outputs.h"
#include "output/quicklook.h"
#include "solver/constants.h"
#include "solver/stepping/level_step.h"
#include "solver/memory.h"
#include "solver/stepping/timestep.h"

namespace pelago {

namespace {

using constants::g;
using constants::metres_per_degree;  // as in the time-step rules
// A Surfer 6 binary grid starts with a 4-byte tag, two 2-byte node counts and six doubles: 4 + 4 +
// 48 = 56 bytes.
constexpr long long surfer_header = 56;
// Metadata of a netCDF-4 file (HDF5 superblock, object headers, attributes),
// generous for the few variables of these products.
constexpr long long nc_metadata = 48 * 1024;
// Allowance for what a picture file holds besides its pixel rows.
constexpr long long png_metadata = 1024;

// Four bytes a node after the header: 100 x 50 nodes take 56 + 20000 = 20056 bytes.
long long surfer_bytes(long long nodes) { return surfer_header + 4 * nodes; }

template <class T>
long long bytes_of(const std::vector<T>& v) {
    // Capacity, not size: memory a vector has reserved but not filled is still held by the
    // process.
    return static_cast<long long>(v.capacity() * sizeof(T));
}
template <class T>
long long bytes_of(const level_array<T>& v) {
    return static_cast<long long>(v.size() * sizeof(T));
}

// Serves mainly to measure how wide a number prints. The format must consume exactly one double,
// and a result longer than 63 characters is cut, which would make the estimate too small.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// The cycles that save grids (grid series, SWW, MOST and stack records) and
// their times, as the time loop decides them.
std::vector<double> save_times(const run_config& cfg, double t0) {
    std::vector<double> out;
    // An interval of zero means no grid saves; leaving here also keeps the modulo below from
    // dividing by zero.
    if (cfg.grid_interval == 0) return out;
    const int last = cfg.n_cycles - 1;
    double t = t0;
    for (int n = 0; n < cfg.n_cycles; ++n) {
        // The jump is a strict limit, and the last cycle is saved even off the interval. With t0 =
        // 0, time_jump = 0, dt = 2, grid_interval = 5 and 12 cycles, cycle 0 is skipped (0 > 0
        // fails) and the saves are cycles 5, 10 and 11 at 10, 20 and 22 s.
        if (t > cfg.time_jump && (n % cfg.grid_interval == 0 || n == last)) out.push_back(t);
        // Summed step by step, not computed as n * dt: the rounding of the sum can decide the
        // comparison with time_jump and the stamp of a save.
        t += cfg.dt;
    }
    return out;
}

// Distinct file-name stamps of the saves (two saves with the same rounded
// time write the same file).
long long distinct_stamps(const std::vector<double>& times) {
    std::set<int> stamps;
    for (double t : times) stamps.insert(series_time_stamp(t));
    return static_cast<long long>(stamps.size());
}

// Index of the node nearest to a point, rows counted from y_min. With x_min = 0, x_inc = 10 and nx
// = 5, x = 26 rounds to column 3; in row 2 that is 2 * 5 + 3 = 13. The clamp moves a point beyond
// the level onto its border node, so callers that care must test inside() first.
std::size_t node_of(const level_header& h, double x, double y) {
    const int c = std::clamp(static_cast<int>(std::lround((x - h.x_min) / h.x_inc)), 0, h.nx - 1);
    const int r = std::clamp(static_cast<int>(std::lround((y - h.y_min) / h.y_inc)), 0, h.ny - 1);
    return static_cast<std::size_t>(r) * h.nx + c;
}

// Width of "\t%.5f" of a maregraph value, plus half a character where the
// surface will swing either side of zero.
double mareg_value_width(double eta, bool wet) {
    // The half stands for a minus sign present about half the time: 0.5 prints as a tab and 7
    // characters, so a wet gauge counts 8.5 and a dry one at the same height 8.
    return static_cast<double>(fmt("\t%.5f", eta).size()) + (wet ? 0.5 : 0.0);
}

// Builds the header lines as text to get their exact length, then adds an average width for the
// samples. Widths come from the starting surface, so the result is an estimate and not a bound.
long long mareg_table_bytes(const run_context& ctx) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    const int L = cfg.save_level;
    const level_header& h = s.hdr[L];
    const mareg_set& G = ctx.gauges;
    const char* coord = cfg.geographic ? "\t%.5f" : "\t%.2f";
    // Header: names, x, y, depths, "# X", "# Y", ">XY".
    std::string names = "#\t", xs, ys, depths = "#\t";
    // Kept as a double because the averages contain half characters; rounding happens once, on the
    // whole body, so the halves do not pile up an error over thousands of samples.
    double per_sample = 0;
    for (int k = 0; k < G.count; ++k) {
        const std::size_t cell = static_cast<std::size_t>(G.cell[k]);
        char b[512];
        std::snprintf(b, sizeof b, "%8s", G.name[k].c_str());
        names += b;
        // The gauge's node position is written, not the position asked for: the remainder of cell
        // / nx is the column, the quotient the row.
        xs += fmt(coord, (cell % h.nx) * h.x_inc + h.x_min);
        ys += fmt(coord, (cell / h.nx) * h.y_inc + h.y_min);
        depths += fmt("\t%.1f", s.bat[L][cell]);
        const double eta = s.etaa[L][cell];
        // bat is positive downwards, so bat plus the surface height is the water column; at zero
        // or below the gauge starts dry and its values are taken as unchanging zeros of fixed
        // width.
        const bool wet = s.bat[L][cell] + eta > 0;
        per_sample += mareg_value_width(eta, wet);
        // u, v ("\t%.2f") and the direction ("\t%.1f", 0..360 once the water moves).
        if (cfg.vel_at_maregs) per_sample += wet ? 5.5 + 5.5 + 6.0 : 5.0 + 5.0 + 4.0;
    }
    // Each 1 is a newline, the 2s and 4s are the text leading a line, and the last 4 is ">XY" with
    // its newline. The coordinates count twice because they are written on two pairs of lines.
    // Without gauges the sum is 26 bytes.
    long long bytes = static_cast<long long>(names.size() + 1 + 2 + xs.size() + 1 + 2 + ys.size() +
                                             1 + depths.size() + 1 + 4 + xs.size() + 1 + 4 +
                                             ys.size() + 1 + 4);
    double t = s.sim_time;
    double body = 0;
    for (int n = 0; n < cfg.n_cycles; ++n) {
        // The interval must not be zero here. The time column is measured sample by sample because
        // it widens as the run goes on: 9.500 takes 5 characters, 10.500 takes 6. The final 1 is
        // the newline.
        if (n % cfg.mareg_interval == 0)
            body += static_cast<double>(fmt("%.3f", t + cfg.dt / 2).size()) + per_sample + 1;
        t += cfg.dt;
    }
    return bytes + std::llround(body);
}

// One line per cycle, with no interval. Positions are measured once, at their starting point, so
// each tracer needs at least one stored position, and a drift that gains a digit or a sign is not
// counted.
long long tracer_table_bytes(const run_context& ctx) {
    const tracer_set& T = ctx.tracers;
    double per_line = 1;  // newline
    for (int k = 0; k < T.count; ++k)
        per_line += static_cast<double>(fmt("\t%.5f", T.x[k][0]).size() + fmt("\t%.5f", T.y[k][0]).size());
    double bytes = 0;
    for (int m = 0; m < ctx.cfg.n_cycles; ++m)
        bytes += per_line + static_cast<double>(fmt("%.2f", m * ctx.cfg.dt).size());
    return std::llround(bytes);
}

// ---- the gauge and tracer files, point by point ---------------------------------

struct point_line {
    int line = 0;
    double x = 0, y = 0;
    std::string name;
};

// Rereads a point file to recover line numbers and names for the report. A file that cannot be
// opened gives an empty list.
std::vector<point_line> read_points(const std::string& path, bool commas) {
    std::vector<point_line> pts;
    std::ifstream in(path);
    std::string text;
    // The counter sits in the loop header so that skipped comment and blank lines still count, and
    // the report names the line an editor would show.
    for (int line = 1; std::getline(in, text); ++line) {
        if (text.empty() || text[0] == '#') continue;
        if (commas) std::replace(text.begin(), text.end(), ',', ' ');
        std::istringstream ls(text);
        point_line p;
        p.line = line;
        if (!(ls >> p.x >> p.y)) continue;  // the readers report such lines
        // The name is optional and ends at the first blank; when it is missing p.name stays empty
        // and the point is kept.
        ls >> p.name;
        pts.push_back(p);
    }
    return pts;
}

bool inside(const level_header& h, double x, double y) {
    return x >= h.x_min && x <= h.x_max && y >= h.y_min && y <= h.y_max;
}

// Lists the points that will give no useful record. `kept` is the count the setup arrived at,
// printed beside the number read from the file so that a difference can be seen.
void report_points(const run_context& ctx, const char* what, const std::string& path, bool commas,
                   int kept) {
    const nest_state& s = ctx.s;
    const int L = ctx.cfg.save_level;
    const level_header& h = s.hdr[L];
    const std::vector<point_line> pts = read_points(path, commas);
    std::fprintf(stderr, "%s: %zu in %s, %d on the saved level %d\n", what, pts.size(), path.c_str(),
                 kept, L);
    int shown = 0, outside = 0, dry = 0;
    constexpr int max_shown = 20;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const point_line& p = pts[i];
        const char* label = p.name.empty() ? "" : p.name.c_str();
        if (!inside(h, p.x, p.y)) {
            ++outside;
            // Counts on past the limit, since the closing line needs the excess: with 23 problem
            // points, 20 are printed and the rest become "and 3 more".
            if (shown++ < max_shown)
                std::fprintf(stderr, "  line %d %s at %g %g: outside the saved level\n", p.line, label,
                             p.x, p.y);
            // Must leave before node_of, which would clamp the point to the border and judge it by
            // the depth there.
            continue;
        }
        const std::size_t k = node_of(h, p.x, p.y);
        const double depth = s.bat[L][k] + s.etaa[L][k];
        // Ground above the zero level counts as dry even if the starting surface covers it; below
        // that level, the water column decides.
        if (s.bat[L][k] < 0 || depth <= 0) {
            ++dry;
            if (shown++ < max_shown)
                std::fprintf(stderr, "  line %d %s at %g %g: dry (ground %.2f m above the sea)\n",
                             p.line, label, p.x, p.y, -s.bat[L][k]);
        }
    }
    if (shown > max_shown) std::fprintf(stderr, "  ... and %d more\n", shown - max_shown);
    std::fprintf(stderr, "  %d outside, %d dry\n", outside, dry);
}

// ---- the timed sample ----------------------------------------------------------

// Advances the run by cycles as the time loop does (without writing any
// output) until `seconds` have passed or `max_cycles` were run; returns the
// seconds per cycle, after one untimed cycle that warms the caches and threads.
// Every node is stepped: how much of the sea stays at rest later in the run
// cannot be told from its first cycles, so the figure is an upper bound.
// The edge of level 0 as the time loop treats it, from rest.
struct sample_edge {
    // Passed to the solver as an untyped pointer. One instance lives in time_cycles for the whole
    // sample, with n and t renewed before each step.
    run_context* ctx;
    int n;
    double t;
};

// Called back by step_level through hooks.after_mass; p must point to a sample_edge. A non-zero
// result from force_boundary_series switches the forcing off, which reaches the hooks when
// time_cycles sets them for the next cycle.
void sample_level0_edge(nest_state& /*s*/, void* p) {
    sample_edge& e = *static_cast<sample_edge*>(p);
    run_context& ctx = *e.ctx;
    if (force_boundary_series(ctx, e.t)) ctx.bc_active = false;
}

// Leaves the run advanced: fields, maxima, arrival tracking and s.sim_time have all moved, so ctx
// no longer describes the start of the run. `timed` receives the number of cycles behind the
// average, without the warm-up.
double time_cycles(run_context& ctx, int max_cycles, double seconds, int& timed) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    double t = s.sim_time;
    using clock = std::chrono::steady_clock;
    clock::time_point start{};
    timed = 0;
    // Every node stepped: the plan of the sweep is not started.
    sample_edge edge{&ctx, 0, t};
    level_hooks hooks;
    hooks.ctx = &edge;
    // One pass more than max_cycles, because cycle 0 is the warm-up: for 200 the loop goes from 0
    // to 200 and times 1 to 200.
    for (int n = 0; n < max_cycles + 1; ++n) {
        if (n == 1) start = clock::now();
        edge.n = n, edge.t = t;
        // Forced and open edges exclude each other. The three hooks are set anew each cycle
        // because the callback may have ended the forcing; without forcing, the edge opens from
        // the second cycle on.
        hooks.forced_edge = ctx.bc_active;
        hooks.after_mass = ctx.bc_active ? sample_level0_edge : nullptr;
        hooks.open_edge = !ctx.bc_active && n > 0;
        (void)step_level(s, ctx.stepper, 0, ctx.nlev, hooks);
        // The tracking of maxima and arrivals is part of the timed work, since it costs time in
        // every cycle of a real run as well.
        update_maxima(cfg, s, ctx.workMax, n);
        track_extra_outputs(ctx, t);
        t += cfg.dt;
        s.sim_time = t;
        if (n >= 1) {
            ++timed;
            // Tested after a cycle is complete, so at least one is timed however slow it is, and
            // the sample may overrun `seconds` by up to one cycle.
            if (std::chrono::duration<double>(clock::now() - start).count() >= seconds) break;
        }
    }
    if (timed == 0) return 0;
    return std::chrono::duration<double>(clock::now() - start).count() / timed;
}

// A unit is left only at ten of the next one, which keeps small figures precise: 9000 stays "9000
// B", 10240 becomes "10.0 KiB", and 5 MiB is still shown as "5120.0 KiB".
std::string human_bytes(long long b) {
    char out[32];
    if (b < 10 * 1024) std::snprintf(out, sizeof out, "%lld B", b);
    else if (b < 10LL * 1024 * 1024) std::snprintf(out, sizeof out, "%.1f KiB", b / 1024.0);
    else if (b < 10LL * 1024 * 1024 * 1024) std::snprintf(out, sizeof out, "%.1f MiB", b / 1048576.0);
    else std::snprintf(out, sizeof out, "%.2f GiB", b / 1073741824.0);
    return out;
}

// Units change at two minutes and two hours: 5400 s reads "90.0 min", 7200 s reads "2.0 h".
std::string human_seconds(double s) {
    char out[48];
    if (s < 120) std::snprintf(out, sizeof out, "%.1f s", s);
    else if (s < 7200) std::snprintf(out, sizeof out, "%.1f min", s / 60);
    else std::snprintf(out, sizeof out, "%.1f h", s / 3600);
    return out;
}

}  // namespace

// ---- estimates -----------------------------------------------------------------

std::vector<product_estimate> estimate_products(const run_context& ctx) {
    const run_config& cfg = ctx.cfg;
    const nest_state& s = ctx.s;
    const out_window& w = ctx.win;
    // Widened before multiplying: a window of 50000 x 50000 nodes has 2.5e9, more than an int
    // holds.
    const long long win_nm = static_cast<long long>(w.width()) * w.height();
    // The netCDF stack is sized by the whole saved level, while the other grid products follow the
    // output window.
    const level_header& hs = s.hdr[cfg.save_level];
    const long long level_nm = static_cast<long long>(hs.nx) * hs.ny;
    const std::vector<double> saves = save_times(cfg, s.sim_time);
    const long long n_saves = static_cast<long long>(saves.size());
    const long long stamps = distinct_stamps(saves);
    std::vector<product_estimate> out;
    // A product with no files is dropped, so a series whose run never saves does not appear in the
    // table. `bound` marks sizes that are upper limits.
    auto add = [&](std::string label, long long files, long long bytes, bool bound = false) {
        if (files > 0) out.push_back({std::move(label), files, bytes, bound});
    };

    // Grid series.
    const std::string& series = cfg.grid_stem;
    // Counted by distinct stamps: a save that reuses a file name overwrites the earlier grid and
    // takes no further space. The netCDF records below use n_saves, as each save adds one.
    if (cfg.write_grd) add("grid series " + series + "#####.grd", stamps, stamps * surfer_bytes(win_nm));
    if (cfg.momentum_grids && !cfg.write_nc3d)
        add("momentum grids " + series + "#####_Uh/_Vh.grd", 2 * stamps, 2 * stamps * surfer_bytes(win_nm));
    // With the stack on, velocities go into its records and no separate grids are counted. Both
    // components over 10 stamps make 20 files.
    if (cfg.vel_grids && !cfg.write_nc3d) {
        const int comps = (cfg.vel_u ? 1 : 0) + (cfg.vel_v ? 1 : 0);
        add("velocity grids " + series + "#####_U/_V.grd", comps * stamps, comps * stamps * surfer_bytes(win_nm));
    }

    // Grids of the last cycle.
    if (cfg.n_cycles > 0) {
        if (cfg.max_grid) add("maximum " + max_grid_name(cfg.grid_stem), 1, surfer_bytes(win_nm));
        if (cfg.speed_max || s.track_max_speed)
            add("maximum speed " + max_speed_grid_name(cfg.grid_stem), 1, surfer_bytes(win_nm));
        if (s.do_long_beach) add("dry-beach mask " + cfg.long_beach_file, 1, surfer_bytes(win_nm));
        if (s.do_short_beach) add("inundated-beach mask " + cfg.short_beach_file, 1, surfer_bytes(win_nm));
        if (cfg.arrival) {
            add("arrival times " + arrival_grid_name(cfg.grid_stem), 1, surfer_bytes(win_nm));
            add("trough arrival times " + trough_grid_name(cfg.grid_stem), 1, surfer_bytes(win_nm));
            add("inundation duration " + inundation_grid_name(cfg.grid_stem), 1, surfer_bytes(win_nm));
        }
        if (!cfg.quicklook_file.empty()) {
            // The picture's own pixel size comes from the window. At 300 x 200 pixels the bound is
            // 200 * (3 * 300 + 1) + 1024 = 181224 bytes.
            const quicklook_layout L = quicklook_size(w.width(), w.height());
            // Rows of RGB with one filter byte each, before compression.
            add("picture " + cfg.quicklook_file, 1,
                static_cast<long long>(L.height) * (3LL * L.width + 1) + png_metadata, true);
        }
    }

    // Gauges and tracers.
    if (cfg.mareg_on && !cfg.mareg_netcdf) add("maregraph table " + cfg.outmaregs, 1, mareg_table_bytes(ctx));
    if (cfg.mareg_on && cfg.mareg_netcdf) {
        long long samples = 0;
        for (int n = 0; n < cfg.n_cycles; ++n) samples += n % cfg.mareg_interval == 0;
        const long long G = ctx.gauges.count;
        long long names = 0;
        for (int k = 0; k < ctx.gauges.count; ++k) names += static_cast<long long>(ctx.gauges.name[k].size()) + 16;
        const long long prisms = static_cast<long long>(cfg.prism_rows) * cfg.prism_cols;
        // In a prism mode each gauge has one series per prism, otherwise a single one. Three
        // gauges with 100 samples and no prisms give 1 * 100 * 3 * 4 = 1200 bytes of series and
        // 800 of times.
        const long long rows = cfg.prism_mode != 0 ? prisms : 1;
        add("maregraph netCDF " + cfg.outmaregs, 1,
            nc_metadata + samples * 8 + G * (8 + 8 + 4) + names + rows * samples * G * 4, true);
    }
    if (cfg.tracers_on) add("tracer table " + cfg.out_fname, 1, tracer_table_bytes(ctx));

    // netCDF products, one record per grid save.
    if (cfg.sww) {
        const long long P = win_nm;
        // Two triangles per cell, three 4-byte corner indices each: a 4 x 3 window has 12 points
        // and 2 * 3 * 2 = 12 triangles. The max keeps an empty window at zero, where (-1) * (-1)
        // would yield two triangles.
        const long long V = 2LL * std::max(w.width() - 1, 0) * std::max(w.height() - 1, 0);
        add("SWW " + cfg.sww_file, 1, nc_metadata + 4 * P * 4 + V * 12 + n_saves * (8 + 3 * P * 4), true);
    }
    // MOST takes precedence: when it is on, a stack is not counted. Its three files are alike,
    // each with two axes of doubles and one 4-byte field per save.
    if (cfg.most) {
        const long long each = nc_metadata + (w.width() + w.height()) * 8LL + n_saves * (8 + win_nm * 4);
        add("MOST " + cfg.most_base + "_ha/_ua/_va.nc", 3, 3 * each, true);
    } else if (cfg.write_nc3d) {
        int fields = 1;  // z
        // Momentum and velocities share the same place in the stack: with momentum wanted the
        // velocity flags are ignored, so a record has at most three fields.
        if (s.want_momentum) fields += 2;
        else fields += (s.want_vel_x ? 1 : 0) + (s.want_vel_y ? 1 : 0);
        long long bytes = nc_metadata + (hs.nx + hs.ny) * 8LL + n_saves * (8 + fields * level_nm * 4) +
                          level_nm * 4;  // bathymetry
        // The masks take one byte a node and are stored once; the three arrival fields take four
        // bytes a node and need at least one cycle to exist.
        bytes += ((s.do_long_beach ? 1 : 0) + (s.do_short_beach ? 1 : 0)) * level_nm;
        if (cfg.arrival && cfg.n_cycles > 0) bytes += 3 * level_nm * 4;
        add("3D stack " + cfg.nc3d_file, 1, bytes, true);
    }
    return out;
}

// Sums what one level holds; an array left empty adds nothing. A new per-level array has to be
// added here or the memory figure falls short. Each braced list can hold pointers of one type
// only, so an array of another element type needs its own list or term.
long long level_bytes(const nest_state& s, int L) {
    long long b = 0;
    for (const auto* a : {&s.bat, &s.fluxm_a, &s.fluxm_d, &s.fluxn_a, &s.fluxn_d, &s.htotal_a, &s.htotal_d,
                          &s.vex, &s.vey, &s.etaa, &s.etad})
        b += bytes_of((*a)[L]);
    for (const auto* a : {&s.child_y, &s.child_y_val, &s.child_x,
                          &s.child_x_val, &s.parent_y, &s.parent_y_val, &s.parent_x, &s.parent_x_val,
                          &s.r0, &s.r1m, &s.r1n, &s.r2m, &s.r2n, &s.r3m, &s.r3n, &s.r4m, &s.r4n})
        b += bytes_of((*a)[L]);
    b += bytes_of(s.long_beach[L]) + bytes_of(s.short_beach[L]);
    return b;
}

// Memory that belongs to the outputs and not to a level, so that run_preflight can add it to the
// level totals without counting anything twice.
long long output_bytes(const run_context& ctx) {
    const nest_state& s = ctx.s;
    const arrival_state& a = s.arrival;
    long long b = bytes_of(s.work) + bytes_of(s.wmax) + bytes_of(s.vmax) + bytes_of(ctx.workMax);
    b += bytes_of(a.arrival) + bytes_of(a.trough) + bytes_of(a.wet_steps) +
         bytes_of(a.flags) + bytes_of(a.row_open);
    b += bytes_of(ctx.mbuf.maregs_timeout) + bytes_of(ctx.mbuf.maregs_array) + bytes_of(ctx.mbuf.maregs_array_t);
    for (int k = 0; k < ctx.tracers.count; ++k) b += bytes_of(ctx.tracers.x[k]) + bytes_of(ctx.tracers.y[k]);
    // The record buffer of the SWW and MOST writers, allocated with their files.
    if (ctx.cfg.sww || ctx.cfg.most) b += 4LL * ctx.win.width() * ctx.win.height();
    return b;
}

// ---- the report ------------------------------------------------------------------

int run_preflight(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const bool geo = cfg.geographic != 0;
    std::fprintf(stderr, "\nPELAGO: pre-flight check (%s). No file is written; the run stops here.\n\n",
                 PELAGO_REVISION);

    // Levels.
    long long total = 0;
    for (int L = 0; L <= ctx.nlev; ++L) {
        const level_header& h = s.hdr[L];
        // Starting at zero makes a level that is all land report a depth and a Courant number of
        // 0, not the square root of a negative depth.
        double hmax = 0;
        for (double b : s.bat[L]) hmax = std::max(hmax, b);
        // Takes the finer of the two spacings. Degrees are converted without the shortening of a
        // degree of longitude towards the poles; the two-dimensional number printed beside it uses
        // the true spacings.
        const double spacing = std::min(h.x_inc, h.y_inc) * (geo ? metres_per_degree : 1.0);
        // Fraction of a cell a long wave crosses in one step: 4000 m of water, dt = 2 s and a
        // spacing of 1000 m give about 198 * 2 / 1000 = 0.40.
        const double courant = s.dt[L] * std::sqrt(g * hmax) / spacing;
        const long long bytes = level_bytes(s, L);
        total += bytes;
        std::fprintf(stderr, "Level %d: %d x %d nodes, spacing %g x %g %s", L, h.nx, h.ny, h.x_inc, h.y_inc,
                     geo ? "deg" : "m");
        if (geo) std::fprintf(stderr, " (about %.0f m)", spacing);
        std::fprintf(stderr, ", dt = %g s", s.dt[L]);
        if (L > 0) std::fprintf(stderr, " (%d sub-steps per step of level %d)", substeps(s, L), L - 1);
        if (L > 0 && s.rule_substeps[L] > 0)
            std::fprintf(stderr, " (raised from %d, which left the two-dimensional Courant number at %.3f)",
                         s.rule_substeps[L], s.rule_courant_2d[L]);
        std::fprintf(stderr, "\n         deepest %.1f m, Courant number %.3f (two-dimensional, true "
                     "spacings: %.3f at row %d), memory %s\n", hmax, courant, s.courant_2d[L], s.courant_row[L],
                     human_bytes(bytes).c_str());
        if (L > 0) {
            // The corner points lie on parent nodes when the child's outer
            // cell edges fall on parent cell edges; the nesting check accepts
            // a quarter of a parent cell off, which is said here in child cells.
            const level_header& p = s.hdr[L - 1];
            // Stored corner minus the parent node it is tied to, so positive means east or north.
            // A corner 15 m east of its node with 30 m child cells gives 0.5.
            const double off_w = (s.ll_x[L] - (p.x_min + s.ll_col[L] * p.x_inc)) / h.x_inc;
            const double off_s = (s.ll_y[L] - (p.y_min + s.ll_row[L] * p.y_inc)) / h.y_inc;
            const double off_e = (s.ur_x[L] - (p.x_min + s.ur_col[L] * p.x_inc)) / h.x_inc;
            const double off_n = (s.ur_y[L] - (p.y_min + s.ur_row[L] * p.y_inc)) / h.y_inc;
            // One millionth of a parent cell, converted to child cells to match the offsets; it
            // absorbs rounding in the coordinates without hiding a real shift.
            const double tol_x = 1e-6 * p.x_inc / h.x_inc, tol_y = 1e-6 * p.y_inc / h.y_inc;
            const bool aligned = std::fabs(off_w) <= tol_x && std::fabs(off_e) <= tol_x &&
                                 std::fabs(off_s) <= tol_y && std::fabs(off_n) <= tol_y;
            std::fprintf(stderr,
                         "         nested in level %d at its rows %d..%d, columns %d..%d (corner nodes), "
                         "%d x finer, ",
                         L - 1, s.ll_row[L], s.ul_row[L], s.ll_col[L], s.lr_col[L], s.ratio[L]);
            if (aligned)
                std::fprintf(stderr, "cell edges aligned\n");
            else
                std::fprintf(stderr,
                             "cell edges off the parent's by %.3g (west), %.3g (east), %.3g (south) "
                             "and %.3g (north) child cells\n",
                             off_w, off_e, off_s, off_n);
        }
    }
    const long long outputs = output_bytes(ctx);
    std::fprintf(stderr, "Memory needed: %s (levels %s, output arrays %s)\n", human_bytes(total + outputs).c_str(),
                 human_bytes(total).c_str(), human_bytes(outputs).c_str());
    // The setup refused a run that could not fit before allocating it.
    if (const memory_budget m = memory_available(); m.known)
        std::fprintf(stderr, "Memory this process may use: %s (%s)\n", memory_text(m.bytes).c_str(),
                     m.source.c_str());

    // Outputs.
    const out_window& w = ctx.win;
    std::fprintf(stderr, "\nSaved level %d", cfg.save_level);
    if (w.width() > 0) std::fprintf(stderr, ", window of %d x %d nodes", w.width(), w.height());
    const std::vector<double> saves = save_times(cfg, s.sim_time);
    std::fprintf(stderr, "; %d cycles, %zu grid saves", cfg.n_cycles, saves.size());
    if (cfg.mareg_on) {
        long long samples = 0;
        for (int n = 0; n < cfg.n_cycles; ++n) samples += n % cfg.mareg_interval == 0;
        std::fprintf(stderr, ", %lld maregraph samples", samples);
    }
    std::fprintf(stderr, "\n");
    const std::vector<product_estimate> products = estimate_products(ctx);
    std::fprintf(stderr, "  %-58s %6s %16s\n", "Product", "Files", "Bytes");
    long long all = 0;
    bool bound = false;
    for (const product_estimate& p : products) {
        std::fprintf(stderr, "  %-58s %6lld %2s %13lld\n", p.label.c_str(), p.files, p.upper_bound ? "<=" : "",
                     p.bytes);
        all += p.bytes;
        // A single upper limit among the products turns the total into one.
        bound = bound || p.upper_bound;
    }
    std::fprintf(stderr, "  %-58s %6s %2s %13lld (%s)\n", "total", "", bound ? "<=" : "", all,
                 human_bytes(all).c_str());
    if (bound) std::fprintf(stderr, "  (<= : compressed file, size before compression)\n");

    // Gauges and tracers.
    std::fprintf(stderr, "\n");
    // The flag tells read_points whether commas separate the fields: not for gauges, yes for
    // tracers. Both calls judge dryness by the starting surface and so must precede the sample.
    if (!cfg.maregs.empty()) report_points(ctx, "Maregraphs", cfg.maregs, false, ctx.gauges.count);
    if (!cfg.in_fname.empty()) report_points(ctx, "Tracers", cfg.in_fname, true, ctx.tracers.count);

    // Run time from a short sample.
    int timed = 0;
    // At most 200 cycles or half a second, whichever ends first. A run without cycles skips the
    // sample, as time_cycles would otherwise still step its warm-up cycle.
    const int sample = std::min(cfg.n_cycles, 200);
    const double per_cycle = sample > 0 ? time_cycles(ctx, sample, 0.5, timed) : 0;
    if (timed > 0)
        std::fprintf(stderr,
                     "\nRun time: %d cycles timed at %.3g s each: about %s for %d cycles on %d workers "
                     "(stepping every node; skipping the water still at rest shortens most "
                     "runs, writing the outputs comes on top).\n",
                     timed, per_cycle, human_seconds(per_cycle * cfg.n_cycles).c_str(), cfg.n_cycles,
                     s.n_workers);
    else
        std::fprintf(stderr, "\nRun time: no cycle to run.\n");
    std::fprintf(stderr, "\n");
    return 0;
}

}  // namespace pelago
