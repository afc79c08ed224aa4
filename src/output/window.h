// The part of the save level that grid-type outputs write: columns
// win_col0 .. win_col1-1 and rows win_row0 .. win_row1-1 (zero-based, end
// exclusive), with the coordinates of its first node.
#pragma once

namespace pelago {

struct out_window {
    int win_col0 = 0, win_col1 = 0;
    int win_row0 = 0, win_row1 = 0;
    double win_x0 = 0, win_y0 = 0;
    int width() const { return win_col1 - win_col0; }
    int height() const { return win_row1 - win_row0; }
};

}  // namespace pelago
