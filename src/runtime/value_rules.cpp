/*
 * Conversions and arithmetic that report trouble by calling raise_error with a number, so the
 * lines after each check count on it not returning. Values travel as long double and are narrowed
 * at the last step, once rounding and range checks have passed. text_to_number is the longest
 * path: it cuts one word out of the text, lets a numtext scanner read it, then picks the narrowest
 * fitting type, using radix_to_int for radix values and to_precision for fractions. Nothing here
 * keeps state between calls.
 */
#include "runtime/value_rules.hpp"

#include <cmath>
#include <limits>

#include "runtime/frame.hpp"
#include "runtime/plain_scan.hpp"

namespace morlan {
namespace {

constexpr long long kMaxTextCount = 2147483647;

using plain::is_digit;

// Rounds to the precision of a single or a double; error 6 when it does not fit.
long double to_precision(long double v, Number::Type type) {
  // The narrowing itself is the range test: 1e39 becomes infinity as a float and raises 6, while a
  // NaN passes through unchanged.
  if (type == Number::Type::single) {
    const float f = static_cast<float>(v);
    if (std::isinf(f)) raise_error(6);
    return f;
  }
  const double d = static_cast<double>(v);
  if (std::isinf(d)) raise_error(6);
  return d;
}

}  // namespace

// std::rint rounds in the current mode, which the program never changes from nearest-even.
// The whole number then goes through a double, which holds it exactly: converting an
// extended value to an integer directly switches the processor's rounding mode each time.
std::int16_t to_int16(long double x) {
  const long double r = std::rint(x);
  // The range is tested after rounding: -32768.5 rounds to -32768 and fits, 32767.5 rounds to
  // 32768 and raises 6. Writing the test negated makes NaN fail it too.
  if (!(r >= -32768.0L && r <= 32767.0L)) raise_error(6);
  return static_cast<std::int16_t>(static_cast<double>(r));
}

std::int32_t to_int32(long double x) {
  const long double r = std::rint(x);
  if (!(r >= -2147483648.0L && r <= 2147483647.0L)) raise_error(6);
  return static_cast<std::int32_t>(static_cast<double>(r));
}

std::uint8_t to_byte(long double x) {
  const long double r = std::rint(x);
  if (!(r >= 0.0L && r <= 255.0L)) raise_error(6);
  return static_cast<std::uint8_t>(static_cast<double>(r));
}

std::int32_t subscript(long double x) {
  // Unlike to_int32, 2.5 becomes 3 here, not 2.
  const long double r = std::round(x);
  if (!(r >= -2147483648.0L && r <= 2147483647.0L)) raise_error(6);
  return static_cast<std::int32_t>(r);
}

// The floor from the nearest whole number, without switching the rounding mode.
long double int_part(long double x) {
  const long double r = std::rint(x);
  // For 2.7, rint gives 3, which is above x, so 2 is returned; for -2.5 it gives -2, so -3.
  return r > x ? r - 1 : r;
}

long double divide(long double a, long double b) {
  if (b == 0) {
    if (a == 0 || std::isnan(a)) raise_error(5);
    raise_error(11);
  }
  const long double r = a / b;
  if (std::isnan(r)) raise_error(5);
  // An infinite numerator may give an infinite result; only a finite one that overflows is an
  // error.
  if (std::isinf(r) && std::isfinite(a)) raise_error(6);
  return r;
}

long double power(long double x, long double y) {
  // The order of these two tests makes 0 ^ 0 equal 1. A zero base then gives 0 even for negative
  // exponents, which would otherwise reach log2(0) and raise 6.
  if (y == 0) return 1;
  if (x == 0) return 0;
  bool negate = false;
  if (x < 0) {
    if (y != std::trunc(y)) raise_error(6);
    // The logarithm takes |x|, so the sign is kept apart: (-2) ^ 3 computes 8 and returns -8, as
    // fmod(3, 2) is not 0.
    negate = std::fmod(y, 2.0L) != 0;
  }
  const long double r = std::exp2(y * std::log2(std::fabs(x)));
  if (std::isinf(r) || std::isnan(r)) raise_error(6);
  return negate ? -r : r;
}

Number text_to_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view t = text.substr(i);
  // Text after the first inner blank is ignored: "12 34" reads as 12.
  const std::size_t cut = t.find(' ');
  if (cut != std::string_view::npos) t = t.substr(0, cut);

