// The AVX2 level of the kernels, with fused multiply-add: each function carries the target
// attribute rather than the file a flag, so that no inline code from a header is built with
// AVX2 here and picked for a caller on a processor without it.
#include "openness/kernels_avx2.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "openness/kernels.hpp"

namespace morlan::avx2 {

// GCC 12's gather intrinsics start from undefined registers and warn about them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr float no_data = -999.0f;

[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d abs4(__m256d x) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
}

// Lanes whose 64-bit integer is 0, as a mask.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d zero_bits4(__m256i x) {
  return _mm256_castsi256_pd(_mm256_cmpeq_epi64(x, _mm256_setzero_si256()));
}

// Bits 0..3 of m as a mask of four lanes.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d lanes_of(unsigned m) {
  const __m256i bit = _mm256_set_epi64x(8, 4, 2, 1);
  const __m256i v = _mm256_and_si256(_mm256_set1_epi64x(m), bit);
  return _mm256_castsi256_pd(_mm256_cmpeq_epi64(v, bit));
}

[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned bits_of(__m256d m) {
  return static_cast<unsigned>(_mm256_movemask_pd(m));
}

// The exact slopes (h - h0) / (k step) of four lanes, rounded to 64 bits as extended
// precision rounds them, as sums of two doubles; inv is 1 / (k step) in double precision.
// Returns the lanes where this cannot be certain (a difference or distance not exact in
// double, a quotient near a binade edge or halfway between two extended numbers).
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned exact_slopes4(
    __m256d h, __m256d h0, __m256d k, __m256d step, __m256d inv, __m256d& hi, __m256d& lo) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256i exponent_bits = _mm256_set1_epi64x(0x7FFLL << 52);
  const __m256i fraction_bits = _mm256_set1_epi64x((1LL << 52) - 1);
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  // The difference, and what of it a double loses.
  const __m256d num = _mm256_sub_pd(h, h0);
  const __m256d bb = _mm256_sub_pd(num, h);
  const __m256d num_lost = _mm256_add_pd(_mm256_sub_pd(h, _mm256_sub_pd(num, bb)),
                                         _mm256_sub_pd(_mm256_sub_pd(zero, h0), bb));
  // k step, exact as extended precision forms it for k up to 2048.
  const __m256d dh = _mm256_mul_pd(k, step);
  const __m256d dl = _mm256_fmsub_pd(k, step, dh);
  // The quotient as q1 + q2, good to about 2^-100: a first quotient from the double
  // reciprocal and its correction from the remainder.
  const __m256d q1 = _mm256_mul_pd(num, inv);
  const __m256d rem = _mm256_fnmadd_pd(q1, dl, _mm256_fnmadd_pd(q1, dh, num));
  const __m256d q2 = _mm256_mul_pd(rem, inv);
  // Rounded to the 64-bit grid of q1's binade: multiples of ulp(q1) / 2^11. The powers of two
  // come from q1's exponent field; out of range they are nonsense, and those lanes unsure.
  const __m256i q1_bits = _mm256_castpd_si256(q1);
  const __m256i sum_bits = _mm256_castpd_si256(_mm256_add_pd(q1, q2));
  const __m256i q1_exponent = _mm256_and_si256(q1_bits, exponent_bits);
  const __m256d grid =
      _mm256_castsi256_pd(_mm256_sub_epi64(q1_exponent, _mm256_set1_epi64x(63LL << 52)));
  const __m256d to_units =
      _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_set1_epi64x(2109LL << 52), q1_exponent));
  const __m256d units = _mm256_mul_pd(q2, to_units);  // exact
  const __m256d whole = _mm256_sub_pd(_mm256_add_pd(units, magic), magic);
  const __m256d part = abs4(_mm256_sub_pd(units, whole));
  const __m256d lo_part = _mm256_mul_pd(whole, grid);
  hi = _mm256_add_pd(q1, lo_part);
  lo = _mm256_sub_pd(lo_part, _mm256_sub_pd(hi, q1));

  __m256d unsure = _mm256_cmp_pd(num_lost, zero, _CMP_NEQ_UQ);
  unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(k, _mm256_set1_pd(2048), _CMP_GT_OQ));
  unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(part, _mm256_set1_pd(0.5 - 0x1p-20), _CMP_GE_OQ));
  const __m256d size = abs4(q1);
  unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(size, _mm256_set1_pd(0x1p-900), _CMP_NGE_UQ));
  unsure = _mm256_or_pd(unsure, _mm256_cmp_pd(size, _mm256_set1_pd(0x1p900), _CMP_GT_OQ));
  unsure = _mm256_or_pd(unsure, zero_bits4(_mm256_and_si256(q1_bits, fraction_bits)));
  unsure = _mm256_or_pd(unsure, zero_bits4(_mm256_and_si256(sum_bits, fraction_bits)));
  const __m256d same_binade = zero_bits4(
      _mm256_xor_si256(q1_exponent, _mm256_and_si256(sum_bits, exponent_bits)));
  unsure = _mm256_or_pd(unsure, _mm256_andnot_pd(same_binade, _mm256_castsi256_pd(
                                                                  _mm256_set1_epi64x(-1))));
  return bits_of(unsure);
}

