// Mass conservation: the new surface etad and total depth htotal_d of rows
// first_row .. end_row-1 of one level, from etaa, fluxm_a, fluxn_a and bat,
// with wetting and drying and the beach masks of the save level. The fan-out
// has checked the level's arrays (level_arrays_ready) once for the step.
#pragma once

#include "solver/state.h"

namespace pelago {

void mass_cartesian(nest_state& s, int level, int first_row, int end_row);
void mass_geographic(nest_state& s, int level, int first_row, int end_row);

// The same over columns first_col .. end_col-1 of those rows only.
void mass_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                         int first_col, int end_col);
void mass_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                          int first_col, int end_col);

// One row of a mass step where every node gives at most what it holds: the
// arrays of row r (Ns: the row below's y fluxes, N itself on row 0) and its
// factors. A row kernel steps columns first_col .. end_col-1 (first_col >= 1)
// of eta_new and h exactly as the scalar step does, inactive nodes included
// (their depth keeps its value); the beach masks are left to the caller.
struct mass_row {
    const double* bat;
    const double* eta;
    const double* M;
    const double* N;
    const double* Ns;
    double* eta_new;
    double* h;
    double a_m, a_n, cos_n, cos_s;  // geographic factors (unused on Cartesian grids)
    double dtdx, dtdy;              // Cartesian factors
    bool geographic;
};
using mass_row_kernel = void (*)(const mass_row& row, int first_col, int end_col);

// Share of its outflow that a node can give in this step. Its update takes
// the water out through the faces whose flux leaves it; when that is more
// than the node holds (a film on a beach as it runs dry), every outgoing flux
// is scaled down so that the node gives exactly what it holds. Each face is
// scaled by the share of the node its flux leaves, and both of its nodes see
// the same scaled flux: volume is conserved as the coast dries, instead of a
// negative depth being reset to zero. The share is 1 for a node that holds
// enough, which is every node away from drying ground.
struct mass_outflow_row {
    const double* bat;
    const double* eta;
    const double* M;   // x fluxes of the row
    const double* N;   // y fluxes of the row (north faces)
    const double* Ns;  // y fluxes of the row below (south faces); N on row 0
    double a_m, a_n, cos_n, cos_s;  // the row's mass-step factors
};
// Shares of columns lo .. hi-1 of a row into dst[lo .. hi-1]; true when some
// share differs from 1.
using mass_share_kernel = bool (*)(const mass_outflow_row& row, int lo, int hi, double* dst);

// Kernels that replace parts of the scalar mass step (nullptr: the scalar one).
struct mass_kernels {
    mass_row_kernel plain_row = nullptr;
    mass_share_kernel shares = nullptr;
};

// mass_*_cols with the plain rows and the shares stepped by the given
// kernels (the vector kernels of the fast path); the rest, and column 0, as
// the scalar step does.
void mass_cols_with(nest_state& s, bool geographic, int level, int first_row, int end_row,
                    int first_col, int end_col, const mass_kernels& kernels);

// The mass step of rows first_row .. end_row-1, columns first_col ..
// end_col-1 of a level (mass_cols_with, the same bytes), taken a few rows at
// a time in row order, so that another step can follow it a row or two
// behind. The outflow shares of the rows around the next one are carried
// from call to call in `scratch`, mass_stream_scratch_size doubles the
// caller holds for the stream's life.
struct mass_rows_stream {
    nest_state* s = nullptr;
    int level = 0;
    bool geographic = false;
    mass_kernels kernels;
    double* scratch = nullptr;
    int first_row = 0, end_row = 0, first_col = 0, end_col = 0;
    int next_row = 0;  // the first row not yet stepped
};

std::size_t mass_stream_scratch_size(int first_col, int end_col);

// Starts a stream (rows and columns clipped to the level); false, with an
// empty stream, when the level has no nodes.
bool start_mass_rows_stream(mass_rows_stream& st, nest_state& s, bool geographic, int level,
                            int first_row, int end_row, int first_col, int end_col,
                            const mass_kernels& kernels, double* scratch);

// Steps the stream's rows up to row-1 (those not yet stepped).
void mass_rows_stream_to(mass_rows_stream& st, int row);

}  // namespace pelago
