// Mass step kernels on tiny grids with hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/solver_fixture.h"
#include "solver/kernels/mass.h"
#include "solver/kernels/simd.h"
#include "solver/state.h"

using namespace pelago;

namespace {

using testlevel::bare_level;

using mass_fn = void (*)(nest_state&, int, int, int);

struct mass_variant {
    const char* name;
    mass_fn fn;
    bool geographic;
};
const mass_variant kMass[] = {{"cartesian", mass_cartesian, false},
                              {"geographic", mass_geographic, true}};

nest_state fresh_state() {
    nest_state s;
    init_nest_state(s);
    return s;
}

}  // namespace

// Node updates on a 3 x 3 grid. Column 0 takes its west face equal to its own
// east face and row 0 its south face equal to its own north face, so the
// outer faces of the first column and row carry nothing.
TEST(MassStep, SurfaceUpdateFromFluxDivergence) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        bare_level(s, 0, 3, 3, 10.0, 20.0, 2.0);  // dt/dx = 0.2, dt/dy = 0.1
        for (int i = 0; i < 9; ++i) {
            s.bat[0][i] = 10.0;
            s.etaa[0][i] = 0.01 * i;
            s.fluxm_a[0][i] = 0.1 * (i + 1);
            s.fluxn_a[0][i] = 0.05 * (i + 2);
        }
        // Spherical rows: r2m, r2n and r1n differ on every row.
        s.r2m[0] = {0.31, 0.3, 0.29};
        s.r2n[0] = {0.26, 0.25, 0.24};
        s.r1n[0] = {0.8, 0.9, 0.7};
        v.fn(s, 0, 0, 3);

        struct node_case {
            int k;
            double cartesian, geographic;
        };
        const node_case cases[] = {
            // (0,0): both outer faces -> no change at all.
            {0, 0.00, 0.00},
            // (1,0): west face M[0]; south face = own north face.
            {1, 0.01 - 0.2 * (0.2 - 0.1) - 0.1 * (0.15 - 0.15),
             0.01 - 0.31 * (0.2 - 0.1) - 0.26 * (0.8 * 0.15 - 0.8 * 0.15)},
            // (2,0): last column, still reads its own east face M[2].
            {2, 0.02 - 0.2 * (0.3 - 0.2), 0.02 - 0.31 * (0.3 - 0.2)},
            // (0,1): west face = own east face; south face N[0].
            {3, 0.03 - 0.2 * (0.4 - 0.4) - 0.1 * (0.25 - 0.1),
             0.03 - 0.3 * (0.4 - 0.4) - 0.25 * (0.9 * 0.25 - 0.8 * 0.1)},
            // (1,1): interior.
            {4, 0.04 - 0.2 * (0.5 - 0.4) - 0.1 * (0.3 - 0.15),
             0.04 - 0.3 * (0.5 - 0.4) - 0.25 * (0.9 * 0.3 - 0.8 * 0.15)},
            // (2,2): north-east node, south face N[5], cos of row 1 on it.
            {8, 0.08 - 0.2 * (0.9 - 0.8) - 0.1 * (0.5 - 0.35),
             0.08 - 0.29 * (0.9 - 0.8) - 0.24 * (0.7 * 0.5 - 0.9 * 0.35)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.k);
            const double want = v.geographic ? c.geographic : c.cartesian;
            EXPECT_NEAR(s.etad[0][c.k], want, 1e-15);
            EXPECT_NEAR(s.htotal_d[0][c.k], 10.0 + want, 1e-14);
        }
    }
}