// A sum as extended precision forms it and a double stores it: the double sum s, unless
// rounding the exact sum first to 64 bits lands on a midpoint between doubles; those lanes
// are marked unsure.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256d stored_sum4(__m256d a, __m256d b,
                                                                           __m256d& unsure) {
  const __m256d s = _mm256_add_pd(a, b);
  const __m256d bb = _mm256_sub_pd(s, a);
  const __m256d e = _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(s, bb)), _mm256_sub_pd(b, bb));
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256d unit =
      _mm256_castsi256_pd(_mm256_and_si256(bits, _mm256_set1_epi64x(0x7FFLL << 52)));
  // Rounding to 64 bits can move the exact sum onto the midpoint s + e of two doubles only
  // when e is within a 64-bit unit short of half a unit of s (an e of exactly half a unit is
  // already the midpoint, and rounds alike either way).
  const __m256d abs_e = abs4(e);
  const __m256d half = _mm256_mul_pd(unit, _mm256_set1_pd(0x1p-53));
  const __m256d near = _mm256_mul_pd(unit, _mm256_set1_pd(0x1p-53 - 0x1p-63));
  unsure = _mm256_or_pd(unsure, _mm256_and_pd(_mm256_cmp_pd(abs_e, near, _CMP_GE_OQ),
                                              _mm256_cmp_pd(abs_e, half, _CMP_LT_OQ)));
  const __m256d power_of_two =
      zero_bits4(_mm256_and_si256(bits, _mm256_set1_epi64x((1LL << 52) - 1)));
  unsure = _mm256_or_pd(unsure, _mm256_and_pd(power_of_two, _mm256_cmp_pd(s, _mm256_setzero_pd(),
                                                                           _CMP_NEQ_UQ)));
  return s;
}

}  // namespace

__attribute__((target("avx2,fma"))) unsigned exact_slopes(const double* h, const double* h0,
                                                          const double* k, const double* step,
                                                          double* hi, double* lo) {
  unsigned unsure = 0;
  for (int at = 0; at < lanes; at += 4) {
    const __m256d kv = _mm256_load_pd(k + at), sv = _mm256_load_pd(step + at);
    // 1 / (k step) as the pass's table holds it.
    const __m256d inv = _mm256_div_pd(_mm256_set1_pd(1), _mm256_mul_pd(kv, sv));
    __m256d sh, sl;
    unsure |= exact_slopes4(_mm256_load_pd(h + at), _mm256_load_pd(h0 + at), kv, sv, inv, sh, sl)
              << at;
    _mm256_store_pd(hi + at, sh);
    _mm256_store_pd(lo + at, sl);
  }
  return unsure;
}

