#include "openness/arctangent.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The arctangents of the extreme slopes are evaluated in double-double arithmetic, four or
// eight at a time. The hardware's extended arctangent is within one unit in its last place
// (2^-63 relative) of the true value, so wherever the true value is clearly away from the
// midpoint between two doubles both round to the same double; only the few results close to
// a midpoint go to the hardware.

namespace morlan {
namespace {

// atan(i / 16), i = 0..15, as the sum of two doubles; then pi/2 - atan(i / 16), for the
// arguments above 1, whose arctangent is pi/2 - atan(1 / x).
// clang-format off
constexpr double atan_hi[16] = {
    0.0, 0x1.ff55bb72cfdeap-5, 0x1.fd5ba9aac2f6ep-4, 0x1.7b97b4bce5b02p-3, 0x1.f5b75f92c80ddp-3,
    0x1.362773707ebccp-2, 0x1.6f61941e4def1p-2, 0x1.a64eec3cc23fdp-2, 0x1.dac670561bb4fp-2,
    0x1.0657e94db30d0p-1, 0x1.1e00babdefeb4p-1, 0x1.345f01cce37bbp-1, 0x1.4978fa3269ee1p-1,
    0x1.5d58987169b18p-1, 0x1.700a7c5784634p-1, 0x1.819d0b7158a4dp-1,
};
constexpr double atan_lo[16] = {
    0.0, -0x1.c934d86d23f1dp-60, -0x1.cd37686760c17p-59, 0x1.347b0b4f881cap-58,
    0x1.8ab6e3cf7afbdp-57, -0x1.963a544b672d8p-57, -0x1.c63aae6f6e918p-56, -0x1.24dec1b50b7ffp-56,
    0x1.a2b7f222f65e2p-56, -0x1.d5b495f6349e6p-56, -0x1.928df287a668fp-58, 0x1.1021137c71102p-55,
    0x1.2419a87f2a458p-56, 0x1.0028e4bc5e7cap-57, -0x1.8c34d25aadef6p-56, -0x1.bf76229d3b917p-56,
};
// clang-format on
constexpr double half_pi_hi = 0x1.921fb54442d18p+0, half_pi_lo = 0x1.1a62633145c07p-54;

struct Table {
  double hi[32], lo[32];
};
constexpr Table make_table() {
  Table t{};
  for (int i = 0; i < 16; ++i) {
    t.hi[i] = atan_hi[i];
    t.lo[i] = atan_lo[i];
    // pi/2 - atan(i / 16) in double-double.
    const double s = half_pi_hi - atan_hi[i];
    const double bb = s - half_pi_hi;
    const double lo = ((half_pi_hi - (s - bb)) + (-atan_hi[i] - bb)) + (half_pi_lo - atan_lo[i]);
    t.hi[16 + i] = s + lo;
    t.lo[16 + i] = lo - (t.hi[16 + i] - s);
  }
  return t;
}
alignas(64) constexpr Table table = make_table();

// Lane-by-lane double-double arithmetic on four lanes, without fused multiply-add. The
// helpers are always inlined, so no call passes a vector and the warning on how one would
// be passed without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Doubles = double __attribute__((vector_size(4 * sizeof(double))));
using Masks = long long __attribute__((vector_size(4 * sizeof(long long))));

struct Pair {
  Doubles hi, lo;
};
[[gnu::always_inline]] inline Pair two_sum(Doubles a, Doubles b) {
  const Doubles s = a + b;
  const Doubles bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
[[gnu::always_inline]] inline Pair fast_two_sum(Doubles a, Doubles b) {  // |a| >= |b| or a == 0
  const Doubles s = a + b;
  return {s, b - (s - a)};
}
[[gnu::always_inline]] inline Pair split(Doubles a) {
  const Doubles t = a * 134217729.0;  // 2^27 + 1
  const Doubles hi = t - (t - a);
  return {hi, a - hi};
}
[[gnu::always_inline]] inline Pair two_prod(Doubles a, Doubles b) {
  const Doubles p = a * b;
  const Pair as = split(a), bs = split(b);
  return {p, ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo};
}
// The same when b has at most 26 significant bits (it is its own upper half).
[[gnu::always_inline]] inline Pair two_prod_short(Doubles a, Doubles b) {
  const Doubles p = a * b;
  const Pair as = split(a);
  return {p, (as.hi * b - p) + as.lo * b};
}

// atan of x = xh + xl, n values (a multiple of 4), rounded to a double; NaN where the result
// is too close to a rounding boundary (or the argument tiny or huge) to be decided here.
//
// With c the nearest sixteenth to a = |x| (or to 1 / a above 1, at most 15/16), atan a is
// atan c + atan t with t = (a - c) / (1 + a c), or pi/2 - atan c - atan t with
// t = (1 - a c) / (a + c); |t| stays below 0.033, and atan t is t plus a series in t^2 up
// to t^17. The evaluation is good to about 2^-68 relative.
[[gnu::always_inline]] inline void atan_block_body(const double* xh_in, const double* xl_in,
                                                   double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    Doubles xh, xl;
    std::memcpy(&xh, xh_in + i, sizeof xh);
    std::memcpy(&xl, xl_in + i, sizeof xl);
    const Masks negative = xh < 0;
    const Doubles ah = negative ? -xh : xh, al = negative ? -xl : xl;
    const Masks inverted = ah > 1;
    const Doubles scaled = inverted ? 16.0 / ah : ah * 16.0;
    Doubles sixteenths = (scaled + 0x1p52) - 0x1p52;
    sixteenths = sixteenths > 15.0 ? Doubles{} + 15.0 : sixteenths;
    const Doubles c = sixteenths * (1.0 / 16);  // at most 4 significant bits
    const Masks index = ((Masks)(sixteenths + 0x1p52) & 15) + (inverted & 16);
    Doubles th, tl;
    for (int l = 0; l < 4; ++l) {
      th[l] = table.hi[index[l]];
      tl[l] = table.lo[index[l]];
    }
    // a c, exactly enough.
    const Pair ac = two_prod_short(ah, c);
    const Doubles ac_lo = ac.lo + al * c;
    const Pair num_up = two_sum(ah - c, al);  // a - c is exact
    Pair den_up = two_sum(Doubles{} + 1.0, ac.hi);
    den_up = fast_two_sum(den_up.hi, den_up.lo + ac_lo);
    Pair num_inv = two_sum(Doubles{} + 1.0, -ac.hi);
    num_inv = fast_two_sum(num_inv.hi, num_inv.lo - ac_lo);
    Pair den_inv = two_sum(ah, c);
    den_inv = fast_two_sum(den_inv.hi, den_inv.lo + al);
    const Doubles nh = inverted ? num_inv.hi : num_up.hi, nl = inverted ? num_inv.lo : num_up.lo;
    const Doubles dh = inverted ? den_inv.hi : den_up.hi, dl = inverted ? den_inv.lo : den_up.lo;
    // t = n / d in double-double: a first quotient and its correction from the remainder.
    const Doubles recip = 1.0 / dh;
    const Doubles q1 = nh * recip;
    // atan t - t, below 2^-11 t: double precision from the first quotient is plenty.
    const Doubles u = q1 * q1, u2 = u * u, u4 = u2 * u2;
    const Doubles poly = ((-1.0 / 3 + u * (1.0 / 5)) + u2 * (-1.0 / 7 + u * (1.0 / 9))) +
                         u4 * ((-1.0 / 11 + u * (1.0 / 13)) + u2 * (-1.0 / 15 + u * (1.0 / 17)));
    const Doubles tail = q1 * u * poly;
    const Pair p = two_prod(q1, dh);
    const Doubles r = (((nh - p.hi) - p.lo) + nl) - q1 * dl;
    const Pair t = fast_two_sum(q1, r * recip);
    const Pair v = fast_two_sum(t.hi, tail);  // atan t
    // The table entry plus or minus atan t.
    const Doubles sign_v = inverted ? -v.hi : v.hi;
    const Doubles sign_rest = inverted ? -(v.lo + t.lo) : v.lo + t.lo;
    Pair s = two_sum(th, sign_v);
    s = fast_two_sum(s.hi, s.lo + (tl + sign_rest));
    const Doubles rh = negative ? -s.hi : s.hi, rl = negative ? -s.lo : s.lo;

    // rh is the rounded result unless rh + rl is within 2^-61 relative of a midpoint; at a
    // power of two the neighbours are unevenly spaced, so those go to the hardware too.
    const Masks bits = (Masks)rh;
    constexpr long long fraction_bits = (1LL << 52) - 1;
    constexpr long long exponent_bits = 0x7FFLL << 52;
    const Doubles half_ulp = (Doubles)(bits & exponent_bits) * 0x1p-53;
    const Doubles abs_rh = rh < 0 ? -rh : rh, abs_rl = rl < 0 ? -rl : rl;
    const Masks near_midpoint = half_ulp - abs_rl <= abs_rh * 0x1p-61;
    const Masks out_of_range = (ah < 0x1p-300) | (ah > 0x1p300);
    const Masks zero = ah == 0;  // the arctangent of 0 is 0
    const Masks unsure = (near_midpoint | out_of_range | ((bits & fraction_bits) == 0)) & ~zero;
    const Doubles result = unsure ? Doubles{} + std::numeric_limits<double>::quiet_NaN()
                           : zero ? Doubles{}
                                  : rh;
    std::memcpy(out + i, &result, sizeof result);
  }
}

// The algorithm as written above, for any processor.
void atan_block_generic(const double* xh, const double* xl, double* out, std::size_t n) {
  atan_block_body(xh, xl, out, n);
}

// GCC 12's gather and AVX-512 intrinsics start from undefined registers and warn about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same on four lanes of the AVX2 registers, with fused multiply-add for the exact
// products and a gather for the table, as the AVX-512 form below does it on eight.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d two_sum4(__m256d a, __m256d b,
                                                                        __m256d& lo) {
  const __m256d s = _mm256_add_pd(a, b);
  const __m256d bb = _mm256_sub_pd(s, a);
  lo = _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(s, bb)), _mm256_sub_pd(b, bb));
  return s;
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d fast_two_sum4(__m256d a, __m256d b,
                                                                             __m256d& lo) {
  const __m256d s = _mm256_add_pd(a, b);
  lo = _mm256_sub_pd(b, _mm256_sub_pd(s, a));
  return s;
}
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d negate_where(__m256d x,
                                                                            __m256d mask) {
  return _mm256_xor_pd(x, _mm256_and_pd(mask, _mm256_set1_pd(-0.0)));
}

