// Mass conservation: one explicit step of the continuity equation
//
//     d(eta)/dt + d(M)/dx + d(N)/dy = 0
//
// on the staggered grid of one level. For node (c, r), element k = r*nx + c:
//
//                  N(r)   = fluxn_a[k]        (face north of the node)
//                    ^
//   M(c-1) --> [ eta[k], bat[k] ] --> M(c)    M(c) = fluxm_a[k]
//   fluxm_a[k-1]     ^
//                  N(r-1) = fluxn_a[k-nx]     (face south of the node)
//
// Column 0 and row 0 take their western / southern face equal to their own
// eastern / northern one, so nothing flows through the outer faces of the
// first column and row. Nodes with bat <= -50 are inactive high land: their
// surface is the ground and nothing else is touched.
//
// Each call covers rows first_row .. end_row-1 and writes only those rows of
// etad, htotal_d and the beach masks, so bands may run concurrently.
#include "solver/kernels/mass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "solver/constants.h"

namespace pelago {

namespace {

using constants::inactive_land;
constexpr double wet_depth = constants::water_depth;
constexpr double beach_depth = 0.1;      // depth that marks a beach cell

// A beach mask is kept only on the save level, and only when it was asked for.
int16_t* mask_of(nest_state& s, per_level_field<int16_t>& mask, int wanted, int L, std::size_t nm) {
    if (L != s.save_level || !wanted || mask[L].size() < nm) return nullptr;
    return mask[L].data();
}

// Shares (mass.h) of columns lo .. hi-1 of a row into dst[lo .. hi-1]. Column 0 and
// row 0 take no water through their outer faces (see the step below), so
// only the terms of the node's own update count. Written without branches in
// the first pass so that it vectorises; the division is made only where a
// node gives less than its outflow.
bool outflow_shares(const mass_outflow_row& w, int lo, int hi, double* __restrict dst) {
    const double* __restrict bat = w.bat;
    const double* __restrict eta = w.eta;
    const double* __restrict M = w.M;
    const double* __restrict N = w.N;
    const double* __restrict Ns = w.Ns;
    const double cn = w.N != w.Ns ? w.cos_n : 0.0;
    const double cs = w.N != w.Ns ? w.cos_s : 0.0;
    const double a_m = w.a_m, a_n = w.a_n;
    // Written with selects only, so that the loop vectorises (this file is
    // compiled without floating-point traps); the selects pick the same
    // values as the branches would.
    auto share = [&](int c, double x_out) {
        double nn = N[c], ns = -Ns[c];
        nn = nn > 0 ? nn : 0.0;
        ns = ns > 0 ? ns : 0.0;
        const double out = a_m * x_out + a_n * (cn * nn + cs * ns);
        double held = bat[c] + eta[c];
        held = held > 0 ? held : 0.0;
        const bool short_of = bat[c] > inactive_land && out > held;
        return short_of ? held / out : 1.0;
    };
    int c = lo;
    if (c == 0 && c < hi) dst[c] = share(c, 0.0), ++c;
    for (; c < hi; ++c) {
        double me = M[c], mw = -M[c - 1];
        me = me > 0 ? me : 0.0;
        mw = mw > 0 ? mw : 0.0;
        dst[c] = share(c, me + mw);
    }
    long scaled = 0;
    for (c = lo; c < hi; ++c) scaled += dst[c] != 1.0;
    return scaled > 0;
}

// The mass step of one level, cut into the pieces both sweeps use: the
// outflow shares of one row over the columns of one chunk (and one column on
// either side), and the step of one row of a chunk from the shares of the row
// and of its two neighbours. Every piece is a function of the current level
// alone, so the pieces give the same bytes in any order.
template <bool Geographic>
struct mass_level_step {
    nest_state& s;
    int L = 0;
    mass_row_kernel plain_row = nullptr;
    mass_share_kernel shares = outflow_shares;
    int nx = 0, ny = 0;
    const double* bat = nullptr;
    const double* etaa = nullptr;
    const double* fluxm = nullptr;
    const double* fluxn = nullptr;
    double* etad = nullptr;
    double* htotal = nullptr;
    int16_t* long_beach = nullptr;
    int16_t* short_beach = nullptr;
    double dtdx = 0, dtdy = 0;  // Cartesian factors, the same on every row

