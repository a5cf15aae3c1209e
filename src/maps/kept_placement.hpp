// A map's grey levels placed from the kept values of "point.tmp" and of its level file on all
// workers, instead of point by point (make_bmp.cpp): for each cell of the image the last
// point that names it, worked out once for the maps of a run, then each map's pixels
// gathered from its levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/grid2d.hpp"
#include "runtime/known_records.hpp"

namespace morlan {

class KeptPlacement {
 public:
  // Rows 1..rows, columns 1..cols of pixel_grid as they are once a white grid has had
  // 255 - levels[i] put into the cell of each point i of cells in turn (a later point on the
  // same cell wins); the rest of the grid is left as it is. False where that placement would
  // raise an error (a cell outside the grid, fewer levels than points, a pixel beyond 16
  // bits) or the image does not lie within the grid: the image's cells may have been written
  // then, and the placement point by point, which whitens them first, is left to raise it.
  bool place(const KnownRecords& cells, std::span<const std::int16_t> levels, int rows, int cols,
             Grid2D<std::int16_t>& pixel_grid);
  // The maps placed so far.
  std::size_t placed() const { return placed_; }
  // Frees the cells' points; the next map works them out again.
  void clear();

 private:
  // The last point of each image cell, -1 where none lands; false for a cell outside the
  // grid.
  bool find_last_points(const KnownRecords& cells, int rows, int cols,
                        const Grid2D<std::int16_t>& pixel_grid);

  const KnownRecords* cells_ = nullptr;  // what last_ was worked out from
  std::size_t points_ = 0;
  int rows_ = 0, cols_ = 0;
  std::unique_ptr<std::int32_t[]> last_;  // rows_ x cols_, from row 1, column 1
  std::size_t placed_ = 0;
};

}  // namespace morlan