// ways vectors of four at a time, step by step, so that their long chains of dependent
// operations overlap.
// Returns whether any lane was left to the hardware. Without arguments above 1 (the usual
// slopes of terrain) the inverted form is left out.
template <int ways, bool above_one>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline bool atan_lanes4(const double* xh_in,
                                                                        const double* xl_in,
                                                                        double* out) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  const __m256d magic = _mm256_set1_pd(0x1p52);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d ah[ways], al[ways], th[ways], tl[ways], nh[ways], nl[ways], dh[ways], dl[ways];
  __m256d negative[ways], inverted[ways];
  for (int j = 0; j < ways; ++j) {
    const __m256d xh = _mm256_loadu_pd(xh_in + 4 * j), xl = _mm256_loadu_pd(xl_in + 4 * j);
    negative[j] = _mm256_cmp_pd(xh, zero, _CMP_LT_OQ);
    ah[j] = _mm256_andnot_pd(sign, xh);
    al[j] = negate_where(xl, negative[j]);
    inverted[j] = above_one ? _mm256_cmp_pd(ah[j], one, _CMP_GT_OQ) : zero;
  }
  for (int j = 0; j < ways; ++j) {
    // Above 1 the reciprocal need only be good enough to pick the table point: single
    // precision's estimate will do (0 beyond its range, which picks the point 0).
    __m256d scaled = _mm256_mul_pd(ah[j], _mm256_set1_pd(16.0));
    if constexpr (above_one) {
      const __m256d rough_inverse = _mm256_cvtps_pd(_mm_rcp_ps(_mm256_cvtpd_ps(ah[j])));
      scaled = _mm256_mul_pd(_mm256_blendv_pd(ah[j], rough_inverse, inverted[j]),
                             _mm256_set1_pd(16.0));
    }
    const __m256d sixteenths =
        _mm256_min_pd(_mm256_sub_pd(_mm256_add_pd(scaled, magic), magic), _mm256_set1_pd(15.0));
    const __m256d c = _mm256_mul_pd(sixteenths, _mm256_set1_pd(1.0 / 16));
    const __m256i index = _mm256_or_si256(
        _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(sixteenths, magic)),
                         _mm256_set1_epi64x(15)),
        _mm256_and_si256(_mm256_castpd_si256(inverted[j]), _mm256_set1_epi64x(16)));
    th[j] = _mm256_i64gather_pd(table.hi, index, 8);
    tl[j] = _mm256_i64gather_pd(table.lo, index, 8);
    const __m256d ac = _mm256_mul_pd(ah[j], c);
    const __m256d ac_lo = _mm256_fmadd_pd(al[j], c, _mm256_fmsub_pd(ah[j], c, ac));
    __m256d lo;
    const __m256d nh_up = two_sum4(_mm256_sub_pd(ah[j], c), al[j], lo);
    const __m256d nl_up = lo;
    __m256d dh_up = two_sum4(one, ac, lo);
    dh_up = fast_two_sum4(dh_up, _mm256_add_pd(lo, ac_lo), lo);
    const __m256d dl_up = lo;
    nh[j] = nh_up, nl[j] = nl_up, dh[j] = dh_up, dl[j] = dl_up;
    if constexpr (above_one) {
      __m256d nh_inv = two_sum4(one, _mm256_sub_pd(zero, ac), lo);
      nh_inv = fast_two_sum4(nh_inv, _mm256_sub_pd(lo, ac_lo), lo);
      const __m256d nl_inv = lo;
      __m256d dh_inv = two_sum4(ah[j], c, lo);
      dh_inv = fast_two_sum4(dh_inv, _mm256_add_pd(lo, al[j]), lo);
      const __m256d dl_inv = lo;
      nh[j] = _mm256_blendv_pd(nh_up, nh_inv, inverted[j]);
      nl[j] = _mm256_blendv_pd(nl_up, nl_inv, inverted[j]);
      dh[j] = _mm256_blendv_pd(dh_up, dh_inv, inverted[j]);
      dl[j] = _mm256_blendv_pd(dl_up, dl_inv, inverted[j]);
    }
  }
  __m256d q1[ways], recip[ways], tail[ways];
  __m256d left = zero;
  for (int j = 0; j < ways; ++j) {
    recip[j] = _mm256_div_pd(one, dh[j]);
    q1[j] = _mm256_mul_pd(nh[j], recip[j]);
    // atan t - t, below 2^-11 t: double precision from the first quotient is plenty.
    const __m256d u = _mm256_mul_pd(q1[j], q1[j]), u2 = _mm256_mul_pd(u, u);
    const __m256d u4 = _mm256_mul_pd(u2, u2);
    const __m256d p01 = _mm256_fmadd_pd(u, _mm256_set1_pd(1.0 / 5), _mm256_set1_pd(-1.0 / 3));
    const __m256d p23 = _mm256_fmadd_pd(u, _mm256_set1_pd(1.0 / 9), _mm256_set1_pd(-1.0 / 7));
    const __m256d p45 = _mm256_fmadd_pd(u, _mm256_set1_pd(1.0 / 13), _mm256_set1_pd(-1.0 / 11));
    const __m256d p67 = _mm256_fmadd_pd(u, _mm256_set1_pd(1.0 / 17), _mm256_set1_pd(-1.0 / 15));
    const __m256d poly =
        _mm256_fmadd_pd(u4, _mm256_fmadd_pd(u2, p67, p45), _mm256_fmadd_pd(u2, p23, p01));
    tail[j] = _mm256_mul_pd(_mm256_mul_pd(q1[j], u), poly);
  }
  for (int j = 0; j < ways; ++j) {
    // The remainder n - q1 d, each product's rounding far below what is kept.
    __m256d r = _mm256_add_pd(_mm256_fnmadd_pd(q1[j], dh[j], nh[j]), nl[j]);
    r = _mm256_fnmadd_pd(q1[j], dl[j], r);
    __m256d t_lo, v_lo, lo;
    const __m256d t_hi = fast_two_sum4(q1[j], _mm256_mul_pd(r, recip[j]), t_lo);
    const __m256d v_hi = fast_two_sum4(t_hi, tail[j], v_lo);  // atan t
    const __m256d rest = _mm256_add_pd(v_lo, t_lo);
    // The table entry plus or minus atan t.
    const __m256d sign_v = above_one ? negate_where(v_hi, inverted[j]) : v_hi;
    const __m256d sign_rest = above_one ? negate_where(rest, inverted[j]) : rest;
    __m256d sh = two_sum4(th[j], sign_v, lo);
    sh = fast_two_sum4(sh, _mm256_add_pd(lo, _mm256_add_pd(tl[j], sign_rest)), lo);
    const __m256d rh = negate_where(sh, negative[j]);
    const __m256d rl = _mm256_andnot_pd(sign, lo);

    // rh is the rounded result unless rh + rl is within 2^-61 relative of a midpoint; at a
    // power of two the neighbours are unevenly spaced, so those go to the hardware too.
    const __m256i bits = _mm256_castpd_si256(rh);
    const __m256i exponent = _mm256_and_si256(bits, _mm256_set1_epi64x(0x7FFLL << 52));
    const __m256d half_ulp = _mm256_mul_pd(_mm256_castsi256_pd(exponent), _mm256_set1_pd(0x1p-53));
    const __m256d slack = _mm256_sub_pd(half_ulp, rl);
    const __m256d margin = _mm256_mul_pd(_mm256_andnot_pd(sign, rh), _mm256_set1_pd(0x1p-61));
    __m256d unsure = _mm256_cmp_pd(slack, margin, _CMP_LE_OQ);
    unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(ah[j], _mm256_set1_pd(0x1p-300), _CMP_LT_OQ));
    unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(ah[j], _mm256_set1_pd(0x1p300), _CMP_GT_OQ));
    unsure = _mm256_or_pd(
        unsure, _mm256_castsi256_pd(_mm256_cmpeq_epi64(
                    _mm256_and_si256(bits, _mm256_set1_epi64x((1LL << 52) - 1)),
                    _mm256_setzero_si256())));
    // The arctangent of 0 is 0.
    const __m256d is_zero = _mm256_cmp_pd(ah[j], zero, _CMP_EQ_OQ);
    const __m256d result = _mm256_andnot_pd(is_zero, rh);
    const __m256d to_hardware = _mm256_andnot_pd(is_zero, unsure);
    left = _mm256_or_pd(left, to_hardware);
    _mm256_storeu_pd(out + 4 * j,
                     _mm256_blendv_pd(result,
                                      _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()),
                                      to_hardware));
  }
  return _mm256_movemask_pd(left) != 0;
}

