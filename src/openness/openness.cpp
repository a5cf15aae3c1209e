#include "openness/openness.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

// How the angles are found fast and still exactly.
//
// The angle of a sample is the arctangent of its slope (h - h0) / (k * step), taken in
// extended precision and rounded to a double. The arctangent is monotonic and so is the
// rounding, so the largest angle of a direction is the angle of its largest slope: one
// arctangent per direction end. Slopes are first compared in double precision, which is
// fast and vectorises across the points of a run (for a fixed direction and k, the samples
// of consecutive points are consecutive cells). A double slope is within a few units in the
// last place of the extended one; when the runner-up is farther from the leader than that,
// the leader is the extreme, else every sample that close is settled in extended precision.
//
// The arctangents of the extreme slopes are evaluated in double-double arithmetic, several
// at a time. The hardware's extended arctangent is within one unit in its last place
// (2^-63 relative) of the true value, so wherever the true value is clearly away from the
// midpoint between two doubles both round to the same double; only the few results close to
// a midpoint go to the hardware.

namespace morlan {
namespace {

constexpr float no_data = -999.0f;
constexpr double infinity = std::numeric_limits<double>::infinity();
// Points per chunk of the pass: small enough that the break key is honoured quickly, large
// enough to keep every worker busy.
constexpr std::size_t chunk_points = 1 << 16;
constexpr std::size_t read_ahead_points = 4 * chunk_points;
// Pieces of a chunk per worker: short pieces keep every thread busy to the chunk's end.
constexpr unsigned pieces_per_worker = 4;
// Points of one run handled together.
constexpr int lanes = 8;

// ---- the vector instructions in use ----

detail::Vectors detected_vectors() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return detail::Vectors::avx512;
  if (__builtin_cpu_supports("avx2")) return detail::Vectors::avx2;
  return detail::Vectors::none;
}
const detail::Vectors best_vectors = detected_vectors();
std::atomic<detail::Vectors> vectors_in_use{best_vectors};

// ---- the arctangent ----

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

// Lane-by-lane double-double arithmetic on four lanes, without fused multiply-add.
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

void atan_block_plain(const double* xh, const double* xl, double* out, std::size_t n) {
  atan_block_body(xh, xl, out, n);
}
__attribute__((target("avx2"))) void atan_block_avx2(const double* xh, const double* xl,
                                                     double* out, std::size_t n) {
  atan_block_body(xh, xl, out, n);
}

// GCC 12's AVX-512 intrinsics start from undefined registers and warn about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
template <int ways>
[[gnu::target("avx512f"), gnu::always_inline]] inline void atan_lanes8(const double* xh_in,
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
    _mm512_storeu_pd(out + 8 * j,
                     _mm512_mask_mov_pd(result, unsure & ~is_zero,
                                        _mm512_set1_pd(std::numeric_limits<double>::quiet_NaN())));
  }
}

__attribute__((target("avx512f"))) void atan_block_avx512(const double* xh, const double* xl,
                                                          double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) atan_lanes8<4>(xh + i, xl + i, out + i);
  for (; i < n; i += 8) atan_lanes8<1>(xh + i, xl + i, out + i);
}

#pragma GCC diagnostic pop

// The arctangents of n slopes given as sums of two doubles (n a multiple of 8).
void rounded_atans(const double* hi, const double* lo, double* out, std::size_t n) {
  switch (vectors_in_use.load(std::memory_order_relaxed)) {
    case detail::Vectors::avx512:
      atan_block_avx512(hi, lo, out, n);
      break;
    case detail::Vectors::avx2:
      atan_block_avx2(hi, lo, out, n);
      break;
    case detail::Vectors::none:
      atan_block_plain(hi, lo, out, n);
      break;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(out[i]))
      out[i] = static_cast<double>(std::atan(static_cast<long double>(hi[i]) + lo[i]));
}

}  // namespace

namespace detail {

double rounded_atan(long double x) {
  double hi[8], lo[8], out[8];
  hi[0] = static_cast<double>(x);
  lo[0] = static_cast<double>(x - hi[0]);
  std::fill(hi + 1, hi + 8, 1.0);
  std::fill(lo + 1, lo + 8, 0.0);
  rounded_atans(hi, lo, out, 8);
  return out[0];
}

Vectors vectors() { return vectors_in_use.load(); }
void limit_vectors(Vectors most) { vectors_in_use.store(std::min(most, best_vectors)); }

}  // namespace detail

namespace {

// ---- slopes of one direction ----

// The leader of one end of a direction: the best double slope, the runner-up, and the
// sample k of the best.
struct End {
  double best, second;
  int k;
};

// A double slope is within 2^-50 relative of its extended counterpart; a leader clear of
// the runner-up by more than this band is certainly the extreme.
bool clear_of(double best, double other) {
  return std::isinf(other) ||
         std::fabs(best - other) > (std::fabs(best) + std::fabs(other)) * 0x1p-46;
}

// 1 / (k step) in double precision, by which the scalar and the vector scans form slopes.
double inverse_distance(int k, double step) { return 1.0 / (k * step); }

// Samples k = 1..kmax of a direction from the point at p.
struct Samples {
  const float* p;
  std::ptrdiff_t offset;  // cells from one sample to the next
  int kmax;
  double step;
  float h0;
  const double* inv = nullptr;  // inverse_distance(k, step) by k, when at hand

