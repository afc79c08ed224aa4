// Finite-fault files: superposition against single faults, the param layout
// against the nine-number fault with converted parameters, the placement of
// a subfault from its centre, and the messages for malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "source/fault_file.h"

using namespace pelago;

namespace {

constexpr double kDeg = 0.017453292519943295;

// Captures stderr around the parser, so err holds just what this call printed and is replaced on
// each call. The name f.txt is only a label for the messages, which the tests search for; the text
// itself comes from memory.
int parse(const std::string& text, int geographic, fault_set& set, std::string& err) {
    testing::internal::CaptureStderr();
    const int rc = parse_fault_text(text, "f.txt", geographic, set);
    err = testing::internal::GetCapturedStderr();
    return rc;
}

// Takes length, width and top depth in kilometres and stores metres, so 40, 20 and 5 become 40000,
// 20000 and 5000. Slip stays in metres, and x and y pass through unchanged: metres on a Cartesian
// grid, degrees on a geographic one.
fault_params fault(double dip, double strike, double rake, double slip, double len_km,
                   double wid_km, double top_km, double x, double y) {
    fault_params f;
    f.dip = dip, f.strike = strike, f.rake = rake, f.slip = slip;
    f.length = len_km * 1000, f.width = wid_km * 1000, f.topDepth = top_km * 1000;
    f.x_epic = x, f.y_epic = y;
    return f;
}

// A param file of one segment with the given subfault lines.
std::string param_file(int nx, int ny, double dx_km, double dy_km, const std::string& rows) {
    char seg[200];
    std::snprintf(seg, sizeof seg,
                  "#Fault_segment =   1 nx(Along-strike)=   %d Dx=  %.2fkm ny(downdip)=   %d "
                  "Dy=  %.2fkm\n",
                  nx, dx_km, ny, dy_km);
    return std::string("#Total number of fault_segments=     1\n") + seg +
           "#Boundary of Fault_segment     1. EQ in segment    1 is    1:\n"
           "#Lon.  Lat.  Depth\n"
           "      -9.8   36.0   10.0\n      -9.4   36.0   10.0\n      -9.4   36.4   30.0\n"
           "      -9.8   36.4   30.0\n      -9.8   36.0   10.0\n"
           "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo\n" +
           rows;
}

}  // namespace

