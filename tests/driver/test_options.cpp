// Option scan, region parser, checks after the scan and usage text.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/history.h"
#include "driver/options.h"

using namespace pelago;

namespace {

// Sets or unsets an environment variable for one scope, restoring it after.
struct env_guard {
    std::string name;
    // An empty optional means the variable was not set, which differs from being set to an empty
    // string; the destructor needs the difference to put back the right state.
    std::optional<std::string> saved;
    env_guard(const char* n, const char* value) : name(n) {
        // The old value is copied before setenv or unsetenv runs, because the pointer from getenv
        // may no longer be valid afterwards.
        if (const char* v = std::getenv(n)) saved = v;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~env_guard() {
        if (saved) setenv(name.c_str(), saved->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// Everything one scan leaves behind, so that a check can look at the return value, both settings
// structures and the messages together.
struct parsed {
    int ret = 0;
    run_config cfg;
    nest_state s;
    std::string err;
    // EPS4 is a global that outlives the scan, so its value is copied here before another case can
    // change it.
    double eps4 = 0;
};

// Runs init_nest_state and the option scan on "pelago <args...>", capturing
// standard error.
parsed parse(const std::vector<std::string>& args) {
    // The scan expects a program name in front, as main would receive it.
    std::vector<std::string> all{"pelago"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so they are taken only after the last insertion; a
    // later one could move the strings and leave the pointers dangling.
    for (auto& a : all) argv.push_back(a.data());
    // A null pointer ends the list as in a real argv, and it is not counted in the argument count
    // passed on.
    argv.push_back(nullptr);
    parsed p;
    // The state gets its defaults first, since the scan writes only what the options name and the
    // checks also look at untouched fields.
    init_nest_state(p.s);
    testing::internal::CaptureStderr();
    p.ret = parse_command_line(static_cast<int>(all.size()), argv.data(), p.cfg, p.s);
    p.err = testing::internal::GetCapturedStderr();
    p.eps4 = EPS4;
    return p;
}

// Gives the label shown when a table case fails; each argument is followed by a blank.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += a + " ";
    return s;
}

// Keeps EPS4 and NUMBER_OF_PROCESSORS as they were before each test.
class Options : public ::testing::Test {
protected:
    // An -EPS4= option changes a global variable, so without this pair a test could alter the
    // threshold seen by the tests after it.
    void SetUp() override { saved_eps4_ = EPS4; }
    void TearDown() override { EPS4 = saved_eps4_; }
    // GoogleTest builds a new fixture object for each test, so the variable is 8 during the test
    // and gets its old value back when the object is destroyed. This keeps worker counts
    // independent of the machine.
    env_guard procs_{"NUMBER_OF_PROCESSORS", "8"};

private:
    double saved_eps4_ = 0;
};

// One row of the table of valid forms: the arguments after the program name and the assertions on
// what they set.
struct form_case {
    std::vector<std::string> args;
    std::function<void(const parsed&)> check;
};

}  // namespace

// Valid option forms: each parses without error or message, and sets exactly
// what the form describes.
TEST_F(Options, ValidFormsSetTheirFields) {
    // Each row is scanned from fresh defaults, so a check may also assert that neighbouring fields
    // were left alone.
    const std::vector<form_case> cases = {
        // positional arguments and the single-blank argument
        {{"bat.grd", " ", "src.grd"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.bathy_file, "bat.grd");
             // The blank between the names is passed over and takes no position; otherwise it
             // would become the source file.
             EXPECT_EQ(p.cfg.source_file, "src.grd");
         }},
        {{"-1lev1.grd", "-9lev9.grd"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.nested_bathy_files[1], "lev1.grd");
             EXPECT_EQ(p.cfg.nested_bathy_files[9], "lev9.grd");
             // Level numbers need not be consecutive for the scan: the levels between 1 and 9
             // simply keep an empty name.
             EXPECT_TRUE(p.cfg.nested_bathy_files[2].empty());
         }},
        // frequency dispersion, with the default or a given number of passes
        {{"-d"},
         [](const parsed& p) {
             EXPECT_EQ(p.s.dispersion, 1);
             // Without a number there is one correction pass. The next row shows that 0 passes is
             // a different request from no dispersion: the flag stays on.
             EXPECT_EQ(p.s.dispersion_passes, 1);
         }},
        {{"-d0"},
         [](const parsed& p) {
             EXPECT_EQ(p.s.dispersion, 1);
             EXPECT_EQ(p.s.dispersion_passes, 0);
         }},
        {{"-d3"}, [](const parsed& p) { EXPECT_EQ(p.s.dispersion_passes, 3); }},
        {{"-X0.02"}, [](const parsed& p) { EXPECT_EQ(p.s.dispersion, 0); }},
        // Manning friction
        {{"-X0.025"},
         [](const parsed& p) {
             // A single coefficient goes to every level, whereas a list, as in the next row, fills
             // the levels from 0 on and leaves the others at 0.
             for (double m : p.s.manning) EXPECT_DOUBLE_EQ(m, 0.025);
             // Without a limit in the option, the depth keeps this default.
             EXPECT_DOUBLE_EQ(p.s.manning_depth, 8000.0);
         }},
        {{"-X0.03,0.02"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.s.manning[0], 0.03);
             EXPECT_DOUBLE_EQ(p.s.manning[1], 0.02);
             for (int L = 2; L < MAX_LEVELS; ++L) EXPECT_DOUBLE_EQ(p.s.manning[L], 0.0);
         }},
        {{"-X0.025+50"},
         [](const parsed& p) {
             // A depth given after the plus sign is stored negated, so 50 becomes -50.
             EXPECT_DOUBLE_EQ(p.s.manning_depth, -50.0);
             EXPECT_DOUBLE_EQ(p.s.manning[9], 0.025);
         }},
        {{"-X1,2,3,4,5,6,7,8,9,10"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.s.manning[0], 1.0);
             // Ten coefficients are the most the option takes; the table of bad options has the
             // row with eleven.
             EXPECT_DOUBLE_EQ(p.s.manning[9], 10.0);
         }},
        // output sub-region
        {{"-R-10:30/-5/30/40"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.region_set, 1);
             // The sign applies to the minutes as well: -10:30 is -(10 + 30/60) = -10.5, not -9.5.
             // The next row gets the same number from the letter W.
             EXPECT_DOUBLE_EQ(p.cfg.region[0], -10.5);
             EXPECT_DOUBLE_EQ(p.cfg.region[1], -5.0);
             EXPECT_DOUBLE_EQ(p.cfg.region[2], 30.0);
             EXPECT_DOUBLE_EQ(p.cfg.region[3], 40.0);
         }},
        {{"-R10:30W/5/30/40"},
         [](const parsed& p) { EXPECT_DOUBLE_EQ(p.cfg.region[0], -10.5); }},
        {{"-R-10:30:36/1/10S/5N"},
         [](const parsed& p) {
             // Degrees, minutes and seconds add up as 10 + 30/60 + 36/3600 = 10.51 before the sign
             // is applied.
             EXPECT_DOUBLE_EQ(p.cfg.region[0], -10.51);
             // The letter S makes the value negative, while N in the next field leaves it
             // positive.
             EXPECT_DOUBLE_EQ(p.cfg.region[2], -10.0);
             EXPECT_DOUBLE_EQ(p.cfg.region[3], 5.0);
         }},
        // A degree of -0 still makes the minutes negative.
        {{"-R-0:30/1/0/1"}, [](const parsed& p) { EXPECT_DOUBLE_EQ(p.cfg.region[0], -0.5); }},
        // grid series
        {{"-Gout+2,30"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.grid_stem, "out");
             EXPECT_EQ(p.cfg.save_level, 2);
             EXPECT_EQ(p.cfg.save_level_set, 1);
             EXPECT_EQ(p.cfg.grid_interval, 30);
             EXPECT_EQ(p.cfg.write_grd, 1);
             EXPECT_EQ(p.cfg.write_nc3d, 0);
         }},
        {{"-Gout+-3,10"},
         [](const parsed& p) {
             // A negative level is raised to 0, yet the option still counts as having chosen a
             // level.
             EXPECT_EQ(p.cfg.save_level, 0);
             EXPECT_EQ(p.cfg.save_level_set, 1);
         }},
        {{"-Zrun,10"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.nc3d_file, "run.nc");
             // The -Z form stores the completed file name in the stem as well, so both fields must
             // agree, extension included.
             EXPECT_EQ(p.cfg.grid_stem, "run.nc");
             EXPECT_EQ(p.cfg.write_nc3d, 1);
             EXPECT_EQ(p.cfg.write_grd, 0);
             EXPECT_EQ(p.cfg.grid_interval, 10);
         }},
        {{"-Zrun.nc,10"}, [](const parsed& p) { EXPECT_EQ(p.cfg.nc3d_file, "run.nc"); }},
        {{"-Zrun.grd,10"}, [](const parsed& p) { EXPECT_EQ(p.cfg.nc3d_file, "run.grd"); }},
        {{"-Zab"},
         [](const parsed& p) {
             // The extension .nc is added only to a name that has none; run.nc and run.grd above
             // stay as given. Without a comma the interval stays 0, which the scan itself accepts.
             EXPECT_EQ(p.cfg.nc3d_file, "ab.nc");
             EXPECT_EQ(p.cfg.grid_interval, 0);
         }},
        // time jumps
        {{"-J100"},
         [](const parsed& p) {
             // The number before the plus sign goes to the configuration and the one after it to
             // the solver state. Each field stays 0 when its part is absent.
             EXPECT_DOUBLE_EQ(p.cfg.time_jump, 100.0);
             EXPECT_DOUBLE_EQ(p.s.run_time_jump, 0.0);
         }},
        {{"-J+50"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.time_jump, 0.0);
             EXPECT_DOUBLE_EQ(p.s.run_time_jump, 50.0);
         }},
        {{"-J100+50"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.time_jump, 100.0);
             EXPECT_DOUBLE_EQ(p.s.run_time_jump, 50.0);
         }},
        {{"-J100", "-J+50"},
         [](const parsed& p) {
             // The second -J names only the part after the plus sign, so it must not clear the
             // value set by the first.
             EXPECT_DOUBLE_EQ(p.cfg.time_jump, 100.0);
             EXPECT_DOUBLE_EQ(p.s.run_time_jump, 50.0);
         }},
        // prisms
        {{"-Fk-10/-9/30/31/2x3"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.prism_mode, 1);
             // The matrix is written as rows x columns, so 2x3 means two rows of three prisms.
             EXPECT_EQ(p.cfg.prism_rows, 2);
             EXPECT_EQ(p.cfg.prism_cols, 3);
             // With a matrix given by its size, the step is the size of the box: -9 - (-10) = 1
             // along x and 31 - 30 = 1 along y, so the prisms touch.
             EXPECT_DOUBLE_EQ(p.cfg.prism_dx, 1.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_dy, 1.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[0], -10.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[1], -9.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[2], 30.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[3], 31.0);
             // A matrix of prisms also switches the maregraph output to netCDF; the single prisms
             // further down leave it off.
             EXPECT_EQ(p.cfg.mareg_netcdf, 1);
         }},
        {{"-Fk0/10/0/5/2"},
         [](const parsed& p) {
             // Here the four limits are the whole region and 2 is the step: 10/2 = 5 columns, and
             // 5/2 = 2.5 gives 3 rows.
             EXPECT_EQ(p.cfg.prism_cols, 5);
             EXPECT_EQ(p.cfg.prism_rows, 3);
             EXPECT_DOUBLE_EQ(p.cfg.prism_dx, 2.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_dy, 2.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[0], 0.0);
             // The stored box is no longer the region but its first prism, one step wide from the
             // south-west corner: 0 to 2 in both directions.
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[1], 2.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[2], 0.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[3], 2.0);
             EXPECT_EQ(p.cfg.mareg_netcdf, 1);
         }},
        {{"-Fk0/10/0/5/2/1"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.prism_cols, 5);
             // A sixth field gives y its own step: 5/1 = 5 rows, and the first prism is 2 wide and
             // 1 high.
             EXPECT_EQ(p.cfg.prism_rows, 5);
             EXPECT_DOUBLE_EQ(p.cfg.prism_dy, 1.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[1], 2.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[3], 1.0);
         }},
        {{"-Fkc30/20/2/1"},
         [](const parsed& p) {
             // In the centred form the same four slots hold the centre and the half-widths, so
             // code reading prism_box has to look at prism_mode first.
             EXPECT_EQ(p.cfg.prism_mode, 2);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[0], 30.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[1], 20.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[2], 2.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[3], 1.0);
             // The product tests both sizes at once: for positive counts it is 1 only when there
             // is one row and one column.
             EXPECT_EQ(p.cfg.prism_rows * p.cfg.prism_cols, 1);
             EXPECT_EQ(p.cfg.mareg_netcdf, 0);
         }},
        {{"-Fk0:30W/0/0/1"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.prism_box[0], -0.5);
             // A single box has no neighbour, and its steps stay 0.
             EXPECT_DOUBLE_EQ(p.cfg.prism_dx, 0.0);
             EXPECT_DOUBLE_EQ(p.cfg.prism_dy, 0.0);
             EXPECT_EQ(p.cfg.mareg_netcdf, 0);
         }},
        // Okada fault, lengths from km to m
        {{"-F45/90/80/2/10/5/1.5/100/200"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.okada, 1);
             EXPECT_DOUBLE_EQ(p.cfg.dip, 45);
             EXPECT_DOUBLE_EQ(p.cfg.strike, 90);
             EXPECT_DOUBLE_EQ(p.cfg.rake, 80);
             // Slip is already in metres and is stored unchanged; only length, width and depth to
             // the top are multiplied by 1000, as 1.5 to 1500.
             EXPECT_DOUBLE_EQ(p.cfg.slip, 2);
             EXPECT_DOUBLE_EQ(p.cfg.length, 10000);
             EXPECT_DOUBLE_EQ(p.cfg.width, 5000);
             EXPECT_DOUBLE_EQ(p.cfg.topDepth, 1500);
             EXPECT_DOUBLE_EQ(p.cfg.x_epic, 100);
             EXPECT_DOUBLE_EQ(p.cfg.y_epic, 200);
         }},
        // velocity outputs
        {{"-S"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.vel_grids, 1);
             // The sum is 2 only when both components are on, as the flags are 0 or 1.
             EXPECT_EQ(p.cfg.vel_u + p.cfg.vel_v, 2);
         }},
        {{"-Sx"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.vel_u, 1);
             EXPECT_EQ(p.cfg.vel_v, 0);
             EXPECT_EQ(p.cfg.vel_grids, 1);
         }},
        {{"-Sy"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.vel_u, 0);
             EXPECT_EQ(p.cfg.vel_v, 1);
         }},
        {{"-Sr"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.vel_r, 1);
             EXPECT_EQ(p.cfg.vel_grids, 1);
             // Asking for r alone leaves both component flags off, although velocity grids are
             // written.
             EXPECT_EQ(p.cfg.vel_u + p.cfg.vel_v, 0);
         }},
        {{"-Sn+s"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.speed_max, 1);
             // The letter n turns the velocity grids off, while the maximum speed still needs both
             // components.
             EXPECT_EQ(p.cfg.vel_grids, 0);
             EXPECT_EQ(p.cfg.vel_u + p.cfg.vel_v, 2);
         }},
        {{"-Sx+m"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.vel_at_maregs, 1);
             EXPECT_EQ(p.cfg.vel_grids, 1);
             // Velocity at the maregraphs needs both components, so +m switches on y even though
             // only x was asked for.
             EXPECT_EQ(p.cfg.vel_u + p.cfg.vel_v, 2);
         }},
        // Tracers move with both components, whatever order the options come in.
        {{"-Lin.txt,out.txt", "-Sx"},
         [](const parsed& p) { EXPECT_EQ(p.cfg.vel_u + p.cfg.vel_v, 2); }},
        // maregraphs
        {{"-T10,pts.txt"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.mareg_on, 1);
             EXPECT_EQ(p.cfg.mareg_interval, 10);
             EXPECT_EQ(p.cfg.maregs, "pts.txt");
             EXPECT_TRUE(p.cfg.outmaregs.empty());
             EXPECT_EQ(p.cfg.mareg_netcdf, 0);
         }},
        {{"-T10,pts.txt+n"},
         [](const parsed& p) {
             // The suffix +n is cut from the file name and becomes the netCDF flag.
             EXPECT_EQ(p.cfg.maregs, "pts.txt");
             EXPECT_TRUE(p.cfg.outmaregs.empty());
             EXPECT_EQ(p.cfg.mareg_netcdf, 1);
         }},
        {{"-T5,pts.txt,out.dat"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.maregs, "pts.txt");
             EXPECT_EQ(p.cfg.outmaregs, "out.dat");
         }},
        {{"-O7,gauges.out"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.mareg_interval, 7);
             EXPECT_EQ(p.cfg.outmaregs, "gauges.out");
             // The -O option gives an interval and an output name but no list of points, so it
             // does not switch maregraphs on by itself.
             EXPECT_EQ(p.cfg.mareg_on, 0);
         }},
        // energy and power
        {{"-EPS4=0.001"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.eps4, 0.001);
             // The option shares its first letter with the energy outputs, so the sum checks that
             // none of the four was switched on by mistake.
             EXPECT_EQ(p.cfg.energy + p.cfg.energy_max + p.cfg.power + p.cfg.power_max, 0);
             EXPECT_EQ(p.cfg.decim, 1);
         }},
        {{"-Epm,5"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.power_max, 1);
             // The letter m selects the maximum instead of the series, so power itself must stay
             // off.
             EXPECT_EQ(p.cfg.power, 0);
             EXPECT_EQ(p.cfg.decim, 5);
             // The loop below sets EPS4 to this value before each scan; an energy option must not
             // touch it.
             EXPECT_DOUBLE_EQ(p.eps4, 1.0e-4);
         }},
        {{"-Ep,0"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.power, 1);
             // An interval of 0 is stored as 1.
             EXPECT_EQ(p.cfg.decim, 1);
         }},
        {{"-Em"}, [](const parsed& p) { EXPECT_EQ(p.cfg.energy_max, 1); }},
        {{"-E"}, [](const parsed& p) { EXPECT_EQ(p.cfg.energy, 1); }},
        // beach masks and maximum level
        {{"-M", "-M-", "-M+run_in.grd"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.max_level, 1);
             EXPECT_EQ(p.s.do_long_beach, 1);
             // The bare -M- form takes a default file name, while -M+ followed by a name uses that
             // name. The three forms set separate fields and can be combined.
             EXPECT_EQ(p.cfg.long_beach_file, "long_beach.grd");
             EXPECT_EQ(p.s.do_short_beach, 1);
             EXPECT_EQ(p.cfg.short_beach_file, "run_in.grd");
         }},
        {{"-M-retreat.grd"},
         [](const parsed& p) {
             // Asking for a beach mask does not ask for the maximum level as well.
             EXPECT_EQ(p.cfg.max_level, 0);
             EXPECT_EQ(p.cfg.long_beach_file, "retreat.grd");
         }},
        // hot start and momentum grids
        {{"-Hmx.grd,my.grd,120"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.hot_start, 1);
             EXPECT_EQ(p.cfg.momentM, "mx.grd");
             EXPECT_EQ(p.cfg.momentN, "my.grd");
             EXPECT_DOUBLE_EQ(p.cfg.start_time, 120.0);
             // With file names -H reads a hot start; without them, as in the next row, it writes
             // momentum grids. The two meanings must not be set together.
             EXPECT_EQ(p.cfg.momentum_grids, 0);
         }},
        {{"-H"}, [](const parsed& p) { EXPECT_EQ(p.cfg.momentum_grids, 1); }},
        {{"-Hs,whatever"},
         [](const parsed& p) { EXPECT_EQ(p.cfg.hot_start + p.cfg.momentum_grids, 0); }},
        // tracers and linear equations
        {{"-Lin.txt,out.txt+n"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.tracers_on, 1);
             EXPECT_EQ(p.cfg.in_fname, "in.txt");
             EXPECT_EQ(p.cfg.out_fname, "out.txt");
             // With file names -L means tracers and leaves the equations nonlinear; the bare form
             // in the next row does the opposite.
             EXPECT_EQ(p.s.linear, 0);
         }},
        {{"-L"},
         [](const parsed& p) {
             EXPECT_EQ(p.s.linear, 1);
             EXPECT_EQ(p.cfg.tracers_on, 0);
         }},
        // scalars and flags
        {{"-N0"}, [](const parsed& p) { EXPECT_EQ(p.cfg.n_cycles, 0); }},
        {{"-N2147483647"}, [](const parsed& p) { EXPECT_EQ(p.cfg.n_cycles, 2147483647); }},
        // blanks around a number are no other characters; a fraction is cut
        {{"-t 2 ", "-N2.9", "-Gw,0"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.dt, 2.0);
             // A count given as 2.9 is cut to 2, not rounded to 3.
             EXPECT_EQ(p.cfg.n_cycles, 2);
             EXPECT_EQ(p.cfg.grid_interval, 0);
         }},
        {{"-R10E/11e/1n/2N"},
         [](const parsed& p) {
             // The hemisphere letters are accepted in upper and lower case, and E and N leave the
             // sign alone.
             EXPECT_DOUBLE_EQ(p.cfg.region[0], 10.0);
             EXPECT_DOUBLE_EQ(p.cfg.region[1], 11.0);
             EXPECT_DOUBLE_EQ(p.cfg.region[3], 2.0);
         }},
        {{"-N-5"}, [](const parsed& p) { EXPECT_EQ(p.cfg.n_cycles, -5); }},
        {{" "}, [](const parsed& p) { EXPECT_EQ(p.cfg.n_cycles, 1010); }},
        {{"-t0.5"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.dt, 0.5);
         }},
        {{"-C"},
         [](const parsed& p) {
             EXPECT_EQ(p.s.coriolis, 1);
             // A bare -C leaves the latitude at -100, outside the range of real latitudes. Whether
             // that is acceptable depends on the grid type, which the checks after the scan
             // decide.
             EXPECT_DOUBLE_EQ(p.s.coriolis_lat, -100.0);
         }},
        {{"-C-30.5"}, [](const parsed& p) { EXPECT_DOUBLE_EQ(p.s.coriolis_lat, -30.5); }},
        {{"-Q1.5"}, [](const parsed& p) { EXPECT_DOUBLE_EQ(p.cfg.z_offset, 1.5); }},
        {{"-Alrun.sww"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.sww, 1);
             EXPECT_EQ(p.cfg.sww_dry_stage, 1);
             // The letter l sets the flag but also stays in the file name, so the name is lrun.sww
             // and not run.sww.
             EXPECT_EQ(p.cfg.sww_file, "lrun.sww");
         }},
        {{"-D"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.total_depth, 1);
             // Asking for total depth clears the plain height flag; the checks after the scan can
             // turn the pair round again.
             EXPECT_EQ(p.cfg.plain_height, 0);
         }},
        // a grid declared Cartesian: no geographic flag, detection off
        {{"-fc"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.cartesian, 1);
             EXPECT_EQ(p.cfg.geographic, 0);
         }},
        // arrival grids, quick-look picture, pre-flight check
        {{"-a"},
         [](const parsed& p) {
             EXPECT_EQ(p.cfg.arrival, 1);
             // The threshold without a number is 0.01 m; the next row replaces it with 0.05.
             EXPECT_DOUBLE_EQ(p.cfg.arrival_threshold, 0.01);
             EXPECT_EQ(p.cfg.preflight, 0);
             EXPECT_TRUE(p.cfg.quicklook_file.empty());
         }},
        {{"-a0.05", "-Imax.png", "-P"},
         [](const parsed& p) {
             EXPECT_DOUBLE_EQ(p.cfg.arrival_threshold, 0.05);
             EXPECT_EQ(p.cfg.quicklook_file, "max.png");
             EXPECT_EQ(p.cfg.max_level, 1);  // the picture shows the maximum
             EXPECT_EQ(p.cfg.preflight, 1);
         }},
        // boundary transfer of earlier releases for nested grids
        {{"-b"}, [](const parsed& p) { EXPECT_EQ(p.s.old_nest_transfer, 1); }},
        {{"-U"}, [](const parsed& p) { EXPECT_EQ(p.s.old_nest_transfer, 0); }},
        {{"-U", "-V", "-i", "-f", "-e", "-c5", "-nbase", "-Bbc.txt"},
         [](const parsed& p) {
             EXPECT_EQ(p.s.two_way, 1);
             EXPECT_EQ(p.cfg.verbose, 1);
             // The -i option switches something off: interp_nested goes to 0. The -c5 in the same
             // row has no assertion of its own and is only required to pass without a message.
             EXPECT_EQ(p.cfg.interp_nested, 0);
             EXPECT_EQ(p.cfg.geographic, 1);
             EXPECT_EQ(p.cfg.cartesian, 0);
             EXPECT_EQ(p.cfg.most, 1);
             EXPECT_EQ(p.cfg.most_base, "base");
             EXPECT_EQ(p.cfg.BCfile, "bc.txt");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        // An earlier row sets EPS4 to 0.001, and the scan does not restore it, so each row starts
        // again from the same value.
        EPS4 = 1.0e-4;
        const parsed p = parse(c.args);
        EXPECT_EQ(p.ret, 0);
        EXPECT_EQ(p.cfg.error_count, 0);
        // Even a warning fails the row, since standard error must be empty.
        EXPECT_EQ(p.err, "");
        c.check(p);
    }
}

