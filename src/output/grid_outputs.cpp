#include "output/grid_outputs.h"

#include <span>

#include "solver/diagnostics/maxima.h"

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "io/surfer.h"
#include "solver/constants.h"

namespace pelago {

namespace {

using constants::g;
constexpr double energy_factor = 500.0;  // rho/2 with rho = 1000 kg/m^3
constexpr double wet_depth = constants::product_wet_depth;  // shallower nodes carry no flow
// A velocity written in the _U/_V grids must be below 20 m/s where the water
// is shallower than 0.5 m; faster values there are drying-front noise.
constexpr double vel_grid_shallow = 0.5;
constexpr float vel_grid_limit = 20.0f;
// The same filter for the maximum speed, on squared speeds, below 0.1 m.
constexpr double speed_max_shallow = 0.1;
constexpr float speed_max_limit2 = 400.0f;

std::size_t node_count(const nest_state& s, int L) {
    if (L < 0 || L >= MAX_LEVELS) return 0;
    const level_header& h = s.hdr[L];
    if (h.nx <= 0 || h.ny <= 0) return 0;
    return static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
}

template <class V>
bool holds(const V& v, std::size_t nm) {
    return nm > 0 && v.size() >= nm;
}

std::string stamp(const char* fmt, int T) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, T);
    return buf;
}

// Writes the window of a save-level array. x0, y0 are the coordinates of the
// block's first node (shifted by half a cell for the staggered velocities).
// A window that does not lie inside the level is refused rather than read
// outside the array.
int write_level_grid_checked(const std::string& name, const nest_state& s, const out_window& win,
                             double x0, double y0, std::span<const float> values) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    if (!holds(values, nm)) {
        std::fprintf(stderr, "PELAGO: no values of the save grid to write in %s\n", name.c_str());
        return -1;
    }
    const level_header& h = s.hdr[L];
    if (win.win_col0 < 0 || win.win_row0 < 0 || win.win_col1 > h.nx || win.win_row1 > h.ny ||
        win.win_col0 >= win.win_col1 || win.win_row0 >= win.win_row1) {
        std::fprintf(stderr,
                     "PELAGO: output window (columns %d..%d, rows %d..%d) is not inside the "
                     "%d x %d save grid; %s not written\n",
                     win.win_col0, win.win_col1 - 1, win.win_row0, win.win_row1 - 1, h.nx, h.ny,
                     name.c_str());
        return -1;
    }
    return write_grid_binary(name.c_str(), x0, y0, h.x_inc, h.y_inc, win.win_col0, win.win_row0,
                             win.win_col1, win.win_row1, h.nx, values.data());
}

// The same, naming the grid in the lost products when it was not written.
int write_level_grid(const std::string& name, const nest_state& s, const out_window& win,
                     double x0, double y0, std::span<const float> values, lost_products* lost) {
    const int rc = write_level_grid_checked(name, s, win, x0, y0, values);
    if (rc != 0) note_lost(lost, name);
    return rc;
}

int write_window(const std::string& name, const nest_state& s, const out_window& win,
                 std::span<const float> values, lost_products* lost) {
    return write_level_grid(name, s, win, win.win_x0, win.win_y0, values, lost);
}

// Water thickness on land (bat < 0): bat + eta, never negative.
inline float land_thickness(double bat, double eta) {
    const float w = static_cast<float>(bat + eta);
    return w < 0.0f ? 0.0f : w;
}

}  // namespace

int series_time_stamp(double t) {
    const double v = std::floor(t + 0.5);
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(v);
}

// The extension is looked for in the final path component only, so that a
// dot in a directory name ("../runs/out") is never taken for one.
std::size_t stem_dot_position(const std::string& stem) {
    const std::size_t slash = stem.find_last_of('/');
    const std::size_t start = (slash == std::string::npos) ? 0 : slash + 1;
    const std::size_t dot = stem.find_last_of('.');
    if (dot == std::string::npos || dot <= start) return 0;
    return dot;
}

std::string series_grid_name(const std::string& stem, int T) {
    return stem + stamp("%05d", T) + ".grd";
}

std::string momentum_grid_base(const std::string& stem, int T) {
    return stem + stamp("%.5d", T);
}

std::string velocity_grid_base(const std::string& stem, int T) {
    return stem + stamp("%05d", T);
}