TEST(FaultFile, TwoSubfaultsAreTheSumOfTwoSingleFaults) {
    // Cartesian: the table's positions are the nine-number form's, and the
    // sum is the same to the last bit. Geographic: the nine-number form puts
    // its origin half a cell north-east, so it is given the stated position
    // less half a cell.
    const std::string table =
        "# dip strike rake slip len wid top x y\n"
        "30, 20, 90, 2.5, 40, 20, 5, 10000, 20000\n"
        "\n"
        "60\t200\t45\t1.5\t30\t15\t8\t60000\t70000   # second\n";
    fault_set set;
    std::string err;
    // The text mixes commas with blanks, tabs, a blank line and a trailing comment, so a pass also
    // shows that these are accepted. Layout 1 is the plain nine-column table.
    ASSERT_EQ(parse(table, 0, set, err), 0) << err;
    EXPECT_EQ(set.layout, 1);
    ASSERT_EQ(set.faults.size(), 2u);
    const fault_params a = fault(30, 20, 90, 2.5, 40, 20, 5, 10000, 20000);
    const fault_params b = fault(60, 200, 45, 1.5, 30, 15, 8, 60000, 70000);

    // The nodes span x from -20 to 80 km and y from -10 to 98 km, which takes in the start points
    // of both faults. Unequal nx and ny keep a swap of rows and columns from going unnoticed.
    const int nx = 41, ny = 37;
    std::vector<double> sum(nx * ny), ua(nx * ny), ub(nx * ny), scratch;
    ASSERT_EQ(superpose_faults(nx, ny, -20000, -10000, 2500, 3000, 0, set.faults, sum, scratch), 0);
    ASSERT_EQ(okada_surface(nx, ny, -20000, -10000, 2500, 3000, 0, a, ua), 0);
    ASSERT_EQ(okada_surface(nx, ny, -20000, -10000, 2500, 3000, 0, b, ub), 0);
    double peak = 0;
    for (int k = 0; k < nx * ny; ++k) {
        EXPECT_EQ(sum[k], ua[k] + ub[k]) << k;
        peak = std::max(peak, std::fabs(sum[k]));
    }
    // Without a clear peak, two fields of zeros would satisfy the comparison above.
    EXPECT_GT(peak, 0.1);

    const std::string geo = "30 20 90 2.5 40 20 5 -9.7 36.1\n60 200 45 1.5 30 15 8 -9.2 36.5\n";
    // The same set is parsed into again, so the two Cartesian faults must be replaced and not
    // appended to. The last two columns are x then y, hence longitude before latitude, the reverse
    // of the param layout.
    ASSERT_EQ(parse(geo, 1, set, err), 0) << err;
    const double inc = 0.02;
    // For the first fault the longitude passed is -9.7 - 0.01 = -9.71; the half-cell shift inside
    // okada_surface brings the origin back to -9.70. Subtracting and adding the half cell can
    // round, so this comparison has a tolerance where the Cartesian one is exact.
    const fault_params ga = fault(30, 20, 90, 2.5, 40, 20, 5, -9.7 - inc / 2, 36.1 - inc / 2);
    const fault_params gb = fault(60, 200, 45, 1.5, 30, 15, 8, -9.2 - inc / 2, 36.5 - inc / 2);
    ASSERT_EQ(superpose_faults(nx, ny, -10.0, 35.8, inc, inc, 1, set.faults, sum, scratch), 0);
    ASSERT_EQ(okada_surface(nx, ny, -10.0, 35.8, inc, inc, 1, ga, ua), 0);
    ASSERT_EQ(okada_surface(nx, ny, -10.0, 35.8, inc, inc, 1, gb, ub), 0);
    peak = 0;
    for (int k = 0; k < nx * ny; ++k) {
        EXPECT_NEAR(sum[k], ua[k] + ub[k], 1e-9) << k;
        peak = std::max(peak, std::fabs(sum[k]));
    }
    EXPECT_GT(peak, 0.1);
}

