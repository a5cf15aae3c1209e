// Number scanning: the scanner that reads a number from text, as the system reads one, and
// the hexadecimal and octal forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morlan::numtext {

// The scanner: blanks, sign, mantissa (blanks between digits skipped, 28 significant
// digits kept), exponent with E/e (single kind) or D/d (double kind).
enum class Kind { single, dbl };
enum class ExponentLetter { none, e, d };
struct Scan {
  bool ok = false;             // false: no number, or a decimal exponent beyond +-511
  long double value = 0;       // correctly rounded to the 64-bit significand
  Kind kind = Kind::single;
  ExponentLetter letter = ExponentLetter::none;
  int significant_digits = 0;  // from the first non-zero digit, trailing zeros included
  std::size_t length = 0;      // bytes of the text the number took
};
Scan scan_number(std::string_view text);

// "&H1F" (hexadecimal) or "&" with another letter and octal digits ("&O17"). The value is
// the digits' unsigned value; overflow is set when it does not fit 32 bits.
struct RadixScan {
  bool ok = false;  // false: the text does not start with "&" and a letter
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t length = 0;
};
RadixScan scan_radix(std::string_view text);

}  // namespace morlan::numtext
