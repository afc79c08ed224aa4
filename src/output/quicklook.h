// Quick-look picture of a run: the maximum water level over the output window
// of the save level as a PNG, with a colour scale and its legend, the land
// shaded from the bathymetry, the coastline and the maregraphs.
//
// Layout (pixels): a title band of 28 rows on top, the map below it with an
// 8-pixel margin on the left and bottom, and the legend (colour bar and
// labels) in a 96-pixel band on the right. The map takes one pixel per node,
// or `scale` pixels per node on small windows (up to 8, enough for 480 map
// pixels along the longer side), or fewer pixels than nodes on windows longer
// than 1600 nodes. North is up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "output/window.h"
#include "solver/state.h"

namespace pelago {

struct quicklook_layout {
    double px_per_node = 1;  // map pixels per node
    int map_w = 0, map_h = 0;
    int map_x0 = 0, map_y0 = 0;  // top-left pixel of the map
    int width = 0, height = 0;   // whole picture
};

// The layout for a window of w x h nodes.
quicklook_layout quicklook_size(int w, int h);

// What the picture shows: wmax (one value per node of the save level, water
// level at sea and water thickness on land), the depth bat (positive down) of
// the same level, and the maregraph nodes (r*nx + c on that level).
// Rows first .. end - 1 of the window (counted from its south row) of the
// depth, packed (the window's width per row) into out.
using quicklook_rows = std::function<void(int first, int end, double* out)>;

struct quicklook_input {
    const float* wmax = nullptr;
    // The depth: the whole level in bat, or, when bat_rows is given, the
    // window's rows band by band as the renderer asks for them (the bands of
    // quicklook_depth_bands, in that order, quicklook_depth_sweeps times).
    const double* bat = nullptr;
    quicklook_rows bat_rows;
    int nx = 0, ny = 0;  // the save level
    double x_inc = 0, y_inc = 0, y_min = 0;
    bool geographic = false;
    out_window win;
    std::vector<int32_t> gauges;
    std::string title = "MAXIMUM WATER LEVEL (m)";
};

// The bands of window rows [first, end) in which the renderer reads the
// depth of a window of w x h nodes, from the north: each of its
// quicklook_depth_sweeps sweeps over the depth (two for the colour scale's
// top and the highest ground, then the map) asks for every band once, in
// this order.
constexpr int quicklook_depth_sweeps = 3;
std::vector<std::pair<int, int>> quicklook_depth_bands(int w, int h);

// Renders the picture as 8-bit RGB rows, top row first (width*height*3 bytes).
std::vector<uint8_t> render_quicklook(const quicklook_input& in, quicklook_layout& layout);

// Renders and writes the PNG. 0, or -1 after one "PELAGO: ..." line.
int write_quicklook(const std::string& path, const quicklook_input& in);

}  // namespace pelago
