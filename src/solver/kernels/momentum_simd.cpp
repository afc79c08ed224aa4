// Vector kernels of the fast solver path: the momentum face loop, the plain
// rows of the mass step and the friction power, compiled for every
// instruction set the vector library targets and chosen at run time.
//
// A vector of faces evaluates every branch of the scalar face step
// (momentum_kernel.h) and picks each lane's value with masks, with the same
// operations in the same order, so every lane holds the bytes the scalar
// step writes. Fused multiply-adds appear only where the scalar code calls
// std::fma (the friction power). Targets without a hardware FMA (and builds
// without the library) run the scalar kernels: the same bytes again.
// Columns next to the level's edges, where the upwind stencils fold back
// onto the face itself, are stepped by the scalar face step.
#include "solver/kernels/simd.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "solver/kernels/mass.h"
#include "solver/kernels/momentum.h"
#include "solver/kernels/momentum_kernel.h"

#ifndef PELAGO_SCALAR_MOMENTUM_COLS
#define PELAGO_SCALAR_MOMENTUM_COLS
namespace pelago {
// The scalar kernels, by variant: 0 x Cartesian, 1 y Cartesian, 2 x
// geographic, 3 y geographic.
inline void scalar_momentum_cols(nest_state& s, const momentum_sweep& sw, int variant, int L,
                                 int first_row, int end_row, int first_col, int end_col) {
    // A variant number outside 0 to 2 falls to the y geographic step. The numbers must agree with
    // the switch in MomentumCols and with the PELAGO_FAST lines, because nothing else ties a
    // number to its variant.
    switch (variant) {
        case 0: momentum_x_cartesian_cols(s, sw, L, first_row, end_row, first_col, end_col); break;
        case 1: momentum_y_cartesian_cols(s, sw, L, first_row, end_row, first_col, end_col); break;
        case 2: momentum_x_geographic_cols(s, sw, L, first_row, end_row, first_col, end_col); break;
        default: momentum_y_geographic_cols(s, sw, L, first_row, end_row, first_col, end_col); break;
    }
}
}  // namespace pelago
#endif

