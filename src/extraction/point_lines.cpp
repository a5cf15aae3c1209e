#include "extraction/point_lines.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/numtext.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::point_lines {
namespace {

// The text functions' middle and right parts, as views: no allocation per line.
std::string_view middle(std::string_view s, std::size_t start, std::size_t n) {
  return start - 1 >= s.size() ? std::string_view() : s.substr(start - 1, n);
}
std::string_view rightmost(std::string_view s, std::size_t n) {
  return n >= s.size() ? s : s.substr(s.size() - n);
}

std::uint64_t byte_mask(__m128i a, __m128i b, __m128i c, __m128i eq) {
  auto bits = [&](__m128i v) {
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, eq))));
  };
  return bits(a) | bits(b) << 16 | bits(c) << 23;
}

constexpr std::uint64_t bits_of(std::initializer_list<int> positions) {
  std::uint64_t m = 0;
  for (int p : positions) m |= std::uint64_t{1} << p;
  return m;
}
constexpr std::uint64_t bit_range(int from, int to) {  // from .. to, both included
  return ((std::uint64_t{2} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
}

// A run of digits that ends at the top bit of a field of width bits (blanks below it).
constexpr bool digits_to_the_top(std::uint64_t d, int width) {
  return d != 0 && d + (d & (~d + 1)) == std::uint64_t{1} << width;
}

}  // namespace

bool plain(const char* q) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 23));
  auto digits = [](__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                         _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  };
  const std::uint64_t digit =
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(a)))) |
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(b)))) << 16 |
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(c)))) << 23;
  const std::uint64_t blank = byte_mask(a, b, c, _mm_set1_epi8(' '));
  const std::uint64_t minus = byte_mask(a, b, c, _mm_set1_epi8('-'));
  const std::uint64_t dot = byte_mask(a, b, c, _mm_set1_epi8('.'));
  const std::uint64_t comma = byte_mask(a, b, c, _mm_set1_epi8(','));
  const std::uint64_t cr = byte_mask(a, b, c, _mm_set1_epi8('\r'));
  const std::uint64_t lf = byte_mask(a, b, c, _mm_set1_epi8('\n'));
  constexpr std::uint64_t required_digits =
      bits_of({3, 18, 34, 36}) | bit_range(5, 13) | bit_range(20, 28);
  if (dot != bits_of({4, 19, 35}) || comma != bits_of({14, 29}) || cr != bits_of({37}) ||
      lf != bits_of({38}) || (digit & required_digits) != required_digits ||
      (minus & ~bit_range(30, 33)) != 0 ||
      (digit | blank | minus | dot | comma | cr | lf) != bit_range(0, 38))
    return false;
  // Digits up to the point; the elevation's minus, if any, just before its digits.
  const std::uint64_t e = (digit >> 30) & 0x1F, m = (minus >> 30) & 0x1F;
  return digits_to_the_top((digit >> 0) & 0xF, 4) && digits_to_the_top((digit >> 15) & 0xF, 4) &&
         digits_to_the_top(e, 5) && (m == 0 || m == (e & (~e + 1)) >> 1);
}

bool plain_coordinate(std::string_view t) {
  if (t.size() != 14) return false;
  // The two places have the same rules for their texts.
  char line[plain_line];
  std::memcpy(line, t.data(), 14);
  line[14] = ',';
  std::memcpy(line + lat_field_at, t.data(), 14);
  std::memcpy(line + 29, ",  123.4\r\n", 10);
  return plain(line);
}

double field_value(const char* f) {
  return static_cast<double>(numtext::scan_number(std::string_view(f, 14)).value);
}

std::string_view lon_part(std::string_view rec) { return middle(rec, 2, 13); }
std::string_view lat_part(std::string_view rec) { return middle(rec, 18, 12); }
std::string_view elevation_part(std::string_view rec) { return rightmost(rec, 6); }
std::string_view lon_part_of_field(std::string_view lon_text) { return middle(lon_text, 2, 13); }
std::string_view lat_part_of_field(std::string_view lat_text) {
  return middle(lat_text, 18 - lat_field_at, 12);
}

double coordinate(std::string_view part) { return static_cast<double>(text_to_number(part).value); }

double elevation(std::string_view t) {
  // The six characters of "#####.#" as the program writes them: blanks, a minus, at least one
  // digit, the point and a digit.
  bool neg;
  std::int32_t whole;
  if (t.size() == 6 && t[4] == '.' && plain::is_digit(t[5]) &&
      plain::blank_signed_digits(t.substr(0, 4), neg, whole)) {
    // One division in double precision: for tenths of this size it rounds as the extended
    // one followed by the rounding to double (tests check every one).
    const std::int32_t tenths = whole * 10 + (t[5] - '0');
    return static_cast<double>(neg ? -tenths : tenths) / 10;
  }
  plain::PlainNumber num;
  if (!plain::plain_text(t, num) || num.fraction != 1 || num.count == num.fraction)
    return static_cast<double>(text_to_number(t).value);
  // Negated as an integer: a text of -0 has the value 0, as the text functions give it.
  const auto tenths = static_cast<std::int64_t>(num.digits);
  return static_cast<double>(static_cast<long double>(num.neg ? -tenths : tenths) / 10);
}

}  // namespace morlan::point_lines
