/*
 * Checks text_to_number in two stages. The first looks at the result alone and asks whether its
 * value can exist in its type. The second works out type and value from the text, using the
 * scanners for the digits, and compares. An empty want stands for error 6, just as an empty got
 * means that the call raised it; other errors fail at once.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checks_common.hpp"
#include "fuzz_harness.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::fuzz {

// morlan::text_to_number: the result's type and value follow the text.
std::string check_text_to_number(std::string_view in) {
  using namespace detail;
  using plain::is_digit;
  using Type = Number::Type;
  std::optional<Number> got;
  int error = 0;
  try {
    got = text_to_number(in);
  } catch (const RunError& e) {
    error = e.number();
  }
  if (error != 0 && error != 6) return "text_to_number raised error " + std::to_string(error);

  // The type rules on their own.
  if (got) {
    const long double v = got->value;
    switch (got->type) {
      case Type::int16:
        // Also rejects NaN, which is unequal to itself, and infinity, which lies outside the
        // range.
        if (v != std::floor(v) || v < -32768 || v > 32767) return "an int16 result out of its type";
        break;
      case Type::int32:
        if (v != std::floor(v) || v < -2147483648.0L || v > 2147483647.0L)
          return "an int32 result out of its type";
        break;
      case Type::single:
        // The value is held as a long double, so a round trip through float shows whether it was
        // really rounded: 0.1 at long double precision would fail.
        if (!std::isfinite(v) || static_cast<long double>(static_cast<float>(v)) != v)
          return "a single result that is not a single: " + ld_text(v);
        break;
      case Type::dbl:
        if (!std::isfinite(v) || static_cast<long double>(static_cast<double>(v)) != v)
          return "a double result that is not a double: " + ld_text(v);
        break;
    }
  }

  // What the text gives: blanks skipped, cut at the next blank, then the start decides.
  std::size_t i = 0;
  while (i < in.size() && in[i] == ' ') ++i;
  // Only spaces count as blanks here: "  12 34" leaves "12".
  std::string_view t = in.substr(i);
  t = t.substr(0, t.find(' '));
  // A missing character reads as NUL, which is no digit, sign, point or ampersand, so an empty
  // text counts as no number.
  const char c = t.empty() ? '\0' : t[0];
  const char c1 = t.size() > 1 ? t[1] : '\0';
  const bool radix = c == '&' && (c1 == 'H' || c1 == 'h' || c1 == 'O' || c1 == 'o');
  // Text that starts otherwise is an int16 zero, not an error: "abc", ".x" and "&Q7" all give 0. A
  // sign before a point is enough to start, even without a digit after it.
  const bool starts = is_digit(c) || (c == '.' && is_digit(c1)) ||
                      ((c == '+' || c == '-') && (is_digit(c1) || c1 == '.')) || radix;
  std::optional<Number> want;
  if (!starts) {
    want = Number{Type::int16, 0};
  } else if (radix) {
    const numtext::RadixScan r = numtext::scan_radix(t);
    if (!r.overflow) {
      // The bits are taken as a signed number of the smaller width that holds them: &HFFFF is
      // int16 -1, &H10000 is int32 65536 and &HFFFFFFFF is int32 -1.
      if (r.value <= 0xFFFF)
        want = Number{Type::int16, static_cast<long double>(static_cast<std::int16_t>(
                                       static_cast<std::uint16_t>(r.value)))};
      else
        want = Number{Type::int32, static_cast<long double>(static_cast<std::int32_t>(
                                       static_cast<std::uint32_t>(r.value)))};
    }
  } else {
    const numtext::Scan s = numtext::scan_number(t);
    // A refusal by the scanner leaves want empty, so error 6 is due.
    if (s.ok) {
      const long double v = s.value;
      const bool whole = v == std::floor(v);
      Type type;
      // A letter decides even for whole values: "1e2" is single, while "100" and "1.0" are int16.
      // "40000" is int32, and "2147483648" is past int32 and has ten digits, so it is double.
      if (s.letter == numtext::ExponentLetter::e)
        type = Type::single;
      else if (s.letter == numtext::ExponentLetter::d)
        type = Type::dbl;
      else if (whole && v >= -32768 && v <= 32767)
        type = Type::int16;
      else if (whole && v >= -2147483648.0L && v <= 2147483647.0L)
        type = Type::int32;
      else
        type = s.significant_digits < 8 ? Type::single : Type::dbl;
      long double r = v;
      bool fits = true;
      // Rounding to the type can overflow: "1E39" is finite as a long double but infinite as a
      // float, so error 6 is due.
      if (type == Type::single) {
        r = static_cast<float>(v);
        fits = std::isfinite(r);
      } else if (type == Type::dbl) {
        r = static_cast<double>(v);
        fits = std::isfinite(r);
      }
      if (fits) want = Number{type, r};
    }
  }
  const std::string shown = "text_to_number(\"" + hex_of(in) + "\")";
  if (!want) {
    if (got) return shown + " gave a value where error 6 is due";
    return {};
  }
  if (!got) return shown + " raised error 6";
  if (got->type != want->type)
    return shown + " has type " + std::to_string(static_cast<int>(got->type)) + ", expected " +
           std::to_string(static_cast<int>(want->type));
  if (!(got->value == want->value))
    return shown + " = " + ld_text(got->value) + ", expected " + ld_text(want->value);
  return {};
}

}  // namespace morlan::fuzz
