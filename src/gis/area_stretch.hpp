// The one stretch of an area: counts of the values as the maps take them (the record codes,
// ten-thousandths of a radian), summed exactly over any split of the tiles, and the grey
// levels of the three maps from the limits they give.
#pragma once

#include <cstdint>
#include <vector>

#include "maps/levels.hpp"
#include "openness/mid_file.hpp"

namespace morlan::gis {

// How many points of each kind have each code.
struct CodeCounts {
  static constexpr std::size_t slots = 65536;
  std::vector<std::uint64_t> above = std::vector<std::uint64_t>(slots),
                             below = std::vector<std::uint64_t>(slots);
  // -0.0000 counts as 0.0000: the two are one value to every later rule.
  static std::size_t slot(std::int16_t code) {
    return code == -32768 ? 32768 : static_cast<std::size_t>(code + 32768);
  }
  void add(std::int16_t above_code, std::int16_t below_code) {
    ++above[slot(above_code)];
    ++below[slot(below_code)];
  }
  void add(const CodeCounts& o);
  std::uint64_t total() const;
};

// The limits of each kind: the least and greatest values, or with tails percent > 0 the
// values below and above which at most that share of the points lies. Values beyond the
// limits take the limit's bin.
struct AreaStretch {
  Extremes limits;
  bool clamped = false;
};
AreaStretch area_stretch(const CodeCounts& counts, double tails_percent);

// The pixels of the three maps (255 minus the grey level; 255 for no point).
class MapPixels {
 public:
  explicit MapPixels(const AreaStretch& s);
  std::uint8_t above(std::int16_t code) const { return above_[CodeCounts::slot(code)]; }
  std::uint8_t below(std::int16_t code) const { return below_[CodeCounts::slot(code)]; }
  std::uint8_t composite(std::int16_t above_code, std::int16_t below_code) const;

 private:
  CompositeScale scale_;
  std::vector<std::uint8_t> above_, below_;
  std::vector<long double> scaled_max_, offset_min_;
};

}  // namespace morlan::gis