// Checks how the number asked for with -x is limited by the processor count that the environment
// gives.
TEST_F(Options, WorkerCountFollowsNumberOfProcessors) {
    struct row {
        const char* procs;
        const char* opt;
        int workers;
    };
    // The upper limit is the larger of 64 and the processor count: 200 becomes 64 with 8
    // processors but 96 with 96. Zero and negative requests become 1, and -xa takes the processor
    // count.
    const row rows[] = {
        {"8", "-xa", 8},    {"8", "-x200", 64}, {"8", "-x0", 1},   {"8", "-x-3", 1},
        {"8", "-x3", 3},    {"96", "-x200", 96}, {"96", "-xa", 96}, {"96", "-x70", 70},
        {"96", nullptr, 96},  // without -x: the environment value, no cap
        {"8", nullptr, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.procs) + " " + (r.opt ? r.opt : "(none)"));
        // This guard sits inside the fixture's own one and gives the variable back its value of 8
        // at the end of each pass.
        env_guard g("NUMBER_OF_PROCESSORS", r.procs);
        // A single blank stands for no option, because an empty argument list would print the
        // usage text instead.
        const parsed p = r.opt ? parse({r.opt}) : parse({" "});
        EXPECT_EQ(p.cfg.error_count, 0);
        EXPECT_EQ(p.s.n_workers, r.workers);
    }
}