#ifdef PELAGO_HAVE_HWY
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again for each instruction set, so code above this point is
// read several times; the PELAGO_SCALAR_MOMENTUM_COLS guard keeps the scalar helper from being
// defined twice. The path has to resolve to this very file.
#define HWY_TARGET_INCLUDE "solver/kernels/momentum_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the current target's instruction
// set enabled. Lambdas do not inherit that setting, hence the HWY_ATTR on those that use vectors.
HWY_BEFORE_NAMESPACE();
namespace pelago {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace mk = momentum_kernel;

using DF = hn::ScalableTag<double>;
using VF = hn::Vec<DF>;
using MF = hn::Mask<DF>;

#if HWY_NATIVE_FMA

// The polynomials of friction_power.h, grouped as there.
HWY_INLINE VF atanh_tail(DF d, VF s) {
    namespace p = friction_power_detail;
    // Nine coefficients are summed in pairs c[i] + c[i+1] s, joined by powers of s: pairs 0 and 2
    // with s^2, pairs 4 and 6 with s^2 and then s^4, and c[8] with s^8. Another grouping, such as
    // Horner's, is the same polynomial but rounds differently.
    const VF s2 = hn::Mul(s, s), s4 = hn::Mul(s2, s2);
    auto pair = [&](int i) HWY_ATTR {
        return hn::Add(hn::Set(d, p::atanh_c[i]), hn::Mul(hn::Set(d, p::atanh_c[i + 1]), s));
    };
    const VF q03 = hn::Add(pair(0), hn::Mul(s2, pair(2)));
    const VF q47 = hn::Add(pair(4), hn::Mul(s2, pair(6)));
    return hn::Add(hn::Add(q03, hn::Mul(s4, q47)),
                   hn::Mul(hn::Mul(s4, s4), hn::Set(d, p::atanh_c[8])));
}

// Same pairing for eleven coefficients; the last group has three terms, c[8] + c[9] z + c[10] z^2.
// The caller passes z2 because it needs the square itself.
HWY_INLINE VF exp_tail(DF d, VF z, VF z2) {
    namespace p = friction_power_detail;
    const VF z4 = hn::Mul(z2, z2), z8 = hn::Mul(z4, z4);
    auto pair = [&](int i) HWY_ATTR {
        return hn::Add(hn::Set(d, p::exp_c[i]), hn::Mul(hn::Set(d, p::exp_c[i + 1]), z));
    };
    const VF w03 = hn::Add(pair(0), hn::Mul(z2, pair(2)));
    const VF w47 = hn::Add(pair(4), hn::Mul(z2, pair(6)));
    const VF w8a = hn::Add(pair(8), hn::Mul(z2, hn::Set(d, p::exp_c[10])));
    return hn::Add(hn::Add(w03, hn::Mul(z4, w47)), hn::Mul(z8, w8a));
}

// friction_power of every lane (friction_power.h, step for step).
VF power(DF d, VF x) {
    namespace p = friction_power_detail;
    // Splits x into m 2^e. The exponent field, moved to the low bits, is merged into a constant
    // double, and subtracting exponent_shift leaves e as a floating value without an integer
    // conversion. This relies on a clear sign bit; lanes out of range are replaced at the end.
    const hn::RebindToUnsigned<DF> du;
    const MF in_range = hn::And(hn::Ge(x, hn::Set(d, p::lowest)), hn::Le(x, hn::Set(d, p::highest)));
    const auto bits = hn::BitCast(du, x);
    VF e = hn::Sub(hn::BitCast(d, hn::Or(hn::ShiftRight<52>(bits), hn::Set(du, p::shift_bits))),
                   hn::Set(d, p::exponent_shift));
    // Keeps the mantissa bits under the exponent of 1, so m lies in [1, 2). For x = 6 this gives m
    // = 1.5 and e = 2.
    VF m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(du, p::mantissa_bits)),
                                 hn::Set(du, p::one_bits)));
    // Halving a large m and raising e by one leaves the product alone (1.5 times 4 equals 0.75
    // times 8) and centres m around 1, where the series in f converges fast.
    const MF halve = hn::Gt(m, hn::Set(d, p::sqrt2));
    m = hn::IfThenElse(halve, hn::Mul(m, hn::Set(d, 0.5)), m);
    e = hn::IfThenElse(halve, hn::Add(e, hn::Set(d, 1.0)), e);

    const VF one = hn::Set(d, 1.0);
    // ln m = 2 atanh(f) with f = (m - 1) / (m + 1), held as f_hi + f_lo. u_lo recovers what
    // rounding lost in 1 + m, and the fused multiply-add gives the remainder of the division
    // without rounding the product, so f_lo can correct f_hi.
    const VF a = hn::Sub(m, one);
    const VF u = hn::Add(one, m);
    const VF u_lo = hn::Sub(m, hn::Sub(u, one));
    const VF f_hi = hn::Div(a, u);
    const VF u_inv = hn::Div(one, u);
    const VF f_lo = hn::Mul(hn::Sub(hn::MulAdd(hn::Neg(f_hi), u, a), hn::Mul(f_hi, u_lo)), u_inv);

    const VF s = hn::Mul(f_hi, f_hi);
    const VF q = atanh_tail(d, s);
    const VF two = hn::Set(d, 2.0);
    // The leading term 2 f_hi stays on its own; the low part collects the doubled correction and
    // the tail of the series, f^3 times q.
    const VF ln_hi = hn::Mul(two, f_hi);
    const VF ln_lo = hn::Add(hn::Mul(two, f_lo), hn::Mul(hn::Mul(f_hi, s), q));

    const VF L1 = hn::Set(d, p::log2e_hi), L2 = hn::Set(d, p::log2e_lo);
    // Converts ln m to base 2. MulAdd with the negated product yields the rounding error of ln_hi
    // L1, which goes into q_lo together with the small cross products.
    const VF q_hi = hn::Mul(ln_hi, L1);
    const VF q_lo = hn::Add(hn::MulAdd(ln_hi, L1, hn::Neg(q_hi)),
                            hn::Add(hn::Mul(ln_lo, L1), hn::Mul(ln_hi, L2)));
    // Adds the exponent to the logarithm and keeps the lost digits: l_hi - e is what was really
    // added of q_hi, and the difference goes to l_lo. The operands must stay in this order, since
    // e is either 0 or larger in size than q_hi.
    const VF l_hi = hn::Add(e, q_hi);
    const VF l_lo = hn::Add(hn::Sub(q_hi, hn::Sub(l_hi, e)), q_lo);

    const VF y = hn::Set(d, p::exponent);
    // Multiplies the two-part logarithm by the exponent of the power, again keeping the product's
    // rounding error in the low part.
    const VF t_hi = hn::Mul(y, l_hi);
    const VF t_lo = hn::Add(hn::MulAdd(y, l_hi, hn::Neg(t_hi)), hn::Mul(y, l_lo));

    const VF rs = hn::Set(d, p::round_shift);
    // Adding and removing the large constant rounds t_hi to a whole number n. A build that lets
    // the compiler reassociate floating-point sums would cancel the pair and break the reduction;
    // r is the fraction left over.
    const VF n = hn::Sub(hn::Add(t_hi, rs), rs);
    const VF r = hn::Add(hn::Sub(t_hi, n), t_lo);
    const VF C1 = hn::Set(d, p::ln2_hi);
    // Turns the base-2 fraction into a natural exponent z_hi + z_lo, so that the result is 1 + z +
    // z^2 w, summed from the small terms up.
    const VF z_hi = hn::Mul(r, C1);
    const VF z_lo = hn::Add(hn::MulAdd(r, C1, hn::Neg(z_hi)), hn::Mul(r, hn::Set(d, p::ln2_lo)));
    const VF z2 = hn::Mul(z_hi, z_hi);
    const VF w = exp_tail(d, z_hi, z2);
    const VF ez = hn::Add(one, hn::Add(z_hi, hn::Add(z_lo, hn::Mul(z2, w))));
    // Builds 2^n from bits: exponent_shift, which took the bias off e above, now puts it back, and
    // the shift by 52 moves the biased n into the exponent field while the constant's upper bits
    // drop out.
    const VF scale = hn::BitCast(
        d, hn::ShiftLeft<52>(hn::BitCast(du, hn::Add(n, hn::Set(d, p::exponent_shift)))));
    VF result = hn::Mul(ez, scale);
    // A NaN fails both range comparisons, so it also takes the scalar path; the negated test in
    // the loop is written that way for the same reason. Lanes within the range keep their vector
    // result.
    if (!hn::AllTrue(d, in_range)) {
        // Depths far outside any ocean: the scalar function, lane by lane.
        HWY_ALIGN double xs[HWY_MAX_BYTES / sizeof(double)], ys[HWY_MAX_BYTES / sizeof(double)];
        hn::Store(x, d, xs);
        hn::Store(result, d, ys);
        for (size_t i = 0; i < hn::Lanes(d); ++i)
            if (!(xs[i] >= p::lowest && xs[i] <= p::highest)) ys[i] = friction_power(xs[i]);
        result = hn::Load(d, ys);
    }
    return result;
}

// Steps whole vectors first and the remainder one by one: with n = 10 and four lanes, vectors
// start at 0 and 4 and the scalar function does 8 and 9. Each block is loaded before it is stored,
// so x and y may be the same array.
void PowerArray(const double* x, double* y, size_t n) {
    const DF d;
    const size_t N = hn::Lanes(d);
    size_t i = 0;
    for (; i + N <= n; i += N) hn::StoreU(power(d, hn::LoadU(d, x + i)), d, y + i);
    for (; i < n; ++i) y[i] = friction_power(x[i]);
}