  float at(int k) const { return p[k * offset]; }
  double slope(int k) const {
    return (static_cast<double>(at(k)) - static_cast<double>(h0)) *
           (inv ? inv[k] : inverse_distance(k, step));
  }
  // The argument of the angle's arctangent in extended precision: the difference first,
  // then divided by k times the step.
  long double exact(int k) const {
    return (static_cast<long double>(at(k)) - h0) / (k * static_cast<long double>(step));
  }
};

// The largest (high) or smallest (low) slope of the direction in extended precision, stored
// exactly as the sum of two doubles.
template <bool high>
void settle(const Samples& s, const End& e, double& hi, double& lo) {
  long double best;
  if (e.best == 0) {
    best = 0;  // a slope of exactly 0 in double is exactly 0 in extended precision
  } else if (clear_of(e.best, e.second)) {
    best = s.exact(e.k);
  } else {
    best = high ? -std::numeric_limits<long double>::infinity()
                : std::numeric_limits<long double>::infinity();
    for (int k = 1; k <= s.kmax; ++k) {
      if (s.at(k) == no_data || clear_of(e.best, s.slope(k))) continue;
      const long double x = s.exact(k);
      if (high ? x > best : x < best) best = x;
    }
  }
  hi = static_cast<double>(best);
  lo = static_cast<double>(best - hi);
}

// The extreme slopes of the eight directions of one point: direction d at 2d (largest) and
// 2d + 1 (smallest) of the arrays.
struct PointSlopes {
  bool any[8];
  double* hi;
  double* lo;

  void set(int d, const Samples& s, const End& high, const End& low) {
    any[d] = high.best != -infinity;  // else no sample with data
    if (!any[d]) return none(d);
    settle<true>(s, high, hi[2 * d], lo[2 * d]);
    settle<false>(s, low, hi[2 * d + 1], lo[2 * d + 1]);
  }
  void none(int d) {
    any[d] = false;
    hi[2 * d] = hi[2 * d + 1] = lo[2 * d] = lo[2 * d + 1] = 0;
  }
};

// The leader and runner-up of both ends of a direction, in double precision.
void scan_direction(const Samples& s, End& hi, End& lo) {
  hi = {-infinity, -infinity, 0};
  lo = {infinity, infinity, 0};
  for (int k = 1; k <= s.kmax; ++k) {
    const bool valid = s.at(k) != no_data;
    const double slope = s.slope(k);
    const double up = valid ? slope : -infinity, down = valid ? slope : infinity;
    // The runner-up takes the smaller of the leader and the new slope.
    hi.second = std::max(hi.second, std::min(hi.best, up));
    hi.k = up > hi.best ? k : hi.k;
    hi.best = std::max(hi.best, up);
    lo.second = std::min(lo.second, std::max(lo.best, down));
    lo.k = down < lo.best ? k : lo.k;
    lo.best = std::min(lo.best, down);
  }
}

// The samples of a direction that lie inside the grid, counted from the point.
int samples_inside(const GridGeometry& g, int cell_row, int cell_col, const Direction& d) {
  int kmax = d.count;
  if (d.dr > 0) kmax = std::min(kmax, g.grid_rows - cell_row);
  if (d.dr < 0) kmax = std::min(kmax, cell_row - g.first_row);
  if (d.dc > 0) kmax = std::min(kmax, g.grid_cols - cell_col);
  if (d.dc < 0) kmax = std::min(kmax, cell_col - g.first_col);
  return std::max(kmax, 0);
}

std::ptrdiff_t cell_offset(const ElevationGrid& grid, const Direction& d) {
  return static_cast<std::ptrdiff_t>(d.dr) * static_cast<std::ptrdiff_t>(grid.stride()) + d.dc;
}

// The means over the directions that contributed, summed in direction order.
AnglePair means_of(const bool any[8], const double angles[16]) {
  double sum_max = 0, sum_min = 0;
  int count = 0;
  for (int d = 0; d < 8; ++d) {
    // A direction has a largest angle exactly when it has a smallest one.
    if (!any[d]) continue;
    ++count;
    sum_max = static_cast<double>(static_cast<long double>(sum_max) + angles[2 * d]);
    sum_min = static_cast<double>(static_cast<long double>(sum_min) + angles[2 * d + 1]);
  }
  AnglePair m;
  if (count > 0) {
    m.max = static_cast<double>(static_cast<long double>(sum_max) / count);
    m.min = static_cast<double>(static_cast<long double>(sum_min) / count);
  }
  return m;
}

// ---- eight points of a run at once ----

struct GroupEnds {
  double hi_best[lanes], hi_second[lanes], lo_best[lanes], lo_second[lanes];
  long long hi_k[lanes], lo_k[lanes];
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The exact slopes (h - h0) / (k step) of eight lanes, rounded to 64 bits as extended
// precision rounds them, as sums of two doubles. unsure marks the lanes where this cannot be
// certain (a difference or distance not exact in double, a quotient near a binade edge or
// halfway between two extended numbers), which the caller then settles itself.
[[gnu::target("avx512f"), gnu::always_inline]] inline void exact_slopes8(__m512d h, __m512d h0,
                                                                         __m512d k, __m512d step,
                                                                         __m512d& hi, __m512d& lo,
                                                                         __mmask8& unsure) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512i exponent_bits = _mm512_set1_epi64(0x7FFLL << 52);
  const __m512i fraction_bits = _mm512_set1_epi64((1LL << 52) - 1);
  const __m512d magic = _mm512_set1_pd(0x1.8p52);
  // The difference, and what of it a double loses.
  const __m512d num = _mm512_sub_pd(h, h0);
  const __m512d bb = _mm512_sub_pd(num, h);
  const __m512d num_lost = _mm512_add_pd(_mm512_sub_pd(h, _mm512_sub_pd(num, bb)),
                                         _mm512_sub_pd(_mm512_sub_pd(zero, h0), bb));
  // k step, exact as extended precision forms it for k up to 2048.
  const __m512d dh = _mm512_mul_pd(k, step);
  const __m512d dl = _mm512_fmsub_pd(k, step, dh);
  // The quotient as q1 + q2, good to about 2^-100: a reciprocal good to 2^-56 (two Newton
  // steps from 14 bits), a first quotient and its correction from the remainder.
  const __m512d one = _mm512_set1_pd(1);
  __m512d inv = _mm512_rcp14_pd(dh);
  inv = _mm512_fmadd_pd(inv, _mm512_fnmadd_pd(dh, inv, one), inv);
  inv = _mm512_fmadd_pd(inv, _mm512_fnmadd_pd(dh, inv, one), inv);
  const __m512d q1 = _mm512_mul_pd(num, inv);
  const __m512d rem = _mm512_fnmadd_pd(q1, dl, _mm512_fnmadd_pd(q1, dh, num));
  const __m512d q2 = _mm512_mul_pd(rem, inv);
  // Rounded to the 64-bit grid of q1's binade: multiples of ulp(q1) / 2^11.
  const __m512i q1_bits = _mm512_castpd_si512(q1);
  const __m512i sum_bits = _mm512_castpd_si512(_mm512_add_pd(q1, q2));
  const __m512d scale = _mm512_getexp_pd(q1);  // the binade's exponent
  const __m512d grid = _mm512_scalef_pd(one, _mm512_sub_pd(scale, _mm512_set1_pd(63)));
  const __m512d units = _mm512_scalef_pd(q2, _mm512_sub_pd(_mm512_set1_pd(63), scale));  // exact
  const __m512d whole = _mm512_sub_pd(_mm512_add_pd(units, magic), magic);
  const __m512d part = _mm512_abs_pd(_mm512_sub_pd(units, whole));
  const __m512d lo_part = _mm512_mul_pd(whole, grid);
  hi = _mm512_add_pd(q1, lo_part);
  lo = _mm512_sub_pd(lo_part, _mm512_sub_pd(hi, q1));