namespace {

// One end of a direction for eight lanes: the exact extreme slope where the leader is clear
// of the runner-up by more than the single-precision band, 0 where it is 0, nothing where
// there is no sample. Returns the lanes left to the caller: those of a leader not clear or
// out of the scan's safe range (an overflow), and those exact_slopes4 is unsure of.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned settle8(
    const float* p, std::ptrdiff_t offset, const double* inv, const __m256d h0[2], __m256d step,
    __m256 found, __m256 best, __m256 second, __m256 k, double* hi, double* lo) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 is_zero = _mm256_cmp_ps(best, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const __m256 abs_best = _mm256_andnot_ps(sign, best), abs_second = _mm256_andnot_ps(sign, second);
  const __m256 gap = _mm256_andnot_ps(sign, _mm256_sub_ps(best, second));
  // Each single-precision slope is within 2^-22 relative of the true one.
  const __m256 band = _mm256_mul_ps(_mm256_add_ps(abs_best, abs_second), _mm256_set1_ps(0x1p-20f));
  const __m256 clear = _mm256_and_ps(
      _mm256_or_ps(_mm256_cmp_ps(abs_second, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ),
                   _mm256_cmp_ps(gap, band, _CMP_GT_OQ)),
      _mm256_cmp_ps(abs_best, _mm256_set1_ps(0x1p100f), _CMP_LT_OQ));
  const __m256 some = _mm256_andnot_ps(is_zero, found);
  const unsigned wanted = static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(some, clear)));
  const unsigned unclear = static_cast<unsigned>(_mm256_movemask_ps(_mm256_andnot_ps(clear, some)));
  // The leaders' cells; k is 0 where there is none, which still reads inside the grid.
  const __m256i ks = _mm256_cvttps_epi32(k);
  const __m256i index = _mm256_add_epi32(
      _mm256_mullo_epi32(ks, _mm256_set1_epi32(static_cast<int>(offset))),
      _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  const __m256 h = _mm256_i32gather_ps(p, index, 4);
  unsigned unsure = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i ks4 = half == 0 ? _mm256_castsi256_si128(ks) : _mm256_extracti128_si256(ks, 1);
    const __m128 h4 = half == 0 ? _mm256_castps256_ps128(h) : _mm256_extractf128_ps(h, 1);
    const __m256d inv_k = _mm256_i32gather_pd(inv, ks4, 8);
    __m256d sh, sl;
    unsure |= exact_slopes4(_mm256_cvtps_pd(h4), h0[half], _mm256_cvtepi32_pd(ks4), step, inv_k,
                            sh, sl)
              << (4 * half);
    const __m256d keep = lanes_of(wanted >> (4 * half));
    _mm256_storeu_pd(hi + 4 * half, _mm256_and_pd(keep, sh));
    _mm256_storeu_pd(lo + 4 * half, _mm256_and_pd(keep, sl));
  }
  return unclear | (wanted & unsure);
}