// The wet/dry tests of the variants (momentum_kernel.h), lane by lane.
template <class V>
MF first_wet_only(DF d, VF H1, VF H2, VF Z1, VF Z2) {
    // The variants part ways on equality. With H1 exactly tau, H2 below it and Z1 above Z2, only
    // x_geographic calls the first node wet; with level surfaces only x_cartesian can pass. The
    // last branch is y_cartesian.
    const VF t = hn::Set(d, mk::tau);
    if constexpr (std::is_same_v<V, mk::x_geographic>)
        return hn::And(hn::And(hn::Ge(H1, t), hn::Lt(H2, t)), hn::Gt(Z1, Z2));
    else if constexpr (std::is_same_v<V, mk::y_geographic>)
        return hn::And(hn::And(hn::Gt(H1, t), hn::Le(H2, t)), hn::Gt(Z1, Z2));
    else if constexpr (std::is_same_v<V, mk::x_cartesian>)
        return hn::And(hn::And(hn::Gt(H1, t), hn::Lt(H2, t)), hn::Ge(Z1, Z2));
    else
        return hn::And(hn::And(hn::Gt(H1, t), hn::Lt(H2, t)), hn::Gt(Z1, Z2));
}

// Mirror of first_wet_only. The two tests want H1 and H2 on opposite sides of tau, so at most one
// holds in a lane and faces may select between them in either order.
template <class V>
MF second_wet_only(DF d, VF H1, VF H2, VF Z1, VF Z2) {
    const VF t = hn::Set(d, mk::tau);
    if constexpr (std::is_same_v<V, mk::x_geographic>)
        return hn::And(hn::And(hn::Lt(H1, t), hn::Ge(H2, t)), hn::Gt(Z2, Z1));
    else if constexpr (std::is_same_v<V, mk::y_geographic>)
        return hn::And(hn::And(hn::Le(H1, t), hn::Gt(H2, t)), hn::Gt(Z2, Z1));
    else if constexpr (std::is_same_v<V, mk::x_cartesian>)
        return hn::And(hn::And(hn::Lt(H1, t), hn::Gt(H2, t)), hn::Ge(Z2, Z1));
    else
        return hn::And(hn::And(hn::Lt(H1, t), hn::Gt(H2, t)), hn::Gt(Z2, Z1));
}

// Offsets from a face to the faces and nodes its stencil reads, the same for
// every face of the vector range of a row (see mk::face for their meaning).
struct stencil {
    // These are offsets relative to k, whereas mk::face keeps absolute indices under the same
    // names. An offset of 0 means the stencil folds back onto the face itself.
    std::ptrdiff_t pb, q, cb, t, cf;
};

