// Surfer grids of the save level: names, window and half-cell shifts, the
// series values, the running maxima and the final grids, read back from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "io/surfer.h"
#include "output/grid_outputs.h"
#include "solver/state.h"

using namespace pelago;

namespace {

constexpr double g = 9.806199203;

struct grid_file {
    grid_header h{};
    std::vector<double> v;
    int nx() const { return h.nx; }
    double at(int c, int r) const { return v[static_cast<std::size_t>(r) * h.nx + c]; }
};

grid_file read_back(const std::string& path) {
    grid_file f;
    if (read_grid_header(path.c_str(), f.h) != 1) throw std::runtime_error("not a DSBB grid: " + path);
    f.v.assign(static_cast<std::size_t>(f.h.nx) * f.h.ny, 0.0);
    if (read_grid_binary(path.c_str(), f.h, f.v.data(), f.v.size(), 1) != 0)
        throw std::runtime_error("unreadable grid: " + path);
    return f;
}

// A save level of 6 x 5 nodes, spacing 10 x 5 from (100, 200): 2 m of sea
// everywhere, every array of the outputs allocated, the whole level as window.
struct save_grid {
    testutil::temp_dir dir;
    nest_state s;
    grid_settings cfg;
    out_window win;
    int nx = 6, ny = 5;
    std::size_t nm;
    save_grid(int save_level = 0) {
        init_nest_state(s);
        s.save_level = save_level;
        s.want_vel_x = s.want_vel_y = 1;
        s.do_long_beach = s.do_short_beach = 1;
        level_header& h = s.hdr[save_level];
        h.nx = nx, h.ny = ny, h.nm = static_cast<uint32_t>(nx * ny);
        h.x_inc = 10.0, h.y_inc = 5.0, h.x_min = 100.0, h.y_min = 200.0;
        h.x_max = 150.0, h.y_max = 220.0;
        nm = h.nm;
        for (auto* a : {&s.bat, &s.etaa, &s.etad, &s.fluxm_a, &s.fluxn_a, &s.htotal_a, &s.vex, &s.vey})
            (*a)[save_level].assign(nm, 0.0);
        s.long_beach[save_level].assign(nm, 0);
        s.short_beach[save_level].assign(nm, 0);
        s.bat[save_level].assign(nm, 2.0);
        s.htotal_a[save_level].assign(nm, 2.0);
        s.work.assign(nm, 0.0f);
        s.wmax.assign(nm, 0.0f);
        s.vmax.assign(nm, 0.0f);
        win = out_window{0, nx, 0, ny, h.x_min, h.y_min};
        cfg.grid_stem = dir.file("run");
        cfg.long_beach_file = dir.file("long_beach.grd");
        cfg.short_beach_file = dir.file("short_beach.grd");
        cfg.plain_height = 1;
    }
    int k(int c, int r) const { return r * nx + c; }
    level_array<double>& arr(per_level_field<double>& a) { return a[s.save_level]; }
};

}  // namespace