  unsure = _mm512_cmp_pd_mask(num_lost, zero, _CMP_NEQ_UQ);
  unsure |= _mm512_cmp_pd_mask(k, _mm512_set1_pd(2048), _CMP_GT_OQ);
  unsure |= _mm512_cmp_pd_mask(part, _mm512_set1_pd(0.5 - 0x1p-20), _CMP_GE_OQ);
  unsure |= _mm512_cmp_pd_mask(_mm512_abs_pd(q1), _mm512_set1_pd(0x1p-900), _CMP_LT_OQ);
  unsure |= _mm512_cmp_pd_mask(_mm512_abs_pd(q1), _mm512_set1_pd(0x1p900), _CMP_GT_OQ);
  unsure |= _mm512_testn_epi64_mask(q1_bits, fraction_bits);
  unsure |= _mm512_testn_epi64_mask(sum_bits, fraction_bits);
  unsure |= _mm512_cmp_epi64_mask(_mm512_and_si512(q1_bits, exponent_bits),
                                  _mm512_and_si512(sum_bits, exponent_bits), _MM_CMPINT_NE);
}

// exact_slopes8 on arrays of eight; returns the lanes it is unsure of.
__attribute__((target("avx512f"))) unsigned exact_slopes_avx512(const double* h, const double* h0,
                                                                const double* k, const double* step,
                                                                double* hi, double* lo) {
  __m512d sh, sl;
  __mmask8 unsure;
  exact_slopes8(_mm512_load_pd(h), _mm512_load_pd(h0), _mm512_load_pd(k), _mm512_load_pd(step), sh,
                sl, unsure);
  _mm512_store_pd(hi, sh);
  _mm512_store_pd(lo, sl);
  return unsure;
}

// One end of a direction for eight lanes: the exact extreme slope where the leader is clear,
// 0 where it is 0, nothing where there is no sample. Returns the lanes left to the caller.
[[gnu::target("avx512f"), gnu::always_inline]] inline __mmask8 settle8(
    const float* p, std::ptrdiff_t offset, __m512d h0, double step, __mmask8 any, __m512d best,
    __m512d second, __m512d k, double* hi, double* lo) {
  const __m512d zero = _mm512_setzero_pd();
  const __mmask8 is_zero = _mm512_cmp_pd_mask(best, zero, _CMP_EQ_OQ);
  const __m512d gap = _mm512_abs_pd(_mm512_sub_pd(best, second));
  const __m512d band = _mm512_mul_pd(_mm512_add_pd(_mm512_abs_pd(best), _mm512_abs_pd(second)),
                                     _mm512_set1_pd(0x1p-46));
  // A runner-up at infinity makes both the gap and the band infinite: test it on its own.
  const __mmask8 clear =
      _mm512_cmp_pd_mask(_mm512_abs_pd(second), _mm512_set1_pd(infinity), _CMP_EQ_OQ) |
      _mm512_cmp_pd_mask(gap, band, _CMP_GT_OQ);
  const __mmask8 wanted = any & ~is_zero & clear;
  // The leader's cell; k is 0 where there is none, which still reads inside the grid.
  const __m256i index = _mm256_add_epi32(
      _mm256_mullo_epi32(_mm512_cvttpd_epi32(k), _mm256_set1_epi32(static_cast<int>(offset))),
      _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  const __m512d h = _mm512_cvtps_pd(_mm256_i32gather_ps(p, index, 4));
  __m512d sh, sl;
  __mmask8 unsure;
  exact_slopes8(h, h0, k, _mm512_set1_pd(step), sh, sl, unsure);
  _mm512_storeu_pd(hi, _mm512_maskz_mov_pd(wanted, sh));
  _mm512_storeu_pd(lo, _mm512_maskz_mov_pd(wanted, sl));
  return static_cast<__mmask8>((any & ~is_zero & ~clear) | (wanted & unsure));
}

class Rays;

// The extreme slopes of eight points of a row (p[0..7]) whose samples lie inside the grid
// in every column: entry (2d + end) * 8 + lane of hi and lo, end 0 the largest and 1 the
// smallest. any[d] marks the lanes with a sample in direction d; left[2d + end] the lanes
// whose slope the caller settles itself.
__attribute__((target("avx512f"))) void group_slopes_avx512(const float* p, const Rays& rays,
                                                            int row, double* hi, double* lo,
                                                            std::uint8_t* any, std::uint8_t* left);

#pragma GCC diagnostic pop

// One direction for the points p[0..7] (consecutive cells of one row), whose samples
// k = 1..kmax all lie inside the grid, four points at a time: each lane's best and
// runner-up slope in double precision and the k of the best. inv[k] is
// inverse_distance(k, step).
__attribute__((target("avx2"))) void scan_group_avx2(const float* p, std::ptrdiff_t offset,
                                                     int kmax, const double* inv, GroupEnds& e) {
  for (int at = 0; at < lanes; at += 4) {
    const __m256d base = _mm256_cvtps_pd(_mm_loadu_ps(p + at));
    const __m256d none = _mm256_set1_pd(no_data);
    const __m256d low_end = _mm256_set1_pd(-infinity), high_end = _mm256_set1_pd(infinity);
    __m256d hi_best = low_end, hi_second = low_end, lo_best = high_end, lo_second = high_end;
    __m256d hi_k = _mm256_setzero_pd(), lo_k = hi_k;  // k as doubles
    for (int k = 1; k <= kmax; ++k) {
      const __m256d h = _mm256_cvtps_pd(_mm_loadu_ps(p + at + k * offset));
      const __m256d slope = _mm256_mul_pd(_mm256_sub_pd(h, base), _mm256_set1_pd(inv[k]));
      const __m256d valid = _mm256_cmp_pd(h, none, _CMP_NEQ_UQ);
      const __m256d up = _mm256_blendv_pd(low_end, slope, valid);
      const __m256d down = _mm256_blendv_pd(high_end, slope, valid);
      const __m256d kk = _mm256_set1_pd(k);
      const __m256d above = _mm256_cmp_pd(up, hi_best, _CMP_GT_OQ);
      hi_second = _mm256_max_pd(hi_second, _mm256_min_pd(hi_best, up));
      hi_best = _mm256_max_pd(up, hi_best);
      hi_k = _mm256_blendv_pd(hi_k, kk, above);
      const __m256d below = _mm256_cmp_pd(down, lo_best, _CMP_LT_OQ);
      lo_second = _mm256_min_pd(lo_second, _mm256_max_pd(lo_best, down));
      lo_best = _mm256_min_pd(down, lo_best);
      lo_k = _mm256_blendv_pd(lo_k, kk, below);
    }
    _mm256_storeu_pd(e.hi_best + at, hi_best);
    _mm256_storeu_pd(e.hi_second + at, hi_second);
    _mm256_storeu_pd(e.lo_best + at, lo_best);
    _mm256_storeu_pd(e.lo_second + at, lo_second);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e.hi_k + at),
                        _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(hi_k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e.lo_k + at),
                        _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(lo_k)));
  }
}

