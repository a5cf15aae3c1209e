// The plain-number reader that field input, the text functions and the work-file readers
// share: which texts are plain numbers, what they are worth, and that nothing past the
// given bytes is read (the texts lie at the very end of their allocation, so a read past
// them is a fault under the sanitizers).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/numtext.hpp"
#include "runtime/plain_scan.hpp"

namespace morlan {
namespace {

// A copy of the text with no byte after it.
std::unique_ptr<char[]> exact_copy(std::string_view t) {
  auto p = std::make_unique<char[]>(t.size() + 1);
  std::memcpy(p.get(), t.data(), t.size());
  return p;
}

TEST(PlainScan, PlainNumbersAndWhereTheyEnd) {
  struct Case {
    const char* text;
    bool plain;
    std::size_t length;  // bytes the number took, sign included
    std::uint64_t digits;
    unsigned fraction;
    bool neg;
    bool point;
  };
  const Case cases[] = {
      {"0", true, 1, 0, 0, false, false},
      {"-12.5", true, 5, 125, 1, true, true},
      {"+7", true, 2, 7, 0, false, false},
      {"5.", true, 2, 5, 0, false, true},
      {".25", true, 3, 25, 2, false, true},
      {"123456789", true, 9, 123456789, 0, false, false},               // one word and a byte
      {"12345678.9012345", true, 16, 123456789012345, 7, false, true},  // both parts in words
      {"1234567890123456789", true, 19, 1234567890123456789ull, 0, false, false},
      {"12345678901234567890", false, 20, 0, 0, false, false},  // 20 digits: not plain
      {"1.2.3", true, 3, 12, 1, false, true},                   // the second point ends it
      {"12E5", true, 2, 12, 0, false, false},                   // the exponent is not read
      {"-", false, 1, 0, 0, true, false},
      {".", false, 1, 0, 0, false, true},
      {"", false, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view t(c.text);
    const auto bytes = exact_copy(t);
    plain::PlainNumber num;
    const char* end = plain::take_plain_number(bytes.get(), bytes.get() + t.size(), num);
    EXPECT_EQ(plain::is_plain(num), c.plain);
    EXPECT_EQ(static_cast<std::size_t>(end - bytes.get()), c.length);
    EXPECT_EQ(num.neg, c.neg);
    EXPECT_EQ(num.point, c.point);
    if (c.plain) {
      EXPECT_EQ(num.digits, c.digits);
      EXPECT_EQ(num.fraction, c.fraction);
    }
  }
}

// The value of a plain number is the general scanner's, to the last bit, and integers round
// halves to even as field input does.
TEST(PlainScan, ValuesAreTheScannersValues) {
  const char* texts[] = {"0.1",
                         "-0",
                         "3.14159265358979",
                         "0.000000000000001",
                         "9007199254740993",
                         "1234567890123456789",
                         "-32768.5",
                         "32767.49",
                         "2.5",
                         "-3.5"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string_view t(text);
    plain::PlainNumber num;
    ASSERT_TRUE(plain::plain_text(t, num));
    const long double v = plain::plain_value(num);
    const long double want = numtext::scan_number(t).value;
    EXPECT_EQ(std::memcmp(&v, &want, 10), 0) << static_cast<double>(v);
    std::int32_t i = 0;
    if (plain::integer_value(num, 2147483648u, 2147483647u, i)) {
      EXPECT_EQ(i, static_cast<std::int32_t>(plain::round_half_even(want)));
    }
  }
  std::int16_t small = 0;
  plain::PlainNumber num;
  ASSERT_TRUE(plain::plain_text("-32768.5", num));
  EXPECT_TRUE(plain::integer_value(num, 32768, 32767, small));  // to even: -32768
  EXPECT_EQ(small, -32768);
  ASSERT_TRUE(plain::plain_text("32767.5", num));
  EXPECT_FALSE(plain::integer_value(num, 32768, 32767, small));  // to even: 32768
}

// A whole text holds one plain number the program writes: blanks before it, no plus sign,
// nothing after it.
TEST(PlainScan, WholeTexts) {
  struct Case {
    const char* text;
    bool plain;
  };
  const Case cases[] = {{"   -99.9", true}, {"12.3", true},  {"+12.3", false},  {"12.3 ", false},
                        {"1 2", false},     {"    ", false}, {"12.3E1", false}, {"- 5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view t(c.text);
    const auto bytes = exact_copy(t);
    plain::PlainNumber num;
    EXPECT_EQ(plain::plain_text({bytes.get(), t.size()}, num), c.plain);
  }
}

}  // namespace
}  // namespace morlan