TEST(GridNames, StemsStampsAndExtensions) {
    EXPECT_EQ(series_grid_name("run", 120), "run00120.grd");
    EXPECT_EQ(series_grid_name("run.grd", 120), "run.grd00120.grd");
    EXPECT_EQ(momentum_grid_base("run", 120) + "_Uh.grd", "run00120_Uh.grd");
    EXPECT_EQ(momentum_grid_base("", 120) + "_Vh.grd", "00120_Vh.grd");
    EXPECT_EQ(velocity_grid_base("run", 120) + "_U.grd", "run00120_U.grd");
    // "%05d" and "%.5d" differ on negative stamps (before a hot start's zero).
    EXPECT_EQ(series_grid_name("run", -5), "run-0005.grd");
    EXPECT_EQ(momentum_grid_base("run", -5), "run-00005");

    struct name_case {
        const char* stem;
        const char* max;
        const char* speed;
    };
    const name_case cases[] = {
        {"run", "run_max.grd", "run_max_speed.grd"},
        {"run.grd", "run_max.grd", "run_max_speed.grd"},
        {"out.nc", "out_max.grd", "out_max_speed.nc"},
        {"a.b.c", "a.b_max.grd", "a.b_max_speed.c"},
        {".hidden", ".hidden_max.grd", ".hidden_max_speed.grd"},
        {"", "_max.grd", "_max_speed.grd"},
        // A dot in a directory is no extension.
        {"../runs/out", "../runs/out_max.grd", "../runs/out_max_speed.grd"},
        {"v1.2/out.nc", "v1.2/out_max.grd", "v1.2/out_max_speed.nc"},
        {"dir/.hidden", "dir/.hidden_max.grd", "dir/.hidden_max_speed.grd"},
    };
    for (const auto& nc : cases) {
        EXPECT_EQ(max_grid_name(nc.stem), nc.max) << nc.stem;
        EXPECT_EQ(max_speed_grid_name(nc.stem), nc.speed) << nc.stem;
    }
    // Names are never cut to a fixed buffer.
    const std::string long_stem(300, 'x');
    EXPECT_EQ(series_grid_name(long_stem, 7), long_stem + "00007.grd");
    EXPECT_EQ(max_speed_grid_name(long_stem + ".nc"), long_stem + "_max_speed.nc");

    EXPECT_EQ(series_time_stamp(119.5), 120);
    EXPECT_EQ(series_time_stamp(120.49), 120);
    EXPECT_EQ(series_time_stamp(-0.6), -1);
    EXPECT_EQ(series_time_stamp(1e300), INT_MAX);
    EXPECT_EQ(series_time_stamp(NAN), 0);
}

TEST(SeriesInstant, VelocityGridsAreShiftedHalfACellAndFiltered) {
    save_grid sg;
    sg.cfg.write_grd = 1;
    sg.cfg.vel_grids = sg.cfg.vel_u = sg.cfg.vel_v = 1;
    // Window: columns 1..4, rows 1..3.
    sg.win = out_window{1, 5, 1, 4, 110.0, 205.0};
    auto& eta = sg.arr(sg.s.etaa);
    for (std::size_t i = 0; i < sg.nm; ++i) eta[i] = 0.01 * static_cast<double>(i);
    auto& D = sg.arr(sg.s.htotal_a);
    auto& u = sg.arr(sg.s.vex);
    auto& v = sg.arr(sg.s.vey);
    struct speed_case {
        int c, r;
        double depth, vel, written;
    };
    const speed_case cases[] = {
        {1, 1, 0.3, 25.0, 0.0},    // too fast for 0.3 m of water
        {2, 1, 0.3, -20.0, 0.0},   // the limit itself is cut, either sign
        {3, 1, 0.3, 19.0, 19.0},
        {4, 1, 0.6, 25.0, 25.0},   // deep enough for any speed
        {1, 2, 0.005, 3.0, 0.0},   // dry
        {2, 2, 0.02, 3.0, 3.0},
    };
    for (const auto& sc : cases) {
        D[sg.k(sc.c, sc.r)] = sc.depth;
        u[sg.k(sc.c, sc.r)] = sc.vel;
        v[sg.k(sc.c, sc.r)] = -sc.vel;
    }
    ASSERT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 40, 119.7), 0);

    const grid_file z = read_back(sg.dir.file("run00120.grd"));
    const grid_file U = read_back(sg.dir.file("run00120_U.grd"));
    const grid_file V = read_back(sg.dir.file("run00120_V.grd"));
    EXPECT_FALSE(testutil::file_exists(sg.dir.file("run00120_Uh.grd")));
    for (const grid_file* f : {&z, &U, &V}) {
        EXPECT_EQ(f->h.nx, 4);
        EXPECT_EQ(f->h.ny, 3);
    }
    EXPECT_DOUBLE_EQ(z.h.x_min, 110.0);
    EXPECT_DOUBLE_EQ(z.h.y_min, 205.0);
    EXPECT_DOUBLE_EQ(z.h.x_max, 140.0);
    EXPECT_DOUBLE_EQ(z.h.y_max, 215.0);
    EXPECT_DOUBLE_EQ(U.h.x_min, 115.0);  // u lives half a cell east
    EXPECT_DOUBLE_EQ(U.h.y_min, 205.0);
    EXPECT_DOUBLE_EQ(V.h.x_min, 110.0);
    EXPECT_DOUBLE_EQ(V.h.y_min, 207.5);  // v half a cell north
    EXPECT_DOUBLE_EQ(V.h.y_max, 217.5);
    // File node (c, r) is level node (c + 1, r + 1).
    EXPECT_FLOAT_EQ(static_cast<float>(z.at(0, 0)), static_cast<float>(eta[sg.k(1, 1)]));
    EXPECT_FLOAT_EQ(static_cast<float>(z.at(3, 2)), static_cast<float>(eta[sg.k(4, 3)]));
    for (const auto& sc : cases) {
        EXPECT_EQ(U.at(sc.c - 1, sc.r - 1), sc.written) << sc.c << "," << sc.r;
        EXPECT_EQ(V.at(sc.c - 1, sc.r - 1), -sc.written) << sc.c << "," << sc.r;
    }
}

