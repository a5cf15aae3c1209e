/*
 * Turns exact counts of angle codes into grey limits, and the limits into pixels. area_stretch
 * scans the counts from both ends; MapPixels then works out one table entry per code, so that a
 * pixel of the above and below maps is a lookup and a composite pixel joins two.
 */
#include "gis/area_stretch.hpp"

#include <algorithm>
#include <cmath>

namespace morlan::gis {
namespace {

std::int16_t code_of_slot(std::size_t s) { return static_cast<std::int16_t>(static_cast<long>(s) - 32768); }

// The codes at rank tail from below and from above (0: the least and the greatest).
void limits_of(const std::vector<std::uint64_t>& counts, std::uint64_t tail, double& lo,
               double& hi) {
  // Each scan stops at the first slot where the running count passes tail. Counts 3, 5, 4, 2 with
  // tail 3 give the second code from below (3, 8) and the third from above (2, 6). There must be
  // more points than tail, or no slot stops the scan.
  std::uint64_t seen = 0;
  std::size_t s = 0;
  for (; s < counts.size(); ++s) {
    seen += counts[s];
    if (seen > tail) break;
  }
  lo = angle_of(code_of_slot(s));
  seen = 0;
  s = counts.size();
  while (s-- > 0) {
    seen += counts[s];
    if (seen > tail) break;
  }
  hi = angle_of(code_of_slot(s));
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

void CodeCounts::add(const CodeCounts& o) {
  for (std::size_t s = 0; s < slots; ++s) {
    above[s] += o.above[s];
    below[s] += o.below[s];
  }
}

// One kind is enough: each point adds one to above and one to below.
std::uint64_t CodeCounts::total() const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : above) n += c;
  return n;
}

AreaStretch area_stretch(const CodeCounts& counts, double tails_percent) {
  AreaStretch s;
  // Rounded down so that no more than the asked share lies beyond a limit: 0.25 percent of 1000
  // points is 2.5, so tail is 2 and the third least point sets the lower limit.
  const auto tail = static_cast<std::uint64_t>(
      std::floor(static_cast<long double>(counts.total()) * tails_percent / 100));
  limits_of(counts.above, tail, s.limits.mean_max_lo, s.limits.mean_max_hi);
  limits_of(counts.below, tail, s.limits.mean_min_lo, s.limits.mean_min_hi);
  s.clamped = tails_percent > 0;
  return s;
}

MapPixels::MapPixels(const AreaStretch& s)
    : scale_(s.limits),
      above_(CodeCounts::slots),
      below_(CodeCounts::slots),
      scaled_max_(CodeCounts::slots),
      offset_min_(CodeCounts::slots) {
  const Extremes& e = s.limits;
  const double max_step = bin_step(e.mean_max_lo, e.mean_max_hi);
  const double min_step = bin_step(e.mean_min_lo, e.mean_min_hi);
  // Only codes between the limits occur without tails, so clamping changes nothing there.
  for (std::size_t slot = 0; slot < CodeCounts::slots; ++slot) {
    // slot() never returns 0, as it sends code -32768 to 32768; entry 0 is filled with the value
    // of zero too.
    const double v = angle_of(code_of_slot(slot == 0 ? 32768 : slot));
    const double a = clamp(v, e.mean_max_lo, e.mean_max_hi);
    const double b = clamp(v, e.mean_min_lo, e.mean_min_hi);
    above_[slot] = static_cast<std::uint8_t>(255 - grey_level(bin_index(a, e.mean_max_lo, max_step)));
    below_[slot] = static_cast<std::uint8_t>(255 - grey_level(bin_index(b, e.mean_min_lo, min_step)));
    scaled_max_[slot] = scale_.scaled_max(a);
    offset_min_[slot] = scale_.offset_min(b);
  }
}

std::uint8_t MapPixels::composite(std::int16_t above_code, std::int16_t below_code) const {
  const std::int16_t bin = scale_.flat() ? 0
                                         : scale_.mean(scaled_max_[CodeCounts::slot(above_code)],
                                                       offset_min_[CodeCounts::slot(below_code)]);
  return static_cast<std::uint8_t>(255 - grey_level(bin));
}

}  // namespace morlan::gis
