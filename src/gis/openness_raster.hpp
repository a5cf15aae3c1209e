// The openness values of a run as a raster: what the openness pass computed, before the
// rounding of its records, laid out as the maps are.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "extraction/grid.hpp"
#include "openness/openness.hpp"

namespace morlan::gis {

class OpennessRaster {
 public:
  // Cells without a point, or whose point no direction reaches, hold this.
  static constexpr float no_data = -9999.0f;

  explicit OpennessRaster(const GridGeometry& g);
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
  std::vector<float> above_, below_;
};

}  // namespace morlan::gis
