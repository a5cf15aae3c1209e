// The elevation grid: the extent of the points, the cell sizes, the grid and "point.tmp".
#pragma once

#include <cstdint>

#include "extraction/known_points.hpp"
#include "runtime/grid2d.hpp"
#include "runtime/known_records.hpp"

namespace morlan {

inline constexpr int grid_limit = 2200;
using ElevationGrid = Grid2D<float>;  // subscripts 0..2200 each; -999 marks no data

struct GridGeometry {
  double data_xmin = 1000, data_xmax = -1000, data_ymin = 1000, data_ymax = -1000;
  double cell_width_m = 0, cell_height_m = 0;
  std::int16_t grid_rows = 0, grid_cols = 0;
  std::int16_t first_row = 1, first_col = 1;
};

class RunObserver;

// Extent, grid size and cell sizes from "point.txt". The size may pass grid_limit: the run
// sequence decides what follows.
// What extraction kept of the file is taken where the file is as it left it.
GridGeometry DATA_RANGE_CHECK(RunObserver& run, const KnownPoints* known = nullptr);
// Fills the grid, writes "point.tmp", deletes "point.txt".
// The cells it writes to "point.tmp" are kept in cells, if given, for the file's later readers.
void LOAD_GRID(const GridGeometry& g, ElevationGrid& grid, RunObserver& run,
               KnownRecords* cells = nullptr, const KnownPoints* points = nullptr);

// The elevation LOAD_GRID stores for a point whose extracted elevation is this: the value
// of its point.txt text ("#####.#", the last six characters), in single precision.
float grid_elevation(double elevation);

// The cell sizes in metres at the mid latitude of the extent, for the disc's steps of 2.25"
// of longitude and 1.5" of latitude, or for the steps given in seconds of arc.
void cell_sizes(GridGeometry& g);
void cell_sizes(GridGeometry& g, long double lon_seconds, long double lat_seconds);

}  // namespace morlan