// The faces of columns c .. c+N-1 of one row, as mk::face steps each.
template <class V>
HWY_INLINE void faces(DF d, const mk::level_step& st, const mk::row_step& w, const stencil& sn,
                      int c) {
    constexpr bool along_x = V::along_x;
    const std::ptrdiff_t k = w.row + c;
    const std::ptrdiff_t o = st.o;
    const VF B1 = hn::LoadU(d, st.bat + k);
    // Written as not-less-or-equal so that a NaN depth counts as active, just as it passes the
    // early return of the scalar step.
    const MF active = hn::Not(hn::Le(B1, hn::Set(d, mk::inactive_land)));
    if (hn::AllFalse(d, active)) return;  // no flux, no velocity

    const double* F = st.F;
    const double* G = st.G;
    const double* Hd = st.Hd;
    const double* Ha = st.Ha;
    const VF zero = hn::Zero(d);
    const VF quarter = hn::Set(d, 0.25);  // x/4 and x*0.25 round alike
    const VF tau = hn::Set(d, mk::tau);

    const VF B2 = hn::LoadU(d, st.bat + k + o);
    const VF H1 = hn::LoadU(d, Hd + k), H2 = hn::LoadU(d, Hd + k + o);
    const VF Z1 = hn::LoadU(d, st.Z + k), Z2 = hn::LoadU(d, st.Z + k + o);
    const VF Ha1 = hn::LoadU(d, Ha + k), Ha2 = hn::LoadU(d, Ha + k + o);

    // The order of the sum matters: floating-point addition is not associative, so reordering the
    // four depths could change the last bit and part from the scalar result.
    VF H4 = hn::Mul(hn::Add(hn::Add(hn::Add(Ha1, H1), H2), Ha2), quarter);
    H4 = hn::IfThenElse(hn::Le(H4, tau), zero, H4);

    // Flux depth D, friction depth Df and velocity flag v of mk::face_depth.
    const MF both = hn::And(hn::Gt(H1, tau), hn::Gt(H2, tau));
    // Ground level is -bat, so these ask whether each surface stands above the other node's
    // ground. Take B1 = -2, Z1 = 2.5, B2 = 10, Z2 = 1: the second surface lies below the first
    // ground, so with both nodes wet the face takes H1 = 0.5 as its depth, not the mean.
    const MF above1 = hn::Gt(Z1, hn::Neg(B2));
    const MF above2 = hn::Gt(Z2, hn::Neg(B1));
    const MF level_faces = hn::And(above1, above2);
    VF Dm = hn::Mul(hn::Add(H1, H2), hn::Set(d, 0.5));
    Dm = hn::IfThenElse(hn::Lt(Dm, tau), zero, Dm);
    const VF one_side = hn::IfThenElse(above1, H1, H2);
    const VF D_both = hn::IfThenElse(level_faces, Dm, one_side);
    const VF Df_both = hn::IfThenElse(level_faces, H4, one_side);
    const MF fw = first_wet_only<V>(d, H1, H2, Z1, Z2);
    const MF sw = second_wet_only<V>(d, H1, H2, Z1, Z2);
    // With one wet node the depth is the surface difference if the dry ground is the higher one,
    // else the wet node's depth. For B1 = 2, Z1 = 1.5, B2 = -1, Z2 = 1 it is 0.5, the head over
    // the dry ground.
    const VF D_fw = hn::IfThenElse(hn::Gt(B1, B2), hn::Sub(Z1, Z2), H1);
    const VF D_sw = hn::IfThenElse(hn::Le(B1, B2), hn::Sub(Z2, Z1), H2);
    // Lanes where neither test holds receive D_sw here as well; the carries mask below removes
    // them.
    const VF D_one = hn::IfThenElse(fw, D_fw, D_sw);
    const VF D = hn::IfThenElse(both, D_both, D_one);
    VF Df = hn::IfThenElse(both, Df_both, D_one);
    // The flag is false just where both nodes are wet but one surface lies below the other's
    // ground, the two cases in which face_depth clears v.
    const MF v_flag = hn::Or(hn::Not(both), level_faces);
    const MF carries = hn::Or(both, hn::Or(fw, sw));
    const MF flux = hn::And(carries, hn::Not(hn::Lt(D, hn::Set(d, st.min_flux_depth))));
    const VF min_df = hn::Set(d, st.min_friction_depth);
    // Compare and select copies std::max(Df, min_df), which keeps a NaN Df. The floor also keeps
    // the negative power and the later division by Df away from zero depth.
    Df = hn::IfThenElse(hn::Lt(Df, min_df), min_df, Df);

    const VF F0 = hn::LoadU(d, F + k);
    // On the first row of an x sweep sn.cb is 0, so the pair of cross fluxes at k counts twice and
    // the average rests on two values.
    const VF cross_bar = hn::Mul(
        hn::Add(hn::Add(hn::Add(hn::LoadU(d, G + k), hn::LoadU(d, G + k + o)),
                        hn::LoadU(d, G + k + sn.cb)),
                hn::LoadU(d, G + k + sn.cb + o)),
        quarter);

    VF ff = zero;
    if (st.friction_on) {
        const MF applies =
            hn::And(hn::Lt(B1, hn::Set(d, st.manning_depth)),
                    hn::Not(hn::And(hn::Eq(F0, zero), hn::Eq(cross_bar, zero))));
        // The power is costly, so it is skipped when no lane that will store a flux needs it.
        // Selecting by applies alone afterwards is enough, because the final masks discard the
        // other lanes.
        const MF wanted = hn::And(hn::And(applies, flux), active);
        if (!hn::AllFalse(d, wanted)) {
            const VF speed = hn::Sqrt(hn::Add(hn::Mul(F0, F0), hn::Mul(cross_bar, cross_bar)));
            ff = hn::IfThenElseZero(applies,
                                    hn::Mul(hn::Mul(hn::Set(d, st.fric), speed), power(d, Df)));
        }
    }

    const VF one = hn::Set(d, 1.0);
    // The surface slope drives the flux towards the lower side: a higher second surface makes Z2 -
    // Z1 positive and reduces X.
    VF X = hn::Sub(hn::Mul(hn::Sub(one, ff), F0),
                   hn::Mul(hn::Mul(hn::Set(d, w.P), D), hn::Sub(Z2, Z1)));
    if (st.coriolis) {
        const VF cor = hn::Mul(hn::Set(d, w.cor2), cross_bar);
        X = along_x ? hn::Add(X, cor) : hn::Sub(X, cor);
    }

    if (w.adv_row) {
        // Column numbers as doubles let the margin be tested per lane. With nx = 100 and a margin
        // of 10, columns 10 to 89 advect, so a vector of four starting at 8 advects in its last
        // two lanes.
        const VF cols = hn::Iota(d, static_cast<double>(c));
        const MF adv = hn::And(
            hn::And(hn::Ge(H4, hn::Set(d, st.min_advection_depth)),
                    hn::Le(hn::Set(d, static_cast<double>(st.adv_c_first)), cols)),
            hn::Le(cols, hn::Set(d, static_cast<double>(st.adv_c_last))));
        // Skips the divisions when no stored lane advects. Otherwise they run in every lane, and
        // those with H4 = 0 may yield infinities or NaN that the select on adv throws away.
        if (!hn::AllFalse(d, hn::And(hn::And(adv, flux), active))) {
            const VF A = hn::Set(d, w.A), B = hn::Set(d, w.B);
            const VF F0sq = hn::Mul(F0, F0);
            // Along the flux, upwind on its sign.
            const VF Fpb = hn::LoadU(d, F + k + sn.pb);
            // Correction for flow in the positive direction: the face's own momentum flux minus
            // that of the face behind, the latter only if the water there is deep enough. Hb may
            // be 0 in a rejected lane, whose quotient is then dropped.
            VF a_fwd = hn::Div(hn::Mul(A, F0sq), H4);
            const VF Hb = hn::Mul(
                hn::Add(hn::Add(hn::Add(hn::LoadU(d, Hd + k + sn.pb), hn::LoadU(d, Ha + k + sn.pb)),
                                H1),
                        Ha1),
                quarter);
            const MF back_ok = hn::And(hn::Ge(Hb, hn::Set(d, mk::own_back_min_of<V>)), hn::Ge(H1, tau));
            a_fwd = hn::IfThenElse(back_ok, hn::Sub(a_fwd, hn::Div(hn::Mul(A, hn::Mul(Fpb, Fpb)), Hb)),
                                   a_fwd);
            // Correction for flow in the negative direction, with the face ahead as the upwind
            // one. The minus sign is applied to A before the products, as the scalar expression
            // parses.
            VF a_back = hn::Div(hn::Mul(hn::Neg(A), F0sq), H4);
            const VF Hq = hn::Mul(
                hn::Add(hn::Add(hn::Add(Ha2, H2), hn::LoadU(d, Hd + k + sn.q)),
                        hn::LoadU(d, Ha + k + sn.q)),
                quarter);
            const MF fwd_ok = hn::And(hn::Ge(Hq, hn::Set(d, mk::own_fwd_min_of<V>)), hn::Ge(H2, tau));
            const VF Fo = hn::LoadU(d, F + k + o);
            a_back = hn::IfThenElse(fwd_ok, hn::Add(a_back, hn::Div(hn::Mul(A, hn::Mul(Fo, Fo)), Hq)),
                                    a_back);
            // A flux of zero, of either sign, takes the forward form; a NaN fails the comparison
            // and takes the other, like the scalar else branch.
            const VF a_own = hn::IfThenElse(hn::Ge(F0, zero), a_fwd, a_back);

            // Across the flux, upwind on the averaged cross flux.
            const VF Gm = hn::Div(hn::Mul(F0, cross_bar), H4);
            const VF cross_min = hn::Set(d, mk::cross_min_of<V>);
            const VF Hd_cb = hn::LoadU(d, Hd + k + sn.cb), Hd_cbo = hn::LoadU(d, Hd + k + sn.cb + o);
            // The depth at the neighbouring face across the flow, summed in the order of
            // node_pair_depth, which differs from the order used for H4.
            const VF Hc_b = hn::Mul(
                hn::Add(hn::Add(hn::Add(Hd_cb, hn::LoadU(d, Ha + k + sn.cb)), Hd_cbo),
                        hn::LoadU(d, Ha + k + sn.cb + o)),
                quarter);
            VF a_pos = hn::Mul(B, Gm);
            const MF pos_ok = hn::And(hn::And(hn::Ge(Hc_b, cross_min), hn::Ge(Hd_cb, tau)),
                                      hn::Ge(Hd_cbo, tau));
            {
                // Sums the four cross fluxes around the neighbouring face at cb: its own pair and
                // the pair one step further back at t. The quarter below makes the sum an average.
                const VF sum = hn::Add(
                    hn::Add(hn::Add(hn::LoadU(d, G + k + sn.cb + o), hn::LoadU(d, G + k + sn.cb)),
                            hn::LoadU(d, G + k + sn.t)),
                    hn::LoadU(d, G + k + sn.t + o));
                const VF term = hn::Div(
                    hn::Mul(hn::Mul(hn::Mul(B, hn::LoadU(d, F + k + sn.cb)), sum), quarter), Hc_b);
                a_pos = hn::IfThenElse(pos_ok, hn::Sub(a_pos, term), a_pos);
            }
            const VF Hd_cf = hn::LoadU(d, Hd + k + sn.cf), Hd_cfo = hn::LoadU(d, Hd + k + sn.cf + o);
            const VF Hc_f = hn::Mul(
                hn::Add(hn::Add(hn::Add(Hd_cf, hn::LoadU(d, Ha + k + sn.cf)), Hd_cfo),
                        hn::LoadU(d, Ha + k + sn.cf + o)),
                quarter);
            VF a_neg = hn::Mul(hn::Neg(B), Gm);
            const MF neg_ok = hn::And(hn::And(hn::Ge(Hc_f, cross_min), hn::Ge(Hd_cf, tau)),
                                      hn::Ge(Hd_cfo, tau));
            {
                // For the neighbour at cf, one step forward, the pair behind it is the one at k
                // itself, so no further offset is needed.
                const VF sum = hn::Add(
                    hn::Add(hn::Add(hn::LoadU(d, G + k + sn.cf + o), hn::LoadU(d, G + k + sn.cf)),
                            hn::LoadU(d, G + k)),
                    hn::LoadU(d, G + k + o));
                const VF term = hn::Div(
                    hn::Mul(hn::Mul(hn::Mul(B, hn::LoadU(d, F + k + sn.cf)), sum), quarter), Hc_f);
                a_neg = hn::IfThenElse(neg_ok, hn::Add(a_neg, term), a_neg);
            }
            const VF a_cross = hn::IfThenElse(hn::Ge(cross_bar, zero), a_pos, a_neg);

            // The x step takes the own term first, the y step the cross term.
            const VF Xa = along_x ? hn::Sub(hn::Sub(X, a_own), a_cross)
                                  : hn::Sub(hn::Sub(X, a_cross), a_own);
            // Lanes outside the margin or too shallow keep the X they had before advection.
            X = hn::IfThenElse(adv, Xa, X);
        }
    }

    // Friction is split between old and new flux: the old one was scaled by 1 - ff, the sum is now
    // divided by 1 + ff. For ff >= 0 the ratio stays between -1 and 1, so friction cannot make the
    // old flux grow; ff = 0.5 leaves a third of it.
    X = hn::Div(X, hn::Add(one, ff));
    // The largest flux is the allowed speed times the flux depth: a cap of 20 m/s on D = 0.5
    // limits X to the range -10 to 10.
    const VF limit = hn::Mul(hn::Set(d, w.speed_cap), D);
    const VF neg_limit = hn::Neg(limit);
    VF Xl = hn::IfThenElse(hn::Gt(X, limit), limit, hn::IfThenElse(hn::Lt(X, neg_limit), neg_limit, X));
    // The round-off test looks at X before the limit was applied. Testing Xl instead would also
    // zero fluxes that a very small limit had cut down, which the scalar step keeps.
    X = hn::IfThenElse(hn::Lt(hn::Abs(X), hn::Set(d, mk::round_off)), zero, Xl);
    X = hn::IfThenElseZero(flux, X);
    // Active lanes without flux store 0, while inactive lanes leave memory as it was, matching the
    // two different early returns of mk::face.
    hn::BlendedStore(X, active, d, st.out + k);
    if (st.vel) {
        // The division by Df runs in every lane, but lanes without flux, without the flag or with
        // too thin a flux depth store 0.
        const MF v_ok = hn::And(hn::And(flux, v_flag), hn::Gt(D, hn::Set(d, mk::velocity_depth)));
        hn::BlendedStore(hn::IfThenElseZero(v_ok, hn::Div(X, Df)), active, d, st.vel + k);
    }
}

