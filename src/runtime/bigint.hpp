// A small unsigned big integer, for the exact slow paths of number printing (very large or
// very small values, wide image fields).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morlan::bigint {

using u128 = unsigned __int128;

// Little-endian 64-bit limbs, no leading zero limbs.
class Big {
 public:
  Big() = default;
  explicit Big(std::uint64_t v) {
    if (v != 0) w_.push_back(v);
  }
  bool is_zero() const { return w_.empty(); }
  std::uint64_t low64() const { return w_.empty() ? 0 : w_[0]; }
  int bit_length() const {
    return w_.empty() ? 0 : static_cast<int>(64 * (w_.size() - 1) + std::bit_width(w_.back()));
  }
  bool bit(int i) const {
    const std::size_t word = static_cast<std::size_t>(i / 64);
    return word < w_.size() && ((w_[word] >> (i % 64)) & 1) != 0;
  }
  // The 128 bits from bit `from` upwards.
  u128 bits_at(int from) const;
  void mul_small(std::uint64_t f);
  void mul(const Big& b);
  // Returns the remainder.
  std::uint64_t div_small(std::uint64_t d);
  void shift_left(int bits);
  void shift_right(int bits);
  int compare(const Big& b) const;
  // *this -= b, where b <= *this.
  void subtract(const Big& b);
  // Decimal digits, most significant first; empty for zero. Consumes the value.
  std::string take_digits();

 private:
  void trim() {
    while (!w_.empty() && w_.back() == 0) w_.pop_back();
  }
  std::vector<std::uint64_t> w_;
};

// 5^n.
Big pow5(int n);
// floor(n / d) for a quotient known to be below 2^64; rem gets the remainder.
std::uint64_t divide_small_quotient(const Big& n, const Big& d, Big& rem);

}  // namespace morlan::bigint
