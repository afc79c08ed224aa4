// The depth power of Manning friction, Df^-2.333333, evaluated with the same
// sequence of correctly rounded operations (+, -, *, /, fused multiply-add)
// whatever the instruction set: the scalar code here and the vector kernels
// (momentum_simd.cpp) give the same bits, so a run writes the same files on
// every machine. It stays within a few units in the last place of the C
// library's pow(Df, -2.333333) (tests/solver/test_friction_power.cpp).
//
//   Df = 2^e m, m in [sqrt(1/2), sqrt(2))
//   ln m = 2 atanh(f), f = (m - 1)/(m + 1), |f| <= 0.1716, f carried as a
//          double-double (the division's remainder is exact with an FMA)
//          and the series to f^19
//   log2 Df = e + ln(m) log2(e), carried as a double-double
//   t = -2.333333 log2 Df, split exactly with an FMA into t_hi + t_lo
//   Df^-2.333333 = 2^n exp(z), z = (t_hi - n + t_lo) ln 2, n = round(t_hi),
//          exp(z) by its series to z^12
//
// Depths from 2^-400 to 2^400 take this path; outside it (an -EPS4 far
// below any real depth) the C library's pow is used on every path alike.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace pelago {

namespace friction_power_detail {

constexpr double exponent = -2.333333;           // the friction exponent, negated
constexpr double sqrt2 = 1.4142135623730951;     // m above this is halved
constexpr double log2e_hi = 1.4426950408889634;  // log2(e) = hi + lo
constexpr double log2e_lo = 2.0355273740931033e-17;
constexpr double ln2_hi = 0.6931471805599453;  // ln 2 = hi + lo
constexpr double ln2_lo = 2.3190468138462996e-17;
constexpr double round_shift = 6755399441055744.0;    // 1.5 2^52: x + it - it rounds x
constexpr double exponent_shift = 4503599627371519.0;  // 2^52 + 1023
constexpr double lowest = 0x1p-400, highest = 0x1p400;
constexpr std::uint64_t mantissa_bits = 0x000FFFFFFFFFFFFFull;
constexpr std::uint64_t one_bits = 0x3FF0000000000000ull;
constexpr std::uint64_t shift_bits = 0x4330000000000000ull;  // bits of 2^52

// 2 atanh(f) - 2f = 2 f^3 (1/3 + f^2/5 + ... + f^16/19), in s = f^2; the
// terms left out are below 2e-17 of the result.
constexpr double atanh_c[9] = {2.0 / 3,  2.0 / 5,  2.0 / 7,  2.0 / 9, 2.0 / 11,
                               2.0 / 13, 2.0 / 15, 2.0 / 17, 2.0 / 19};
// exp(z) - 1 - z = z^2 (1/2! + z/3! + ... + z^10/12!), |z| <= 0.3466; the
// terms left out are below 2e-16 of the result.
constexpr double exp_c[11] = {1.0 / 2,       1.0 / 6,        1.0 / 24,        1.0 / 120,
                              1.0 / 720,     1.0 / 5040,     1.0 / 40320,     1.0 / 362880,
                              1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};

// The two polynomials in Estrin's form (short chains of dependent
// operations), with T a double or a vector and the operations given by the
// caller, so that every instruction set groups them the same way.
template <class T, class Add, class Mul, class Set>
[[gnu::always_inline]] inline T atanh_tail(T s, Add add, Mul mul, Set set) {
    const T s2 = mul(s, s), s4 = mul(s2, s2);
    auto pair = [&](int i) { return add(set(atanh_c[i]), mul(set(atanh_c[i + 1]), s)); };
    const T q03 = add(pair(0), mul(s2, pair(2)));
    const T q47 = add(pair(4), mul(s2, pair(6)));
    return add(add(q03, mul(s4, q47)), mul(mul(s4, s4), set(atanh_c[8])));
}

template <class T, class Add, class Mul, class Set>
[[gnu::always_inline]] inline T exp_tail(T z, T z2, Add add, Mul mul, Set set) {
    const T z4 = mul(z2, z2), z8 = mul(z4, z4);
    auto pair = [&](int i) { return add(set(exp_c[i]), mul(set(exp_c[i + 1]), z)); };
    const T w03 = add(pair(0), mul(z2, pair(2)));
    const T w47 = add(pair(4), mul(z2, pair(6)));
    const T w8a = add(pair(8), mul(z2, set(exp_c[10])));
    return add(add(w03, mul(z4, w47)), mul(z8, w8a));
}

}  // namespace friction_power_detail

// Df^-2.333333 for a depth Df > 0.
inline double friction_power(double x) {
    namespace d = friction_power_detail;
    if (!(x >= d::lowest && x <= d::highest)) return std::pow(x, d::exponent);
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    // The biased exponent as a double, exactly: 2^52 + field - (2^52 + 1023).
    double e = std::bit_cast<double>((bits >> 52) | d::shift_bits) - d::exponent_shift;
    double m = std::bit_cast<double>((bits & d::mantissa_bits) | d::one_bits);  // [1, 2)
    const bool halve = m > d::sqrt2;
    m = halve ? m * 0.5 : m;
    e = halve ? e + 1.0 : e;

    // f = (m - 1)/(m + 1) as f_hi + f_lo; m - 1 is exact, m + 1 = u + u_lo.
    const double a = m - 1.0;
    const double u = 1.0 + m;
    const double u_lo = m - (u - 1.0);
    const double f_hi = a / u;
    const double u_inv = 1.0 / u;  // f_lo needs few correct digits
    const double f_lo = (std::fma(-f_hi, u, a) - f_hi * u_lo) * u_inv;

    // ln m = 2 f_hi + (2 f_lo + tail).
    const auto add = [](double p, double q) { return p + q; };
    const auto mul = [](double p, double q) { return p * q; };
    const auto set = [](double c) { return c; };
    const double s = f_hi * f_hi;
    const double p = d::atanh_tail(s, add, mul, set);
    const double ln_hi = 2.0 * f_hi;
    const double ln_lo = 2.0 * f_lo + f_hi * s * p;

    // log2 Df = e + ln m log2(e) = l_hi + l_lo.
    const double q_hi = ln_hi * d::log2e_hi;
    const double q_lo = std::fma(ln_hi, d::log2e_hi, -q_hi) + (ln_lo * d::log2e_hi + ln_hi * d::log2e_lo);
    const double l_hi = e + q_hi;  // |e| >= 1 > |q_hi| unless e = 0: an exact sum
    const double l_lo = (q_hi - (l_hi - e)) + q_lo;

    // t = exponent log2 Df = t_hi + t_lo.
    const double t_hi = d::exponent * l_hi;
    const double t_lo = std::fma(d::exponent, l_hi, -t_hi) + d::exponent * l_lo;

    // 2^t = 2^n exp(z), n = round(t_hi), z = (t_hi - n + t_lo) ln 2.
    const double n = (t_hi + d::round_shift) - d::round_shift;
    const double r = (t_hi - n) + t_lo;
    const double z_hi = r * d::ln2_hi;
    const double z_lo = std::fma(r, d::ln2_hi, -z_hi) + r * d::ln2_lo;
    const double z2 = z_hi * z_hi;
    const double w = d::exp_tail(z_hi, z2, add, mul, set);
    const double ez = 1.0 + (z_hi + (z_lo + z2 * w));
    const std::uint64_t scale_bits = std::bit_cast<std::uint64_t>(n + d::exponent_shift) << 52;
    return ez * std::bit_cast<double>(scale_bits);
}

}  // namespace pelago