template <class V>
void sweep(nest_state& s, const momentum_sweep& sw, int L, int first_row, int end_row,
           int first_col, int end_col) {
    mk::level_step st;
    if (!mk::prepare<V>(s, sw, L, first_row, end_row, first_col, end_col, st)) return;
    const DF d;
    const int N = static_cast<int>(hn::Lanes(d));
    const int nx = st.nx, ny = st.ny;
    // Columns whose stencil is the same for every face: x needs the face
    // behind (c >= 1) and the node two ahead (c <= nx-3); y needs two columns
    // to the west (c >= 2) and one to the east (c <= nx-2).
    const int v_first = std::max(st.c_first, V::along_x ? 1 : 2);
    // One past the last column of the vector range. An x sweep with nx = 100 and c_last = 98 gives
    // min(98, 97) + 1 = 98, so column 98, whose stencil would read two nodes ahead, is left to the
    // scalar step.
    const int v_end = std::min(st.c_last, nx - (V::along_x ? 3 : 2)) + 1;
    for (int r = st.first_row; r < st.end_row; ++r) {
        const mk::row_step w = mk::row_of<V>(st, r);
        // The offsets depend on the row alone once the edge columns are excluded, so they are
        // worked out here and shared by the vectors of the row.
        stencil sn{};
        if constexpr (V::along_x) {
            sn.pb = -1;
            sn.q = 2;
            // In an x sweep the neighbours across the flow are rows, so the folds at the bottom
            // and top of the level are settled here rather than by the column range.
            sn.cb = r > 0 ? -static_cast<std::ptrdiff_t>(nx) : 0;
            sn.t = r >= 2 ? -2 * static_cast<std::ptrdiff_t>(nx) : 0;
            sn.cf = r < ny - 1 ? nx : 0;
        } else {
            // In a y sweep the stencil along the flux runs over rows and may fold; the offsets
            // across it are plain columns, which hold because the vector range starts at column 2
            // and ends at nx-2.
            sn.pb = r > 0 ? -static_cast<std::ptrdiff_t>(nx) : 0;
            sn.q = r < ny - 2 ? 2 * static_cast<std::ptrdiff_t>(nx) : nx;
            sn.cb = -1;
            sn.t = -2;
            sn.cf = 1;
        }
        // Scalar steps up to the vector range, whole vectors, then scalar steps for the rest. With
        // nx = 100, four lanes and faces 0 to 98 in x, column 0 is scalar, vectors cover 1 to 96,
        // and 97 and 98 are scalar. A range too narrow for one vector is stepped wholly by
        // mk::face.
        int c = st.c_first;
        for (; c <= st.c_last && c < v_first; ++c) mk::face<V>(st, w, c);
        for (; c + N <= v_end; c += N) faces<V>(d, st, w, sn, c);
        for (; c <= st.c_last; ++c) mk::face<V>(st, w, c);
    }
}