// The eight directions with the tables of their samples.
class Rays {
 public:
  Rays(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8]) : g_(g) {
    for (int i = 0; i < 8; ++i) {
      dirs_[i] = dirs[i];
      offsets_[i] = cell_offset(grid, dirs[i]);
      inv_[i].assign(static_cast<std::size_t>(std::max(dirs[i].count, 0)) + 1, 0.0);
      for (int k = 1; k <= dirs[i].count; ++k) inv_[i][k] = inverse_distance(k, dirs[i].step);
      if (dirs[i].dc != 0) reach_ = std::max(reach_, dirs[i].count);
    }
  }
  const Direction& dir(int i) const { return dirs_[i]; }
  std::ptrdiff_t offset(int i) const { return offsets_[i]; }
  const double* inv(int i) const { return inv_[i].data(); }
  // Columns whose samples lie inside the grid on either side, whatever the row.
  bool inside_columns(int first, int last) const {
    return first - reach_ >= g_.first_col && last + reach_ <= g_.grid_cols;
  }
  // The samples inside the grid for a point of the row in the inside columns.
  int samples_in_row(int i, int row) const {
    const Direction& d = dirs_[i];
    int kmax = d.count;
    if (d.dr > 0) kmax = std::min(kmax, g_.grid_rows - row);
    if (d.dr < 0) kmax = std::min(kmax, row - g_.first_row);
    return std::max(kmax, 0);
  }

 private:
  const GridGeometry& g_;
  Direction dirs_[8];
  std::ptrdiff_t offsets_[8];
  std::vector<double> inv_[8];
  int reach_ = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) void group_slopes_avx512(const float* p, const Rays& rays,
                                                            int row, double* hi, double* lo,
                                                            std::uint8_t* any, std::uint8_t* left) {
  const __m512d base = _mm512_cvtps_pd(_mm256_loadu_ps(p));
  const __m512d none = _mm512_set1_pd(no_data);
  for (int d = 0; d < 8; ++d) {
    double* hi_d = hi + 16 * d;
    double* lo_d = lo + 16 * d;
    const int kmax = rays.samples_in_row(d, row);
    const std::ptrdiff_t offset = rays.offset(d);
    const double* inv = rays.inv(d);
    __m512d hi_best = _mm512_set1_pd(-infinity), hi_second = hi_best;
    __m512d lo_best = _mm512_set1_pd(infinity), lo_second = lo_best;
    __m512d hi_k = _mm512_setzero_pd(), lo_k = hi_k;
    for (int k = 1; k <= kmax; ++k) {
      const __m512d h = _mm512_cvtps_pd(_mm256_loadu_ps(p + k * offset));
      const __m512d slope = _mm512_mul_pd(_mm512_sub_pd(h, base), _mm512_set1_pd(inv[k]));
      const __mmask8 valid = _mm512_cmp_pd_mask(h, none, _CMP_NEQ_UQ);
      const __m512d kk = _mm512_set1_pd(k);
      // The runner-up takes the smaller of the leader and the new slope.
      const __mmask8 above = _mm512_mask_cmp_pd_mask(valid, slope, hi_best, _CMP_GT_OQ);
      hi_second = _mm512_mask_max_pd(hi_second, valid, hi_second, _mm512_min_pd(hi_best, slope));
      hi_best = _mm512_mask_mov_pd(hi_best, above, slope);
      hi_k = _mm512_mask_mov_pd(hi_k, above, kk);
      const __mmask8 below = _mm512_mask_cmp_pd_mask(valid, slope, lo_best, _CMP_LT_OQ);
      lo_second = _mm512_mask_min_pd(lo_second, valid, lo_second, _mm512_max_pd(lo_best, slope));
      lo_best = _mm512_mask_mov_pd(lo_best, below, slope);
      lo_k = _mm512_mask_mov_pd(lo_k, below, kk);
    }
    const __mmask8 found = _mm512_cmp_pd_mask(hi_best, _mm512_set1_pd(-infinity), _CMP_NEQ_UQ);
    any[d] = found;
    const double step = rays.dir(d).step;
    left[2 * d] = settle8(p, offset, base, step, found, hi_best, hi_second, hi_k, hi_d, lo_d);
    left[2 * d + 1] =
        settle8(p, offset, base, step, found, lo_best, lo_second, lo_k, hi_d + 8, lo_d + 8);
  }
}

