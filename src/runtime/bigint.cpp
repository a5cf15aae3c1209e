/*
 * Does exact unsigned arithmetic on 64-bit limbs, lowest first, carrying through 128-bit
 * intermediates. Zero is an empty vector and comparing starts with the limb counts, so results
 * that may shrink are trimmed. Powers of five start from cached blocks, and the long division
 * estimates its quotient from leading bits, then corrects it by subtraction.
 */
#include "runtime/bigint.hpp"

namespace morlan::bigint {
namespace {

template <int N, std::uint64_t Base>
struct Powers {
  std::uint64_t v[N];
  constexpr Powers() : v() {
    v[0] = 1;
    for (int i = 1; i < N; ++i) v[i] = v[i - 1] * Base;
  }
  constexpr std::uint64_t operator[](int i) const { return v[i]; }
};
constexpr Powers<28, 5> kPow5;  // 5^27 is the last below 2^64

constexpr std::uint64_t kTen19 = 10000000000000000000ull;  // the last power of ten below 2^64

}  // namespace

// Limbs past the top read as 0. An unaligned window touches three limbs: from = 70 takes 58 bits
// of limb 1, all of limb 2 and the low 6 of limb 3.
u128 Big::bits_at(int from) const {
  const std::size_t word = static_cast<std::size_t>(from / 64);
  const int rest = from % 64;
  auto at = [&](std::size_t i) -> u128 { return i < w_.size() ? w_[i] : 0; };
  u128 r = at(word) >> rest;
  r |= at(word + 1) << (64 - rest);
  // With rest 0 this would shift by 128, which is undefined for a 128-bit type.
  if (rest != 0) r |= at(word + 2) << (128 - rest);
  return r;
}

// A zero f leaves zero limbs, as nothing is trimmed here; divide_small_quotient can pass one, but
// only subtracts the product.
void Big::mul_small(std::uint64_t f) {
  std::uint64_t carry = 0;
  for (auto& l : w_) {
    const u128 t = static_cast<u128>(l) * f + carry;
    l = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  if (carry != 0) w_.push_back(carry);
}

void Big::mul(const Big& b) {
  if (is_zero() || b.is_zero()) {
    w_.clear();
    return;
  }
  std::vector<std::uint64_t> r(w_.size() + b.w_.size(), 0);
  for (std::size_t i = 0; i < w_.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.w_.size(); ++j) {
      // Cannot overflow: (2^64-1)^2 plus two values of at most 2^64-1 is at most 2^128-1.
      const u128 t = static_cast<u128>(w_[i]) * b.w_[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    r[i + b.w_.size()] = carry;
  }
  w_ = std::move(r);
  trim();
}

std::uint64_t Big::div_small(std::uint64_t d) {
  std::uint64_t rem = 0;
  for (std::size_t i = w_.size(); i-- > 0;) {
    const u128 cur = (static_cast<u128>(rem) << 64) | w_[i];
    // rem is below d after each step, so this quotient fits one limb; d must not be 0.
    w_[i] = static_cast<std::uint64_t>(cur / d);
    rem = static_cast<std::uint64_t>(cur % d);
  }
  trim();
  return rem;
}

void Big::shift_left(int bits) {
  if (is_zero() || bits == 0) return;
  const int words = bits / 64, rest = bits % 64;
  // A shift by whole limbs skips this, since l >> 64 would be undefined.
  if (rest != 0) {
    std::uint64_t carry = 0;
    for (auto& l : w_) {
      const std::uint64_t next = l >> (64 - rest);
      l = (l << rest) | carry;
      carry = next;
    }
    if (carry != 0) w_.push_back(carry);
  }
  w_.insert(w_.begin(), static_cast<std::size_t>(words), 0u);
}

void Big::shift_right(int bits) {
  const std::size_t words = static_cast<std::size_t>(bits / 64);
  const int rest = bits % 64;
  if (words >= w_.size()) {
    w_.clear();
    return;
  }
  w_.erase(w_.begin(), w_.begin() + static_cast<std::ptrdiff_t>(words));
  if (rest != 0) {
    for (std::size_t i = 0; i < w_.size(); ++i) {
      const std::uint64_t hi = i + 1 < w_.size() ? w_[i + 1] : 0u;
      w_[i] = (w_[i] >> rest) | (hi << (64 - rest));
    }
  }
  trim();
}

int Big::compare(const Big& b) const {
  if (w_.size() != b.w_.size()) return w_.size() < b.w_.size() ? -1 : 1;
  for (std::size_t i = w_.size(); i-- > 0;) {
    if (w_[i] != b.w_[i]) return w_[i] < b.w_[i] ? -1 : 1;
  }
  return 0;
}

void Big::subtract(const Big& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < w_.size(); ++i) {
    const std::uint64_t bi = i < b.w_.size() ? b.w_[i] : 0;
    // A negative difference wraps and sets the high half, which marks the borrow.
    const u128 t = static_cast<u128>(w_[i]) - bi - borrow;
    w_[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) != 0 ? 1 : 0;
  }
  trim();
}

std::string Big::take_digits() {
  std::string rev;
  while (!is_zero()) {
    std::uint64_t chunk = div_small(kTen19);
    // All 19 digits are written, zeros included, because a lower chunk needs its padding: 10^19 +
    // 5 gives chunks 5 and 1. Only the top chunk's zeros are stripped afterwards.
    for (int i = 0; i < 19; ++i) {
      rev.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  while (!rev.empty() && rev.back() == '0') rev.pop_back();
  return std::string(rev.rbegin(), rev.rend());
}

// Blocks of 5^128 are kept once built, so even the extreme exponents of the extended format
// cost one short multiplication.
Big pow5(int n) {
  constexpr int kBlock = 128, kBlocks = 40;  // up to 5^5120
  static const std::vector<Big> blocks = [] {
    Big step(1);
    for (int i = 0; i < kBlock / 27; ++i) step.mul_small(kPow5[27]);
    step.mul_small(kPow5[kBlock % 27]);
    std::vector<Big> v;
    v.emplace_back(1);
    for (int i = 1; i < kBlocks; ++i) {
      Big next = v.back();
      next.mul(step);
      v.push_back(std::move(next));
    }
    return v;
  }();
  int i = n / kBlock;
  int r = n % kBlock;
  // Past the last block the excess goes to r: n = 5200 gives i = 39 and r = 80 + 128 = 208, as 39
  // * 128 + 208 = 5200.
  if (i >= kBlocks) {
    r += (i - (kBlocks - 1)) * kBlock;
    i = kBlocks - 1;
  }
  Big b = blocks[static_cast<std::size_t>(i)];
  for (; r >= 27; r -= 27) b.mul_small(kPow5[27]);
  if (r > 0) b.mul_small(kPow5[r]);
  return b;
}

std::uint64_t divide_small_quotient(const Big& n, const Big& d, Big& rem) {
  rem = n;
  if (n.compare(d) < 0) return 0;
  const int db = d.bit_length();
  const int shift = db > 64 ? db - 64 : 0;
  // dt holds the top 64 bits of d. Where low bits were cut off, dividing by dt + 1 keeps q from
  // being too large, so the subtraction cannot go below zero. For d = 2^64 + 1 and n = 3d the
  // estimate is 2, and the loop makes it 3.
  const std::uint64_t dt = static_cast<std::uint64_t>(d.bits_at(shift));
  const u128 nt = n.bits_at(shift);
  // An underestimate by a few units at most; the loop below completes it.
  std::uint64_t q =
      static_cast<std::uint64_t>(shift == 0 ? nt / dt : nt / (static_cast<u128>(dt) + 1));
  Big t = d;
  t.mul_small(q);
  rem.subtract(t);
  while (rem.compare(d) >= 0) {
    rem.subtract(d);
    ++q;
  }
  return q;
}

}  // namespace morlan::bigint