void MomentumCols(nest_state& s, const momentum_sweep& sw, int variant, int L, int first_row,
                  int end_row, int first_col, int end_col) {
    // Same numbering as scalar_momentum_cols, which stands in for this function on targets without
    // FMA.
    switch (variant) {
        case 0: sweep<mk::x_cartesian>(s, sw, L, first_row, end_row, first_col, end_col); break;
        case 1: sweep<mk::y_cartesian>(s, sw, L, first_row, end_row, first_col, end_col); break;
        case 2: sweep<mk::x_geographic>(s, sw, L, first_row, end_row, first_col, end_col); break;
        default: sweep<mk::y_geographic>(s, sw, L, first_row, end_row, first_col, end_col); break;
    }
}

// The plain mass step of columns c0 .. c1-1 (c0 >= 1) of one row.
void MassRow(const mass_row& w, int c0, int c1) {
    const DF d;
    const int N = static_cast<int>(hn::Lanes(d));
    const VF wet = hn::Set(d, constants::water_depth);
    const VF zero = hn::Zero(d);
    const VF inactive = hn::Set(d, constants::inactive_land);
    int c = c0;
    for (; c + N <= c1; c += N) {
        const VF depth = hn::LoadU(d, w.bat + c);
        // M[c] is the flux through the east face and M[c-1] through the west one, which is why c0
        // must be at least 1.
        const VF Me = hn::LoadU(d, w.M + c), Mw = hn::LoadU(d, w.M + c - 1);
        const VF Nn = hn::LoadU(d, w.N + c), Ns = hn::LoadU(d, w.Ns + c);
        const VF eta = hn::LoadU(d, w.eta + c);
        VF eta_new;
        MF is_wet;
        VF hn_ = zero;
        if (w.geographic) {
            eta_new = hn::Sub(
                hn::Sub(eta, hn::Mul(hn::Set(d, w.a_m), hn::Sub(Me, Mw))),
                hn::Mul(hn::Set(d, w.a_n),
                        hn::Sub(hn::Mul(hn::Set(d, w.cos_n), Nn), hn::Mul(hn::Set(d, w.cos_s), Ns))));
            // On geographic grids a surface closer to 0 than the wet depth is set to exactly 0
            // before the depth is taken. The two grids also differ at the threshold itself: a
            // depth equal to it is wet here and dry on Cartesian grids.
            eta_new = hn::IfThenElse(hn::Lt(hn::Abs(eta_new), wet), zero, eta_new);
            hn_ = hn::Add(depth, eta_new);
            is_wet = hn::Ge(hn_, wet);
        } else {
            eta_new = hn::Sub(hn::Sub(eta, hn::Mul(hn::Set(d, w.dtdx), hn::Sub(Me, Mw))),
                              hn::Mul(hn::Set(d, w.dtdy), hn::Sub(Nn, Ns)));
            hn_ = hn::Add(depth, eta_new);
            is_wet = hn::Gt(hn_, wet);
        }
        const MF off = hn::Le(depth, inactive);
        const MF dry_or_off = hn::Or(hn::Not(is_wet), off);
        // A dry node has its surface put on its ground and its depth set to 0. With bat = 1 and a
        // computed surface of -1.2 the depth would be -0.2, so eta_new becomes -1 and h becomes 0.
        hn::StoreU(hn::IfThenElse(dry_or_off, hn::Neg(depth), eta_new), d, w.eta_new + c);
        // Inactive nodes keep their depth: a masked store, which reads nothing.
        hn::BlendedStore(hn::IfThenElseZero(is_wet, hn_), hn::Not(off), d, w.h + c);
    }
    if (c < c1) {
        // The last columns, one at a time, by the same expressions.
        for (; c < c1; ++c) {
            const double depth = w.bat[c];
            // Leaves before h is touched, the counterpart of the masked store above.
            if (depth <= constants::inactive_land) {
                w.eta_new[c] = -depth;
                continue;
            }
            const double Me = w.M[c], Mw = w.M[c - 1], Nn = w.N[c], Ns = w.Ns[c];
            double eta_new;
            bool wet_node;
            double h = 0;
            if (w.geographic) {
                eta_new = w.eta[c] - w.a_m * (Me - Mw) - w.a_n * (w.cos_n * Nn - w.cos_s * Ns);
                if (std::fabs(eta_new) < constants::water_depth) eta_new = 0.0;
                h = depth + eta_new;
                wet_node = h >= constants::water_depth;
            } else {
                eta_new = w.eta[c] - w.dtdx * (Me - Mw) - w.dtdy * (Nn - Ns);
                h = depth + eta_new;
                wet_node = h > constants::water_depth;
            }
            w.h[c] = wet_node ? h : 0.0;
            w.eta_new[c] = wet_node ? eta_new : -depth;
        }
    }
}