std::string max_grid_name(const std::string& stem) {
    const std::size_t p = stem_dot_position(stem);
    return (p == 0 ? stem : stem.substr(0, p)) + "_max.grd";
}

std::string max_speed_grid_name(const std::string& stem) {
    const std::size_t p = stem_dot_position(stem);
    if (p == 0) return stem + "_max_speed.grd";
    return stem.substr(0, p) + "_max_speed" + stem.substr(p);
}

// The maximum rules are the solver's own trackers, which the nested stepping
// also applies after every sub-step of a nested save level.
void max_level_rule(nest_state& s, int level) { max_level_tracker(s, level, true); }

void max_speed_rule(nest_state& s, int level) { max_speed_tracker(s, level, true); }

namespace {

// Energy (or power) of the wet nodes k0 .. k1-1 of a level into out; dry nodes
// keep the value already there.
void energy_nodes(const nest_state& s, int level, std::size_t k0, std::size_t k1, float* out,
                  bool power) {
    const std::size_t nm = node_count(s, level);
    if (nm == 0) return;
    if (!out || !holds(s.htotal_a[level], nm) || !holds(s.fluxm_a[level], nm) ||
        !holds(s.fluxn_a[level], nm) || (!power && !holds(s.etaa[level], nm)))
        return;
    const double* D = s.htotal_a[level].data();
    const double* M = s.fluxm_a[level].data();
    const double* N = s.fluxn_a[level].data();
    const double* eta = power ? nullptr : s.etaa[level].data();
    k1 = std::min(k1, nm);
    for (std::size_t i = k0; i < k1; ++i) {
        if (D[i] <= wet_depth) continue;
        if (power) {
            // Energy flux: kinetic energy density carried at the long-wave speed.
            out[i] = static_cast<float>(energy_factor * std::sqrt(g * D[i]) *
                                        (M[i] * M[i] + N[i] * N[i]) / D[i]);
        } else {
            const double kinetic = (M[i] * M[i] + N[i] * N[i]) / D[i];
            const double potential = g * eta[i] * eta[i];
            out[i] = static_cast<float>(energy_factor * (kinetic + potential));
        }
    }
}

}  // namespace

void energy_grid(const nest_state& s, int level, float* out) {
    energy_nodes(s, level, 0, node_count(s, level), out, false);
}

void power_grid(const nest_state& s, int level, float* out) {
    energy_nodes(s, level, 0, node_count(s, level), out, true);
}

void fill_series_rows(const grid_settings& cfg, const nest_state& s, int first_row, int end_row,
                      float* work) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    if (!work || nm == 0 || !holds(s.etaa[L], nm) || !holds(s.bat[L], nm))
        return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    const double* eta = s.etaa[L].data();
    const double* bat = s.bat[L].data();
    // Water level, or with total depth the water thickness on land.
    if (cfg.plain_height) {
        for (std::size_t i = k0; i < k1; ++i) work[i] = static_cast<float>(eta[i]);
    } else {
        for (std::size_t i = k0; i < k1; ++i)
            work[i] = (bat[i] < 0.0) ? land_thickness(bat[i], eta[i])
                                     : static_cast<float>(eta[i]);
    }
    // Energy or power replace the wet nodes; dry ones keep the level above.
    if (cfg.energy)
        energy_nodes(s, L, k0, k1, work, false);
    else if (cfg.power)
        energy_nodes(s, L, k0, k1, work, true);
}

// The water-level maximum and the power (or energy) maximum share wmax and
// never run together here: the level rule wins. -Em accumulates the energy
// maximum exactly as -Epm does the power: every decim cycles the energy grid
// of the save level goes to workMax and its node-wise maximum into wmax. When
// both are requested the power maximum is kept, so that wmax never mixes the
// two quantities.
void update_maxima(const grid_settings& cfg, nest_state& s, std::span<float> workMax, int n) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    const int decim = cfg.decim < 1 ? 1 : cfg.decim;
    if (cfg.max_level) {
        max_level_rule(s, L);
    } else if ((cfg.power_max || cfg.energy_max) && n % decim == 0 && holds(workMax, nm) &&
               holds(s.wmax, nm)) {
        // The nodes this process holds: every node but in a decomposed run.
        const field_rows rows = committed_rows(s, L);
        const std::size_t k0 = rows.first, k1 = std::min(rows.end, nm);
        energy_nodes(s, L, k0, k1, workMax.data(), cfg.power_max != 0);
        float* wmax = s.wmax.data();
        const float* cycle = workMax.data();
        for (std::size_t i = k0; i < k1; ++i)
            if (cycle[i] > wmax[i]) wmax[i] = cycle[i];
    }
    if (cfg.speed_max) max_speed_rule(s, L);
}