// The 1e-10 rules: the geographical step rounds tiny surfaces to 0 and counts
// a depth of exactly 1e-10 as wet; the Cartesian one keeps the tiny surface
// and needs more than 1e-10.
TEST(MassStep, TinySurfaceAndDepthRules) {
    struct tiny_case {
        const char* name;
        double bat, eta_west, eta_east, flux_west;  // two nodes in a row
        double cart_eta, cart_h, geo_eta, geo_h;   // results at the east node
    };
    // dt/dx = 0.5 and r2m = 0.5: the east node loses 0.5 * (0 - flux_west).
    const tiny_case cases[] = {
        {"surface change 5e-11", 3.0, 0.0, 0.0, 1e-10,  //
         5e-11, 3.0 + 5e-11, 0.0, 3.0},
        {"surface change -5e-11", 3.0, 0.0, 0.0, -1e-10,  //
         -5e-11, 3.0 - 5e-11, 0.0, 3.0},
        {"surface change 1e-10 is kept", 3.0, 0.0, 0.0, 2e-10,  //
         1e-10, 3.0 + 1e-10, 1e-10, 3.0 + 1e-10},
        {"depth exactly 1e-10", 1e-10, 0.0, 0.0, 0.0,  //
         -1e-10, 0.0, 0.0, 1e-10},
        {"depth 1e-10 from bat 2e-10 and eta -1e-10", 2e-10, 0.0, -1e-10, 0.0,  //
         -2e-10, 0.0, -1e-10, 1e-10},
        {"depth 5e-11", 5e-11, 0.0, 0.0, 0.0,  //
         -5e-11, 0.0, -5e-11, 0.0},
    };
    for (const auto& v : kMass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.name);
            nest_state s = fresh_state();
            bare_level(s, 0, 2, 1, 4.0, 4.0, 2.0);
            s.r2m[0] = {0.5};
            s.r2n[0] = {0.25};
            s.r1n[0] = {0.9};
            s.bat[0] = {c.bat, c.bat};
            s.etaa[0] = {c.eta_west, c.eta_east};
            s.fluxm_a[0] = {c.flux_west, 0.0};
            v.fn(s, 0, 0, 1);
            EXPECT_EQ(s.etad[0][1], v.geographic ? c.geo_eta : c.cart_eta);
            EXPECT_EQ(s.htotal_d[0][1], v.geographic ? c.geo_h : c.cart_h);
        }
    }
}

// Sea cells that fall below 1e-10 become dry (surface on the ground, depth 0)
// and land cells that are flooded become wet.
TEST(MassStep, DryingAndFlooding) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        bare_level(s, 0, 4, 1, 1.0, 1.0, 1.0);
        s.r2m[0] = {1.0};
        s.r2n[0] = {1.0};
        s.r1n[0] = {1.0};
        s.bat[0] = {1.0, 1.0, -2.0, -2.0};
        s.etaa[0] = {-1.0, -1.5, 2.3, 1.0};
        s.htotal_d[0] = {9.0, 9.0, 9.0, 9.0};
        v.fn(s, 0, 0, 1);
        EXPECT_EQ(s.etad[0], (std::vector<double>{-1.0, -1.0, 2.3, 2.0}));
        EXPECT_EQ(s.htotal_d[0][0], 0.0);
        EXPECT_EQ(s.htotal_d[0][1], 0.0);
        EXPECT_EQ(s.htotal_d[0][2], -2.0 + 2.3);
        EXPECT_EQ(s.htotal_d[0][3], 0.0);
    }
}

// Masks of the save level: long_beach marks sea cells shallower than 0.1 and
// keeps the mark when the water returns; short_beach marks land under more
// than 0.1 m of water, not under 0.05 m.
TEST(MassStep, BeachMasksOnSaveLevel) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        s.do_long_beach = 1;
        s.do_short_beach = 1;
        s.save_level = 0;
        bare_level(s, 0, 5, 1, 1.0, 1.0, 1.0);
        s.r2m[0] = {1.0};
        s.r2n[0] = {1.0};
        s.r1n[0] = {1.0};
        s.long_beach[0].assign(5, 0);
        s.short_beach[0].assign(5, 0);
        // sea falling dry, sea at 0.05, deep sea, land under 0.05, land under 0.2
        s.bat[0] = {1.0, 1.0, 1.0, -2.0, -2.0};
        s.etaa[0] = {-1.0, -0.95, 0.5, 2.05, 2.2};
        v.fn(s, 0, 0, 1);
        EXPECT_EQ(s.long_beach[0], (std::vector<int16_t>{1, 1, 0, 0, 0}));
        EXPECT_EQ(s.short_beach[0], (std::vector<int16_t>{0, 0, 0, 0, 1}));
        EXPECT_DOUBLE_EQ(s.htotal_d[0][3], 2.05 - 2.0);  // wet, yet not marked

        // The water returns to the sea cells and leaves the land: marks stay.
        s.etaa[0] = {0.5, 0.5, 0.5, 2.0, 2.0};
        v.fn(s, 0, 0, 1);
        EXPECT_EQ(s.long_beach[0], (std::vector<int16_t>{1, 1, 0, 0, 0}));
        EXPECT_EQ(s.short_beach[0], (std::vector<int16_t>{0, 0, 0, 0, 1}));
        EXPECT_EQ(s.htotal_d[0][0], 1.5);
    }
}