    mass_level_step(nest_state& st, int level, const mass_kernels* kernels) : s(st), L(level) {
        if (kernels) plain_row = kernels->plain_row;
        if (kernels && kernels->shares) shares = kernels->shares;
        const level_header& h = s.hdr[L];
        nx = h.nx;
        ny = h.ny;
        const std::size_t nm = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        bat = s.bat[L].data();
        etaa = s.etaa[L].data();
        fluxm = s.fluxm_a[L].data();
        fluxn = s.fluxn_a[L].data();
        etad = s.etad[L].data();
        htotal = s.htotal_d[L].data();
        long_beach = mask_of(s, s.long_beach, s.do_long_beach, L, nm);
        short_beach = mask_of(s, s.short_beach, s.do_short_beach, L, nm);
        dtdx = s.dt[L] / h.x_inc;
        dtdy = s.dt[L] / h.y_inc;
    }

    // The row's arrays and its factors. Spherical metric: r2m = dt/(R
    // cos(phi_r) dlambda), r2n = dt/(R cos(phi_r+1/2) dphi), r1n =
    // cos(phi_r+1/2) on the north face and the row below's on the south face.
    mass_outflow_row row_of(int r) const {
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        mass_outflow_row w{bat + row, etaa + row, fluxm + row, fluxn + row,
                           r > 0 ? fluxn + row - nx : fluxn + row, dtdx, dtdy, 1.0, 1.0};
        if constexpr (Geographic) {
            w.a_m = s.r2m[L][r];
            w.a_n = s.r2n[L][r];
            w.cos_n = s.r1n[L][r];
            w.cos_s = s.r1n[L][r > 0 ? r - 1 : 0];
        }
        return w;
    }

    // The shares of row r over the chunk of columns cb .. ce-1 and one column
    // on either side: dst[i] holds column cb - 1 + i, for columns cb-1 .. ce;
    // 1 beyond the level's edges. Returns whether some share differs from 1.
    bool fill(double* dst, int r, int cb, int ce) const {
        const int n = ce - cb + 2;
        if (r < 0 || r >= ny) {
            for (int i = 0; i < n; ++i) dst[i] = 1.0;
            return false;
        }
        const mass_outflow_row w = row_of(r);
        const int lo = std::max(cb - 1, 0), hi = std::min(ce + 1, nx);
        for (int i = 0; i < lo - (cb - 1); ++i) dst[i] = 1.0;
        const bool any = shares(w, lo, hi, dst - (cb - 1));
        for (int c = hi; c <= ce; ++c) dst[c - (cb - 1)] = 1.0;
        return any;
    }

