// The openness values of a run as rasters: what the openness pass computed, before the
// rounding of its records, laid out as the maps are, in the convention the user asked for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "extraction/dialogue.hpp"
#include "extraction/grid.hpp"
#include "gis/geo.hpp"
#include "openness/openness.hpp"

namespace morlan::gis {

// What the values hold.
enum class ValueKind {
  // Openness as SAGA, RVT and WhiteboxTools give it (Yokoyama et al. 2002), in degrees:
  // above-ground 90° minus the mean of the largest elevation angles, below-ground 90° plus
  // the mean of the smallest.
  openness_degrees,
  // The pass's own means of the largest and smallest elevation angles, in radians.
  mean_angles_radians,
};

inline ValueKind value_kind(bool angles) {
  return angles ? ValueKind::mean_angles_radians : ValueKind::openness_degrees;
}

// A band's description and GDAL unit type.
struct BandLabel {
  std::string description, unit;
};
BandLabel above_label(ValueKind k);
BandLabel below_label(ValueKind k);

// A point's two values of that kind: NoData for one that no direction reaches (alone within
// the distance), whose means are the pass's markers and no angles.
struct PointValues {
  float above, below;
};
PointValues point_values(const AnglePair& means, ValueKind k);

// Name and value pairs that describe the values in their GeoTIFF.
using Metadata = std::vector<std::pair<std::string, std::string>>;
// What was computed and how: the values, the distance, the datum of the mesh codes, the
// window (as window_in_words gives it), the program and its version.
Metadata value_metadata(ValueKind k, double distance_m, Datum d, const std::string& window);
std::string window_in_words(const RunParameters& p);
// The grid of a run and the samples of each direction.
Metadata grid_metadata(const GridGeometry& g, double distance_m);

class OpennessRaster {
 public:
  // Cells without a point, or whose point no direction reaches, hold this: no angle and no
  // openness in degrees can be it.
  static constexpr float no_data = -9999.0f;

  OpennessRaster(const GridGeometry& g, ValueKind kind);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Above-ground and below-ground values, rows from north to south.
  const std::vector<float>& above() const { return above_; }
  const std::vector<float>& below() const { return below_; }

  // Grid cell (row r from the south, column c from the west) is pixel (c - 1, rows - r); a
  // later point on the same cell replaces an earlier one, as on the maps.
  void take(std::span<const std::int16_t> cells, std::span<const AnglePair> means);
  // The hook for the openness pass.
  OpennessValues hook() {
    return [this](std::span<const std::int16_t> cells, std::span<const AnglePair> means) {
      take(cells, means);
    };
  }

 private:
  int rows_, cols_;
  ValueKind kind_;
  std::vector<float> above_, below_;
};

}  // namespace morlan::gis