// Only the leading number counts, so 6cores gives 6; text without a number, an empty value, zero
// and negatives all give 1, so there is at least one worker.
TEST(ProcessorCount, ReadsTheEnvironmentAsADecimalNumber) {
    struct row {
        const char* value;
        int expected;
    };
    const row rows[] = {{"8", 8}, {" 12", 12}, {"6cores", 6}, {"abc", 1}, {"", 1}, {"0", 1},
                        {"-4", 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("NUMBER_OF_PROCESSORS=") + r.value);
        env_guard g("NUMBER_OF_PROCESSORS", r.value);
        EXPECT_EQ(processor_count(), r.expected);
    }
}

TEST(ProcessorCount, UnsetUsesTheAffinityMask) {
    // A null value removes the variable for this test, which forces the other way of counting.
    env_guard g("NUMBER_OF_PROCESSORS", nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 asks for the calling thread's mask. The test stops here on failure, as the
    // comparison below would have nothing to compare with.
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(processor_count(), CPU_COUNT(&set));
    nest_state s;
    init_nest_state(s);
    // The initial state already carries this count, before an option has been scanned.
    EXPECT_EQ(s.n_workers, CPU_COUNT(&set));
}

// One row of the table of bad options, with the complete text expected rather than a fragment, so
// a missing or additional line fails.
struct error_case {
    std::vector<std::string> args;
    std::string message;  // whole standard error
    int errors;
};

// Every bad option prints its line and counts;
// the scan goes on and the parser asks for exit status -1.
TEST_F(Options, BadOptionsAreReportedAndCounted) {
    // Builds the message for limits in the wrong order; the noun tells an output region from a
    // prism box, which share the same rules.
    auto reversed = [](const std::string& opt, const std::string& noun, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, the " + noun + " " + text +
               " is empty or reversed: west must be less than east and south less than north.\n";
    };
    // Builds the message for text that does not read as four limits at all, which is reported
    // instead of the order message, not together with it.
    auto not_region = [](const std::string& opt, const std::string& noun, const std::string& text) {
        return "PELAGO: Error, " + opt + " option, '" + text + "' is not a " + noun +
               " west/east/south/north.\n";
    };
    const std::string long_name(256, 'a');
    // The two names lie on either side of the limit: 255 characters are accepted and 256 are
    // refused.
    const std::string max_name(255, 'a');
    // Some rows hold arithmetic. The region 10:30W/10:40W runs from -10.5 to -10.67 and is
    // reversed. A step of 5 over a width of 1 gives 0.2, hence no prism. 70000 x 70000 is 4.9e9,
    // above 2147483647. The number 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32
    // bits. A stem of 253 characters passes the limit once .nc is added, making 256.
    const std::vector<error_case> cases = {
        {{"-K"}, "PELAGO: Unknown option -K\n", 1},
        {{"-"}, "PELAGO: Unknown option -\n", 1},
        {{"a.grd", "b.grd", "c.grd"}, "PELAGO: Wrong option c.grd (misses the minus sign)\n", 1},
        {{"-F1/2/3/4/5/6/7/8"}, "PELAGO: Error, -F option, must provide all 9 parameters.\n", 1},
        {{"-Hmx.grd"},
         "PELAGO: Error, -H option (Hot start), must provide names of moment_X, moment_Y "
         "files.\n",
         1},
        {{"-Lin.txt"}, "PELAGO: Error, -L option, must provide at least the tracers file name\n",
         1},
        {{"-O10"}, "PELAGO: Error, -O option, must provide interval and output maregs file name\n",
         1},
        {{"-T10"},
         "PELAGO: Error, -T option, must provide at least a interval and maregs file name\n", 1},
        {{"-EPS4=0"},
         "PELAGO: Error, -EPS4= option, the depth threshold must be a positive number (got 0).\n",
         1},
        // region texts: the option and the text it was given
        {{"-R5/4/30/40"}, reversed("-R", "region", "5/4/30/40"), 1},
        {{"-R0/1/40/30"}, reversed("-R", "region", "0/1/40/30"), 1},
        {{"-R5000/4000/0/1000"}, reversed("-R", "region", "5000/4000/0/1000"), 1},
        {{"-R0/0/0/1"}, reversed("-R", "region", "0/0/0/1"), 1},  // empty
        {{"-R10:30W/10:40W/0/1"}, reversed("-R", "region", "10:30W/10:40W/0/1"), 1},
        {{"-R0/1/0"}, not_region("-R", "region", "0/1/0"), 1},
        {{"-R"}, not_region("-R", "region", ""), 1},
        {{"-R0/1/x/5"}, not_region("-R", "region", "0/1/x/5"), 1},
        {{"-R0/1/0/1r"}, not_region("-R", "region", "0/1/0/1r"), 1},
        {{"-R0/1abc/0/1"}, not_region("-R", "region", "0/1abc/0/1"), 1},
        {{"-R0/1:3:4:5/0/1"}, not_region("-R", "region", "0/1:3:4:5/0/1"), 1},
        {{"-R0/nan/0/1"}, not_region("-R", "region", "0/nan/0/1"), 1},
        {{"-R-inf/1/0/1"}, not_region("-R", "region", "-inf/1/0/1"), 1},
        {{"-Fk30/20/2/1"}, reversed("-Fk", "prism box", "30/20/2/1"), 1},
        {{"-Fk50000/50000/50000/50000"},
         reversed("-Fk", "prism box", "50000/50000/50000/50000"), 1},
        {{"-Fk0/1/0/1x/2x2"}, not_region("-Fk", "prism box", "0/1/0/1x"), 1},
        {{"-Fkc30/20/2"}, "PELAGO: Error, -Fkc option, '30/20/2' is not a prism centre x/y/nx/ny.\n",
         1},
        {{"-R0/1/0/1/2"}, "PELAGO: Error, -R option, more than four fields in -R0/1/0/1/2\n", 1},
        {{"-Fk0/1/0/1/1/1/1"},
         "PELAGO: Error, -Fk option, more than six slash-separated fields in -Fk0/1/0/1/1/1/1\n", 1},
        // prism matrices that hold no prism would never end
        {{"-Fk0/1/0/1/0x3"},
         "PELAGO: Error, -Fk option, the prism matrix must have at least one row and one "
         "column.\n",
         1},
        {{"-Fk0/1/0/1/5"},
         "PELAGO: Error, -Fk option, the prism matrix must have at least one row and one "
         "column.\n",
         1},
        {{"-Fk0/1/0/1/1/0"}, "PELAGO: Error, -Fk option, the prism step dy must not be 0.\n", 1},
        {{"-Fk0/1e300/0/1/1e-300"},
         "PELAGO: Error, -Fk option, the prism matrix has more than 2147483647 prisms.\n", 1},
        {{"-Fk0/1/0/1/70000x70000"},
         "PELAGO: Error, -Fk option, the prism matrix has more than 2147483647 prisms.\n", 1},
        {{"-X1,2,3,4,5,6,7,8,9,10,11"},
         "PELAGO: Error, -X option, more than 10 Manning coefficients (one per level).\n", 1},
        // required numbers that are not numbers
        {{"-tabc"}, "PELAGO: Error, -t option, 'abc' is not a number.\n", 1},
        {{"-Nxyz"}, "PELAGO: Error, -N option, 'xyz' is not a number.\n", 1},
        {{"-N"}, "PELAGO: Error, -N option, '' is not a number.\n", 1},
        {{"-xq"}, "PELAGO: Error, -x option, 'q' is not a number.\n", 1},
        {{"-Xfast"}, "PELAGO: Error, -X option, 'fast' is not a number.\n", 1},
        {{"-Jsoon"}, "PELAGO: Error, -J option, 'soon' is not a number.\n", 1},
        {{"-EPS4=small"}, "PELAGO: Error, -E option, 'small' is not a number.\n", 1},
        {{"-Gout,ten"}, "PELAGO: Error, -G option, 'ten' is not a number.\n", 1},
        // a number followed by other characters is no number
        {{"-t2xyz"}, "PELAGO: Error, -t option, '2xyz' is not a number.\n", 1},
        {{"-N10x"}, "PELAGO: Error, -N option, '10x' is not a number.\n", 1},
        {{"-Gwave,10s"}, "PELAGO: Error, -G option, '10s' is not a number.\n", 1},
        {{"-T10m,pts.txt"}, "PELAGO: Error, -T option, '10m' is not a number.\n", 1},
        {{"-X0.025a"}, "PELAGO: Error, -X option, '0.025a' is not a number.\n", 1},
        {{"-C30N"}, "PELAGO: Error, -C option, '30N' is not a number.\n", 1},
        {{"-Fk0/1/0/1/2x3y"}, "PELAGO: Error, -Fk option, '3y' is not a number.\n", 1},
        {{"-F1/2/3/4/5/6/7/8/9km"}, "PELAGO: Error, -F option, '9km' is not a number.\n", 1},
        {{"-F1/2/3/4/5/6/7/8/9/10"},
         "PELAGO: Error, -F option, more than 9 parameters in -F1/2/3/4/5/6/7/8/9/10\n", 1},
        // numbers that are not finite
        {{"-Cnan"}, "PELAGO: Error, -C option, 'nan' is not a finite number.\n", 1},
        {{"-tinf"}, "PELAGO: Error, -t option, 'inf' is not a finite number.\n", 1},
        {{"-t1e400"}, "PELAGO: Error, -t option, '1e400' is not a finite number.\n", 1},
        {{"-Q-Infinity"}, "PELAGO: Error, -Q option, '-Infinity' is not a finite number.\n", 1},
        {{"-J+nan"}, "PELAGO: Error, -J option, 'nan' is not a finite number.\n", 1},
        {{"-F1/2/3/4/5/6/7/nan/9"}, "PELAGO: Error, -F option, 'nan' is not a finite number.\n",
         1},
        {{"-EPS4=inf"}, "PELAGO: Error, -E option, 'inf' is not a finite number.\n", 1},
        // counts beyond 32 bits are refused, not clamped
        {{"-N99999999999"},
         "PELAGO: Error, -N option, '99999999999' is beyond the range of a 32-bit integer "
         "(-2147483648 to 2147483647).\n",
         1},
        {{"-N-2147483649"},
         "PELAGO: Error, -N option, '-2147483649' is beyond the range of a 32-bit integer "
         "(-2147483648 to 2147483647).\n",
         1},
        {{"-Gwave,99999999999"},
         "PELAGO: Error, -G option, '99999999999' is beyond the range of a 32-bit integer "
         "(-2147483648 to 2147483647).\n",
         1},
        {{"-x4294967297"},
         "PELAGO: Error, -x option, '4294967297' is beyond the range of a 32-bit integer "
         "(-2147483648 to 2147483647).\n",
         1},
        {{"-d101"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got 101).\n",
         1},
        {{"-d-1"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got -1).\n",
         1},
        // a fraction is no count of passes, not even one that truncates into range
        {{"-d1.5"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got 1.5).\n",
         1},
        {{"-d-0.5"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got -0.5).\n",
         1},
        {{"-d100.9"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got 100.9).\n",
         1},
        {{"-d99999999999"},
         "PELAGO: Error -d option. The number of correction passes must be a whole number from 0 "
         "to 100 (got 99999999999).\n",
         1},
        // a negative saving interval
        {{"-Gwave,-10"},
         "PELAGO: Error, -G option, the saving interval must not be negative (got -10).\n", 1},
        {{"-Zrun,-1"},
         "PELAGO: Error, -Z option, the saving interval must not be negative (got -1).\n", 1},
        // one error per bad option, all of them reported
        {{"-t2xyz", "-Cnan", "-N99999999999"},
         "PELAGO: Error, -t option, '2xyz' is not a number.\n"
         "PELAGO: Error, -C option, 'nan' is not a finite number.\n"
         "PELAGO: Error, -N option, '99999999999' is beyond the range of a 32-bit integer "
         "(-2147483648 to 2147483647).\n",
         3},
        // texts beyond their limits are refused, not truncated
        {{"-B" + long_name}, "PELAGO: Error, -B option, file name longer than 255 characters.\n",
         1},
        {{long_name}, "PELAGO: Error, bathymetry grid name longer than 255 characters.\n", 1},
        {{"-G" + long_name + ",10"},
         "PELAGO: Error, -G option, grid name stem longer than 255 characters.\n", 1},
        {{"-Z" + std::string(253, 'z') + ",10"},
         "PELAGO: Error, -Z option, grid name stem longer than 255 characters.\n", 1},
        {{"-T10," + std::string(125, 'p')},
         "PELAGO: Error, -T option, text longer than 127 characters.\n", 1},
        {{"-a0"}, "PELAGO: Error -a option. The arrival threshold must be a positive number of "
                  "metres (got 0).\n", 1},
        {{"-a-0.1"}, "PELAGO: Error -a option. The arrival threshold must be a positive number of "
                     "metres (got -0.1).\n", 1},
        {{"-ax"}, "PELAGO: Error, -a option, 'x' is not a number.\n", 1},
        {{"-I"}, "PELAGO: Error -I option. Must provide the name of the PNG file.\n", 1},
        // several errors in one scan are all reported
        {{"-K", "a", "b", "c", "-W"},
         "PELAGO: Unknown option -K\nPELAGO: Wrong option c (misses the minus sign)\n"
         "PELAGO: Unknown option -W\n",
         3},
    };
    for (const auto& c : cases) {
        // Some arguments are 256 characters long, so the label is cut to keep failure messages
        // readable.
        SCOPED_TRACE(join(c.args).substr(0, 80));
        const parsed p = parse(c.args);
        EXPECT_EQ(p.ret, -1);
        // The count matters beside the return value, which is -1 for one error as well as for
        // three.
        EXPECT_EQ(p.cfg.error_count, c.errors);
        EXPECT_EQ(p.err, c.message);
    }

    // The limits themselves are accepted.
    const parsed ok = parse({"-B" + max_name, max_name, "-Z" + std::string(252, 'z') + ",10",
                             "-T10," + std::string(124, 'p')});
    // All four limits are reached in one scan: 255 for both names, 252 + 3 for the stem with .nc,
    // and 3 + 124 = 127 for the text after -T.
    EXPECT_EQ(ok.ret, 0);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.cfg.BCfile, max_name);
    EXPECT_EQ(ok.cfg.nc3d_file.size(), 255u);
}

