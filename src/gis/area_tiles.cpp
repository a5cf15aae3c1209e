/*
 * Cuts an area into tiles and computes the openness of one tile at a time. plan_area settles the
 * halo and lists the tiles worth computing, and compute_tile copies a tile with its halo out of
 * the store and runs the kernel over its points, row by row in parallel. Raster rows count
 * southward from the north edge while lattice and grid rows count northward, so most index sums
 * here turn one into the other.
 */
#include "gis/area_tiles.hpp"

#include <algorithm>
#include <memory>

#include "openness/kernels.hpp"
#include "runtime/parallel.hpp"

namespace morlan::gis {
namespace {

// The reaches of a geometry at the plan's distance, in rows and in columns.
void widen_halo(AreaPlan& plan, const GridGeometry& g) {
  // The halo only grows, so calls for many rows leave the greatest reach. A diagonal ray moves
  // through rows and columns alike, so its reach counts for both.
  const Reaches r = openness_reaches(g, plan.distance);
  plan.halo_rows = std::max({plan.halo_rows, static_cast<int>(r.ns), static_cast<int>(r.diag)});
  plan.halo_cols = std::max({plan.halo_cols, static_cast<int>(r.ew), static_cast<int>(r.diag)});
}

// The directions of one row of a tile's grid.
struct RowRays {
  GridGeometry g;
  Direction dirs[8];
  std::unique_ptr<Rays> rays;
  RowRays(const ElevationGrid& grid, const GridGeometry& cells, double distance) : g(cells) {
    // Rows and columns are 16-bit here and in compute_tile's point lists, so a tile with its halo
    // on both sides must stay within 32767 cells.
    g.grid_rows = static_cast<std::int16_t>(grid.rows_ub());
    g.grid_cols = static_cast<std::int16_t>(grid.cols_ub());
    g.first_row = g.first_col = 1;
    openness_directions(g, openness_reaches(g, distance), dirs);
    rays = std::make_unique<Rays>(grid, g, dirs);
  }
};

}  // namespace

GridGeometry row_geometry(const Lattice& lattice, long long m) {
  GridGeometry g;
  // With both ends at the row's own latitude, the middle of the range is that latitude too.
  g.data_ymin = g.data_ymax = lattice.latitude(m);
  cell_sizes(g, lattice.lon_seconds(), lattice.lat_seconds());
  return g;
}

AreaPlan plan_area(const BlockStore& store, Geometry geometry, double distance, int tile) {
  AreaPlan plan;
  plan.lattice = store.lattice();
  plan.extent = store.extent();
  plan.geometry = geometry;
  plan.distance = distance;
  plan.tile = tile;
  const AreaExtent& e = plan.extent;
  if (geometry == Geometry::window) {
    plan.window.data_ymin = e.data_ymin;
    plan.window.data_ymax = e.data_ymax;
    cell_sizes(plan.window, plan.lattice.lon_seconds(), plan.lattice.lat_seconds());
    widen_halo(plan, plan.window);
  } else {
    // The reaches grow towards the pole; every row is looked at all the same.
    for (long long m = e.m_bottom; m <= e.m_top; ++m) widen_halo(plan, row_geometry(plan.lattice, m));
  }
  // Rounded up: 2500 rows in tiles of 1024 make 3 tiles, the last with 452 rows.
  plan.tiles_y = (e.rows() + tile - 1) / tile;
  plan.tiles_x = (e.cols() + tile - 1) / tile;
  for (long long t = 0; t < plan.tiles_y * plan.tiles_x; ++t) {
    const TileRect r = tile_rect(plan, t);
    // Raster row 0 is lattice row m_top. With m_top 5000, a tile at y0 1024 with 1024 rows covers
    // lattice rows 2953 to 3976. any_in compares block rectangles, not values, so a listed tile
    // can still turn out to have no points.
    if (store.any_in(e.m_top - r.y0 - r.rows + 1, e.m_top - r.y0, e.n_left + r.x0,
                     e.n_left + r.x0 + r.cols - 1))
      plan.tiles.push_back(t);
  }
  return plan;
}

TileRect tile_rect(const AreaPlan& plan, long long tile) {
  TileRect r;
  r.y0 = tile / plan.tiles_x * plan.tile;
  r.x0 = tile % plan.tiles_x * plan.tile;
  r.rows = static_cast<int>(std::min<long long>(plan.tile, plan.extent.rows() - r.y0));
  r.cols = static_cast<int>(std::min<long long>(plan.tile, plan.extent.cols() - r.x0));
  return r;
}

void compute_tile(const AreaPlan& plan, const BlockStore& store, long long tile, TileValues& out) {
  const TileRect rect = tile_rect(plan, tile);
  out.rect = rect;
  const std::size_t cells = static_cast<std::size_t>(rect.rows) * rect.cols;
  out.means.assign(cells, AnglePair{});
  out.has.assign(cells, 0);

  // Grid row 1 is the southernmost row of the halo, as in a run's grid.
  const int hr = plan.halo_rows, hc = plan.halo_cols;
  const long long m_core_south = plan.extent.m_top - rect.y0 - rect.rows + 1;
  const long long m_south = m_core_south - hr;
  const long long n_west = plan.extent.n_left + rect.x0 - hc;
  ElevationGrid grid(rect.rows + 2 * hr, rect.cols + 2 * hc);
  // The store leaves cells without a point untouched, so the whole grid must hold no_point first,
  // the unused row 0 included.
  std::fill_n(grid.data(), grid.stride() * static_cast<std::size_t>(grid.rows_ub() + 1), no_point);
  store.fill(grid, m_south, n_west);

  std::unique_ptr<RowRays> window;
  // Under the window geometry all tasks share these rays; otherwise the pointer stays null and
  // each row makes its own.
  if (plan.geometry == Geometry::window) window = std::make_unique<RowRays>(grid, plan.window, plan.distance);

  // A few rows a task: each row has its own directions under the row geometry.
  constexpr int rows_per_task = 4;
  const std::size_t tasks = (static_cast<std::size_t>(rect.rows) + rows_per_task - 1) / rows_per_task;
  // Tasks take separate raster rows and so write separate elements of out, which needs no lock.
  parallel_tasks(tasks, [&](std::size_t task) {
    std::vector<std::int16_t> list;
    std::vector<AnglePair> means;
    const int first = static_cast<int>(task) * rows_per_task;
    const int last = std::min(rect.rows, first + rows_per_task);
    for (int y = first; y < last; ++y) {
      // y 0, the northernmost row, becomes grid row hr + rect.rows, and the southernmost becomes
      // hr + 1, just inside the halo.
      const int gr = hr + rect.rows - y;  // raster row y of the tile
      list.clear();
      const float* row = grid.row(gr);
      for (int x = 0; x < rect.cols; ++x) {
        if (row[hc + 1 + x] == no_point) continue;
        list.push_back(static_cast<std::int16_t>(gr));
        list.push_back(static_cast<std::int16_t>(hc + 1 + x));
      }
      // Leaving here also spares a row without points the making of its rays.
      if (list.empty()) continue;
      means.resize(list.size() / 2);
      std::unique_ptr<RowRays> own;
      const RowRays* rays = window.get();
      if (!rays) {
        own = std::make_unique<RowRays>(grid, row_geometry(plan.lattice, m_core_south + gr - hr - 1), plan.distance);
        rays = own.get();
      }
      fast_openness(grid, *rays->rays, list.data(), 0, means.size(), means.data());
      const std::size_t at = static_cast<std::size_t>(y) * rect.cols;
      for (std::size_t i = 0; i < means.size(); ++i) {
        // The list holds row and column in turn; taking hc + 1 off the column gives back x.
        const std::size_t cell = at + static_cast<std::size_t>(list[2 * i + 1] - hc - 1);
        out.means[cell] = means[i];
        out.has[cell] = 1;
      }
    }
  });
}

}  // namespace morlan::gis