// A sum as extended precision forms it and a double stores it: the double sum s, unless
// rounding the exact sum first to 64 bits lands on a midpoint between doubles; those lanes
// are marked unsure.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512d stored_sum8(__m512d a, __m512d b,
                                                                          __mmask8& unsure) {
  const __m512d s = _mm512_add_pd(a, b);
  const __m512d bb = _mm512_sub_pd(s, a);
  const __m512d e = _mm512_add_pd(_mm512_sub_pd(a, _mm512_sub_pd(s, bb)), _mm512_sub_pd(b, bb));
  const __m512i bits = _mm512_castpd_si512(s);
  const __m512d unit =
      _mm512_castsi512_pd(_mm512_and_si512(bits, _mm512_set1_epi64(0x7FFLL << 52)));
  // Rounding to 64 bits can move the exact sum onto the midpoint s + e of two doubles only
  // when e is within a 64-bit unit short of half a unit of s (an e of exactly half a unit is
  // already the midpoint, and rounds alike either way).
  const __m512d abs_e = _mm512_abs_pd(e);
  const __m512d half = _mm512_mul_pd(unit, _mm512_set1_pd(0x1p-53));
  const __m512d near = _mm512_mul_pd(unit, _mm512_set1_pd(0x1p-53 - 0x1p-63));
  unsure |=
      _mm512_cmp_pd_mask(abs_e, near, _CMP_GE_OQ) & _mm512_cmp_pd_mask(abs_e, half, _CMP_LT_OQ);
  unsure |= _mm512_testn_epi64_mask(bits, _mm512_set1_epi64((1LL << 52) - 1)) &
            _mm512_cmp_pd_mask(s, _mm512_setzero_pd(), _CMP_NEQ_UQ);
  return s;
}

// The means of eight lanes from their angles (entry (2d + end) * 8 + lane) over the
// directions found; unsure marks the lanes whose sums the caller works out itself.
__attribute__((target("avx512f"))) __mmask8 means_avx512(const double* angles,
                                                         const std::uint8_t* found,
                                                         double* mean_max, double* mean_min) {
  __m512d sum_max = _mm512_setzero_pd(), sum_min = sum_max, count = sum_max;
  __mmask8 unsure = 0;
  for (int d = 0; d < 8; ++d) {
    const __mmask8 f = found[d];
    sum_max = _mm512_mask_mov_pd(sum_max, f,
                                 stored_sum8(sum_max, _mm512_loadu_pd(angles + 16 * d), unsure));
    sum_min = _mm512_mask_mov_pd(
        sum_min, f, stored_sum8(sum_min, _mm512_loadu_pd(angles + 16 * d + 8), unsure));
    count = _mm512_mask_add_pd(count, f, count, _mm512_set1_pd(1));
  }
  // The quotient rounds alike either way: by 1, 2, 4 or 8 it is exact, and by 3, 5, 6 or 7
  // its binary expansion is periodic and never lies just off a midpoint between doubles.
  const __mmask8 some = _mm512_cmp_pd_mask(count, _mm512_setzero_pd(), _CMP_GT_OQ);
  const __m512d divisor = _mm512_mask_mov_pd(_mm512_set1_pd(1), some, count);
  _mm512_storeu_pd(mean_max,
                   _mm512_mask_mov_pd(_mm512_set1_pd(-999), some, _mm512_div_pd(sum_max, divisor)));
  _mm512_storeu_pd(mean_min,
                   _mm512_mask_mov_pd(_mm512_set1_pd(999), some, _mm512_div_pd(sum_min, divisor)));
  return unsure;
}

