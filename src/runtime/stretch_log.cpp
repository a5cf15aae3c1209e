#include "runtime/stretch_log.hpp"

#include <cstring>

namespace morlan {

// Four lanes of multiply and shift over the 8-byte words, then the tail and the length,
// mixed to 64 bits: a changed, moved, added or dropped byte changes the digest but by
// accident of about one in 2^64.
std::uint64_t digest_of(const char* p, std::size_t n) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                           0x082EFA98EC4E6C89ull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      const std::uint64_t x = (lane[l] ^ w) * k;
      lane[l] = x ^ (x >> 29);
    }
  }
  std::uint64_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, p + i, n - i);
  std::uint64_t h = n;
  for (int l = 0; l < 4; ++l) {
    const std::uint64_t x = (lane[l] ^ tail[l]) * k;
    h = (h ^ x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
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
