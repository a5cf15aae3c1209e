// The reference rule at one point of an area larger than any grid a test makes whole: a grid
// around the point as wide as its reaches, with the cell sizes given (those of its row).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "extraction/grid.hpp"
#include "openness/openness.hpp"

namespace morlan::testing {

// height(y, x): the elevation of row y (counted from the north) and column x of the area of
// rows x cols points, -999 where it has none.
inline AnglePair reference_around(int rows, int cols, int y, int x, GridGeometry g, double distance,
                                  const std::function<float(int, int)>& height) {
  const Reaches reach = openness_reaches(g, distance);
  const int k = std::max({reach.ns, reach.ew, reach.diag}) + 1;
  const int r0 = std::max(0, y - k), r1 = std::min(rows - 1, y + k);
  const int c0 = std::max(0, x - k), c1 = std::min(cols - 1, x + k);
  ElevationGrid grid(r1 - r0 + 1, c1 - c0 + 1);
  g.grid_rows = static_cast<std::int16_t>(r1 - r0 + 1);
  g.grid_cols = static_cast<std::int16_t>(c1 - c0 + 1);
  // Grid row 1 is the southernmost.
  for (int yy = r0; yy <= r1; ++yy)
    for (int xx = c0; xx <= c1; ++xx) grid.at(r1 - yy + 1, xx - c0 + 1) = height(yy, xx);
  Direction dirs[8];
  openness_directions(g, reach, dirs);
  return reference_openness(grid, g, r1 - y + 1, x - c0 + 1, dirs);
}

}  // namespace morlan::testing
