// An area cut into tiles, and the openness of one tile. Each tile is computed on a grid that
// holds it with a halo as wide as the longest reach; cells beyond the area hold no data, so
// every value is the one a single grid of the whole area gives.
#pragma once

#include <cstdint>
#include <vector>

#include "extraction/grid.hpp"
#include "gis/block_store.hpp"
#include "openness/openness.hpp"

namespace morlan::gis {

// row: each point takes the cell sizes at its own row's latitude; window: one cell size at
// the mid latitude of the area, as a console run takes it.
enum class Geometry { row, window };

struct AreaPlan {
  Lattice lattice;
  AreaExtent extent;
  Geometry geometry = Geometry::row;
  double distance = 0;  // metres
  int tile = 0;         // cells a side
  GridGeometry window;  // the cell sizes of the window geometry
  int halo_rows = 0, halo_cols = 0;
  long long tiles_y = 0, tiles_x = 0;
  std::vector<long long> tiles;  // the tiles that hold data, ty * tiles_x + tx, in order
};
AreaPlan plan_area(const BlockStore& store, Geometry geometry, double distance, int tile);

// Raster rows and columns of a tile, counted from the area's north-west point.
struct TileRect {
  long long y0 = 0, x0 = 0;
  int rows = 0, cols = 0;
};
TileRect tile_rect(const AreaPlan& plan, long long tile);

// The cell sizes of lattice row m under the row geometry.
GridGeometry row_geometry(const Lattice& lattice, long long m);

// The means of a tile's points in raster order (north row first); (-999, 999) marks a cell
// without a point as well as a point without any sample, has[i] tells them apart.
struct TileValues {
  TileRect rect;
  std::vector<AnglePair> means;
  std::vector<std::uint8_t> has;
};
void compute_tile(const AreaPlan& plan, const BlockStore& store, long long tile, TileValues& out);

}  // namespace morlan::gis
