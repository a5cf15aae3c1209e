/*
 * Checks the number, text and array rules the program's run-time library keeps, mostly by running
 * tables of inputs against exact expected results. Faults are checked by their run-error number: 5
 * for a bad argument or 0/0, 6 for overflow, 9 for a subscript outside its array, 11 for division
 * by zero. Values stay long double up to the comparison and are narrowed to double just for
 * failure messages. Storing and subscripting round ties differently, so the two conversions cannot
 * be swapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "runtime/grid2d.hpp"
#include "runtime/value_rules.hpp"
#include "support/run_error.hpp"

namespace morlan {
namespace {

using testing::error_of;

constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

TEST(ValueRules, IntegerStoresRoundHalvesToEven) {
  constexpr long long kErr = -1'000'000;  // the store raises error 6
  struct Case {
    long double x;
    long long int16, int32, byte;
  };
  // The range is tested after rounding: -32768.5 goes to the even -32768 and fits int16, while
  // 32767.5 goes to 32768 and fits only int32. For a byte, -0.5 becomes 0 and is stored, but -0.6
  // becomes -1 and is refused.
  const Case cases[] = {
      {2.5L, 2, 2, 2},
      {3.5L, 4, 4, 4},
      {-2.5L, -2, -2, kErr},
      {-0.5L, 0, 0, 0},
      {2.4999999L, 2, 2, 2},
      {255.5L, 256, 256, kErr},
      {254.5L, 254, 254, 254},
      {32767.4L, 32767, 32767, kErr},
      {32767.5L, kErr, 32768, kErr},
      {-32768.5L, -32768, -32768, kErr},
      {-32769.0L, kErr, -32769, kErr},
      {2147483647.4L, kErr, 2147483647, kErr},
      {2147483647.5L, kErr, kErr, kErr},
      {-2147483648.5L, kErr, -2147483648LL, kErr},
      {-2147483649.0L, kErr, kErr, kErr},
      {-0.6L, -1, -1, kErr},
      {kNaN, kErr, kErr, kErr},
  };
  auto run = [](auto convert, long double x) -> long long {
    try {
      return convert(x);
    } catch (const RunError& e) {
      // Another error number is returned as it is, so a store that fails for the wrong reason
      // shows up as a mismatch.
      return e.number() == 6 ? kErr : e.number();
    }
  };
  for (const auto& c : cases) {
    const double shown = static_cast<double>(c.x);
    EXPECT_EQ(run(to_int16, c.x), c.int16) << shown;
    EXPECT_EQ(run(to_int32, c.x), c.int32) << shown;
    EXPECT_EQ(run(to_byte, c.x), c.byte) << shown;
  }
}

TEST(ValueRules, SubscriptsRoundHalvesAwayAndIntegerPartFloors) {
  // Ties go away from zero here: 2.5 gives subscript 3, where an integer store gives 2.
  const std::pair<long double, int> subs[] = {{1.5L, 2},   {2.5L, 3},    {-0.5L, -1},
                                              {-1.5L, -2}, {1.4999L, 1}, {0, 0}};
  for (const auto& [x, want] : subs) EXPECT_EQ(subscript(x), want) << static_cast<double>(x);
  // The tie rounds up to 2147483648, one more than a 32-bit integer holds.
  EXPECT_EQ(error_of([] { subscript(2147483647.5L); }), 6);
  EXPECT_EQ(error_of([] { subscript(kNaN); }), 6);

  // Flooring differs from truncation below zero: -2.5 gives -3, not -2.
  const std::pair<long double, long double> parts[] = {
      {-0.5L, -1}, {2.9L, 2}, {-2.5L, -3}, {3, 3}, {-3, -3}};
  for (const auto& [x, want] : parts) EXPECT_EQ(int_part(x), want) << static_cast<double>(x);
}

TEST(ValueRules, DivisionFaults) {
  EXPECT_EQ(divide(6, 3), 2);
  EXPECT_EQ(divide(1, 4), 0.25L);
  EXPECT_EQ(error_of([] { divide(1, 0); }), 11);
  EXPECT_EQ(error_of([] { divide(-1, 0); }), 11);
  EXPECT_EQ(error_of([] { divide(0, 0); }), 5);
  // The quotient, 1e8000, is beyond even an 80-bit long double, whose largest value is about
  // 1e4932.
  EXPECT_EQ(error_of([] { divide(1e4000L, 1e-4000L); }), 6);
  EXPECT_EQ(divide(1e-4000L, 1e4000L), 0);  // underflow is no fault
}

TEST(ValueRules, Power) {
  struct Case {
    long double x, y, want;
  };
  // Zero to a negative power gives 0 and no division fault. A negative base needs a whole
  // exponent, whose parity sets the sign: (-2)^3 is -8, (-2)^2 is 4.
  const Case cases[] = {
      {0, 0, 1},  {5, 0, 1},     {0, -1, 0},   {0, 2, 0},     {-2, 3, -8},
      {-2, 2, 4}, {2, 10, 1024}, {4, 0.5L, 2}, {2, -1, 0.5L}, {-8, -1, -0.125L},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(power(c.x, c.y), c.want)
        << static_cast<double>(c.x) << "^" << static_cast<double>(c.y);
  }
  // 2^(y log2 x) need not be exact for other bases; it stays within a few ulps.
  EXPECT_NEAR(static_cast<double>(power(10, 2)), 100.0, 1e-12);
  EXPECT_NEAR(static_cast<double>(power(-3, 3)), -27.0, 1e-12);
  EXPECT_EQ(error_of([] { power(-2, 0.5L); }), 6);
  EXPECT_EQ(error_of([] { power(10, 5000); }), 6);
}

TEST(ValueRules, TextToNumber) {
  using T = Number::Type;
  struct Case {
    const char* text;
    T type;
    long double value;
  };
  // The text picks the type. Whole values take the smallest of int16, int32 and double that fits;
  // with a fraction, seven digits ("123456.5") stay single and eight ("1234567.5") become double.
  // E marks a single, D a double. Reading stops at the first character that cannot continue the
  // number, so " 12 34" is 12.
  const Case cases[] = {
      {" 12 34", T::int16, 12},
      {"abc", T::int16, 0},
      {"", T::int16, 0},
      {"   ", T::int16, 0},
      {"-", T::int16, 0},
      {"- 5", T::int16, 0},
      {".x", T::int16, 0},
      {"35.0", T::int16, 35},
      {"-32768", T::int16, -32768},
      {"32768", T::int32, 32768},
      {"-2147483648", T::int32, -2147483647.0L - 1},
      {"2147483648", T::dbl, 2147483648.0L},
      {"123.4", T::single, 123.40000152587890625L},
      {"0.1234", T::single, 0.1234f},
      {"-0.0500", T::single, -0.05f},
      {"35.750000012", T::dbl, 35.750000012},
      {"139.500000000", T::dbl, 139.5},
      {" 139.750000000", T::dbl, 139.75},
      {"1234567.5", T::dbl, 1234567.5},
      {"123456.5", T::single, 123456.5f},
      {"1E3", T::single, 1000},
      {"1D3", T::dbl, 1000},
      {"0.1D0", T::dbl, 0.1},
      {"12abc", T::int16, 12},
      {".5", T::single, 0.5},
      {"+.5", T::single, 0.5},
      {"&HFFFF", T::int16, -1},
      {"&h10", T::int16, 16},
      {"&O17", T::int16, 15},
      {"&H10000", T::int32, 65536},
      {"&HFFFFFFFF", T::int32, -1},
      {"&X17", T::int16, 0},
  };
  for (const auto& c : cases) {
    const Number n = text_to_number(c.text);
    EXPECT_EQ(n.type, c.type) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
  }
  // Numbers that do not fit their kind, or that are beyond the scanner's exponents.
  for (const char* bad : {"1E39", "1D400", "1e600", "&H100000000"}) {
    // 1E39 passes the largest single, about 3.4E38, and &H100000000 needs 33 bits.
    EXPECT_EQ(error_of([&] { text_to_number(bad); }), 6) << bad;
  }
}

TEST(ValueRules, RadixToInt) {
  auto radix = [](const char* text) { return numtext::scan_radix(text); };
  // The digits are a bit pattern of the given width: FFFF is 65535 - 65536 = -1 in 16 bits, but
  // 65535 in 32.
  EXPECT_EQ(radix_to_int(radix("&HFFFF"), 16), -1);
  EXPECT_EQ(radix_to_int(radix("&H8000"), 16), -32768);
  EXPECT_EQ(radix_to_int(radix("&H7FFF"), 16), 32767);
  EXPECT_EQ(radix_to_int(radix("&HFFFF"), 32), 65535);
  EXPECT_EQ(radix_to_int(radix("&HFFFFFFFF"), 32), -1);
  EXPECT_EQ(radix_to_int(radix("&O177777"), 16), -1);
  EXPECT_EQ(error_of([&] { radix_to_int(radix("&H10000"), 16); }), 6);
  EXPECT_EQ(error_of([&] { radix_to_int(radix("&H100000000"), 32); }), 6);
}

TEST(ValueRules, TextParts) {
  struct Case {
    std::string got, want;
  };
  // Positions count from 1, and lengths past the end are cut to what is there; starting just past
  // the end gives an empty text.
  const Case cases[] = {
      {left("abcdef", 2), "ab"},   {left("abc", 5), "abc"},    {left("abc", 0), ""},
      {right("abcdef", 2), "ef"},  {right("abc", 9), "abc"},   {right("abc", 0), ""},
      {mid("abcdef", 3, 2), "cd"}, {mid("abcdef", 7, 1), ""},  {mid("abcdef", 5, 9), "ef"},
      {mid("abcdef", 1, 0), ""},   {mid("abcdef", 6, 1), "f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(error_of([] { mid("abcdef", 0, 2); }), 5);
  EXPECT_EQ(error_of([] { mid("abcdef", 2147483648LL, 1); }), 5);
  EXPECT_EQ(error_of([] { mid("abcdef", 1, 2147483648LL); }), 5);
  EXPECT_EQ(error_of([] { left("abc", 2147483648LL); }), 5);
  EXPECT_EQ(error_of([] { right("abc", 2147483648LL); }), 5);
  // Start plus length is 2147483649 here, so that sum must not be formed in 32 signed bits.
  EXPECT_EQ(mid("abcdef", 2, 2147483647LL), "bcdef");
}

TEST(Grid2D, Bounds) {
  // Both bounds are inclusive and subscripts start at 0, so 2200 is valid and 2201 is not.
  Grid2D<float> grid(2200, 2200);
  EXPECT_EQ(grid.at(2200, 2200), 0.0f);
  grid.at(2200, 2200) = 7.5f;
  EXPECT_EQ(grid.row(2200)[2200], 7.5f);
  EXPECT_EQ(error_of([&] { grid.at(2201, 0); }), 9);
  EXPECT_EQ(error_of([&] { grid.at(0, -1); }), 9);
  // A subscript of -0.5 rounds to -1, outside every array.
  EXPECT_EQ(error_of([&] { grid.at(subscript(-0.5L), 0); }), 9);
}

}  // namespace
}  // namespace morlan
