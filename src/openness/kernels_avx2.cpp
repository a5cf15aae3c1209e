// The AVX2 level of the kernels: the only intrinsics of the openness computation. Each
// function carries the target attribute rather than the file a flag, so that no inline code
// from a header is built with AVX2 here and picked for a caller on a processor without it.
#include "openness/kernels_avx2.hpp"

#include <immintrin.h>

#include <limits>

namespace morlan::avx2 {

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr float no_data = -999.0f;
}  // namespace

// Four points at a time, both ends of the direction in one pass over its samples.
__attribute__((target("avx2"))) void scan_group(const float* p, std::ptrdiff_t offset, int kmax,
                                                const double* inv, GroupEnds& e) {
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

}  // namespace morlan::avx2
