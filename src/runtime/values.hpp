// Values: conversions with the system's rounding and faults, text to number, text parts,
// and the bounds-checked two-dimensional grid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"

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

// A grid with subscripts 0..rows_ub and 0..cols_ub, zero-filled; at() raises error 9
// outside the bounds. Rows are contiguous.
template <class T>
class Grid2D {
 public:
  Grid2D(int rows_ub, int cols_ub)
      : rows_(rows_ub + 1), cols_(cols_ub + 1),
        cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), T{}) {}
  int rows_ub() const { return rows_ - 1; }
  int cols_ub() const { return cols_ - 1; }
  std::size_t stride() const { return static_cast<std::size_t>(cols_); }
  T& at(int r, int c) {
    check(r, c);
    return cells_[static_cast<std::size_t>(r) * stride() + static_cast<std::size_t>(c)];
  }
  const T& at(int r, int c) const {
    check(r, c);
    return cells_[static_cast<std::size_t>(r) * stride() + static_cast<std::size_t>(c)];
  }
  // Unchecked row access for loops that have checked their own bounds.
  T* row(int r) { return cells_.data() + static_cast<std::size_t>(r) * stride(); }
  const T* row(int r) const { return cells_.data() + static_cast<std::size_t>(r) * stride(); }
  T* data() { return cells_.data(); }
  const T* data() const { return cells_.data(); }

 private:
  void check(int r, int c) const {
    if (r < 0 || r >= rows_ || c < 0 || c >= cols_) raise_error(9);
  }
  int rows_;
  int cols_;
  std::vector<T> cells_;
};

}  // namespace morlan