// Some messages leave the run able to start: the return value stays 0 even where the text begins
// with the word Error.
TEST_F(Options, WarningsOfTheScanCountNoError) {
    const parsed twice = parse({"-T10,a.txt", "-T5,b.txt"});
    EXPECT_EQ(twice.ret, 0);
    EXPECT_EQ(twice.err,
              "PELAGO: Error, this option is not to be used when maregraphs were transmitted in "
              "input\n        Ignoring it.\n");
    // The first -T wins as a whole; neither the file nor the interval of the second may replace
    // it.
    EXPECT_EQ(twice.cfg.maregs, "a.txt");
    EXPECT_EQ(twice.cfg.mareg_interval, 10);

    const parsed dot = parse({"-T2.5,a.txt"});
    EXPECT_EQ(dot.ret, 0);
    EXPECT_EQ(dot.err,
              "PELAGO: WARNING, 'int' in option -T<int> must be an integer number. Expect "
              "surprises.\n");
    // The fraction is cut off, so 2.5 becomes an interval of 2.
    EXPECT_EQ(dot.cfg.mareg_interval, 2);
}

// Calls the region parser directly, since its return value is the number of faults and not just
// success or failure.
TEST(ParseRegion, ResultAndStoredFields) {
    // Starting from 7 makes a limit that is not stored show up in the sum below.
    double w = 7, e = 7, s = 7, n = 7;
    EXPECT_EQ(parse_region("-R1/2/3/4", w, e, s, n), 0);
    // The sum 1 + 2 + 3 + 4 = 10 checks all four outputs in one line.
    EXPECT_DOUBLE_EQ(w + e + s + n, 10.0);
    // The first two characters are always skipped.
    EXPECT_EQ(parse_region("kc1:30:00/2/3/4", w, e, s, n), 0);
    // The text 1:30:00 is one degree and thirty minutes, 1 + 30/60 = 1.5.
    EXPECT_DOUBLE_EQ(w, 1.5);
    // Reversed limits, a trailing 'r', both: each fault adds one.
    EXPECT_EQ(parse_region("-R2/1/3/4", w, e, s, n), 1);
    EXPECT_EQ(parse_region("-R1/2/3/4r", w, e, s, n), 1);
    // The reversed limits and the trailing r are counted separately, which gives 2.
    EXPECT_EQ(parse_region("-R2/1/3/4r", w, e, s, n), 2);
    // More than four fields: only the first four are stored.
    w = e = s = n = 0;
    EXPECT_EQ(parse_region("-R1/2/3/4/5/6/7/8/9", w, e, s, n), 1);
    // The first four fields are stored even though the call reports a fault, so a caller must test
    // the result before using them.
    EXPECT_DOUBLE_EQ(n, 4.0);
    // Short and empty texts are malformed, not out of bounds.
    EXPECT_EQ(parse_region("-R", w, e, s, n), 1);
    EXPECT_EQ(parse_region("", w, e, s, n), 1);
    // A field has at most degrees, minutes and seconds, so a fourth part makes it malformed.
    EXPECT_EQ(parse_region("-R1:2:3:4/2/3/4", w, e, s, n), 1);
    // An empty field is not read as 0.
    EXPECT_EQ(parse_region("-R//3/4", w, e, s, n), 1);
}

