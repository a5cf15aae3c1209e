// The value rules of the system: storing into integers with its rounding and faults,
// division and powers with their faults, text to number, text parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/frame.hpp"
#include "runtime/number_scan.hpp"

static_assert(sizeof(long double) >= 10, "extended precision is required");

namespace morlan {

// Storing into an integer: nearest, halves to even; error 6 outside the type.
std::int16_t to_int16(long double x);
std::int32_t to_int32(long double x);
std::uint8_t to_byte(long double x);
// Array subscripts: nearest, halves away from zero; error 6 beyond 32 bits.
std::int32_t subscript(long double x);
// The integer part: the floor.
long double int_part(long double x);

// Division with the faults of the system: x/0 is error 11, 0/0 error 5.
long double divide(long double a, long double b);
// x ^ y as 2^(y log2|x|) in extended precision, with the system's special cases.
long double power(long double x, long double y);

// Text to number: the result carries the type the text gives it.
struct Number {
  enum class Type { int16, int32, single, dbl };
  Type type = Type::int16;
  long double value = 0;  // already rounded to the type's precision
};
Number text_to_number(std::string_view text);
// A hexadecimal or octal value as a signed integer of the given width (16 or 32 bits):
// &HFFFF is -1 in 16 bits; error 6 when it does not fit the width.
std::int32_t radix_to_int(const numtext::RadixScan& r, int bits);

// Text parts, positions from 1; errors 5 as the system raises them.
std::string left(std::string_view s, long long n);
std::string right(std::string_view s, long long n);
std::string mid(std::string_view s, long long start, long long n);

}  // namespace morlan
