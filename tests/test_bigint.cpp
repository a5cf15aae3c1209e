#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/bigint.hpp"

namespace morlan::bigint {
namespace {

// 5^n in decimal, by schoolbook multiplication of a digit string.
std::string pow5_digits(int n) {
  std::string d = "1";
  for (int i = 0; i < n; ++i) {
    int carry = 0;
    for (auto it = d.rbegin(); it != d.rend(); ++it) {
      const int v = (*it - '0') * 5 + carry;
      *it = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry != 0) d.insert(d.begin(), static_cast<char>('0' + carry));
  }
  return d;
}

std::string digits(Big b) { return b.take_digits(); }

TEST(BigInt, PowersOfFiveHaveTheirDecimalDigits) {
  // Inside the first block, at its edges, across the kept blocks and beyond the last one.
  for (int n : {0, 1, 26, 27, 28, 55, 127, 128, 129, 300, 4991, 5119, 5120, 5300}) {
    EXPECT_EQ(digits(pow5(n)), pow5_digits(n)) << "5^" << n;
  }
  EXPECT_EQ(digits(Big()), "");
  EXPECT_EQ(digits(Big(10000000000000000000ull)), "10000000000000000000");
}

TEST(BigInt, ProductsShiftsAndSmallDivisions) {
  Big a = pow5(150);
  a.mul(pow5(333));
  EXPECT_EQ(a.compare(pow5(483)), 0);
  Big zero;
  a.mul(zero);
  EXPECT_TRUE(a.is_zero());

  Big b = pow5(100);
  EXPECT_EQ(b.div_small(5), 0u);
  EXPECT_EQ(b.compare(pow5(99)), 0);
  const std::string d99 = pow5_digits(99);
  EXPECT_EQ(b.div_small(1000), std::stoull(d99.substr(d99.size() - 3)));
  EXPECT_EQ(digits(b), d99.substr(0, d99.size() - 3));

  const Big x = pow5(200);
  for (int s : {0, 1, 63, 64, 65, 130}) {
    Big y = x;
    y.shift_left(s);
    EXPECT_EQ(y.bit_length(), x.bit_length() + s) << s;
    for (int i : {0, 1, 62, 63, 64, 200, x.bit_length() - 1}) EXPECT_EQ(y.bit(i + s), x.bit(i));
    EXPECT_FALSE(y.bit(y.bit_length()));
    EXPECT_EQ(static_cast<std::uint64_t>(y.bits_at(s)), x.low64()) << s;
    y.shift_right(s);
    EXPECT_EQ(y.compare(x), 0) << s;
  }
  Big gone = x;
  gone.shift_right(x.bit_length());
  EXPECT_TRUE(gone.is_zero());
}

TEST(BigInt, QuotientsBelowTwoToThe64) {
  struct Case {
    int divisor_pow5;  // the divisor is 5^divisor_pow5
    std::uint64_t q;
  };
  // Divisors of one limb (the quotient's estimate is exact) and of several.
  for (const Case c : {Case{3, 7}, Case{20, 0xFFFFFFFFFFFFFFFEull}, Case{27, 1}, Case{90, 12345},
                       Case{400, 0xFFFFFFFFFFFFFFFEull}, Case{400, 1ull << 63}}) {
    const Big d = pow5(c.divisor_pow5);
    Big exact = d;
    exact.mul_small(c.q);
    Big rem;
    EXPECT_EQ(divide_small_quotient(exact, d, rem), c.q) << c.divisor_pow5;
    EXPECT_TRUE(rem.is_zero());
    // (q + 1) d - 1: the largest dividend with quotient q, remainder d - 1.
    Big below = d;
    below.mul_small(c.q + 1);
    below.subtract(Big(1));
    Big d_less_one = d;
    d_less_one.subtract(Big(1));
    EXPECT_EQ(divide_small_quotient(below, d, rem), c.q) << c.divisor_pow5;
    EXPECT_EQ(rem.compare(d_less_one), 0) << c.divisor_pow5;
  }
  Big rem;
  EXPECT_EQ(divide_small_quotient(pow5(10), pow5(11), rem), 0u);
  EXPECT_EQ(rem.compare(pow5(10)), 0);
}

}  // namespace
}  // namespace morlan::bigint