    // Row r over the chunk cb .. ce-1, from the shares of rows r-1, r and
    // r+1 as fill gives them; `scaled` when some share of the three differs
    // from 1 (rows where every share is 1 take the plain step, the same bytes).
    void step_row(int r, int cb, int ce, const double* prev, const double* cur,
                  const double* next, bool scaled) const {
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(nx);
        const mass_outflow_row here = row_of(r);
        const double* b = here.bat;
        const double* eta = here.eta;
        const double* M = here.M;
        const double* N = here.N;
        const double* Ns = here.Ns;
        double* eta_new_row = etad + row;
        double* h_row = htotal + row;
        const double a_m = here.a_m, a_n = here.a_n, cos_n = here.cos_n, cos_s = here.cos_s;
        // Indexed by column.
        const double* sh_s = prev - (cb - 1);
        const double* sh = cur - (cb - 1);
        const double* sh_n = next - (cb - 1);

        auto node = [&](int c, auto scale) {
            const double depth = b[c];
            if (depth <= inactive_land) {
                eta_new_row[c] = -depth;
                return;
            }
            double Me = M[c];
            double Nn = N[c];
            double Mw = c > 0 ? M[c - 1] : Me;  // column 0 uses its own east face
            double Nsf = Ns[c];                 // row 0 uses its own north face
            if constexpr (decltype(scale)::value) {
                // Each face's flux scaled by the share of the node it
                // leaves; an exact 1 but on drying ground.
                const double own = sh[c];
                Me *= Me > 0 ? own : sh[c + 1];
                Nn *= Nn > 0 ? own : sh_n[c];
                if (c > 0) Mw *= Mw > 0 ? sh[c - 1] : own;
                else Mw = Me;
                if (N != Ns) Nsf *= Nsf > 0 ? sh_s[c] : own;
                else Nsf = Nn;
            }

            double eta_new;
            if constexpr (Geographic) {
                eta_new = eta[c] - a_m * (Me - Mw) - a_n * (cos_n * Nn - cos_s * Nsf);
                if (std::fabs(eta_new) < wet_depth) eta_new = 0.0;
            } else {
                eta_new = eta[c] - dtdx * (Me - Mw) - dtdy * (Nn - Nsf);
            }

            const double hn = depth + eta_new;
            const bool wet = Geographic ? hn >= wet_depth : hn > wet_depth;
            if (wet) {
                h_row[c] = hn;
                eta_new_row[c] = eta_new;
            } else {
                h_row[c] = 0.0;
                eta_new_row[c] = -depth;  // the surface rests on the ground
            }

            // Maximum retreat (sea that fell dry) and run-in extent (land
            // under water); marks are never cleared.
            if (long_beach && depth > 0 && hn < beach_depth) long_beach[row + c] = 1;
            if (short_beach && depth < 0 && hn > beach_depth) short_beach[row + c] = 1;
        };
        if (scaled) {
            for (int c = cb; c < ce; ++c) node(c, std::true_type{});
        } else if (plain_row) {
            int c = cb;
            if (c == 0) node(c++, std::false_type{});  // its own east face on the west
            const mass_row w{b,   eta, M,     N,     Ns,   eta_new_row, h_row,
                             a_m, a_n, cos_n, cos_s, dtdx, dtdy,        Geographic};
            if (c < ce) plain_row(w, c, ce);
            // The marks from the new depth: a node that fell dry holds 0,
            // below and not above the beach depth, as its shallow water did.
            for (; long_beach && c < ce; ++c)
                if (b[c] > inactive_land && b[c] > 0 && h_row[c] < beach_depth)
                    long_beach[row + c] = 1;
            for (c = cb == 0 ? 1 : cb; short_beach && c < ce; ++c)
                if (b[c] > inactive_land && b[c] < 0 && h_row[c] > beach_depth)
                    short_beach[row + c] = 1;
        } else {
            for (int c = cb; c < ce; ++c) node(c, std::false_type{});
        }
    }
};

// Columns of one chunk of a row: the shares of three rows of a chunk stay
// within a few pages.
constexpr int mass_chunk = 1024;

bool level_fits(const nest_state& s, int L) {
    return L >= 0 && L < MAX_LEVELS && s.hdr[L].nx > 0 && s.hdr[L].ny > 0;
}

template <bool Geographic>
void mass_step(nest_state& s, int L, int first_row, int end_row, int first_col, int end_col,
               const mass_kernels* kernels = nullptr) {
    if (!level_fits(s, L)) return;
    const level_header& h = s.hdr[L];
    first_row = std::max(first_row, 0);
    end_row = std::min(end_row, h.ny);
    first_col = std::max(first_col, 0);
    end_col = std::min(end_col, h.nx);
    if (first_row >= end_row || first_col >= end_col) return;
    const mass_level_step<Geographic> m(s, L, kernels);

    // The shares of rows r-1, r and r+1 over the columns of one chunk and
    // one column on either side, each computed once as the rows roll by.
    double share_rows[3][mass_chunk + 2];

    for (int cb = first_col; cb < end_col; cb += mass_chunk) {
        const int ce = std::min(cb + mass_chunk, end_col);
        double* prev = share_rows[0];
        double* cur = share_rows[1];
        double* next = share_rows[2];
        bool any_prev = m.fill(prev, first_row - 1, cb, ce);
        bool any_cur = m.fill(cur, first_row, cb, ce);

        for (int r = first_row; r < end_row; ++r) {
            const bool any_next = m.fill(next, r + 1, cb, ce);
            m.step_row(r, cb, ce, prev, cur, next, any_prev || any_cur || any_next);
            any_prev = any_cur, any_cur = any_next;
            double* t = prev;
            prev = cur, cur = next, next = t;
        }
    }
}

// The rolling shares of a mass_rows_stream: for every chunk of the columns,
// three rows of shares (slot r mod 3 holds row r) and, after each, whether
// some share of it differs from 1.
constexpr std::size_t stream_slot = mass_chunk + 3;

int stream_chunks(int first_col, int end_col) {
    return (std::max(end_col - first_col, 0) + mass_chunk - 1) / mass_chunk;
}

template <bool Geographic>
void stream_rows(mass_rows_stream& st, int upto) {
    const mass_level_step<Geographic> m(*st.s, st.level, &st.kernels);
    const int n_chunks = stream_chunks(st.first_col, st.end_col);
    auto slot = [&](int chunk, int r) {
        const std::size_t row_slot = static_cast<std::size_t>((r + 3) % 3);
        return st.scratch + (static_cast<std::size_t>(chunk) * 3 + row_slot) * stream_slot;
    };
    auto fill = [&](int chunk, int cb, int ce, int r) {
        double* dst = slot(chunk, r);
        dst[stream_slot - 1] = m.fill(dst, r, cb, ce) ? 1.0 : 0.0;
    };
    for (; st.next_row < upto; ++st.next_row) {
        const int r = st.next_row;
        for (int i = 0; i < n_chunks; ++i) {
            const int cb = st.first_col + i * mass_chunk;
            const int ce = std::min(cb + mass_chunk, st.end_col);
            if (r == st.first_row) fill(i, cb, ce, r - 1), fill(i, cb, ce, r);
            fill(i, cb, ce, r + 1);
            const double* prev = slot(i, r - 1);
            const double* cur = slot(i, r);
            const double* next = slot(i, r + 1);
            const bool scaled = prev[stream_slot - 1] != 0.0 || cur[stream_slot - 1] != 0.0 ||
                                next[stream_slot - 1] != 0.0;
            m.step_row(r, cb, ce, prev, cur, next, scaled);
        }
    }
}

}  // namespace

void mass_cartesian(nest_state& s, int level, int first_row, int end_row) {
    mass_step<false>(s, level, first_row, end_row, 0, 1 << 30);
}

void mass_geographic(nest_state& s, int level, int first_row, int end_row) {
    mass_step<true>(s, level, first_row, end_row, 0, 1 << 30);
}

void mass_cartesian_cols(nest_state& s, int level, int first_row, int end_row,
                         int first_col, int end_col) {
    mass_step<false>(s, level, first_row, end_row, first_col, end_col);
}

void mass_geographic_cols(nest_state& s, int level, int first_row, int end_row,
                          int first_col, int end_col) {
    mass_step<true>(s, level, first_row, end_row, first_col, end_col);
}

std::size_t mass_stream_scratch_size(int first_col, int end_col) {
    return static_cast<std::size_t>(stream_chunks(first_col, end_col)) * 3 * stream_slot;
}

bool start_mass_rows_stream(mass_rows_stream& st, nest_state& s, bool geographic, int level,
                            int first_row, int end_row, int first_col, int end_col,
                            const mass_kernels& kernels, double* scratch) {
    st.s = &s;
    st.level = level;
    st.geographic = geographic;
    st.kernels = kernels;
    st.scratch = scratch;
    if (!level_fits(s, level)) {
        st.first_row = st.next_row = st.end_row = 0;
        return false;
    }
    st.first_row = st.next_row = std::max(first_row, 0);
    st.end_row = std::min(end_row, s.hdr[level].ny);
    st.first_col = std::max(first_col, 0);
    st.end_col = std::min(end_col, s.hdr[level].nx);
    if (st.first_col >= st.end_col) st.end_row = st.first_row;
    return true;
}

void mass_rows_stream_to(mass_rows_stream& st, int row) {
    const int upto = std::min(row, st.end_row);
    if (st.next_row >= upto) return;
    if (st.geographic)
        stream_rows<true>(st, upto);
    else
        stream_rows<false>(st, upto);
}

void mass_cols_with(nest_state& s, bool geographic, int level, int first_row, int end_row,
                    int first_col, int end_col, const mass_kernels& kernels) {
    if (geographic)
        mass_step<true>(s, level, first_row, end_row, first_col, end_col, &kernels);
    else
        mass_step<false>(s, level, first_row, end_row, first_col, end_col, &kernels);
}

}  // namespace pelago