TEST(FaultFile, ParamSubfaultIsTheNineNumberFaultOfItsUpperEdge) {
    // Centre 36.2 N 9.6 W at 20 km, 40 x 20 km, strike 60, dip 30, 250 cm.
    const std::string text = param_file(
        1, 1, 40, 20,
        " 36.2000  -9.6000  20.0000  250.0000  90.0000  60.0000  30.0000  0.0  2.0  2.0  "
        "1.0e+27\n");
    fault_set set;
    std::string err;
    ASSERT_EQ(parse(text, 1, set, err), 0) << err;
    EXPECT_EQ(set.layout, 2);
    ASSERT_EQ(set.faults.size(), 1u);
    const subfault& s = set.faults[0];
    EXPECT_DOUBLE_EQ(s.f.slip, 2.5);
    EXPECT_DOUBLE_EQ(s.f.length, 40000);
    EXPECT_DOUBLE_EQ(s.f.width, 20000);
    // Half the width, 10 km, rises by 10 sin 30 = 5 km from the centre to the upper edge, so a
    // centre at 20 km gives a top at 15 km.
    EXPECT_NEAR(s.f.topDepth, 20000 - 10000 * 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(s.t_ris, 2.0);

    // The centre seen from the upper edge's start: 20 km along the strike
    // (azimuth 60) and 10 km cos 30 towards azimuth 150.
    const double across = 10000 * std::cos(30 * kDeg);
    // With these numbers de is 17320.5 + 4330.1 = 21650.6 m and dn is 10000 - 7500 = 2500 m. The
    // second terms use sin 150 = cos 60 and cos 150 = -sin 60.
    const double de = 20000 * std::sin(60 * kDeg) + across * std::cos(60 * kDeg);
    const double dn = 20000 * std::cos(60 * kDeg) - across * std::sin(60 * kDeg);
    // Projecting the stated centre about the parsed start point checks the placement backwards:
    // the result matches de and dn only if the parser moved from the centre to the start of the
    // upper edge by the same offset.
    const tm_point p = tm_project(-9.6, 36.2, s.f.x_epic, meridian_arc(s.f.y_epic));
    EXPECT_NEAR(p.xs, de, 1e-5);
    EXPECT_NEAR(p.ys, dn, 1e-5);

    const int nx = 31, ny = 29;
    const double inc = 0.025;
    std::vector<double> file_uz(nx * ny), nine_uz(nx * ny), scratch;
    ASSERT_EQ(superpose_faults(nx, ny, -10.0, 35.8, inc, inc, 1, set.faults, file_uz, scratch), 0);
    fault_params f = s.f;
    // superpose_faults uses the stored start as it is, while okada_surface adds half a cell on a
    // geographic grid, so the copy is moved back first. s.f itself stays untouched.
    f.x_epic -= inc / 2, f.y_epic -= inc / 2;
    ASSERT_EQ(okada_surface(nx, ny, -10.0, 35.8, inc, inc, 1, f, nine_uz), 0);
    for (int k = 0; k < nx * ny; ++k) EXPECT_NEAR(file_uz[k], nine_uz[k], 1e-9) << k;

    // Cartesian: longitude is x and latitude y, metres.
    ASSERT_EQ(parse(param_file(1, 1, 20, 10, "60000 50000 12 100 90 0 45 0 1 1 0\n"), 0, set, err), 0);
    // Strike 0 runs along +y and the plane dips towards +x. From the centre (50000, 60000) the
    // start lies 10 km back along y and 5000 cos 45 = 3535.5 m towards -x, at about (46464.5,
    // 50000), with the top at 8464.5 m.
    EXPECT_NEAR(set.faults[0].f.x_epic, 50000 - 5000 * std::cos(45 * kDeg), 1e-9);
    EXPECT_NEAR(set.faults[0].f.y_epic, 60000 - 10000, 1e-9);
    EXPECT_NEAR(set.faults[0].f.topDepth, 12000 - 5000 * std::sin(45 * kDeg), 1e-9);
}

TEST(FaultFile, SubfaultsAboveTheSeaFloorAreLoweredWithOneWarning) {
    // Centres at 2 km with 20 km wide planes dipping 30: tops at -3 km.
    const std::string rows = "36.2 -9.6 2 100 90 0 30 0 1 1 0\n36.2 -9.4 2 100 90 0 30 5 1 1 0\n"
                             "36.2 -9.2 20 100 90 0 30 9 1 1 0\n";
    fault_set set;
    std::string err;
    ASSERT_EQ(parse(param_file(3, 1, 20, 20, rows), 1, set, err), 0) << err;
    ASSERT_EQ(set.faults.size(), 3u);
    // The lowered tops are exactly zero, not merely close. The third subfault, 20 - 5 = 15 km,
    // shows that one already below the sea floor keeps its depth.
    EXPECT_EQ(set.faults[0].f.topDepth, 0.0);
    EXPECT_EQ(set.faults[1].f.topDepth, 0.0);
    EXPECT_NEAR(set.faults[2].f.topDepth, 15000, 1e-9);
    // Lowering a subfault must leave its rupture time alone.
    EXPECT_DOUBLE_EQ(set.faults[1].t_rup, 5.0);
    EXPECT_NE(err.find("PELAGO: Warning, fault file f.txt: 2 subfaults would reach above the sea "
                       "floor (the first is subfault 1)"),
              std::string::npos)
        << err;
    // The second search starts one character past the first hit, so it finds a repeat if each
    // lowered subfault printed its own warning.
    EXPECT_EQ(err.find("Warning", err.find("Warning") + 1), std::string::npos) << err;
}

TEST(FaultFile, MalformedFilesAreRefusedWithTheirLine) {
    // A well-formed subfault line; the cases below repeat it, leave it short of others or put it
    // after a false announcement, so that the fault lies in the file's structure and not in the
    // row.
    const std::string row = "36.2 -9.6 20 100 90 0 30 0 1 1 0\n";
    struct bad_case {
        std::string text;
        std::string message;
    };
    const bad_case cases[] = {
        {"", "f.txt: it holds no subfault."},
        {"# only a comment\n\n", "f.txt: it holds no subfault."},
        {"30 0 90 1 10 10 5 0\n", "at line 1: expected the 9 values"},
        {"# c\n30 0 90 1 10 10 5 0 0\n30 0 90 1 10 10 5 0 0 7\n", "at line 3: expected the 9 values"},
        {"30 0 90 1 10 10 5 x 0\n", "at line 1: a value is not a finite number."},
        {"30 0 90 1 10 10 5 inf 0\n", "at line 1: a value is not a finite number."},
        {"\n30 0 90 nan 10 10 5 0 0\n", "at line 2: a value is not a finite number."},
        {"0 0 90 1 10 10 5 0 0\n", "at line 1: the dip must lie strictly between 0 and 90"},
        {"90 0 90 1 10 10 5 0 0\n", "at line 1: the dip must lie strictly between 0 and 90"},
        {"30 0 90 1 0 10 5 0 0\n", "at line 1: the length and the width must be positive."},
        {"#Total number of fault_segments= 0\n", "at line 1: expected '#Total number"},
        {"#Total number of fault_segments= 2\n" +
             param_file(1, 1, 20, 20, row).substr(std::string("#Total number of fault_segments=     1\n").size()),
         "at line 11: the file announces 2 fault segments but ends after 1."},
        {"#Total number of fault_segments= 1\nrubbish\n", "at line 2: expected a '#Fault_segment"},
        {"#Total number of fault_segments= 1\n#Fault_segment = 1 nx(Along-strike)= 2 Dx= 20km\n",
         "at line 2: the segment line misses"},
        {"#Total number of fault_segments= 1\n"
         "#Fault_segment = 1 nx(Along-strike)= 0 Dx= 20km ny(downdip)= 1 Dy= 20km\n",
         "at line 2: nx and ny must be whole numbers"},
        {"#Total number of fault_segments= 1\n"
         "#Fault_segment = 1 nx(Along-strike)= 1 Dx= -20km ny(downdip)= 1 Dy= 20km\n",
         "at line 2: Dx and Dy must be positive."},
        {"#Total number of fault_segments= 1\n"
         "#Fault_segment = 1 nx(Along-strike)= 1 Dx= 20km ny(downdip)= 1 Dy= 20km\n 1 2 3\n",
         "at line 3: expected the line '#Lat. Lon. depth"},
        {param_file(2, 1, 20, 20, row), "at line 11: fault segment 1 holds 1 of its 2 subfaults."},
        {param_file(1, 1, 20, 20, "36.2 -9.6 20 100 90 0 30 0 1 1\n"),
         "at line 11: expected the 11 values"},
        {param_file(1, 1, 20, 20, "36.2 -9.6 20 1e999 90 0 30 0 1 1 0\n"),
         "at line 11: a value is not a finite number."},
        {param_file(1, 1, 20, 20, "36.2 -9.6 20 100 90 0 0 0 1 1 0\n"),
         "at line 11: the dip must lie strictly"},
        {param_file(1, 1, 20, 20, "36.2 -9.6 20 100 90 0 90 0 1 1 0\n"),
         "at line 11: the dip must lie strictly"},
        {param_file(1, 1, 20, 20, "36.2 -9.6 20 100 90 0 30 -1 1 1 0\n"),
         "at line 11: the rupture, rise and fall times must not be negative."},
        {param_file(1, 1, 20, 20, row + row), "at line 12: a subfault line beyond"},
        {param_file(1, 1, 20, 20, row) + "#Fault_segment = 2 nx(Along-strike)= 1 Dx= 20km\n",
         "at line 12: more fault segments than the first line announces."},
    };
    for (const bad_case& bc : cases) {
        fault_set set;
        std::string err;
        EXPECT_EQ(parse(bc.text, 1, set, err), -1) << bc.text;
        EXPECT_NE(err.find("PELAGO: Error reading fault file f.txt"), std::string::npos) << err;
        EXPECT_NE(err.find(bc.message), std::string::npos) << bc.text << "\n" << err;
        // Some cases fail only after a good subfault has been read, such as the doubled row, so
        // this also checks that a refused file leaves no partial list behind.
        EXPECT_TRUE(set.faults.empty());
    }
}
