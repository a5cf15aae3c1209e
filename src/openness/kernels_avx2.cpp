// The AVX2 level of the kernels, with fused multiply-add: each function carries the target
// attribute rather than the file a flag, so that no inline code from a header is built with
// AVX2 here and picked for a caller on a processor without it.
#include "openness/kernels_avx2.hpp"

#include <immintrin.h>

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

// One end of a direction for four lanes: the exact extreme slope where the leader is clear,
// 0 where it is 0, nothing where there is no sample (found clear). Returns the lanes left
// to the caller.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned settle4(
    const float* p, std::ptrdiff_t offset, const double* inv, __m256d h0, __m256d step,
    __m256d found, __m256d best, __m256d second, __m256d k, double* hi, double* lo) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d is_zero = _mm256_cmp_pd(best, zero, _CMP_EQ_OQ);
  const __m256d gap = abs4(_mm256_sub_pd(best, second));
  const __m256d band =
      _mm256_mul_pd(_mm256_add_pd(abs4(best), abs4(second)), _mm256_set1_pd(0x1p-46));
  // A runner-up at infinity makes both the gap and the band infinite: test it on its own.
  const __m256d clear =
      _mm256_or_pd(_mm256_cmp_pd(abs4(second), _mm256_set1_pd(infinity), _CMP_EQ_OQ),
                   _mm256_cmp_pd(gap, band, _CMP_GT_OQ));
  const __m256d some = _mm256_andnot_pd(is_zero, found);
  const __m256d wanted = _mm256_and_pd(some, clear);
  // The leader's cell and 1 / (k step); k is 0 where there is none, which still reads inside
  // the grid and the table.
  const __m128i ks = _mm256_cvttpd_epi32(k);
  const __m128i index = _mm_add_epi32(_mm_mullo_epi32(ks, _mm_set1_epi32(static_cast<int>(offset))),
                                      _mm_set_epi32(3, 2, 1, 0));
  const __m256d h = _mm256_cvtps_pd(_mm_i32gather_ps(p, index, 4));
  const __m256d inv_k = _mm256_i32gather_pd(inv, ks, 8);
  __m256d sh, sl;
  const unsigned unsure = exact_slopes4(h, h0, k, step, inv_k, sh, sl);
  _mm256_storeu_pd(hi, _mm256_and_pd(wanted, sh));
  _mm256_storeu_pd(lo, _mm256_and_pd(wanted, sl));
  return bits_of(_mm256_andnot_pd(clear, some)) | (bits_of(wanted) & unsure);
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

// Four points at a time, both ends of the direction in one pass over its samples.
__attribute__((target("avx2,fma"))) void group_slopes(const float* p, const Rays& rays, int row,
                                                      double* hi, double* lo, std::uint8_t* any,
                                                      std::uint8_t* left) {
  const __m256d none = _mm256_set1_pd(no_data);
  const __m256d low_end = _mm256_set1_pd(-infinity), high_end = _mm256_set1_pd(infinity);
  const __m256d one = _mm256_set1_pd(1);
  for (int d = 0; d < 8; ++d) {
    double* hi_d = hi + 16 * d;
    double* lo_d = lo + 16 * d;
    const int kmax = rays.samples_in_row(d, row);
    const std::ptrdiff_t offset = rays.offset(d);
    const double* inv = rays.inv(d);
    const __m256d step = _mm256_set1_pd(rays.dir(d).step);
    unsigned found_bits = 0, left_high = 0, left_low = 0;
    for (int at = 0; at < lanes; at += 4) {
      const __m256d base = _mm256_cvtps_pd(_mm_loadu_ps(p + at));
      __m256d hi_best = low_end, hi_second = low_end, lo_best = high_end, lo_second = high_end;
      __m256d hi_k = _mm256_setzero_pd(), lo_k = hi_k;  // k as doubles
      __m256d kk = hi_k;
      for (int k = 1; k <= kmax; ++k) {
        const __m256d h = _mm256_cvtps_pd(_mm_loadu_ps(p + at + k * offset));
        // NaN where the sample has no data: max and min give back their second operand when
        // either is NaN, so the order of their operands below passes over it.
        const __m256d slope =
            _mm256_or_pd(_mm256_mul_pd(_mm256_sub_pd(h, base), _mm256_set1_pd(inv[k])),
                         _mm256_cmp_pd(h, none, _CMP_EQ_OQ));
        kk = _mm256_add_pd(kk, one);
        // The runner-up takes the smaller of the leader and the new slope.
        const __m256d above = _mm256_cmp_pd(slope, hi_best, _CMP_GT_OQ);
        hi_second = _mm256_max_pd(_mm256_min_pd(hi_best, slope), hi_second);
        hi_best = _mm256_max_pd(slope, hi_best);
        hi_k = _mm256_blendv_pd(hi_k, kk, above);
        const __m256d below = _mm256_cmp_pd(slope, lo_best, _CMP_LT_OQ);
        lo_second = _mm256_min_pd(_mm256_max_pd(lo_best, slope), lo_second);
        lo_best = _mm256_min_pd(slope, lo_best);
        lo_k = _mm256_blendv_pd(lo_k, kk, below);
      }
      const __m256d found = _mm256_cmp_pd(hi_best, low_end, _CMP_NEQ_UQ);
      found_bits |= bits_of(found) << at;
      left_high |= settle4(p + at, offset, inv, base, step, found, hi_best, hi_second, hi_k,
                           hi_d + at, lo_d + at)
                   << at;
      left_low |= settle4(p + at, offset, inv, base, step, found, lo_best, lo_second, lo_k,
                          hi_d + 8 + at, lo_d + 8 + at)
                  << at;
    }
    any[d] = static_cast<std::uint8_t>(found_bits);
    left[2 * d] = static_cast<std::uint8_t>(left_high);
    left[2 * d + 1] = static_cast<std::uint8_t>(left_low);
  }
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