// Whether any of vectors vectors of four from x holds an argument above 1 in size.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline bool above_one(const double* x,
                                                                      int vectors) {
  __m256d any = _mm256_setzero_pd();
  for (int j = 0; j < vectors; ++j)
    any = _mm256_or_pd(any, _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0),
                                                           _mm256_loadu_pd(x + 4 * j)),
                                          _mm256_set1_pd(1.0), _CMP_GT_OQ));
  return _mm256_movemask_pd(any) != 0;
}

__attribute__((target("avx2,fma"))) bool atan_block_avx2(const double* xh, const double* xl,
                                                         double* out, std::size_t n) {
  bool left = false;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    left |= above_one(xh + i, 4) ? atan_lanes4<4, true>(xh + i, xl + i, out + i)
                                 : atan_lanes4<4, false>(xh + i, xl + i, out + i);
  for (; i < n; i += 4)
    left |= above_one(xh + i, 1) ? atan_lanes4<1, true>(xh + i, xl + i, out + i)
                                 : atan_lanes4<1, false>(xh + i, xl + i, out + i);
  return left;
}

// The same on eight lanes, with fused multiply-add for the exact products.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d two_sum8(__m512d a, __m512d b,
                                                                       __m512d& lo) {
  const __m512d s = _mm512_add_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  lo = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
  return s;
}
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d fast_two_sum8(__m512d a, __m512d b,
                                                                            __m512d& lo) {
  const __m512d s = _mm512_add_pd(a, b);
  lo = _mm512_sub_pd(b, _mm512_sub_pd(s, a));
  return s;
}