TEST(SeriesInstant, MomentumGridsUnshiftedAndEmptyStemNamesByTimeAlone) {
    save_grid sg;
    sg.cfg.momentum_grids = 1;
    sg.cfg.grid_stem = "";
    auto& M = sg.arr(sg.s.fluxm_a);
    auto& N = sg.arr(sg.s.fluxn_a);
    for (std::size_t i = 0; i < sg.nm; ++i) M[i] = 1.0 + static_cast<double>(i), N[i] = -2.0 * static_cast<double>(i);

    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(sg.dir.path);
    const int rc = write_series_instant(sg.cfg, sg.s, sg.win, 0, 120.0);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(testutil::file_exists(sg.dir.file("00120.grd")));  // no -G series asked

    const grid_file Uh = read_back(sg.dir.file("00120_Uh.grd"));
    const grid_file Vh = read_back(sg.dir.file("00120_Vh.grd"));
    EXPECT_DOUBLE_EQ(Uh.h.x_min, 100.0);
    EXPECT_DOUBLE_EQ(Vh.h.y_min, 200.0);
    EXPECT_EQ(Uh.v, M);
    EXPECT_EQ(Vh.v, N);

    // With the netCDF stack the fluxes go there instead of into grids, and
    // work keeps the series values for it.
    save_grid st;
    st.cfg.momentum_grids = st.cfg.vel_grids = st.cfg.vel_u = 1;
    st.cfg.write_nc3d = 1;
    st.arr(st.s.etaa).assign(st.nm, 0.25);
    ASSERT_EQ(write_series_instant(st.cfg, st.s, st.win, 0, 30.0), 0);
    EXPECT_TRUE(std::filesystem::is_empty(st.dir.path));
    for (float w : st.s.work) EXPECT_EQ(w, 0.25f);
}

