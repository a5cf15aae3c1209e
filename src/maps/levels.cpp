#include "maps/levels.hpp"

#include <cmath>

#include "runtime/value_rules.hpp"

namespace morlan {
namespace {

// The fixed stretch: bins 1..1000 over 254 grey steps. The bins per level are rounded up
// as a double, so bin 1000 stays at level 254.
constexpr int stretch_low = 1;
constexpr int stretch_high = 1000;
constexpr double grey_step =
    static_cast<double>(static_cast<long double>(stretch_high - stretch_low) / 254);

}  // namespace

double bin_step(double least, double greatest) {
  return static_cast<double>((static_cast<long double>(greatest) - least) / 1000);
}

std::int16_t bin_index(double value, double least, double step) {
  if (step == 0) return 0;
  return to_int16(int_part((static_cast<long double>(value) - least) / step));
}

CompositeScale::CompositeScale(const Extremes& e)
    : e_(e),
      max_step_(bin_step(e.mean_max_lo, e.mean_max_hi)),
      min_step_(bin_step(e.mean_min_lo, e.mean_min_hi)),
      flat_(max_step_ == 0 || min_step_ == 0) {}

std::int16_t CompositeScale::mean(long double f, long double g) const {
  long double p = f * g;
  p = p / min_step_;
  if (p < 0) raise_error(5);  // the square root of a negative number
  return to_int16(int_part(std::sqrt(p)));
}

std::int16_t grey_level(std::int16_t bin) {
  long double level = int_part((static_cast<long double>(bin) - stretch_low) / grey_step) + 1;
  if (level > 255) level = 255;
  if (level < 1) level = 1;
  return to_int16(level);
}

}  // namespace morlan