std::vector<final_grid> final_grids(const grid_settings& cfg, const nest_state& s) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    std::vector<final_grid> grids;
    if (cfg.max_grid) grids.push_back(final_grid::maximum);
    if (s.do_long_beach && holds(s.long_beach[L], nm)) grids.push_back(final_grid::long_beach);
    if (s.do_short_beach && holds(s.short_beach[L], nm)) grids.push_back(final_grid::short_beach);
    if ((cfg.speed_max || s.track_max_speed) && holds(s.vmax, nm)) grids.push_back(final_grid::max_speed);
    return grids;
}

void fill_final_grid_rows(const nest_state& s, final_grid g, int first_row, int end_row,
                          float* work) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    if (!work || nm == 0) return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    auto mask = [&](const level_array<int16_t>& m) {
        if (!holds(m, nm)) return;
        for (std::size_t i = k0; i < k1; ++i) work[i] = m[i] ? 1.0f : 0.0f;
    };
    switch (g) {
        case final_grid::maximum:
            if (holds(s.wmax, nm)) std::copy(s.wmax.data() + k0, s.wmax.data() + k1, work + k0);
            break;
        case final_grid::long_beach: mask(s.long_beach[L]); break;
        case final_grid::short_beach: mask(s.short_beach[L]); break;
        // vmax keeps the squared speeds, so that a later run of the loop
        // (prism matrix) goes on comparing like with like.
        case final_grid::max_speed:
            if (holds(s.vmax, nm))
                for (std::size_t i = k0; i < k1; ++i) work[i] = std::sqrt(s.vmax[i]);
            break;
    }
}

int write_final_grid_of(const grid_settings& cfg, const nest_state& s, const out_window& win,
                        final_grid g, std::span<const float> values, lost_products* lost) {
    switch (g) {
        case final_grid::maximum:
            return write_window(max_grid_name(cfg.grid_stem), s, win, values, lost);
        case final_grid::long_beach: return write_window(cfg.long_beach_file, s, win, values, lost);
        case final_grid::short_beach: return write_window(cfg.short_beach_file, s, win, values, lost);
        case final_grid::max_speed:
            return write_window(max_speed_grid_name(cfg.grid_stem), s, win, values, lost);
    }
    return -1;
}

int write_final_grids(const grid_settings& cfg, nest_state& s, const out_window& win,
                      lost_products* lost) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    const std::vector<final_grid> grids = final_grids(cfg, s);
    int rc = 0;

    // The maximum is written from wmax itself, the others through one
    // scratch grid.
    if (cfg.max_grid && write_final_grid_of(cfg, s, win, final_grid::maximum, s.wmax, lost) != 0)
        rc = -1;
    if (grids.empty() || (grids.size() == 1 && grids[0] == final_grid::maximum)) return rc;

    std::vector<float> scratch;
    if (alloc_array(scratch, nm, "(work)")) return -1;
    for (const final_grid g : grids) {
        if (g == final_grid::maximum) continue;
        fill_final_grid_rows(s, g, 0, s.hdr[L].ny, scratch.data());
        if (write_final_grid_of(cfg, s, win, g, scratch, lost) != 0) rc = -1;
    }
    return rc;
}

int write_series_grid(const grid_settings& cfg, const nest_state& s, const out_window& win, double t,
                      lost_products* lost) {
    if (!cfg.write_grd) return 0;
    return write_window(series_grid_name(cfg.grid_stem, series_time_stamp(t)), s, win, s.work, lost);
}