TEST(SeriesInstant, TotalDepthEnergyAndPowerKeepDryNodesFromTheLevelStep) {
    // The wet sea node carries eta = 0.5, D = 2.5, M = 3, N = -4:
    // energy 500 ((9 + 16)/2.5 + g 0.25), power 500 sqrt(2.5 g) 25/2.5.
    struct mode_case {
        const char* name;
        int total_depth, energy, power;
        double wet;
    };
    const mode_case modes[] = {
        {"level", 0, 0, 0, 0.5},
        {"total depth", 1, 0, 0, 0.5},
        {"energy", 0, 1, 0, 6225.774900375},
        {"power", 0, 0, 1, 24756.56377988472},
        {"energy on total depth", 1, 1, 0, 6225.774900375},
    };
    for (const auto& mc : modes) {
        save_grid sg;
        sg.cfg.write_grd = 1;
        sg.cfg.plain_height = !mc.total_depth;
        sg.cfg.total_depth = mc.total_depth;
        sg.cfg.energy = mc.energy;
        sg.cfg.power = mc.power;
        auto& bat = sg.arr(sg.s.bat);
        // The finished step, as the outputs find it: the current level (the
        // new level holds other values, never read).
        auto& eta = sg.arr(sg.s.etaa);
        auto& D = sg.arr(sg.s.htotal_a);
        auto& M = sg.arr(sg.s.fluxm_a);
        auto& N = sg.arr(sg.s.fluxn_a);
        sg.arr(sg.s.etad).assign(sg.nm, 9.0);
        sg.arr(sg.s.htotal_d).assign(sg.nm, 9.0);
        sg.arr(sg.s.fluxm_d).assign(sg.nm, 9.0);
        const int wet = sg.k(2, 2), flooded = sg.k(3, 2), dry_land = sg.k(4, 2), drying = sg.k(1, 2);
        eta[wet] = 0.5, D[wet] = 2.5, M[wet] = 3.0, N[wet] = -4.0;
        // Land 1 m high under 0.3 m of water.
        bat[flooded] = -1.0, eta[flooded] = 1.3, D[flooded] = 0.3;
        M[flooded] = 0.6;
        bat[dry_land] = -1.0, eta[dry_land] = 0.8, D[dry_land] = 0.0;
        M[dry_land] = 5.0;  // no water: never enters energy or power
        bat[drying] = 0.5, eta[drying] = -0.49, D[drying] = 0.01, M[drying] = 0.2;  // at the limit: dry

        ASSERT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 60.0), 0) << mc.name;
        const grid_file f = read_back(sg.dir.file("run00060.grd"));
        // Flooded land: water thickness 0.3 under total depth, else eta 1.3;
        // energy 500 (0.36/0.3 + g 1.69), power 500 sqrt(0.3 g) 0.36/0.3.
        double flooded_value = mc.total_depth ? 0.3 : 1.3;
        if (mc.energy) flooded_value = 500.0 * (1.2 + g * 1.69);
        if (mc.power) flooded_value = 500.0 * std::sqrt(0.3 * g) * 1.2;
        EXPECT_FLOAT_EQ(static_cast<float>(f.v[wet]), static_cast<float>(mc.wet)) << mc.name;
        EXPECT_NEAR(f.v[flooded], flooded_value, 1e-5 * std::max(1.0, flooded_value)) << mc.name;
        // Dry nodes keep the level step: land 0.2 m below its ground holds
        // no water (0, never negative) or its eta; the drying sea node its eta.
        EXPECT_FLOAT_EQ(static_cast<float>(f.v[dry_land]), mc.total_depth ? 0.0f : 0.8f) << mc.name;
        EXPECT_FLOAT_EQ(static_cast<float>(f.v[drying]), -0.49f) << mc.name;
    }
}

TEST(SeriesInstant, NestedSaveLevelUsesItsOwnGeometry) {
    save_grid sg(2);
    sg.cfg.write_grd = 1;
    sg.cfg.vel_grids = sg.cfg.vel_u = 1;
    ASSERT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 5.0), 0);
    const grid_file U = read_back(sg.dir.file("run00005_U.grd"));
    EXPECT_EQ(U.h.nx, 6);
    EXPECT_DOUBLE_EQ(U.h.x_min, 105.0);
    EXPECT_DOUBLE_EQ(U.h.x_max, 155.0);
    EXPECT_FALSE(testutil::file_exists(sg.dir.file("run00005_V.grd")));  // only u asked
}

TEST(SeriesInstant, MissingArraysAndBadWindowsWriteNothingAndDoNotCrash) {
    {
        // Velocities were never allocated: the velocity grids are skipped.
        save_grid sg;
        sg.cfg.vel_grids = sg.cfg.vel_u = sg.cfg.vel_v = 1;
        sg.arr(sg.s.vex).clear();
        sg.arr(sg.s.vey).clear();
        EXPECT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 1.0), 0);
        EXPECT_TRUE(std::filesystem::is_empty(sg.dir.path));
        max_speed_rule(sg.s, 0);
        for (float v : sg.s.vmax) EXPECT_EQ(v, 0.0f);
    }
    {
        // No work array: refused with a message.
        save_grid sg;
        sg.cfg.write_grd = 1;
        sg.s.work.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 1.0), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("PELAGO: "), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(sg.dir.path));
    }
    for (const out_window w : {out_window{0, 7, 0, 5, 100, 200}, out_window{-1, 3, 0, 5, 90, 200},
                               out_window{0, 6, 2, 9, 100, 210}, out_window{3, 3, 0, 5, 130, 200}}) {
        save_grid sg;
        sg.cfg.write_grd = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_series_instant(sg.cfg, sg.s, w, 0, 1.0), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("not inside"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(sg.dir.path));
    }
    {
        // A directory in the way of a grid: the writer reports it (at the
        // rename of the complete grid), the other grids of the instant are
        // still written, and the lost one is named.
        save_grid sg;
        sg.cfg.write_grd = 1;
        sg.cfg.vel_grids = sg.cfg.vel_u = 1;
        std::filesystem::create_directory(sg.dir.file("run00001.grd"));
        testing::internal::CaptureStderr();
        lost_products lost;
        EXPECT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 1.0, &lost), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Error writing file " + sg.dir.file("run00001.grd") + "! (Is a directory)"),
                  std::string::npos);
        EXPECT_TRUE(testutil::file_exists(sg.dir.file("run00001_U.grd")));
        EXPECT_EQ(lost.names, std::vector<std::string>{sg.dir.file("run00001.grd")});
    }
}

