// The AVX-512 level of the kernels, built as the AVX2 level is: each function carries the
// target attribute rather than the file a flag, so that no inline code from a header is built
// with AVX-512 here and picked for a caller on a processor without it.
#include "openness/kernels_avx512.hpp"

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "openness/kernels.hpp"

namespace morlan::avx512 {

// GCC 12's AVX-512 intrinsics start from undefined registers and warn about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr float no_data = -999.0f;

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

}  // namespace

__attribute__((target("avx512f"))) unsigned exact_slopes(const double* h, const double* h0,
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

__attribute__((target("avx512f"))) void group_slopes(const float* p, const Rays& rays, int row,
                                                     double* hi, double* lo, std::uint8_t* any,
                                                     std::uint8_t* left) {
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

__attribute__((target("avx512f"))) unsigned means(const double* angles, const std::uint8_t* found,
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

}  // namespace morlan::avx512
