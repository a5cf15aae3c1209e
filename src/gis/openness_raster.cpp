/*
 * Collects the mean elevation angles that the openness pass hands over into two north-up float
 * rasters, and words the labels and metadata that go with them. The hook forwards the pass's spans
 * to take, which finds the pixel of each cell and has point_values convert its pair of means. The
 * raster must stay in place while the hook is in use, and since nothing here locks, its values are
 * to be read once the pass is over.
 */
#include "gis/openness_raster.hpp"

#include <cstdio>
#include <numbers>

#include "gis/messages.hpp"

namespace morlan::gis {
namespace {

constexpr double degrees_per_radian = 180.0 / std::numbers::pi;

std::string number(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

BandLabel above_label(ValueKind k) {
  if (k == ValueKind::openness_degrees) return {"above-ground openness (degrees)", "deg"};
  return {"mean of the largest elevation angles (radians)", "rad"};
}

BandLabel below_label(ValueKind k) {
  if (k == ValueKind::openness_degrees) return {"below-ground openness (degrees)", "deg"};
  return {"mean of the smallest elevation angles (radians)", "rad"};
}

// A default AnglePair supplies the markers to compare with, and each side is tested alone, so one
// can be NoData while the other has a value. In degrees, a max of 0.1 gives 90 - 5.73 = 84.27, and
// a min of -0.1 gives 90 + (-5.73) = 84.27.
PointValues point_values(const AnglePair& m, ValueKind k) {
  const AnglePair none;
  const bool degrees = k == ValueKind::openness_degrees;
  PointValues v{OpennessRaster::no_data, OpennessRaster::no_data};
  if (m.max != none.max)
    v.above = static_cast<float>(degrees ? 90.0 - m.max * degrees_per_radian : m.max);
  if (m.min != none.min)
    v.below = static_cast<float>(degrees ? 90.0 + m.min * degrees_per_radian : m.min);
  return v;
}

Metadata value_metadata(ValueKind k, double distance_m, Datum d, const std::string& window) {
  return {
      {"VALUES", k == ValueKind::openness_degrees
                     ? "openness after Yokoyama et al. (2002) in degrees: above-ground 90 minus "
                       "the mean of the largest elevation angles of eight directions, "
                       "below-ground 90 plus the mean of the smallest"
                     : "the means of the largest and smallest elevation angles of eight "
                       "directions, in radians from the horizontal, positive upwards"},
      {"OPENNESS_DISTANCE", number("%.15g", distance_m) + " m"},
      {"DATUM", std::string(datum_name(d)) + " (EPSG:" + std::to_string(epsg_code(d)) +
                    "), the datum of the disc's mesh codes"},
      {"WINDOW", window},
      {"TIFFTAG_SOFTWARE", std::string(program) + " " + version},
  };
}

std::string window_in_words(const RunParameters& p) {
  return "north " + number("%.15g", p.ymax) + ", south " + number("%.15g", p.ymin) + ", east " +
         number("%.15g", p.xmax) + " (excluded), west " + number("%.15g", p.xmin) +
         ", decimal degrees";
}

Metadata grid_metadata(const GridGeometry& g, double distance_m) {
  const Reaches r = openness_reaches(g, distance_m);
  return {
      {"GRID", std::to_string(g.grid_rows) + " rows by " + std::to_string(g.grid_cols) +
                   " columns of " + number("%.2f", g.cell_width_m) + " m by " +
                   number("%.2f", g.cell_height_m) + " m"},
      {"SAMPLES", std::to_string(r.ns) + " north-south, " + std::to_string(r.ew) + " east-west, " +
                      std::to_string(r.diag) + " diagonal"},
  };
}

// below_ takes its size from above_, so above_ must stay declared first. The cast widens the
// product before it could overflow an int.
OpennessRaster::OpennessRaster(const GridGeometry& g, ValueKind kind)
    : rows_(g.grid_rows),
      cols_(g.grid_cols),
      kind_(kind),
      above_(static_cast<std::size_t>(g.grid_rows) * g.grid_cols, no_data),
      below_(above_.size(), no_data) {}

void OpennessRaster::take(std::span<const std::int16_t> cells, std::span<const AnglePair> means) {
  for (std::size_t i = 0; i < means.size(); ++i) {
    const int r = cells[2 * i], c = cells[2 * i + 1];
    // The pass reads cells of row 0 or column 0 too (they hold no data): they are on no map.
    if (r < 1 || r > rows_ || c < 1 || c > cols_) continue;
    // With 100 rows and 200 columns, cell (100, 1) goes to 0, the north-west corner, and cell (1,
    // 200) to 99 * 200 + 199 = 19999, the last element.
    const std::size_t at = static_cast<std::size_t>(rows_ - r) * cols_ + (c - 1);
    const PointValues v = point_values(means[i], kind_);
    above_[at] = v.above;
    below_[at] = v.below;
  }
}

}  // namespace morlan::gis
