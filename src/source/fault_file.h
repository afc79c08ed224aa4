// Finite-fault files: many rectangular subfaults whose surface deformations
// are superposed. Two layouts, told apart by their first non-blank line:
//
//  1. A table, one subfault per line with the nine values of the nine-number
//     fault option in its order and units:
//        dip strike rake slip(m) length(km) width(km) topDepth(km) x y
//     (x, y: start of the upper edge, in grid units); '#' starts a comment,
//     blanks, tabs or commas separate the values.
//  2. The published finite-fault "param" layout: a first line
//     "#Total number of fault_segments= N"; per segment a line
//     "#Fault_segment = k nx(Along-strike)= nx Dx= <km>km ny(downdip)= ny Dy= <km>km",
//     a "#Boundary of Fault_segment" block (corner lines, not used), a line
//     "#Lat. Lon. depth slip rake strike dip t_rup t_ris t_fal mo" and nx*ny
//     lines: centre latitude, longitude, depth (km below the sea floor), slip
//     (cm), rake, strike, dip (degrees), rupture start, rise and fall times
//     (s) and moment (dyne cm, not used). Each subfault is Dx long and Dy wide.
//     Its centre is converted to the start of its upper edge: half the length
//     back along the strike and half the width's horizontal extent,
//     W/2 cos(dip), back against the dip direction; the top depth is the
//     centre depth less W/2 sin(dip). On a geographic grid the start is the
//     point from which the centre projects (with the fault code's projection
//     around that start) to exactly that offset; on a Cartesian grid
//     longitude is x and latitude y, in metres.
//
// A subfault whose upper edge would lie above the sea floor is moved down,
// whole, until its upper edge is at depth 0 (one warning per file).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "source/okada.h"

namespace pelago {

struct subfault {
    fault_params f;      // internal units, upper edge start at its stated position
    double t_rup = 0;    // rupture start time, s (layout 2)
    double t_ris = 0;    // rise time, s
    double t_fal = 0;    // fall time, s
};

struct fault_set {
    int layout = 0;  // 1 table, 2 param
    std::vector<subfault> faults;
};

// Parses the text of a fault file; name is used in the messages. On a
// geographic grid positions are degrees. 0 on success (at least one
// subfault); -1 after one "PELAGO: Error reading fault file <name> at line
// <n>: ..." line (or one naming the file when it is empty or cut short).
int parse_fault_text(const std::string& text, const char* name, int geographic, fault_set& out);

// Reads and parses a fault file. -1 also when it cannot be read.
int read_fault_file(const char* path, int geographic, fault_set& out);

// Centre of a rectangle (metres below the sea floor for the depth) to the
// start of its upper edge and its top depth, in fault_params: f's dip,
// strike, length and width are used, its x_epic, y_epic and topDepth set.
void place_from_centre(double x_c, double y_c, double depth_c, int geographic, fault_params& f);

// Sum of the vertical displacements of every subfault (each with its
// upper edge at its stated position) at the nodes of a grid, in the order of
// the set, into out (nx*ny values, row 0 at y_min). scratch is resized as
// needed. 0, or -1 after the fault code's message.
int superpose_faults(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                     int geographic, const std::vector<subfault>& faults,
                     std::span<double> out, std::vector<double>& scratch);

// Sum of the horizontal displacements (towards +x and +y) of every fault of
// the set, in its order, into ue and un; half_cell_origin as for
// okada_field (true for the nine-number fault). 0, or -1 after one message.
int superpose_horizontal(int nx, int ny, double x_min, double y_min, double x_inc, double y_inc,
                         int geographic, const std::vector<subfault>& faults,
                         bool half_cell_origin, std::span<double> ue, std::span<double> un);

}  // namespace pelago