TEST(SeriesInstant, LongStemsGiveWholeFileNames) {
    save_grid sg;
    sg.cfg.write_grd = 1;
    sg.cfg.max_grid = 1;
    sg.cfg.grid_stem = sg.dir.file(std::string(150, 'w'));
    ASSERT_GT(sg.cfg.grid_stem.size(), 127u);
    ASSERT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 3.0), 0);
    ASSERT_EQ(write_final_grids(sg.cfg, sg.s, sg.win), 0);
    EXPECT_TRUE(testutil::file_exists(sg.cfg.long_beach_file));
    EXPECT_TRUE(testutil::file_exists(sg.cfg.grid_stem + "00003.grd"));
    EXPECT_TRUE(testutil::file_exists(sg.cfg.grid_stem + "_max.grd"));
}

TEST(Maxima, WaterLevelOnSeaAndThicknessOnLandNeverNegative) {
    save_grid sg;
    auto& bat = sg.arr(sg.s.bat);
    auto& etaa = sg.arr(sg.s.etaa);
    auto& etad = sg.arr(sg.s.etad);
    const int sea = 0, land = 1;
    bat[land] = -2.0;
    // (etaa sea, etaa land, etad land) per step: the rule of level 0 runs on
    // the finished step, the current level; the new level is never read.
    const double steps[][3] = {{-0.3, 1.5, 9.0}, {0.4, 2.5, 9.0}, {0.2, 2.2, 9.0}, {-1.0, 1.0, 9.0}};
    const float expect_sea[] = {0.0f, 0.4f, 0.4f, 0.4f};
    const float expect_land[] = {0.0f, 0.5f, 0.5f, 0.5f};
    for (int i = 0; i < 4; ++i) {
        etaa[sea] = steps[i][0];
        etad[sea] = 9.0;
        etaa[land] = steps[i][1];
        etad[land] = steps[i][2];
        max_level_rule(sg.s, 0);
        EXPECT_FLOAT_EQ(sg.s.wmax[sea], expect_sea[i]) << "step " << i;
        EXPECT_FLOAT_EQ(sg.s.wmax[land], expect_land[i]) << "step " << i;
    }
    for (float w : sg.s.wmax) EXPECT_GE(w, 0.0f);
    // A level the maxima do not describe is not merged in.
    max_level_rule(sg.s, 5);
    EXPECT_FLOAT_EQ(sg.s.wmax[sea], 0.4f);
}

TEST(Maxima, SpeedFilterUsesTenCentimetres) {
    save_grid sg;
    auto& D = sg.arr(sg.s.htotal_a);
    auto& u = sg.arr(sg.s.vex);
    auto& v = sg.arr(sg.s.vey);
    struct speed_case {
        double depth, u, v;
        float kept;
    };
    const speed_case cases[] = {
        {0.3, 15.0, 15.0, 450.0f},  // 0.3 m is deep enough here
        {0.05, 15.0, 15.0, 0.0f},   // too fast in 5 cm
        {0.05, 12.0, 12.0, 288.0f},
        {0.005, 1.0, 1.0, 0.0f},    // dry
    };
    for (int i = 0; i < 4; ++i) D[i] = cases[i].depth, u[i] = cases[i].u, v[i] = cases[i].v;
    max_speed_rule(sg.s, 0);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(sg.s.vmax[i], cases[i].kept) << i;
    // A slower instant never lowers the maximum.
    u[0] = v[0] = 1.0;
    max_speed_rule(sg.s, 0);
    EXPECT_FLOAT_EQ(sg.s.vmax[0], 450.0f);
}

