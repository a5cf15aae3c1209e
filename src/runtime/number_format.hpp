// Number printing: free format and the images the system prints through. Exact,
// locale-free, no allocation per number on the append forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morlan::numtext {

// Significant digits of free format: 15 for doubles and integers, 6 for singles.
inline constexpr int double_digits = 15;
inline constexpr int single_digits = 6;

// Free format in the blank mode (a blank or "-" before the digits, nothing after):
// 5 -> " 5", -0.05 -> "-.05", single 1234567 -> " 1.23457E+06", 1e15 -> " 1D+015".
void append_free(std::string& out, long double x, int digits);
std::string free_format(long double x, int digits);
inline std::string free_single(float x) { return free_format(x, single_digits); }
inline std::string free_double(double x) { return free_format(x, double_digits); }
// Integers print with 15 digits, which every 32-bit value fits.
void append_free_int(std::string& out, std::int32_t v);

// A numeric image field of the system's kind: "#" integer places, optionally "." and
// "#" decimal places ("####.#########", "##.####", ...).
struct Image {
  int integer_places = 0;
  int decimals = 0;
  bool point = false;
  std::string before;  // literal text before the field
  std::string after;   // literal text after the field
};
// Error 5 for an empty image, 13 for one without a numeric field.
Image parse_image(std::string_view image);

// Renders x into the field, minus-only mode, halves away from zero; the "%" form
// ("%" and the 15-digit free format of x) when the field overflows.
void append_image(std::string& out, long double x, const Image& image);
// The formatting function: literal text, field, literal text. An empty image gives the
// free format of the double.
std::string format(double x, std::string_view image);

}  // namespace morlan::numtext