// Outflow shares (mass.h) of columns lo .. hi-1 of a row, as the scalar
// outflow_shares of mass.cpp computes them.
bool MassShares(const mass_outflow_row& w, int lo, int hi, double* dst) {
    const DF d;
    const int N = static_cast<int>(hn::Lanes(d));
    // On row 0 the caller passes N as Ns, and equal pointers are how that row is recognised. Its
    // cosine factors are then 0, so the y faces add nothing to the outflow.
    const bool interior_row = w.N != w.Ns;
    const double cn_s = interior_row ? w.cos_n : 0.0;
    const double cs_s = interior_row ? w.cos_s : 0.0;
    const VF zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const VF a_m = hn::Set(d, w.a_m), a_n = hn::Set(d, w.a_n);
    const VF cn = hn::Set(d, cn_s), cs = hn::Set(d, cs_s);
    const VF inactive = hn::Set(d, constants::inactive_land);
    // Written as a comparison with zero so that a NaN becomes 0, as in the scalar code further
    // down.
    auto positive = [&](VF v) HWY_ATTR { return hn::IfThenElse(hn::Gt(v, zero), v, zero); };
    // The share of one node given its outflow through the x faces.
    auto scalar_share = [&](int c, double x_out) {
        double nn = w.N[c], ns = -w.Ns[c];
        nn = nn > 0 ? nn : 0.0;
        ns = ns > 0 ? ns : 0.0;
        const double out = w.a_m * x_out + w.a_n * (cn_s * nn + cs_s * ns);
        double held = w.bat[c] + w.eta[c];
        held = held > 0 ? held : 0.0;
        // Since out exceeds held and held is not negative, the divisor is positive and the share
        // lies in [0, 1). A node holding 0.1 with an outflow of 0.4 gives a share of 0.25;
        // inactive nodes get 1.
        const bool short_of = w.bat[c] > constants::inactive_land && out > held;
        return short_of ? held / out : 1.0;
    };
    bool any = false;
    int c = lo;
    // Column 0 has no face to its west in the arrays, so M[c-1] must not be read; its x outflow is
    // passed as 0.
    if (c == 0 && c < hi) {
        dst[0] = scalar_share(0, 0.0);
        any = dst[0] != 1.0;
        ++c;
    }
    // Starts as an empty mask and gathers the lanes with a share other than 1, so the loop needs
    // no reduction per vector.
    MF scaled = hn::FirstN(d, 0);
    for (; c + N <= hi; c += N) {
        // Flux leaves through the east face when positive and through the west face when negative,
        // so the west value is negated first. Me = 0.3 and Mw = -0.2 both leave, an x outflow of
        // 0.5.
        const VF me = positive(hn::LoadU(d, w.M + c));
        const VF mw = positive(hn::Neg(hn::LoadU(d, w.M + c - 1)));
        const VF nn = positive(hn::LoadU(d, w.N + c));
        const VF ns = positive(hn::Neg(hn::LoadU(d, w.Ns + c)));
        const VF out = hn::Add(hn::Mul(a_m, hn::Add(me, mw)),
                               hn::Mul(a_n, hn::Add(hn::Mul(cn, nn), hn::Mul(cs, ns))));
        const VF b = hn::LoadU(d, w.bat + c);
        const VF held = positive(hn::Add(b, hn::LoadU(d, w.eta + c)));
        const MF short_of = hn::And(hn::Gt(b, inactive), hn::Gt(out, held));
        if (hn::AllFalse(d, short_of)) {  // every node holds enough: no division
            hn::StoreU(one, d, dst + c);
            continue;
        }
        const VF share = hn::IfThenElse(short_of, hn::Div(held, out), one);
        hn::StoreU(share, d, dst + c);
        scaled = hn::Or(scaled, hn::Not(hn::Eq(share, one)));  // NaN counts, as with !=
    }
    for (; c < hi; ++c) {
        double me = w.M[c], mw = -w.M[c - 1];
        me = me > 0 ? me : 0.0;
        mw = mw > 0 ? mw : 0.0;
        dst[c] = scalar_share(c, me + mw);
        any = any || dst[c] != 1.0;
    }
    // Joins the result of the scalar columns with that of the vectors.
    return any || !hn::AllFalse(d, scaled);
}