TEST(MassStep, MasksOnlyOnTheSaveLevel) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        s.do_long_beach = 1;
        s.do_short_beach = 1;
        s.save_level = 1;
        bare_level(s, 0, 2, 1, 1.0, 1.0, 1.0);
        s.r2m[0] = {1.0};
        s.r2n[0] = {1.0};
        s.r1n[0] = {1.0};
        s.bat[0] = {1.0, -2.0};
        s.etaa[0] = {-1.0, 2.5};
        v.fn(s, 0, 0, 1);  // level 0 has no masks: nothing to write, nothing read
        EXPECT_EQ(s.etad[0], (std::vector<double>{-1.0, 2.5}));
        s.long_beach[0].assign(2, 0);
        s.short_beach[0].assign(2, 0);
        v.fn(s, 0, 0, 1);  // masks present but level 0 is not the save level
        EXPECT_EQ(s.long_beach[0], (std::vector<int16_t>{0, 0}));
        EXPECT_EQ(s.short_beach[0], (std::vector<int16_t>{0, 0}));
    }
}

// bat <= -50: surface = -bat, total depth and masks untouched, fluxes ignored.
TEST(MassStep, InactiveHighLand) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        s.do_short_beach = 1;
        bare_level(s, 0, 3, 1, 1.0, 1.0, 1.0);
        s.r2m[0] = {1.0};
        s.r2n[0] = {1.0};
        s.r1n[0] = {1.0};
        s.short_beach[0].assign(3, 0);
        s.bat[0] = {-50.0, -49.5, -80.0};
        s.etaa[0] = {60.0, 49.5, 7.0};
        s.fluxm_a[0] = {3.0, 0.0, 0.0};
        s.htotal_d[0] = {123.0, 123.0, 123.0};
        v.fn(s, 0, 0, 1);
        EXPECT_EQ(s.etad[0][0], 50.0);
        EXPECT_EQ(s.htotal_d[0][0], 123.0);
        // -49.5 is active: it receives the flux of its west face (3.0)
        EXPECT_EQ(s.etad[0][1], 49.5 + 3.0);
        EXPECT_EQ(s.htotal_d[0][1], -49.5 + 52.5);
        EXPECT_EQ(s.etad[0][2], 80.0);
        EXPECT_EQ(s.htotal_d[0][2], 123.0);
        EXPECT_EQ(s.short_beach[0], (std::vector<int16_t>{0, 1, 0}));
    }
}

// A band updates exactly its rows; an empty band nothing; a band reaching
// past the level is cut to the level.
TEST(MassStep, Bands) {
    for (const auto& v : kMass) {
        SCOPED_TRACE(v.name);
        nest_state s = fresh_state();
        bare_level(s, 0, 3, 4, 1.0, 1.0, 0.5);
        s.r2m[0].assign(4, 0.5);
        s.r2n[0].assign(4, 0.5);
        s.r1n[0].assign(4, 1.0);  // same numbers as the Cartesian dt/dx, dt/dy
        for (int i = 0; i < 12; ++i) {
            s.bat[0][i] = 5.0;
            s.etaa[0][i] = 0.1 * i;
            s.fluxm_a[0][i] = 0.01 * i;
            s.fluxn_a[0][i] = 0.02 * i;
        }
        auto reset = [&] {
            s.etad[0].assign(12, -999.0);
            s.htotal_d[0].assign(12, -999.0);
        };
        reset();
        v.fn(s, 0, 2, 3);
        for (int i = 0; i < 12; ++i) {
            const bool in_band = i / 3 == 2;
            EXPECT_EQ(s.etad[0][i] != -999.0, in_band) << i;
            EXPECT_EQ(s.htotal_d[0][i] != -999.0, in_band) << i;
        }
        // Row 2 sees its south faces in row 1.
        EXPECT_NEAR(s.etad[0][7], 0.7 - 0.5 * (0.07 - 0.06) - 0.5 * (0.14 - 0.08), 1e-15);

        reset();
        v.fn(s, 0, 2, 2);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(s.etad[0][i], -999.0);

        reset();
        v.fn(s, 0, -3, 40);
        for (int i = 0; i < 12; ++i) EXPECT_NE(s.etad[0][i], -999.0) << i;
    }
}

