// Surfer 6 grid files: the ASCII layout "DSAA" and the binary layout "DSBB".
//
// Both hold a node-registered grid of nx columns by ny rows:
//   column c at x = x_min + c*(x_max - x_min)/(nx - 1),
//   row    r at y = y_min + r*(y_max - y_min)/(ny - 1),
// stored row by row, southern row (y = y_min) first, each row west to east.
// In memory the values are one row-major array: node (c, r) is element r*nx + c.
//
// Binary layout, little-endian, no padding:
//   offset  0   4 bytes   "DSBB"
//           4   int16     nx
//           6   int16     ny
//           8   6 doubles x_min, x_max, y_min, y_max, z_min, z_max
//          56   ny rows of nx float32
// ASCII layout: line 1 the tag "DSAA" (first token, first four characters),
// line 2 "nx ny", lines 3-5 the x, y and z ranges in pairs, then nx*ny numbers
// in the binary order, separated by any run of space, tab, LF, CR or 0x1A.
//
// z_min and z_max are taken from the file as they stand (never recomputed).
// The readers and the writer treat no value as blank: Surfer's blanking value
// and NaN pass through them; the callers decide with find_blank_nodes.
//
// A header is accepted only when it describes a usable grid: both counts in
// 2..32767 and x_max > x_min, y_max > y_min (all finite, and so far apart
// that the node spacing is finite and non-zero). A "DSBB" tag counts only at
// the first byte, where the binary header starts. Anything else would
// give a zero, negative or infinite node spacing to every later computation,
// so the probe and both readers refuse it with one "PELAGO: ..." line naming
// the file. The readers never write past the capacity they are given, and
// report a file that holds fewer values than its header announces.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelago {

static_assert(std::endian::native == std::endian::little,
              "the binary grid layout is little-endian and is read and written as raw bytes");

// The 56-byte header of a "DSBB" file, byte for byte as on disk.
struct surfer6_header {
    char id[4];  // "DSAA" or "DSBB", not terminated
    int16_t nx;  // columns (nodes along x)
    int16_t ny;  // rows (nodes along y)
    double x_min, x_max;
    double y_min, y_max;
    double z_min, z_max;  // value range as stored in the file
};

static_assert(sizeof(surfer6_header) == 56, "surfer6_header must match the 56-byte on-disk header");
static_assert(offsetof(surfer6_header, id) == 0);
static_assert(offsetof(surfer6_header, nx) == 4);
static_assert(offsetof(surfer6_header, ny) == 6);
static_assert(offsetof(surfer6_header, x_min) == 8);
static_assert(offsetof(surfer6_header, x_max) == 16);
static_assert(offsetof(surfer6_header, y_min) == 24);
static_assert(offsetof(surfer6_header, y_max) == 32);
static_assert(offsetof(surfer6_header, z_min) == 40);
static_assert(offsetof(surfer6_header, z_max) == 48);

// The header of any input grid in memory: the Surfer 6 fields with counts
// wide enough for rasters of other formats (a Surfer 6 file holds at most
// 32767 a side). No padding: a value-initialised header compares byte for
// byte.
struct grid_header {
    char id[4];  // "DSAA", "DSBB", or "GDAL" for a raster read through GDAL
    int32_t nx;  // columns (nodes along x)
    int32_t ny;  // rows (nodes along y)
    int32_t unused;
    double x_min, x_max;
    double y_min, y_max;
    double z_min, z_max;  // value range as stored in the file
};
static_assert(sizeof(grid_header) == 64, "grid_header has no padding");

// Conversions between the two (the counts of a Surfer 6 file are 16-bit).
grid_header from_surfer6(const surfer6_header& d);
surfer6_header to_surfer6(const grid_header& h);

// Tells the layout of a grid file and fills the header.
//   0  "DSAA" (ASCII), header parsed from its first five lines
//   1  "DSBB" (binary), header read as the first 56 bytes
//  -1  the file cannot be opened ("PELAGO: Unable to read file -- %s"), or its
//      tag is neither (silently: a Surfer 7 grid lands here and its caller
//      reports it), or the header is incomplete or describes no usable grid
//      (one "PELAGO: ..." line naming the file).
int read_grid_header(const char* path, grid_header& h);

// The Surfer 6 tag of a file, as the probe looks for it: 0 "DSAA", 1 "DSBB",
// -1 neither (the file is of another format), -2 the file cannot be opened.
// Prints nothing.
int surfer_tag(const char* path);