namespace {

void fill_flux_rows(const nest_state& s, const level_array<double>& q, int first_row, int end_row,
                    float* work) {
    const std::size_t nm = node_count(s, s.save_level);
    if (!work || !holds(q, nm)) return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[s.save_level].nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    for (std::size_t i = k0; i < k1; ++i) work[i] = static_cast<float>(q[i]);
}

void fill_velocity_rows(const nest_state& s, const level_array<double>& vel, int first_row,
                        int end_row, float* work) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    if (!work || !holds(vel, nm) || !holds(s.htotal_a[L], nm)) return;
    const std::size_t nx = static_cast<std::size_t>(s.hdr[L].nx);
    const std::size_t k0 = static_cast<std::size_t>(std::max(first_row, 0)) * nx;
    const std::size_t k1 = std::min(static_cast<std::size_t>(std::max(end_row, 0)) * nx, nm);
    const double* D = s.htotal_a[L].data();
    for (std::size_t i = k0; i < k1; ++i) {
        float v = (D[i] > wet_depth) ? static_cast<float>(vel[i]) : 0.0f;
        if (D[i] < vel_grid_shallow && std::fabs(v) >= vel_grid_limit) v = 0.0f;
        work[i] = v;
    }
}

}  // namespace

std::vector<series_grid> series_grids(const grid_settings& cfg, const nest_state& s) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    std::vector<series_grid> grids;
    // Fluxes (velocity times depth), on their own nodes with no shift.
    if (cfg.momentum_grids && !cfg.write_nc3d) {
        if (holds(s.fluxm_a[L], nm)) grids.push_back(series_grid::flux_m);
        if (holds(s.fluxn_a[L], nm)) grids.push_back(series_grid::flux_n);
    }
    if (cfg.vel_grids && !cfg.write_nc3d && holds(s.htotal_a[L], nm)) {
        if (cfg.vel_u && holds(s.vex[L], nm)) grids.push_back(series_grid::vel_u);
        if (cfg.vel_v && holds(s.vey[L], nm)) grids.push_back(series_grid::vel_v);
    }
    return grids;
}

void fill_series_grid_rows(const nest_state& s, series_grid g, int first_row, int end_row,
                           float* work) {
    const int L = s.save_level;
    switch (g) {
        case series_grid::flux_m: fill_flux_rows(s, s.fluxm_a[L], first_row, end_row, work); break;
        case series_grid::flux_n: fill_flux_rows(s, s.fluxn_a[L], first_row, end_row, work); break;
        case series_grid::vel_u: fill_velocity_rows(s, s.vex[L], first_row, end_row, work); break;
        case series_grid::vel_v: fill_velocity_rows(s, s.vey[L], first_row, end_row, work); break;
    }
}

int write_series_grid_of(const grid_settings& cfg, const nest_state& s, const out_window& win,
                         series_grid g, double t, lost_products* lost) {
    const level_header& h = s.hdr[s.save_level];
    const int T = series_time_stamp(t);
    switch (g) {
        case series_grid::flux_m:
            return write_window(momentum_grid_base(cfg.grid_stem, T) + "_Uh.grd", s, win, s.work, lost);
        case series_grid::flux_n:
            return write_window(momentum_grid_base(cfg.grid_stem, T) + "_Vh.grd", s, win, s.work, lost);
        // Velocities live on the faces: u half a cell east of its node, v half a
        // cell north, and the grids say so in their first coordinate.
        case series_grid::vel_u:
            return write_level_grid(velocity_grid_base(cfg.grid_stem, T) + "_U.grd", s, win,
                                    win.win_x0 + h.x_inc / 2, win.win_y0, s.work, lost);
        case series_grid::vel_v:
            return write_level_grid(velocity_grid_base(cfg.grid_stem, T) + "_V.grd", s, win,
                                    win.win_x0, win.win_y0 + h.y_inc / 2, s.work, lost);
    }
    return -1;
}

int write_series_instant(const grid_settings& cfg, nest_state& s, const out_window& win, int /*n*/,
                         double t, lost_products* lost) {
    const int L = s.save_level;
    const std::size_t nm = node_count(s, L);
    if (!holds(s.work, nm) || !holds(s.etaa[L], nm) ||
        !holds(s.bat[L], nm)) {
        std::fprintf(stderr, "PELAGO: arrays of save grid %d missing; grid series not written\n",
                     L);
        return -1;
    }
    const level_header& h = s.hdr[L];
    float* work = s.work.data();
    int rc = 0;

    fill_series_rows(cfg, s, 0, h.ny, work);
    if (write_series_grid(cfg, s, win, t, lost) != 0) rc = -1;

    // Then the momentum and velocity grids, each filled into s.work in turn.
    for (const series_grid g : series_grids(cfg, s)) {
        fill_series_grid_rows(s, g, 0, h.ny, work);
        if (write_series_grid_of(cfg, s, win, g, t, lost) != 0) rc = -1;
    }
    return rc;
}

}  // namespace pelago