#pragma GCC diagnostic pop

// The means of eight lanes from their angles, entry (2d + end) * 8 + lane, over the
// directions found; the lanes the vector sums cannot be sure of are summed one by one.
void group_means(const double* angles, const std::uint8_t* found, AnglePair* out) {
  double mean_max[lanes], mean_min[lanes];
  const unsigned unsure = means_avx512(angles, found, mean_max, mean_min);
  for (int l = 0; l < lanes; ++l) {
    if (unsure >> l & 1) {
      bool any[8];
      double point_angles[16];
      for (int d = 0; d < 8; ++d) {
        any[d] = found[d] >> l & 1;
        point_angles[2 * d] = angles[16 * d + l];
        point_angles[2 * d + 1] = angles[16 * d + 8 + l];
      }
      out[l] = means_of(any, point_angles);
    } else {
      out[l] = {mean_max[l], mean_min[l]};
    }
  }
}

// Eight points of a row whose samples lie inside the grid in every column.
void group_openness(const ElevationGrid& grid, const Rays& rays, detail::Vectors vectors, int row,
                    int col, AnglePair* out) {
  const float* p = grid.row(row) + col;
  constexpr int size = 16 * lanes;
  alignas(64) double hi[size], lo[size], angles[size];
  if (vectors == detail::Vectors::avx512) {
    // Entry (2d + end) * 8 + lane; the few slopes left over are settled one by one.
    std::uint8_t found[8], left[16];
    group_slopes_avx512(p, rays, row, hi, lo, found, left);
    for (int e = 0; e < 16; ++e) {
      const int d = e / 2;
      for (unsigned bits = left[e]; bits != 0; bits &= bits - 1) {
        const int l = std::countr_zero(bits);
        const Samples s{p + l, rays.offset(d), rays.samples_in_row(d, row), rays.dir(d).step,
                        p[l],  rays.inv(d)};
        End high, low;
        scan_direction(s, high, low);
        if (e % 2 == 0) {
          settle<true>(s, high, hi[8 * e + l], lo[8 * e + l]);
        } else {
          settle<false>(s, low, hi[8 * e + l], lo[8 * e + l]);
        }
      }
    }
    rounded_atans(hi, lo, angles, size);
    group_means(angles, found, out);
    return;
  }
  // Entry 16 lane + 2d + end.
  PointSlopes slopes[lanes];
  for (int l = 0; l < lanes; ++l) slopes[l] = {{}, hi + 16 * l, lo + 16 * l};
  GroupEnds e;
  for (int d = 0; d < 8; ++d) {
    const int kmax = rays.samples_in_row(d, row);
    if (kmax == 0) {
      for (auto& s : slopes) s.none(d);
      continue;
    }
    scan_group_avx2(p, rays.offset(d), kmax, rays.inv(d), e);
    for (int l = 0; l < lanes; ++l) {
      const Samples s{p + l, rays.offset(d), kmax, rays.dir(d).step, p[l], rays.inv(d)};
      slopes[l].set(d, s, {e.hi_best[l], e.hi_second[l], static_cast<int>(e.hi_k[l])},
                    {e.lo_best[l], e.lo_second[l], static_cast<int>(e.lo_k[l])});
    }
  }
  rounded_atans(hi, lo, angles, size);
  for (int l = 0; l < lanes; ++l) out[l] = means_of(slopes[l].any, angles + 16 * l);
}