TEST(Maxima, UpdateMaximaPicksOneRuleForWmaxAndHonoursDecimation) {
    auto setup = [](save_grid& sg) {
        auto& D = sg.arr(sg.s.htotal_a);
        sg.arr(sg.s.etaa)[0] = 0.1;
        D[0] = 2.0;
        sg.arr(sg.s.fluxm_a)[0] = 4.0;
    };
    const float power0 = static_cast<float>(500.0 * std::sqrt(g * 2.0) * 16.0 / 2.0);
    const float energy0 = static_cast<float>(500.0 * (16.0 / 2.0 + g * 0.01));
    {
        save_grid sg;
        setup(sg);
        sg.cfg.power_max = 1, sg.cfg.decim = 3;
        std::vector<float> workMax(sg.nm, 0.0f);
        update_maxima(sg.cfg, sg.s, workMax, 1);
        EXPECT_EQ(sg.s.wmax[0], 0.0f);
        update_maxima(sg.cfg, sg.s, workMax, 3);
        EXPECT_FLOAT_EQ(sg.s.wmax[0], power0);
    }
    {
        save_grid sg;  // -Em: the energy maximum, accumulated the same way
        setup(sg);
        sg.cfg.energy_max = 1;
        std::vector<float> workMax(sg.nm, 0.0f);
        update_maxima(sg.cfg, sg.s, workMax, 0);
        EXPECT_FLOAT_EQ(sg.s.wmax[0], energy0);
        sg.arr(sg.s.fluxm_a)[0] = 1.0;
        update_maxima(sg.cfg, sg.s, workMax, 1);
        EXPECT_FLOAT_EQ(sg.s.wmax[0], energy0);
    }
    {
        save_grid sg;  // the water level wins over the power maximum
        setup(sg);
        sg.cfg.max_level = sg.cfg.power_max = sg.cfg.speed_max = 1;
        sg.arr(sg.s.vex)[0] = 3.0;
        std::vector<float> workMax(sg.nm, 0.0f);
        update_maxima(sg.cfg, sg.s, workMax, 0);
        EXPECT_FLOAT_EQ(sg.s.wmax[0], 0.1f);
        EXPECT_FLOAT_EQ(sg.s.vmax[0], 9.0f);
        for (float w : workMax) EXPECT_EQ(w, 0.0f);
    }
    {
        save_grid sg;  // no workMax: nothing to merge, no crash
        setup(sg);
        sg.cfg.power_max = 1;
        std::vector<float> none;
        update_maxima(sg.cfg, sg.s, none, 0);
        EXPECT_EQ(sg.s.wmax[0], 0.0f);
    }
}

TEST(FinalGrids, MaximumMasksAndSpeedReadBack) {
    save_grid sg;
    sg.cfg.grid_stem = sg.dir.file("out.nc");
    sg.cfg.max_grid = 1;
    sg.cfg.speed_max = 1;
    sg.cfg.long_beach_file = sg.dir.file("dry.grd");
    sg.cfg.short_beach_file = sg.dir.file("wet.grd");
    sg.win = out_window{1, 6, 0, 4, 110.0, 200.0};
    for (std::size_t i = 0; i < sg.nm; ++i) {
        sg.s.wmax[i] = 0.1f * static_cast<float>(i);
        sg.s.vmax[i] = static_cast<float>(i * i);
        sg.s.long_beach[0][i] = static_cast<int16_t>(i % 3 == 0);
        sg.s.short_beach[0][i] = static_cast<int16_t>(i % 4 == 1);
    }
    ASSERT_EQ(write_final_grids(sg.cfg, sg.s, sg.win), 0);
    const grid_file mx = read_back(sg.dir.file("out_max.grd"));
    const grid_file sp = read_back(sg.dir.file("out_max_speed.nc"));
    const grid_file dry = read_back(sg.cfg.long_beach_file);
    const grid_file wet = read_back(sg.cfg.short_beach_file);
    for (const grid_file* f : {&mx, &sp, &dry, &wet}) {
        ASSERT_EQ(f->h.nx, 5);
        ASSERT_EQ(f->h.ny, 4);
        EXPECT_DOUBLE_EQ(f->h.x_min, 110.0);
        EXPECT_DOUBLE_EQ(f->h.y_min, 200.0);
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            const int i = sg.k(c + 1, r);
            EXPECT_FLOAT_EQ(static_cast<float>(mx.at(c, r)), 0.1f * static_cast<float>(i));
            EXPECT_FLOAT_EQ(static_cast<float>(sp.at(c, r)), static_cast<float>(i));
            EXPECT_EQ(dry.at(c, r), i % 3 == 0 ? 1.0 : 0.0);
            EXPECT_EQ(wet.at(c, r), i % 4 == 1 ? 1.0 : 0.0);
        }
    // vmax keeps squared speeds: a second write (next prism) gives the same grid.
    EXPECT_FLOAT_EQ(sg.s.vmax[7], 49.0f);
    ASSERT_EQ(write_final_grids(sg.cfg, sg.s, sg.win), 0);
    EXPECT_EQ(read_back(sg.dir.file("out_max_speed.nc")).v, sp.v);
}