// One row for the checks that run once all options are known. The number of errors is kept apart
// from the message, since a warning prints text without adding to it.
struct check_case {
    std::vector<std::string> args;
    std::string message;
    int errors;
    // May be null when the row only concerns the message; the loop tests it before the call.
    std::function<void(const run_config&, const nest_state&)> check;
};

// These rows cover conditions that need more than one option, so the scan alone has to accept each
// of them.
TEST_F(Options, ChecksAfterTheScan) {
    const std::vector<check_case> cases = {
        {{"-t1", "-M"}, "", 0,
         [](const run_config& c, const nest_state&) {
             EXPECT_EQ(c.max_grid, 1);
             // The maximum grid alone counts as an output, so neither the missing output nor the
             // missing interval is reported.
             EXPECT_EQ(c.any_grid, 1);
         }},
        {{"-t1"},
         "Nothing selected for output (grids, or maregraphs), exiting\n"
         "PELAGO: Error, -G or -Z option. MUST provide saving interval\n",
         2, nullptr},
        {{"-t1", "-Gout"}, "PELAGO: Error, -G or -Z option. MUST provide saving interval\n", 1,
         nullptr},
        // The arrival grids, like the maximum, need no saving interval.
        {{"-t1", "-a"}, "", 0,
         [](const run_config& c, const nest_state&) {
             EXPECT_EQ(c.any_grid, 1);
             // Arrival grids set any_grid but not max_grid, which stays reserved for the maxima.
             EXPECT_EQ(c.max_grid, 0);
         }},
        {{"-t1", "-T10,pts.txt"}, "", 0,
         [](const run_config& c, const nest_state&) { EXPECT_EQ(c.any_grid, 0); }},
        {{"-t1", "-Epm"}, "", 0,
         [](const run_config& c, const nest_state&) { EXPECT_EQ(c.max_grid, 1); }},
        {{"-t1", "-Gout,10", "-D", "-Arun.sww"},
         "WARNING: Total water option is not compatible with ANUGA|MOST outputs. Ignoring\n", 0,
         [](const run_config& c, const nest_state&) {
             EXPECT_EQ(c.total_depth, 0);
             // The total depth request is withdrawn and the plain height put back in its place, so
             // the run goes on with one of the two.
             EXPECT_EQ(c.plain_height, 1);
         }},
        {{"-t1", "-M", "-Fk0/1/0/1", "bat.grd", "src.grd"},
         "WARNING: Source file is ignored when -Fk option is used.\n", 0, nullptr},
        {{"-t1", "-M", "-fc", "-f"},
         "PELAGO: Error -f option. -f (geographical coordinates) and -fc (Cartesian coordinates) "
         "exclude each other.\n",
         1, nullptr},
        {{"-M"},
         "PELAGO: Error -t option. Time step of simulation not provided or negative.\n", 1,
         nullptr},
        {{"-t0", "-M"},
         "PELAGO: Error -t option. Time step of simulation not provided or negative.\n", 1,
         nullptr},
        {{"-t-2", "-M"},
         "PELAGO: Error -t option. Time step of simulation not provided or negative.\n", 1,
         nullptr},
        {{"-t1", "-M", "-A"}, "PELAGO: Error -A option. Must provide a name for the .SWW file.\n",
         1, nullptr},
        {{"-t1", "-Gout,10", "-H", "-Sx"},
         "PELAGO: Error -S / -H options. Can only select one off velocity OR momentum output.\n",
         1, nullptr},
        {{"-t1", "-Gout,10", "-H", "-Lin.txt,out.txt"},
         "PELAGO: Error -S / -H options. Can only select one off velocity OR momentum output.\n",
         1, nullptr},
        {{"-t1", "-M", "-C"},
         "PELAGO: Error -C option. For cartesian grids must provide the South latitude. "
         "Ignoring Corilis request.\n",
         0, [](const run_config&, const nest_state& s) { EXPECT_EQ(s.coriolis, 0); }},
        {{"-t1", "-M", "-C", "-f"}, "", 0,
         [](const run_config&, const nest_state& s) { EXPECT_EQ(s.coriolis, 1); }},
        {{"-t1", "-M", "-C30"}, "", 0,
         [](const run_config&, const nest_state& s) { EXPECT_EQ(s.coriolis, 1); }},
        {{"-t1", "-M", "-X0.025"}, "", 0,
         [](const run_config&, const nest_state& s) {
             // The check replaces each coefficient n by 4.9 n^2: 4.9 * 0.025 * 0.025 = 0.0030625.
             // Running it twice on one state would therefore square the values again.
             for (double m : s.manning) EXPECT_NEAR(m, 0.0030625, 1e-15);
         }},
        {{"-t1", "-M", "-X0.03,0.02"}, "", 0,
         [](const run_config&, const nest_state& s) {
             EXPECT_NEAR(s.manning[0], 4.9 * 0.03 * 0.03, 1e-15);
             EXPECT_NEAR(s.manning[1], 4.9 * 0.02 * 0.02, 1e-15);
             // A level without a coefficient stays exactly 0, so an exact comparison is right
             // here.
             EXPECT_EQ(s.manning[2], 0.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        // Not const, because the checks correct the settings they are given.
        parsed p = parse(c.args);
        // A row that already fails in the scan ends the test, since its later results would mean
        // nothing.
        ASSERT_EQ(p.ret, 0);
        testing::internal::CaptureStderr();
        const int added = post_scan_checks(p.cfg, p.s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(added, c.errors);
        // The scan left the count at 0, so the total must equal the number just added; this shows
        // that the checks both return their errors and record them.
        EXPECT_EQ(p.cfg.error_count, c.errors);
        if (c.check) c.check(p.cfg, p.s);
    }
}

// Covers the text of the command line and its length limit, both of which count the blank after
// the last argument.
TEST(CmdLine, EveryArgumentFollowedByOneBlank) {
    std::vector<std::string> args{"pelago", "bat.grd", "-t1", "-Gout,10"};
    std::vector<char*> argv;
    // The argument count is passed separately here, so no closing null pointer is added.
    for (auto& a : args) argv.push_back(a.data());
    run_config cfg;
    cfg.cmd_line = command_line_text(4, argv.data());
    EXPECT_EQ(cfg.cmd_line, "pelago bat.grd -t1 -Gout,10 ");
    EXPECT_EQ(check_command_line_length(cfg), 0);

    // 511 characters fit; one more does not.
    std::string fill(511 - 7 - 1, 'x');
    args = {"pelago", fill};
    // The pointers are taken again after each assignment to args, as the old ones may refer to
    // released strings.
    argv = {args[0].data(), args[1].data()};
    cfg.cmd_line = command_line_text(2, argv.data());
    EXPECT_EQ(check_command_line_length(cfg), 0);
    // The name and its blank take 7 characters and the final blank 1, so 503 characters of fill
    // make 511.
    EXPECT_EQ(cfg.cmd_line.size(), 511u);
    fill += 'x';
    args = {"pelago", fill};
    argv = {args[0].data(), args[1].data()};
    cfg.cmd_line = command_line_text(2, argv.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_command_line_length(cfg), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PELAGO: Error, the command line is longer than 511 characters.\n");
    EXPECT_EQ(cfg.error_count, 1);
    // A text that is too long is cleared, not cut, so no partial command line is kept.
    EXPECT_TRUE(cfg.cmd_line.empty());
}

TEST_F(Options, UsageOnlyWithoutArguments) {
    const parsed none = parse({});
    // The value 1 tells the usage text apart from a good scan, 0, and from a scan with errors, -1.
    EXPECT_EQ(none.ret, 1);
    std::istringstream in(none.err);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Stops the test on a wrong number of lines, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 97u);
    EXPECT_EQ(lines[0], "PELAGO - A tsunami maker (pelago 0.1.0)\t\t-- With DISCHARGE limit.");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2],
              "pelago bathy.grd initial.grd [-1<bat_lev1>] [-2<bat_lev2>] [-3<...>] "
              "[-G|Z<name>[+lev],<int>] [-A<fname.sww>]");
    EXPECT_EQ(lines[7], "\t-A <name> save result as a .SWW ANUGA format file");
    EXPECT_EQ(lines[25], "\t-Fk.../dx[/dy]. Given the w/e/s/n region (Pixel registration) loop "
                         "over the number of prisms");
    EXPECT_EQ(lines[67],
              "\t-x <n> Number of cores to use in the parallel run [Default is max in machine].");
    // The options added later come after the original text.
    EXPECT_EQ(lines[68], "       [-a[<threshold>]] [-I<file.png>] [-P] [-fc]");
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the line and leaves its end free.
    EXPECT_EQ(lines[77].rfind("\t   expected run time", 0), 0u) << lines[77];
    EXPECT_EQ(lines[78].rfind("\t-fc The grids are Cartesian", 0), 0u) << lines[78];
    EXPECT_EQ(lines[81], "       [-F@<fault_file>] [-Fh] [-Fw] [-Fr] [-Fo<source.grd>]");
    EXPECT_EQ(lines[90], "       [-b]");
    EXPECT_EQ(lines[91].rfind("\t-b Nested grids take their boundary fluxes", 0), 0u) << lines[91];
    // Reading line by line hides whether the last line was ended, so the final newline is checked
    // on the whole text.
    EXPECT_EQ(none.err.back(), '\n');

    // Any argument at all, even a single blank, suppresses the usage text.
    const parsed blank = parse({" "});
    EXPECT_EQ(blank.ret, 0);
    EXPECT_EQ(blank.err, "");
}

TEST_F(Options, FaultFileFormAndTheNineNumberForm) {
    // These arguments supply a bathymetry grid, a time step and an output, so the messages seen
    // below come from the fault options alone.
    const std::vector<std::string> base{"b.grd", "-t1", "-Gout,10"};
    // Adds the given options behind the common ones and scans the result afresh, so nothing
    // carries over between cases.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return parse(a);
    };
    const parsed file = with({"-F@faults.txt"});
    EXPECT_EQ(file.cfg.error_count, 0) << file.err;
    // A fault file and the nine numbers set the same flag; a name in fault_file is what tells the
    // two apart.
    EXPECT_EQ(file.cfg.okada, 1);
    EXPECT_EQ(file.cfg.fault_file, "faults.txt");

    const parsed nine = with({"-F30/20/90/2.5/40/20/5/-9.7/36.1"});
    EXPECT_EQ(nine.cfg.error_count, 0) << nine.err;
    EXPECT_TRUE(nine.cfg.fault_file.empty());
    EXPECT_EQ(nine.cfg.dip, 30);
    // The width is given in km and stored in metres: 20 becomes 20000.
    EXPECT_EQ(nine.cfg.width, 20000);
    EXPECT_EQ(nine.cfg.y_epic, 36.1);

    const parsed mods = with({"-F@faults.txt", "-Fh", "-Fw", "-Fosrc.grd"});
    EXPECT_EQ(mods.cfg.error_count, 0) << mods.err;
    EXPECT_EQ(mods.cfg.horizontal_term, 1);
    EXPECT_EQ(mods.cfg.kajiura, 1);
    // The name follows the letter o directly, so -Fosrc.grd gives src.grd.
    EXPECT_EQ(mods.cfg.source_grid_out, "src.grd");
    struct bad {
        std::string arg, message;
    };
    for (const bad& b : {bad{"-Fhx", "PELAGO: Error, -Fh option takes no value (-Fhx).\n"},
                         bad{"-Fw1", "PELAGO: Error, -Fw option takes no value (-Fw1).\n"},
                         bad{"-Fo", "PELAGO: Error, -Fo option, give the name of the grid.\n"}}) {
        const parsed p = with({"-F@faults.txt", b.arg});
        EXPECT_EQ(p.cfg.error_count, 1) << b.arg;
        // The message is searched for within the output here, not compared with all of it.
        EXPECT_NE(p.err.find(b.message), std::string::npos) << p.err;
    }
    // The modifiers of a fault need a fault.
    parsed alone = with({"-Fh"});
    testing::internal::CaptureStderr();
    // The scan cannot refuse -Fh on its own, because the fault may come later on the command line;
    // only the check after the scan knows that none was given.
    EXPECT_EQ(post_scan_checks(alone.cfg, alone.s), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "PELAGO: Error, -Fh, -Fw and -Fr modify a fault source: give -F or -F@<file> as "
                  "well.\n"),
              std::string::npos);

    const parsed empty = with({"-F@"});
    EXPECT_EQ(empty.cfg.error_count, 1);
    // An -F@ without a name must not leave a fault source switched on.
    EXPECT_EQ(empty.cfg.okada, 0);
    EXPECT_NE(empty.err.find("PELAGO: Error, -F@ option, give the name of a fault file.\n"),
              std::string::npos)
        << empty.err;
}