// The slopes compared in single precision, eight points in one register, both ends of the
// direction in one pass over its samples; the leaders are settled exactly. The inverses are scaled by 2^64, so
// that no product of a nonzero difference underflows and a slope of 0 is a difference of 0;
// an overflow shows as a leader out of range.
[[gnu::target("avx2,fma")]] void single_scan(const float* p, const Rays& rays, int row, double* hi,
                                             double* lo, std::uint8_t* any, std::uint8_t* left) {
  const __m256 none = _mm256_set1_ps(no_data);
  const __m256 low_end = _mm256_set1_ps(-INFINITY), high_end = _mm256_set1_ps(INFINITY);
  const __m256 one = _mm256_set1_ps(1);
  const __m256 base = _mm256_loadu_ps(p);
  const __m256d h0[2] = {_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 4))};
  for (int d = 0; d < 8; ++d) {
    const int kmax = rays.samples_in_row(d, row);
    const std::ptrdiff_t offset = rays.offset(d);
    const float* scaled = rays.scaled_inv(d);
    __m256 hi_best = low_end, hi_second = low_end, lo_best = high_end, lo_second = high_end;
    __m256 hi_k = _mm256_setzero_ps(), lo_k = hi_k, kk = hi_k;  // k as floats
    for (int k = 1; k <= kmax; ++k) {
      const __m256 h = _mm256_loadu_ps(p + k * offset);
      // NaN where the sample has no data, passed over as in the double scan.
      const __m256 slope = _mm256_or_ps(_mm256_mul_ps(_mm256_sub_ps(h, base), _mm256_set1_ps(scaled[k])),
                                        _mm256_cmp_ps(h, none, _CMP_EQ_OQ));
      kk = _mm256_add_ps(kk, one);
      const __m256 above = _mm256_cmp_ps(slope, hi_best, _CMP_GT_OQ);
      hi_second = _mm256_max_ps(_mm256_min_ps(hi_best, slope), hi_second);
      hi_best = _mm256_max_ps(slope, hi_best);
      hi_k = _mm256_blendv_ps(hi_k, kk, above);
      const __m256 below = _mm256_cmp_ps(slope, lo_best, _CMP_LT_OQ);
      lo_second = _mm256_min_ps(_mm256_max_ps(lo_best, slope), lo_second);
      lo_best = _mm256_min_ps(slope, lo_best);
      lo_k = _mm256_blendv_ps(lo_k, kk, below);
    }
    // An overflow to -infinity at every sample leaves the largest at its start: the smallest
    // tells that there were samples.
    const __m256 found = _mm256_or_ps(_mm256_cmp_ps(hi_best, low_end, _CMP_NEQ_UQ),
                                      _mm256_cmp_ps(lo_best, high_end, _CMP_NEQ_UQ));
    any[d] = static_cast<std::uint8_t>(_mm256_movemask_ps(found));
    const __m256d step = _mm256_set1_pd(rays.dir(d).step);
    const double* inv = rays.inv(d);
    left[2 * d] = static_cast<std::uint8_t>(settle8(p, offset, inv, h0, step, found, hi_best,
                                                     hi_second, hi_k, hi + 16 * d, lo + 16 * d));
    left[2 * d + 1] = static_cast<std::uint8_t>(settle8(p, offset, inv, h0, step, found, lo_best,
                                                         lo_second, lo_k, hi + 16 * d + 8,
                                                         lo + 16 * d + 8));
  }
}

}  // namespace

__attribute__((target("avx2,fma"))) void group_slopes(const float* p, const Rays& rays, int row,
                                                      double* hi, double* lo, std::uint8_t* any,
                                                      std::uint8_t* left) {
  single_scan(p, rays, row, hi, lo, any, left);
}

__attribute__((target("avx2,fma"))) unsigned means(const double* angles, const std::uint8_t* found,
                                                   double* mean_max, double* mean_min) {
  unsigned unsure_bits = 0;
  for (int at = 0; at < lanes; at += 4) {
    __m256d sum_max = _mm256_setzero_pd(), sum_min = sum_max, count = sum_max, unsure = sum_max;
    for (int d = 0; d < 8; ++d) {
      const __m256d f = lanes_of(static_cast<unsigned>(found[d]) >> at);
      __m256d sure = _mm256_setzero_pd();
      const __m256d next_max = stored_sum4(sum_max, _mm256_loadu_pd(angles + 16 * d + at), sure);
      const __m256d next_min =
          stored_sum4(sum_min, _mm256_loadu_pd(angles + 16 * d + 8 + at), sure);
      unsure = _mm256_or_pd(unsure, _mm256_and_pd(f, sure));
      sum_max = _mm256_blendv_pd(sum_max, next_max, f);
      sum_min = _mm256_blendv_pd(sum_min, next_min, f);
      count = _mm256_add_pd(count, _mm256_and_pd(f, _mm256_set1_pd(1)));
    }
    // The quotient rounds alike either way: by 1, 2, 4 or 8 it is exact, and by 3, 5, 6 or 7
    // its binary expansion is periodic and never lies just off a midpoint between doubles.
    const __m256d some = _mm256_cmp_pd(count, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d divisor = _mm256_blendv_pd(_mm256_set1_pd(1), count, some);
    _mm256_storeu_pd(mean_max + at, _mm256_blendv_pd(_mm256_set1_pd(-999),
                                                     _mm256_div_pd(sum_max, divisor), some));
    _mm256_storeu_pd(mean_min + at, _mm256_blendv_pd(_mm256_set1_pd(999),
                                                     _mm256_div_pd(sum_min, divisor), some));
    unsure_bits |= bits_of(unsure) << at;
  }
  return unsure_bits;
}

#pragma GCC diagnostic pop

}  // namespace morlan::avx2