TEST(FinalGrids, OnlyRequestedGridsAreWritten) {
    save_grid sg;
    sg.s.do_long_beach = sg.s.do_short_beach = 0;
    sg.s.track_max_speed = 1;  // maximum speed tracked by a nested save level
    ASSERT_EQ(write_final_grids(sg.cfg, sg.s, sg.win), 0);
    EXPECT_TRUE(testutil::file_exists(sg.dir.file("run_max_speed.grd")));
    EXPECT_FALSE(testutil::file_exists(sg.dir.file("run_max.grd")));
    EXPECT_FALSE(testutil::file_exists(sg.cfg.long_beach_file));
    EXPECT_FALSE(testutil::file_exists(sg.cfg.short_beach_file));
}

// The processes of a decomposed run fill the series rows they own: rows filled
// piece by piece are the bytes of the whole fill, which is what the series
// writes, in every mode.
TEST(SeriesInstant, RowsFilledPieceByPieceAreTheWholeFill) {
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        save_grid sg;
        sg.cfg.write_grd = 1;
        sg.cfg.plain_height = mode != 1;
        sg.cfg.total_depth = mode == 1;
        sg.cfg.energy = mode == 2;
        sg.cfg.power = mode == 3;
        auto& bat = sg.arr(sg.s.bat);
        auto& eta = sg.arr(sg.s.etaa);
        auto& D = sg.arr(sg.s.htotal_a);
        auto& M = sg.arr(sg.s.fluxm_a);
        for (int r = 0; r < sg.ny; ++r)
            for (int c = 0; c < sg.nx; ++c) {
                const int k = sg.k(c, r);
                eta[k] = 0.1 * (r + 1) - 0.05 * c, D[k] = 2.0 + eta[k], M[k] = 0.3 * c - 0.2 * r;
            }
        bat[sg.k(3, 2)] = -1.0, eta[sg.k(3, 2)] = 1.3, D[sg.k(3, 2)] = 0.3;
        bat[sg.k(4, 4)] = -1.0, eta[sg.k(4, 4)] = 0.8, D[sg.k(4, 4)] = 0.0;
        std::vector<float> whole(sg.nm, 7.0f), pieces(sg.nm, 7.0f);
        fill_series_rows(sg.cfg, sg.s, 0, sg.ny, whole.data());
        for (const auto& [a, b] : {std::pair{0, 2}, std::pair{2, 3}, std::pair{3, 5}})
            fill_series_rows(sg.cfg, sg.s, a, b, pieces.data());
        EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), sg.nm * sizeof(float)), 0);
        // A piece touches its own rows only.
        std::vector<float> one(sg.nm, 7.0f);
        fill_series_rows(sg.cfg, sg.s, 2, 3, one.data());
        for (std::size_t k = 0; k < sg.nm; ++k)
            EXPECT_EQ(one[k], k / sg.nx == 2 ? whole[k] : 7.0f) << k;
        // And the whole fill is what the series grid holds.
        ASSERT_EQ(write_series_instant(sg.cfg, sg.s, sg.win, 0, 60.0), 0);
        const grid_file f = read_back(sg.dir.file("run00060.grd"));
        for (std::size_t k = 0; k < sg.nm; ++k)
            EXPECT_EQ(static_cast<float>(f.v[k]), whole[k]) << k;
    }
}