// Reads a "DSAA" file: fills h again from the file and stores its nx*ny values,
// each multiplied by scale, at values[r*nx + c]. The caller passes a
// zero-filled destination of `capacity` doubles. Numbers beyond nx*ny are
// ignored. Returns 0, or -1 after one message when the file cannot be opened,
// is not an ASCII grid, has an unusable header, needs more than `capacity`
// values, holds fewer than nx*ny numbers, or holds a token that is not a
// number among its first nx*ny ("nan" and "inf" are numbers here).
int read_grid_ascii(const char* path, grid_header& h, double* values, std::size_t capacity,
                    int scale);

// The same for a "DSBB" file; each value is scale*v in 32-bit arithmetic,
// widened to 64 bits. A file shorter than its header promises is refused.
int read_grid_binary(const char* path, grid_header& h, double* values, std::size_t capacity,
                     int scale);

// Rows first .. end-1 of a grid (end -1: to the last row) stored at
// values[(r - first)*nx + c], capacity doubles at most; each_row, when set,
// is called with every row of the file in order once it is read, inside the
// window or not (a process of a decomposed run keeps its rows of a level and
// measures the work of every row in one pass).
struct grid_rows {
    int first = 0;
    int end = -1;
    double* values = nullptr;
    std::size_t capacity = 0;
    void (*each_row)(void* ctx, int row, const double* values) = nullptr;
    void* ctx = nullptr;
};

// Reads a "DSAA" (kind 0) or "DSBB" (kind 1) file into the rows `want`, with
// the checks and messages of the whole reads above: every value of the file
// is read and checked, only the window's rows are kept.
int read_grid_rows(const char* path, int kind, grid_header& h, const grid_rows& want, int scale);

// Conveniences: the destination's size is the capacity (it is not resized).
int read_grid_ascii(const char* path, grid_header& h, std::vector<double>& values, int scale);
int read_grid_binary(const char* path, grid_header& h, std::vector<double>& values, int scale);

// Surfer's blanking value marks a node without data; anything as large in
// magnitude counts as blank (the float nearest 1.70141e38 and any text
// spelling of it).
inline constexpr double surfer_blank = static_cast<double>(1.70141e38f) < 1.70141e38
                                           ? static_cast<double>(1.70141e38f)
                                           : 1.70141e38;

// A value that is not data: NaN, an infinity or a blanked node.
inline bool is_blank_value(double v) { return !(std::fabs(v) < surfer_blank); }

// Nodes of a grid's values without data: how many, and the first in storage
// order (southern row first).
struct blank_nodes {
    std::size_t count = 0;
    std::size_t first = 0;
};
blank_nodes find_blank_nodes(const double* values, std::size_t n);

// A grid that must give every node a value (a bathymetry, a momentum grid):
// 0 when it does; otherwise -1 after one line naming the file, the count of
// nodes without data and the first of them (column, row and coordinates).
int refuse_blank_nodes(const char* path, const grid_header& h, const double* values);
// The same from blank nodes already counted.
int refuse_blank_nodes(const char* path, const grid_header& h, const blank_nodes& b);

// Sets every node without data to 0 and returns how many there were.
std::size_t zero_blank_nodes(double* values, std::size_t n);

// Checks, before anything is allocated for it, that a probed grid file
// (kind 1 binary, else ASCII) is long enough for the values its header
// announces. -1 after the message that the reader would print for the short
// file ("PELAGO: Grid %s holds only %zu of the %zu values its header
// announces"), or when the file cannot be examined.
int check_grid_file_size(const char* path, const grid_header& h, int kind);

// Writes columns col_first..col_end-1 and rows row_first..row_end-1 of a
// float32 array whose rows are row_stride values apart (element
// row*row_stride + col) as a complete "DSBB" file. x_min, y_min are the
// coordinates of the block's first column and row, x_inc, y_inc the node
// spacings. z_min/z_max are the block's range over non-NaN values (an all-NaN
// block gives FLT_MAX and -FLT_MAX). The file is written as "<path>.partXXXXXX"
// in the same directory and renamed to path once complete, so a failed write
// leaves nothing under path (and an existing file there untouched); a device
// or pipe under path is written in place. Returns 0, or -1 after one message
// that ends with the system's reason in parentheses:
// "Fatal Error: Could not create file %s! (%s)" when the file cannot be created,
// "Fatal Error: Error writing file %s! (%s)" when a write, the close or the
// rename fails,
// "PELAGO: ..." when the block is empty, wider or taller than 32767 nodes, or
// lies outside the array rows (negative start, stride shorter than col_end).
int write_grid_binary(const char* path, double x_min, double y_min, double x_inc, double y_inc,
                      int col_first, int row_first, int col_end, int row_end, int row_stride,
                      const float* values);

}  // namespace pelago