// The inverse distances of the directions a thread asked for last, for the points computed
// one at a time without tables of their own.
const double* inverse_table(int i, const Direction& d) {
  thread_local double steps[8];
  thread_local int counts[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  thread_local std::vector<double> tables[8];
  if (steps[i] != d.step || counts[i] != d.count) {
    tables[i].assign(static_cast<std::size_t>(std::max(d.count, 0)) + 1, 0.0);
    for (int k = 1; k <= d.count; ++k) tables[i][k] = inverse_distance(k, d.step);
    steps[i] = d.step;
    counts[i] = d.count;
  }
  return tables[i].data();
}

AnglePair single_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                          int cell_col, const Direction dirs[8], const Rays* rays = nullptr) {
  const float* p = grid.row(cell_row) + cell_col;
  alignas(64) double hi[16], lo[16], angles[16];
  PointSlopes slopes{{}, hi, lo};
  // With AVX-512 the exact slopes of clear leaders are worked out together.
  const bool wide = vectors_in_use.load(std::memory_order_relaxed) == detail::Vectors::avx512;
  alignas(64) double h[16], h0[16], ks[16], steps[16];
  int deferred[16];
  int count = 0;
  for (int d = 0; d < 8; ++d) {
    const int kmax = samples_inside(g, cell_row, cell_col, dirs[d]);
    if (kmax == 0) {
      slopes.none(d);
      continue;
    }
    const Samples s{p,    cell_offset(grid, dirs[d]),
                    kmax, dirs[d].step,
                    *p,   rays ? rays->inv(d) : inverse_table(d, dirs[d])};
    End high, low;
    scan_direction(s, high, low);
    if (!wide || high.best == -infinity) {
      slopes.set(d, s, high, low);
      continue;
    }
    slopes.any[d] = true;
    for (int e = 0; e < 2; ++e) {
      const End& end = e == 0 ? high : low;
      if (end.best != 0 && clear_of(end.best, end.second)) {
        h[count] = s.at(end.k);
        h0[count] = s.h0;
        ks[count] = end.k;
        steps[count] = s.step;
        deferred[count++] = 2 * d + e;
      } else if (e == 0) {
        settle<true>(s, end, hi[2 * d], lo[2 * d]);
      } else {
        settle<false>(s, end, hi[2 * d + 1], lo[2 * d + 1]);
      }
    }
  }
  if (count > 0) {
    for (int i = count; i < 16; ++i) h[i] = ks[i] = steps[i] = 1, h0[i] = 0;  // fillers
    alignas(64) double dhi[16], dlo[16];
    const unsigned unsure = exact_slopes_avx512(h, h0, ks, steps, dhi, dlo) |
                            exact_slopes_avx512(h + 8, h0 + 8, ks + 8, steps + 8, dhi + 8, dlo + 8)
                                << 8;
    for (int i = 0; i < count; ++i) {
      const int at = deferred[i];
      if (unsure >> i & 1) {
        const long double x =
            (static_cast<long double>(static_cast<float>(h[i])) - static_cast<float>(h0[i])) /
            (ks[i] * static_cast<long double>(steps[i]));
        hi[at] = static_cast<double>(x);
        lo[at] = static_cast<double>(x - hi[at]);
      } else {
        hi[at] = dhi[i];
        lo[at] = dlo[i];
      }
    }
  }
  rounded_atans(hi, lo, angles, 16);
  return means_of(slopes.any, angles);
}

// Points [begin, end) of a list of (row, column) pairs; runs of consecutive columns of one
// row go eight at a time.
void list_openness(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8],
                   const Rays& rays, const std::int16_t* cells, std::size_t begin, std::size_t end,
                   AnglePair* out) {
  const detail::Vectors vectors = vectors_in_use.load(std::memory_order_relaxed);
  std::size_t i = begin;
  while (i < end) {
    const int row = cells[2 * i], col = cells[2 * i + 1];
    if (vectors != detail::Vectors::none && i + lanes <= end) {
      bool run = true;
      for (int l = 1; l < lanes && run; ++l)
        run = cells[2 * (i + l)] == row && cells[2 * (i + l) + 1] == col + l;
      if (run && rays.inside_columns(col, col + lanes - 1)) {
        group_openness(grid, rays, vectors, row, col, out + i);
        i += lanes;
        continue;
      }
    }
    out[i] = single_openness(grid, g, row, col, dirs, &rays);
    ++i;
  }
}

}  // namespace

Reaches openness_reaches(const GridGeometry& g, double openness_distance) {
  Reaches r;
  r.step_diag_m =
      static_cast<double>(std::sqrt(power(g.cell_width_m, 2) + power(g.cell_height_m, 2)));
  r.ns = to_int16(static_cast<long double>(openness_distance) / g.cell_height_m);
  r.ew = to_int16(static_cast<long double>(openness_distance) / g.cell_width_m);
  r.diag = to_int16(static_cast<long double>(openness_distance) / r.step_diag_m);
  return r;
}

void openness_directions(const GridGeometry& g, const Reaches& r, Direction out[8]) {
  out[0] = {+1, 0, g.cell_height_m, r.ns};
  out[1] = {0, +1, g.cell_width_m, r.ew};
  out[2] = {-1, 0, g.cell_height_m, r.ns};
  out[3] = {0, -1, g.cell_width_m, r.ew};
  out[4] = {+1, +1, r.step_diag_m, r.diag};
  out[5] = {-1, +1, r.step_diag_m, r.diag};
  out[6] = {-1, -1, r.step_diag_m, r.diag};
  out[7] = {+1, -1, r.step_diag_m, r.diag};
}

AnglePair DIRECTION_EXTREMES(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, float h0, const Direction& d) {
  const int kmax = samples_inside(g, cell_row, cell_col, d);
  if (kmax == 0) return {};
  const Samples s{grid.row(cell_row) + cell_col, cell_offset(grid, d), kmax, d.step, h0};
  End high, low;
  scan_direction(s, high, low);
  alignas(64) double hi[8] = {1, 1, 1, 1, 1, 1, 1, 1}, lo[8] = {}, angles[8];
  PointSlopes slopes{{}, hi, lo};
  slopes.set(0, s, high, low);
  if (!slopes.any[0]) return {};
  rounded_atans(hi, lo, angles, 8);
  return {angles[0], angles[1]};
}

AnglePair point_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                         int cell_col, const Direction dirs[8]) {
  return single_openness(grid, g, cell_row, cell_col, dirs);
}

void points_openness(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8],
                     std::span<const std::int16_t> cells, std::span<AnglePair> out) {
  const Rays rays(grid, g, dirs);
  list_openness(grid, g, dirs, rays, cells.data(), 0, std::min(cells.size() / 2, out.size()),
                out.data());
}

