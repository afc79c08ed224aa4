// Surfer grids of the save level: the series written at the grid interval
// (water level, or total depth, energy or power; momenta; velocities), the
// grids of the last cycle (maximum level, beach masks, maximum speed) and the
// running maxima behind them.
//
// Every grid covers the save level L = s.save_level restricted to the output
// window, and is written from 32-bit floats whose rows are nx(L) apart. The
// work arrays (s.work, s.wmax, s.vmax, and the driver's workMax) hold one
// value per node of the save level, node (c, r) at r*nx + c.
//
// Names are built in std::string: a stem of any length gives whole file
// names, never cut to a fixed buffer.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "output/lost_products.h"
#include "output/window.h"
#include "solver/state.h"

namespace pelago {

// The Surfer grid products asked for on the command line, as these writers
// read them (run_config, the record of the whole command line, carries them).
struct grid_settings {
    std::string grid_stem;                       // -G, -Z
    int write_grd = 0;                           // -G
    int write_nc3d = 0;                          // -Z
    int plain_height = 1;                        // -D clears
    int total_depth = 0;                         // -D
    int energy = 0, energy_max = 0, power = 0, power_max = 0;  // -E
    int decim = 1;
    int momentum_grids = 0;                      // -H alone
    int vel_grids = 0;                           // -S
    int vel_u = 0, vel_v = 0;
    int speed_max = 0;
    int max_level = 0;                           // -M
    std::string long_beach_file = "long_beach.grd";
    std::string short_beach_file = "short_beach.grd";
    int max_grid = 0;                            // max_level or energy_max or power_max
};

// Time stamp of a series instant: floor(t + 0.5), limited to the int range.
int series_time_stamp(double t);

// Position p of the extension dot of a stem: the last '.' of its final path
// component, or 0 when that component has no dot or begins with it.
std::size_t stem_dot_position(const std::string& stem);

// "<stem>%05d.grd": the water-level (depth, energy, power) series.
std::string series_grid_name(const std::string& stem, int T);
// "%.5d" (empty stem) or "<stem>%.5d": base of the _Uh/_Vh momentum grids.
std::string momentum_grid_base(const std::string& stem, int T);
// "<stem>%05d": base of the _U/_V velocity grids.
std::string velocity_grid_base(const std::string& stem, int T);
// "<stem>_max.grd", or the extension of the stem replaced by "_max.grd".
std::string max_grid_name(const std::string& stem);
// "<stem>_max_speed.grd", or "_max_speed" inserted before the stem's extension.
std::string max_speed_grid_name(const std::string& stem);

// Running maximum of the water level over wmax: eta on sea nodes, the water
// thickness bat + etaa on land (bat < 0), never below 0 since wmax starts at 0.
// wmax describes the save level; the rule does nothing when it is smaller than
// the given level.
void max_level_rule(nest_state& s, int level);

// Running maximum of the squared speed over vmax; speeds in water shallower
// than 0.01 m count as 0, and above 20 m/s in water shallower than 0.1 m too.
// Does nothing unless vmax covers the level and both velocities exist.
void max_speed_rule(nest_state& s, int level);

// Wave energy 500 ((M^2 + N^2)/D + g eta^2) of the wet nodes (D > 0.01) of a
// level; dry nodes keep the value already in out (nx*ny floats).
void energy_grid(const nest_state& s, int level, float* out);

// Wave power 500 sqrt(g D) (M^2 + N^2)/D of the wet nodes; dry nodes keep the
// value already in out.
void power_grid(const nest_state& s, int level, float* out);

// The values of the water-level series (or total depth, energy, power, as
// cfg asks) of rows first_row .. end_row-1 of the save level into work (nx
// floats per row, node (c, r) at r*nx + c): what write_series_instant writes,
// filled by rows so that the processes of a decomposed run each fill the rows
// they own.
void fill_series_rows(const grid_settings& cfg, const nest_state& s, int first_row, int end_row,
                      float* work);

// The maximum updates of cycle n on the save level: the water-level rule when
// cfg.max_level, otherwise the power or energy maximum every cfg.decim cycles
// (through workMax, one value per node of the save level); then the speed
// rule when cfg.speed_max. Only the rows a process holds (committed_rows)
// are computed and compared.
void update_maxima(const grid_settings& cfg, nest_state& s, std::span<float> workMax, int n);

// Last-cycle grids: maximum grid, dry-beach and inundated-beach masks, maximum
// speed, each when requested. 0, or -1 when some grid could not be written
// (its writer has printed why; the others are still written). Every grid not
// written is named in lost when given.
int write_final_grids(const grid_settings& cfg, nest_state& s, const out_window& win,
                      lost_products* lost = nullptr);

// The grids of the last cycle in the order they are written: the maximum
// (water level, energy or power), the dry-beach and the inundated-beach
// masks, the maximum speed; those asked for whose arrays exist.
enum class final_grid { maximum, long_beach, short_beach, max_speed };
std::vector<final_grid> final_grids(const grid_settings& cfg, const nest_state& s);

// The values of grid g of rows first_row .. end_row-1 of the save level into
// work (node (c, r) at r*nx + c): the running maximum, 1 or 0 of a mask, the
// maximum speed (the root of the squared speeds kept).
void fill_final_grid_rows(const nest_state& s, final_grid g, int first_row, int end_row,
                          float* work);

// Writes grid g from values filled as above. 0, or -1 when it could not be
// written (named in lost when given).
int write_final_grid_of(const grid_settings& cfg, const nest_state& s, const out_window& win,
                        final_grid g, std::span<const float> values, lost_products* lost = nullptr);

// The series grid of time t (-G) from the values fill_series_rows left in
// s.work over the output window: how process 0 of a decomposed run writes it
// once the owners' rows are in. 0 (also when no series grid is asked for),
// or -1 when it could not be written (named in lost when given).
int write_series_grid(const grid_settings& cfg, const nest_state& s, const out_window& win, double t,
                      lost_products* lost = nullptr);

// The momentum and velocity grids of a series instant, in the order they
// are written: the fluxes M and N (-H alone, "_Uh", "_Vh"), then the
// velocities u and v (-S, "_U", "_V"), those that are asked for and whose
// arrays exist (none with the netCDF stack, which holds them itself).
enum class series_grid { flux_m, flux_n, vel_u, vel_v };
std::vector<series_grid> series_grids(const grid_settings& cfg, const nest_state& s);

// The values of grid g of rows first_row .. end_row-1 of the save level into
// work (node (c, r) at r*nx + c): the flux, or the velocity in water deeper
// than 0.01 m (none above 20 m/s in water shallower than 0.5 m).
void fill_series_grid_rows(const nest_state& s, series_grid g, int first_row, int end_row,
                           float* work);

// Writes grid g of time t from s.work as filled above. 0, or -1 when it
// could not be written (named in lost when given).
int write_series_grid_of(const grid_settings& cfg, const nest_state& s, const out_window& win,
                         series_grid g, double t, lost_products* lost = nullptr);

// One series instant at time t of cycle n: fills s.work with the series values
// and writes the series, momentum and velocity grids that are requested.
// s.work holds the series values afterwards unless momentum or velocity grids
// were written. 0, or -1 when some grid could not be written (named in lost
// when given).
int write_series_instant(const grid_settings& cfg, nest_state& s, const out_window& win, int n,
                         double t, lost_products* lost = nullptr);

}  // namespace pelago
