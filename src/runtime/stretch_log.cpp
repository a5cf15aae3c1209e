#include "runtime/stretch_log.hpp"

#include <emmintrin.h>

#include <cstring>

namespace morlan {

namespace {

// The lanes' keys; each stripe adds its number's multiple of the golden ratio to them.
const std::uint64_t stripe_keys[8] = {
    0xBE4BA423396CFEB8ull, 0x1CAD21F72C81017Cull, 0xDB979083E96DD4DEull, 0x1F67B3B7A4A44072ull,
    0x78E5C0CC4EE679CBull, 0x2172FFCC7DD05A82ull, 0x8E2443F7744608B8ull, 0x4C263A81E69035E0ull};

// One lane of a stripe: each 64-bit half of the data, keyed, gives the product of its two
// 32-bit halves, and the data itself is added too, so that no data leaves the digest as it
// was.
[[gnu::always_inline]] inline __m128i lane(__m128i acc, const char* p, __m128i key) {
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i dk = _mm_xor_si128(d, key);
  const __m128i product = _mm_mul_epu32(dk, _mm_shuffle_epi32(dk, 0x31));
  return _mm_add_epi64(acc, _mm_add_epi64(product, _mm_shuffle_epi32(d, 0x4E)));
}

}  // namespace

// Stripes of 64 bytes into four pairs of 64-bit accumulators, each stripe keyed by its place,
// then the zero-padded tail and the length, mixed to 64 bits: a changed, moved, added or
// dropped byte changes the digest but by accident of about one in 2^64.
std::uint64_t digest_of(const char* p, std::size_t n) {
  __m128i a0 = _mm_set_epi64x(0x13198A2E03707344ll, 0x243F6A8885A308D3ll);
  __m128i a1 = _mm_set_epi64x(0x082EFA98EC4E6C89ll, 0x299F31D0A4093822ll);
  __m128i a2 = _mm_set_epi64x(0x3F84D5B5B5470917ll, 0x452821E638D01377ll);
  __m128i a3 = _mm_set_epi64x(0x1BFEDF72429B023Dll, 0x9216D5D98979FB1Bll);
  __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stripe_keys));
  __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stripe_keys + 2));
  __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stripe_keys + 4));
  __m128i k3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stripe_keys + 6));
  const __m128i step = _mm_set1_epi64x(static_cast<long long>(0x9E3779B97F4A7C15ull));
  const auto stripe = [&](const char* q) {
    a0 = lane(a0, q, k0);
    a1 = lane(a1, q + 16, k1);
    a2 = lane(a2, q + 32, k2);
    a3 = lane(a3, q + 48, k3);
    k0 = _mm_add_epi64(k0, step);
    k1 = _mm_add_epi64(k1, step);
    k2 = _mm_add_epi64(k2, step);
    k3 = _mm_add_epi64(k3, step);
  };
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) stripe(p + i);
  if (i < n) {
    char tail[64] = {};
    std::memcpy(tail, p + i, n - i);
    stripe(tail);
  }
  std::uint64_t lanes[8];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), a1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4), a2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 6), a3);
  std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t v : lanes) {
    h = (h ^ v ^ (v >> 29)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

Stretch known_stretch(const char* p, const char* e, std::size_t records) {
  const auto bytes = static_cast<std::size_t>(e - p);
  return {bytes, digest_of(p, bytes), records, true};
}

void append_stretch(std::vector<Stretch>& log, const Stretch& s) {
  if (!s.known && !log.empty() && !log.back().known) {
    log.back().bytes += s.bytes;
    log.back().records += s.records;
    return;
  }
  log.push_back(s);
}

}  // namespace morlan