namespace detail {

void exact_slope(float h, float h0, int k, double step, double& hi, double& lo) {
  if (vectors_in_use.load() == Vectors::avx512) {
    alignas(64) double h8[8] = {h, 1, 1, 1, 1, 1, 1, 1}, h08[8] = {h0},
                       k8[8] = {1, 1, 1, 1, 1, 1, 1, 1}, step8[8] = {step, 1, 1, 1, 1, 1, 1, 1},
                       hi8[8], lo8[8];
    k8[0] = k;
    if (!(exact_slopes_avx512(h8, h08, k8, step8, hi8, lo8) & 1)) {
      hi = hi8[0];
      lo = lo8[0];
      return;
    }
  }
  const long double x = (static_cast<long double>(h) - h0) / (k * static_cast<long double>(step));
  hi = static_cast<double>(x);
  lo = static_cast<double>(x - hi);
}

AnglePair angle_means(const bool any[8], const double angles[16]) {
  if (vectors_in_use.load() != Vectors::avx512) return means_of(any, angles);
  alignas(64) double group[16 * lanes] = {};
  std::uint8_t found[8];
  for (int d = 0; d < 8; ++d) {
    found[d] = any[d] ? 1 : 0;
    group[16 * d] = angles[2 * d];
    group[16 * d + 8] = angles[2 * d + 1];
  }
  AnglePair out[lanes];
  group_means(group, found, out);
  return out[0];
}

}  // namespace detail

void set_openness_workers(unsigned n) { set_worker_count(n); }
unsigned openness_workers() { return worker_count(); }

namespace {

// One chunk of the pass: its cells, their means and their records, piece by piece.
struct Chunk {
  std::vector<std::int16_t> cells;
  std::vector<AnglePair> means;
  std::vector<std::string> texts;
  std::size_t read = 0;   // records read
  std::size_t count = 0;  // records to compute: those before a cell outside the grid
  unsigned pieces = 0;
};

}  // namespace

void OPENNESS_PASS(const ElevationGrid& grid, const GridGeometry& g, double openness_distance,
                   std::string_view out_name, const OpennessValues& values) {
  frame::set_statement(stmt::openness_open);
  console::print(codepage::sjis("開度計算処理中（時間がかかります。）"));
  TextInput points(1, "point.tmp");
  const Reaches reaches = openness_reaches(g, openness_distance);
  Direction dirs[8];
  openness_directions(g, reaches, dirs);
  frame::set_statement(stmt::openness_create);
  TextOutput mid(2, std::string(out_name) + ".mid");

  const Rays rays(grid, g, dirs);
  auto compute = [&](Chunk& c) {
    c.pieces = parallel_pieces(
        c.count, 2048,
        [&](unsigned w, std::size_t begin, std::size_t end) {
          list_openness(grid, g, dirs, rays, c.cells.data(), begin, end, c.means.data());
          // Built in a string of the piece's own: neighbouring strings share cache lines.
          std::string text = std::move(c.texts[w]);
          text.clear();
          for (std::size_t i = begin; i < end; ++i) {
            const int r = c.cells[2 * i], col = c.cells[2 * i + 1];
            append_mid_record(text, grid.row(r)[col], c.means[i].max, c.means[i].min);
          }
          c.texts[w] = std::move(text);
        },
        pieces_per_worker);
  };
  auto write = [&](const Chunk& c) {
    if (values) values({c.cells.data(), 2 * c.count}, {c.means.data(), c.count});
    for (unsigned w = 0; w < c.pieces; ++w) mid.write_raw(c.texts[w]);
  };
  auto pass = ordered_pipeline<Chunk>(compute, write, stmt::openness_compute, stmt::openness_write);
  const unsigned workers = openness_workers();
  for (Chunk& c : pass.chunks()) {
    c.cells.resize(2 * chunk_points);
    c.means.resize(chunk_points);
    c.texts.resize(pieces_per_worker * workers);
  }
  // The cells are read four chunks at a time: a longer batch keeps all workers on its text.
  std::vector<std::int16_t> ahead(2 * read_ahead_points);
  std::size_t ahead_count = 0, ahead_used = 0;
  std::int16_t prev_row = 0;
  bool outside = false;
  pass.run([&](Chunk& c) {
    frame::set_statement(stmt::openness_read);
    // The records before a cell outside the grid went out with the chunk before.
    if (outside) raise_error(9);  // the cell of record count lies outside the grid
    frame::check();
    if (ahead_used == ahead_count) {
      ahead_count = points.records(ahead, 2);
      ahead_used = 0;
    }
    c.read = std::min(chunk_points, ahead_count - ahead_used);
    std::copy_n(ahead.begin() + static_cast<std::ptrdiff_t>(2 * ahead_used), 2 * c.read,
                c.cells.begin());
    ahead_used += c.read;
    c.count = c.read;
    for (std::size_t i = 0; i < c.read; ++i) {
      const std::int16_t r = c.cells[2 * i], col = c.cells[2 * i + 1];
      if (r < 0 || r > grid.rows_ub() || col < 0 || col > grid.cols_ub()) {
        c.count = i;
        outside = true;
        break;
      }
    }
    // The progress marks in reading order, up to a cell outside the grid.
    for (std::size_t i = 0; i < c.read; ++i) {
      const std::int16_t cell_row = c.cells[2 * i];
      if (cell_row != prev_row && cell_row % 50 == 0) console::print(" *", Sep::none);
      prev_row = cell_row;
      if (i == c.count) break;
    }
    return c.read > 0;
  });
  frame::set_statement(stmt::openness_close);
  points.close();
  mid.close();
}

}  // namespace morlan
