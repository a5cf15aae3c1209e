// The value-level rules of the maps: a value's bin between the least and the greatest of its
// kind, the composite of a point's two values, and a bin's grey level. The passes over the
// work files and the tiled areas of morlan-gis both call these.
#pragma once

#include <cmath>
#include <cstdint>

#include "openness/mid_file.hpp"

namespace morlan {

inline constexpr int bin_limit = 1000;  // bins 0..1000

// The width of one bin, rounded to a double: the quotients below use it as stored.
double bin_step(double least, double greatest);
// The bin of a value; a kind whose values are all equal has no width to divide by, and all
// its points share bin 0.
std::int16_t bin_index(double value, double least, double step);

// The composite of a point: the geometric mean of its two values, each scaled to 0..1000 by
// its own bin width, in this order of operations. The two factors that depend on one value
// alone are apart, so that passes can tabulate them.
class CompositeScale {
 public:
  explicit CompositeScale(const Extremes& e);
  // A kind whose values are all equal contributes a factor of 0: every point gets 0.
  bool flat() const { return flat_; }
  long double scaled_max(double mean_max_angle) const {
    return (static_cast<long double>(mean_max_angle) - e_.mean_max_lo) / max_step_;
  }
  long double offset_min(double mean_min_angle) const {
    return static_cast<long double>(mean_min_angle) - e_.mean_min_lo;
  }
  // Error 5 for a negative product (a value below the least of its kind).
  std::int16_t mean(long double scaled_max, long double offset_min) const;
  // mean(scaled_max, offset_min) worked out in double precision from the two factors rounded
  // to double, wherever the square root lies clear of a whole number by far more than the
  // rounding can move it; by mean otherwise.
  std::int16_t quick_mean(double scaled_max_d, double offset_min_d, long double scaled_max,
                          long double offset_min) const {
    const double p = scaled_max_d * offset_min_d / min_step_;
    if (p > 1e-6 && p < 1e8) {
      const double s = std::sqrt(p);
      const auto n = static_cast<std::int32_t>(s);
      const double frac = s - n;
      if (frac > 1e-7 && frac < 1 - 1e-7) return static_cast<std::int16_t>(n);
    }
    return mean(scaled_max, offset_min);
  }
  std::int16_t operator()(double mean_max_angle, double mean_min_angle) const {
    return flat_ ? 0 : mean(scaled_max(mean_max_angle), offset_min(mean_min_angle));
  }

 private:
  Extremes e_;
  double max_step_, min_step_;
  bool flat_;
};

// The grey level 1..255 of a bin under the fixed stretch of bins 1..1000.
std::int16_t grey_level(std::int16_t bin);

}  // namespace morlan
