// Physical constants and thresholds shared by the solver and the run set-up.
// Each value has one home here; a file names the ones it uses with a
// using-declaration. Values that look alike but mean different things keep
// names of their own (the level-0 Courant check's 9.8 is not the solver's g).
#pragma once

namespace pelago::constants {

constexpr double g = 9.806199203;             // gravity of the equations, m/s^2
constexpr double g_courant = 9.8;             // gravity of the level-0 Courant check, m/s^2
constexpr double earth_radius = 6371000.0;    // m
constexpr double omega = 7.2722e-5;           // rotation rate of the Earth, rad/s
constexpr double pi = 3.141592653589793;
constexpr double deg2rad = 0.017453292519943295;  // pi / 180, rounded once
constexpr double rad2deg = 180.0 / pi;
constexpr double metres_per_degree = 111000.0;  // grid spacing rule of the time-step checks

constexpr double inactive_land = -50.0;  // bat at or below this never gets water nor a flux
constexpr double water_depth = 1.0e-10;  // total depth that still counts as water (mass, start)
constexpr double flux_wet_depth = 1.0e-5;  // wet threshold of a node or a face in the momentum step
constexpr double product_wet_depth = 0.01;  // m; shallower nodes carry no speed in the products
constexpr double edge_dry_depth = 1.0e-5;  // m; an open-boundary edge node shallower than this is ground

}  // namespace pelago::constants
