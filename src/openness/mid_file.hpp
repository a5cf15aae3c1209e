// The openness result file <out_name>.mid and its extremes.
#pragma once

#include <string>
#include <string_view>

namespace morlan {

class TextOutput;

struct Extremes {
  double mean_max_lo = 999, mean_max_hi = -999;
  double mean_min_lo = 999, mean_min_hi = -999;
};

// The record of one point, line end included.
void append_mid_record(std::string& out, float h0, double mean_max_angle, double mean_min_angle);
void MID_RECORD(TextOutput& out, float h0, double mean_max_angle, double mean_min_angle);
namespace detail {
// The quick forms of a record's fields, for the values they can settle (false otherwise):
// the elevation's free format and the image "##.####", blanks removed.
bool append_tenths(std::string& out, float h0);
bool append_angle(std::string& out, double x);
}  // namespace detail

// Reads <out_name>.mid once and returns its extremes.
Extremes MID_EXTREMES(std::string_view out_name);

}  // namespace morlan