// A stream of rows taken a few at a time writes the bytes of one call over
// the same rectangle: on a coast whose films run dry (rows whose shares
// differ from 1 beside plain ones), across the boundary of two column chunks
// of the share buffers, with the vector kernels and the scalar ones, with
// the beach masks of the save level.
TEST(MassStep, RowStreamGivesTheBytesOfOneCall) {
    const int nx = 1100, ny = 9;
    struct rect {
        int r0, r1, c0, c1;
    };
    for (const auto& v : kMass)
        for (const bool vector : {false, true})
            for (const rect a : {rect{0, ny, 0, nx}, rect{2, 8, 3, 1050}, rect{4, 5, 1020, 1030}}) {
                SCOPED_TRACE(std::string(v.name) + (vector ? ", vector" : ", scalar") + ", rows " +
                             std::to_string(a.r0) + ".." + std::to_string(a.r1) + ", columns " +
                             std::to_string(a.c0) + ".." + std::to_string(a.c1));
                nest_state s = fresh_state();
                s.do_long_beach = s.do_short_beach = 1;
                s.save_level = 0;
                bare_level(s, 0, nx, ny, 1.0, 1.0, 0.5);
                s.long_beach[0].assign(static_cast<std::size_t>(nx) * ny, 0);
                s.short_beach[0].assign(static_cast<std::size_t>(nx) * ny, 0);
                for (int r = 0; r < ny; ++r) {
                    s.r2m[0][r] = 0.5 + 0.01 * r;
                    s.r2n[0][r] = 0.45 + 0.01 * r;
                    s.r1n[0][r] = 1.0 - 0.02 * r;
                    for (int c = 0; c < nx; ++c) {
                        const std::size_t k = static_cast<std::size_t>(r) * nx + c;
                        // Sea, films on a beach (rows 3 and 6 only), land
                        // under water, high land: only the films give less
                        // than their outflow.
                        const int kind = (c % 97 == 5 && (r == 3 || r == 6)) ? 1 : c % 53 == 7 ? 2
                                         : c % 61 == 11                                  ? 3
                                                                                         : 0;
                        s.bat[0][k] = kind == 0 ? 4.0 + std::sin(0.1 * c + r)
                                    : kind == 1 ? 0.5
                                    : kind == 2 ? -0.5
                                                : -60.0;
                        s.etaa[0][k] = kind == 1   ? -0.49
                                       : kind == 2 ? 1.0
                                       : kind == 3 ? 60.0
                                                   : 0.2 * std::cos(0.07 * c - r);
                        s.fluxm_a[0][k] = 0.3 * std::sin(0.13 * c + 0.7 * r);
                        s.fluxn_a[0][k] = 0.25 * std::cos(0.11 * c - 0.5 * r);
                    }
                }
                // Every face of a film carries water out of it.
                for (int r : {3, 6})
                    for (int c = 5; c < nx; c += 97) {
                        const std::size_t k = static_cast<std::size_t>(r) * nx + c;
                        s.fluxm_a[0][k] = 0.3, s.fluxm_a[0][k - 1] = -0.3;
                        s.fluxn_a[0][k] = 0.3, s.fluxn_a[0][k - nx] = -0.3;
                    }
                const mass_kernels kernels = vector ? vector_mass_kernels() : mass_kernels{};
                s.etad[0].assign(s.etad[0].size(), -7.0);
                s.htotal_d[0].assign(s.htotal_d[0].size(), -7.0);
                nest_state one = s;
                mass_cols_with(one, v.geographic, 0, a.r0, a.r1, a.c0, a.c1, kernels);

                std::vector<double> scratch(mass_stream_scratch_size(a.c0, a.c1));
                mass_rows_stream st;
                ASSERT_TRUE(start_mass_rows_stream(st, s, v.geographic, 0, a.r0, a.r1, a.c0, a.c1,
                                                   kernels, scratch.data()));
                for (int upto : {a.r0, a.r0 + 1, a.r0 + 3, a.r0 + 4, a.r1 + 5})
                    mass_rows_stream_to(st, upto);
                EXPECT_EQ(st.next_row, a.r1);
                EXPECT_TRUE(std::memcmp(s.etad[0].data(), one.etad[0].data(),
                                        s.etad[0].size() * sizeof(double)) == 0);
                EXPECT_TRUE(std::memcmp(s.htotal_d[0].data(), one.htotal_d[0].data(),
                                        s.htotal_d[0].size() * sizeof(double)) == 0);
                EXPECT_EQ(s.long_beach[0], one.long_beach[0]);
                EXPECT_EQ(s.short_beach[0], one.short_beach[0]);
                // The case reaches the scaled rows: some film gives less than
                // its outflow and ends dry.
                if (a.r0 <= 3 && 3 < a.r1 && a.c0 == 0) {
                    int dry_films = 0;
                    for (int c = 5; c < a.c1; c += 97)
                        dry_films += one.htotal_d[0][3 * static_cast<std::size_t>(nx) + c] == 0.0;
                    EXPECT_GT(dry_films, 0);
                }
            }
}