#else  // a target without a hardware FMA: the scalar kernels

void PowerArray(const double* x, double* y, size_t n) {
    for (size_t i = 0; i < n; ++i) y[i] = friction_power(x[i]);
}

void MomentumCols(nest_state& s, const momentum_sweep& sw, int variant, int L, int first_row,
                  int end_row, int first_col, int end_col) {
    scalar_momentum_cols(s, sw, variant, L, first_row, end_row, first_col, end_col);
}

// Not called: vector_mass_kernels() gives no kernels here.
void MassRow(const mass_row&, int, int) {}
// The stubs must exist because HWY_EXPORT names each function in the namespace of every compiled
// target.
bool MassShares(const mass_outflow_row&, int, int, double*) { return false; }

#endif  // HWY_NATIVE_FMA

// HWY_NATIVE_FMA is evaluated anew in each target's pass, so every compiled copy answers for its
// own instruction set.
bool HasVectorKernels() { return HWY_NATIVE_FMA != 0; }
const char* ThisTarget() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace pelago
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelago {

// Each export builds a table with one pointer per compiled target. This part sits under HWY_ONCE
// so that the tables and public functions are defined in a single pass.
HWY_EXPORT(PowerArray);
HWY_EXPORT(MomentumCols);
HWY_EXPORT(MassRow);
HWY_EXPORT(MassShares);
HWY_EXPORT(HasVectorKernels);
HWY_EXPORT(ThisTarget);

namespace {
// Gives the dispatched kernel a plain function address that fits mass_row_kernel. The target is
// looked up at each call, so mass_kernels should be fetched again after choose_simd_target: a
// target without FMA has only the empty MassRow behind this pointer.
void mass_row_dispatch(const mass_row& w, int c0, int c1) {
    HWY_DYNAMIC_DISPATCH(MassRow)(w, c0, c1);
}
bool mass_shares_dispatch(const mass_outflow_row& w, int lo, int hi, double* dst) {
    return HWY_DYNAMIC_DISPATCH(MassShares)(w, lo, hi, dst);
}
}  // namespace

void friction_power_array(const double* x, double* y, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(PowerArray)(x, y, n);
}

// The public functions differ just in the variant number they pass on.
#define PELAGO_FAST(name, variant)                                                          \
    void name(nest_state& s, const momentum_sweep& sw, int level, int first_row, int end_row,  \
              int first_col, int end_col) {                                                    \
        HWY_DYNAMIC_DISPATCH(MomentumCols)(s, sw, variant, level, first_row, end_row,          \
                                           first_col, end_col);                                \
    }
PELAGO_FAST(momentum_x_cartesian_fast, 0)
PELAGO_FAST(momentum_y_cartesian_fast, 1)
PELAGO_FAST(momentum_x_geographic_fast, 2)
PELAGO_FAST(momentum_y_geographic_fast, 3)
#undef PELAGO_FAST

mass_kernels vector_mass_kernels() {
    // Null kernels make the mass step use its scalar code, so the stubs of a target without FMA
    // are not reached through a freshly fetched set.
    if (!HWY_DYNAMIC_DISPATCH(HasVectorKernels)()) return {};
    return {mass_row_dispatch, mass_shares_dispatch};
}

std::string simd_target() {
    std::string name = HWY_DYNAMIC_DISPATCH(ThisTarget)();
    if (!HWY_DYNAMIC_DISPATCH(HasVectorKernels)()) name += " (scalar kernels)";
    return name;
}

std::vector<std::string> simd_targets() {
    std::vector<std::string> names;
    // Lists targets that are both compiled in and supported by the processor; after a choice by
    // choose_simd_target the list is narrowed to that one.
    for (int64_t t : hwy::SupportedAndGeneratedTargets()) names.push_back(hwy::TargetName(t));
    return names;
}

bool choose_simd_target(const char* name) {
    // The reset must come before the search, which would otherwise see only the target chosen last
    // time. It also means that an unknown name returns false with the full set restored, not the
    // earlier choice.
    hwy::SetSupportedTargetsForTest(0);  // every instruction set again
    // A null or empty name asks for the default choice, which the reset has already brought back.
    if (!name || !*name) return true;
    for (int64_t t : hwy::SupportedAndGeneratedTargets()) {
        if (strcasecmp(hwy::TargetName(t), name) == 0) {
            hwy::SetSupportedTargetsForTest(t);
            return true;
        }
    }
    return false;
}

}  // namespace pelago
#endif  // HWY_ONCE

#else  // no vector library: the scalar kernels

namespace pelago {

void friction_power_array(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = friction_power(x[i]);
}

// The same public names as in the build with the library, so callers need not know which one they
// have.
#define PELAGO_FAST(name, variant)                                                          \
    void name(nest_state& s, const momentum_sweep& sw, int level, int first_row, int end_row,  \
              int first_col, int end_col) {                                                    \
        scalar_momentum_cols(s, sw, variant, level, first_row, end_row, first_col, end_col);   \
    }
PELAGO_FAST(momentum_x_cartesian_fast, 0)
PELAGO_FAST(momentum_y_cartesian_fast, 1)
PELAGO_FAST(momentum_x_geographic_fast, 2)
PELAGO_FAST(momentum_y_geographic_fast, 3)
#undef PELAGO_FAST

mass_kernels vector_mass_kernels() { return {}; }

std::string simd_target() { return "none (built without a vector library)"; }

std::vector<std::string> simd_targets() { return {}; }

// With nothing to choose from, only the request for the default succeeds; any named target is
// refused.
bool choose_simd_target(const char* name) { return !name || !*name; }

}  // namespace pelago

#endif  // PELAGO_HAVE_HWY