// ways vectors of eight at a time, step by step, so that their long chains of dependent
// operations overlap.
// Returns whether any lane was left to the hardware.
template <int ways>
[[gnu::target("avx512f"), gnu::always_inline]] inline bool atan_lanes8(const double* xh_in,
                                                                       const double* xl_in,
                                                                       double* out) {
  const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
  const __m512d magic = _mm512_set1_pd(0x1p52);
  __m512d ah[ways], al[ways], th[ways], tl[ways], nh[ways], nl[ways], dh[ways], dl[ways];
  __mmask8 negative[ways], inverted[ways];
  for (int j = 0; j < ways; ++j) {
    const __m512d xh = _mm512_loadu_pd(xh_in + 8 * j), xl = _mm512_loadu_pd(xl_in + 8 * j);
    negative[j] = _mm512_cmp_pd_mask(xh, zero, _CMP_LT_OQ);
    ah[j] = _mm512_abs_pd(xh);
    al[j] = _mm512_mask_sub_pd(xl, negative[j], zero, xl);
    inverted[j] = _mm512_cmp_pd_mask(ah[j], one, _CMP_GT_OQ);
  }
  for (int j = 0; j < ways; ++j) {
    // Above 1 the reciprocal need only be good enough to pick the table point.
    const __m512d scaled = _mm512_mul_pd(
        _mm512_mask_mov_pd(ah[j], inverted[j], _mm512_rcp14_pd(ah[j])), _mm512_set1_pd(16.0));
    const __m512d sixteenths =
        _mm512_min_pd(_mm512_sub_pd(_mm512_add_pd(scaled, magic), magic), _mm512_set1_pd(15.0));
    const __m512d c = _mm512_mul_pd(sixteenths, _mm512_set1_pd(1.0 / 16));
    const __m512i index = _mm512_castpd_si512(_mm512_add_pd(sixteenths, magic));
    th[j] = _mm512_mask_blend_pd(
        inverted[j],
        _mm512_permutex2var_pd(_mm512_load_pd(table.hi), index, _mm512_load_pd(table.hi + 8)),
        _mm512_permutex2var_pd(_mm512_load_pd(table.hi + 16), index,
                               _mm512_load_pd(table.hi + 24)));
    tl[j] = _mm512_mask_blend_pd(
        inverted[j],
        _mm512_permutex2var_pd(_mm512_load_pd(table.lo), index, _mm512_load_pd(table.lo + 8)),
        _mm512_permutex2var_pd(_mm512_load_pd(table.lo + 16), index,
                               _mm512_load_pd(table.lo + 24)));
    const __m512d ac = _mm512_mul_pd(ah[j], c);
    const __m512d ac_lo = _mm512_fmadd_pd(al[j], c, _mm512_fmsub_pd(ah[j], c, ac));
    __m512d lo;
    const __m512d nh_up = two_sum8(_mm512_sub_pd(ah[j], c), al[j], lo);
    const __m512d nl_up = lo;
    __m512d dh_up = two_sum8(one, ac, lo);
    dh_up = fast_two_sum8(dh_up, _mm512_add_pd(lo, ac_lo), lo);
    const __m512d dl_up = lo;
    __m512d nh_inv = two_sum8(one, _mm512_sub_pd(zero, ac), lo);
    nh_inv = fast_two_sum8(nh_inv, _mm512_sub_pd(lo, ac_lo), lo);
    const __m512d nl_inv = lo;
    __m512d dh_inv = two_sum8(ah[j], c, lo);
    dh_inv = fast_two_sum8(dh_inv, _mm512_add_pd(lo, al[j]), lo);
    const __m512d dl_inv = lo;
    nh[j] = _mm512_mask_blend_pd(inverted[j], nh_up, nh_inv);
    nl[j] = _mm512_mask_blend_pd(inverted[j], nl_up, nl_inv);
    dh[j] = _mm512_mask_blend_pd(inverted[j], dh_up, dh_inv);
    dl[j] = _mm512_mask_blend_pd(inverted[j], dl_up, dl_inv);
  }
  __m512d q1[ways], recip[ways], tail[ways];
  __mmask8 left = 0;
  for (int j = 0; j < ways; ++j) {
    // 1 / d to 2^-56: two Newton steps from 14 bits.
    recip[j] = _mm512_rcp14_pd(dh[j]);
    recip[j] = _mm512_fmadd_pd(recip[j], _mm512_fnmadd_pd(dh[j], recip[j], one), recip[j]);
    recip[j] = _mm512_fmadd_pd(recip[j], _mm512_fnmadd_pd(dh[j], recip[j], one), recip[j]);
    q1[j] = _mm512_mul_pd(nh[j], recip[j]);
    // atan t - t, below 2^-11 t: double precision from the first quotient is plenty.
    const __m512d u = _mm512_mul_pd(q1[j], q1[j]), u2 = _mm512_mul_pd(u, u);
    const __m512d u4 = _mm512_mul_pd(u2, u2);
    const __m512d p01 = _mm512_fmadd_pd(u, _mm512_set1_pd(1.0 / 5), _mm512_set1_pd(-1.0 / 3));
    const __m512d p23 = _mm512_fmadd_pd(u, _mm512_set1_pd(1.0 / 9), _mm512_set1_pd(-1.0 / 7));
    const __m512d p45 = _mm512_fmadd_pd(u, _mm512_set1_pd(1.0 / 13), _mm512_set1_pd(-1.0 / 11));
    const __m512d p67 = _mm512_fmadd_pd(u, _mm512_set1_pd(1.0 / 17), _mm512_set1_pd(-1.0 / 15));
    const __m512d poly =
        _mm512_fmadd_pd(u4, _mm512_fmadd_pd(u2, p67, p45), _mm512_fmadd_pd(u2, p23, p01));
    tail[j] = _mm512_mul_pd(_mm512_mul_pd(q1[j], u), poly);
  }
  for (int j = 0; j < ways; ++j) {
    // The remainder n - q1 d, each product's rounding far below what is kept.
    __m512d r = _mm512_add_pd(_mm512_fnmadd_pd(q1[j], dh[j], nh[j]), nl[j]);
    r = _mm512_fnmadd_pd(q1[j], dl[j], r);
    __m512d t_lo, v_lo, lo;
    const __m512d t_hi = fast_two_sum8(q1[j], _mm512_mul_pd(r, recip[j]), t_lo);
    const __m512d v_hi = fast_two_sum8(t_hi, tail[j], v_lo);  // atan t
    const __m512d rest = _mm512_add_pd(v_lo, t_lo);
    // The table entry plus or minus atan t.
    const __m512d sign_v = _mm512_mask_sub_pd(v_hi, inverted[j], zero, v_hi);
    const __m512d sign_rest = _mm512_mask_sub_pd(rest, inverted[j], zero, rest);
    __m512d sh = two_sum8(th[j], sign_v, lo);
    sh = fast_two_sum8(sh, _mm512_add_pd(lo, _mm512_add_pd(tl[j], sign_rest)), lo);
    const __m512d rh = _mm512_mask_sub_pd(sh, negative[j], zero, sh);
    const __m512d rl = _mm512_abs_pd(lo);

    // rh is the rounded result unless rh + rl is within 2^-61 relative of a midpoint; at a
    // power of two the neighbours are unevenly spaced, so those go to the hardware too.
    const __m512i bits = _mm512_castpd_si512(rh);
    const __m512i exponent = _mm512_and_si512(bits, _mm512_set1_epi64(0x7FFLL << 52));
    const __m512d half_ulp = _mm512_mul_pd(_mm512_castsi512_pd(exponent), _mm512_set1_pd(0x1p-53));
    const __m512d slack = _mm512_sub_pd(half_ulp, rl);
    const __m512d margin = _mm512_mul_pd(_mm512_abs_pd(rh), _mm512_set1_pd(0x1p-61));
    __mmask8 unsure = _mm512_cmp_pd_mask(slack, margin, _CMP_LE_OQ);
    unsure |= _mm512_cmp_pd_mask(ah[j], _mm512_set1_pd(0x1p-300), _CMP_LT_OQ);
    unsure |= _mm512_cmp_pd_mask(ah[j], _mm512_set1_pd(0x1p300), _CMP_GT_OQ);
    unsure |= _mm512_testn_epi64_mask(bits, _mm512_set1_epi64((1LL << 52) - 1));
    // The arctangent of 0 is 0.
    const __mmask8 is_zero = _mm512_cmp_pd_mask(ah[j], zero, _CMP_EQ_OQ);
    const __m512d result = _mm512_mask_mov_pd(rh, is_zero, zero);
    left |= unsure & ~is_zero;
    _mm512_storeu_pd(out + 8 * j,
                     _mm512_mask_mov_pd(result, unsure & ~is_zero,
                                        _mm512_set1_pd(std::numeric_limits<double>::quiet_NaN())));
  }
  return left != 0;
}

__attribute__((target("avx512f"))) bool atan_block_avx512(const double* xh, const double* xl,
                                                          double* out, std::size_t n) {
  bool left = false;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) left |= atan_lanes8<4>(xh + i, xl + i, out + i);
  for (; i < n; i += 8) left |= atan_lanes8<1>(xh + i, xl + i, out + i);
  return left;
}

#pragma GCC diagnostic pop

}  // namespace

void fast_atans(const double* hi, const double* lo, double* out, std::size_t n, Vectors level) {
  bool left = true;  // the generic form does not keep count
  switch (level) {
    case Vectors::avx512:
      left = atan_block_avx512(hi, lo, out, n);
      break;
    case Vectors::avx2:
      left = atan_block_avx2(hi, lo, out, n);
      break;
    case Vectors::none:
      atan_block_generic(hi, lo, out, n);
      break;
  }
  if (!left) return;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(out[i]))
      out[i] = static_cast<double>(std::atan(static_cast<long double>(hi[i]) + lo[i]));
}

}  // namespace morlan
