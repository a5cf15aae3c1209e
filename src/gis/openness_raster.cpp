#include "gis/openness_raster.hpp"

namespace morlan::gis {

OpennessRaster::OpennessRaster(const GridGeometry& g)
    : rows_(g.grid_rows),
      cols_(g.grid_cols),
      above_(static_cast<std::size_t>(g.grid_rows) * g.grid_cols, no_data),
      below_(above_.size(), no_data) {}

void OpennessRaster::take(std::span<const std::int16_t> cells, std::span<const AnglePair> means) {
  const AnglePair none;
  for (std::size_t i = 0; i < means.size(); ++i) {
    const int r = cells[2 * i], c = cells[2 * i + 1];
    // The pass reads cells of row 0 or column 0 too (they hold no data): they are on no map.
    if (r < 1 || r > rows_ || c < 1 || c > cols_) continue;
    const std::size_t at = static_cast<std::size_t>(rows_ - r) * cols_ + (c - 1);
    // A point that no direction reaches (alone within the distance) keeps the pass's markers,
    // which are no angles: it has no value.
    above_[at] = means[i].max == none.max ? no_data : static_cast<float>(means[i].max);
    below_[at] = means[i].min == none.min ? no_data : static_cast<float>(means[i].min);
  }
}

}  // namespace morlan::gis