  Number result;  // 16-bit 0 unless the text starts a number
  if (t.empty()) return result;
  const char c = t[0];
  const char c1 = t.size() > 1 ? t[1] : '\0';
  const bool radix = c == '&' && (c1 == 'H' || c1 == 'h' || c1 == 'O' || c1 == 'o');
  const bool starts = is_digit(c) || (c == '.' && is_digit(c1)) ||
                      ((c == '+' || c == '-') && (is_digit(c1) || c1 == '.')) || radix;
  if (!starts) return result;

  if (radix) {
    const numtext::RadixScan r = numtext::scan_radix(t);
    if (r.overflow) raise_error(6);
    if (r.value <= 0xFFFF) {
      result.type = Number::Type::int16;
      result.value = radix_to_int(r, 16);
    } else {
      result.type = Number::Type::int32;
      result.value = radix_to_int(r, 32);
    }
    return result;
  }

  const numtext::Scan s = numtext::scan_number(t);
  if (!s.ok) raise_error(6);
  const long double v = s.value;
  Number::Type type;
  // An exponent letter settles the type before the size is looked at; without one, whole values
  // take the smallest integer type that holds them, so 40000 becomes int32.
  if (s.letter == numtext::ExponentLetter::e) {
    type = Number::Type::single;
  } else if (s.letter == numtext::ExponentLetter::d) {
    type = Number::Type::dbl;
  } else if (v == std::rint(v) && v >= -32768.0L && v <= 32767.0L) {
    result.type = Number::Type::int16;
    result.value = v + 0.0L;  // -0 is 0
    return result;
  } else if (v == std::rint(v) && v >= -2147483648.0L && v <= 2147483647.0L) {
    result.type = Number::Type::int32;
    result.value = v + 0.0L;
    return result;
  } else {
    type = s.significant_digits < 8 ? Number::Type::single : Number::Type::dbl;
  }
  result.type = type;
  result.value = to_precision(v, type);
  return result;
}

std::int32_t radix_to_int(const numtext::RadixScan& r, int bits) {
  if (r.overflow) raise_error(6);
  if (bits == 16) {
    if (r.value > 0xFFFFu) raise_error(6);
    // Passing through the unsigned type keeps the bit pattern: 0x8000 becomes -32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(r.value));
  }
  if (r.value > 0xFFFFFFFFu) raise_error(6);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(r.value));
}

// A negative count is refused like one that is too large: neither names a part of a text.
std::string left(std::string_view s, long long n) {
  if (n < 0 || n > kMaxTextCount) raise_error(5);
  return std::string(s.substr(0, static_cast<std::size_t>(n)));
}

std::string right(std::string_view s, long long n) {
  if (n < 0 || n > kMaxTextCount) raise_error(5);
  const std::size_t count = static_cast<std::size_t>(n);
  // Tested first because s.size() - count would wrap around for a larger count.
  if (count >= s.size()) return std::string(s);
  return std::string(s.substr(s.size() - count));
}

std::string mid(std::string_view s, long long start, long long n) {
  if (start < 1 || start > kMaxTextCount || n < 0 || n > kMaxTextCount) raise_error(5);
  const std::size_t from = static_cast<std::size_t>(start - 1);
  // substr throws when it starts beyond the end, so such a start yields an empty text here.
  // Otherwise mid("abcde", 2, 3) starts at index 1 and gives "bcd".
  if (from >= s.size()) return {};
  return std::string(s.substr(from, static_cast<std::size_t>(n)));
}

}  // namespace morlan
