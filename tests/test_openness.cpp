#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "openness/openness.hpp"
#include "runtime/channels.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

// The straightforward form: one arctangent per sample, every sample compared.
AnglePair reference_direction(const ElevationGrid& grid, const GridGeometry& g, int row, int col,
                              float h0, const Direction& d) {
  AnglePair out;
  for (int k = 1; k <= d.count; ++k) {
    const int r = row + k * d.dr, c = col + k * d.dc;
    if (r > g.grid_rows || r < g.first_row || c > g.grid_cols || c < g.first_col) continue;
    const float h = grid.at(r, c);
    if (h == -999.0f) continue;
    const double angle = static_cast<double>(
        std::atan((static_cast<long double>(h) - h0) / (k * static_cast<long double>(d.step))));
    if (angle > out.max) out.max = angle;
    if (angle < out.min) out.min = angle;
  }
  return out;
}

AnglePair reference_point(const ElevationGrid& grid, const GridGeometry& g, int row, int col,
                          const Direction dirs[8]) {
  const float h0 = grid.at(row, col);
  double smax = 0, smin = 0;
  int nmax = 0, nmin = 0;
  for (int d = 0; d < 8; ++d) {
    const AnglePair a = reference_direction(grid, g, row, col, h0, dirs[d]);
    if (a.max != -999) ++nmax, smax = static_cast<double>(static_cast<long double>(smax) + a.max);
    if (a.min != 999) ++nmin, smin = static_cast<double>(static_cast<long double>(smin) + a.min);
  }
  AnglePair m;
  if (nmax > 0) m.max = static_cast<double>(static_cast<long double>(smax) / nmax);
  if (nmin > 0) m.min = static_cast<double>(static_cast<long double>(smin) / nmin);
  return m;
}

GridGeometry geometry_at(double lat, int rows, int cols) {
  GridGeometry g;
  g.data_ymin = g.data_ymax = lat;
  cell_sizes(g);
  g.grid_rows = static_cast<std::int16_t>(rows);
  g.grid_cols = static_cast<std::int16_t>(cols);
  return g;
}

// A grid of rough terrain with gaps, a pit and a peak, values as the disc gives them
// (tenths of a metre rounded to single precision).
void fill_terrain(ElevationGrid& grid, const GridGeometry& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> tenths(0, 30000);
  std::uniform_int_distribution<int> gap(0, 9);
  for (int r = 0; r <= g.grid_rows; ++r)
    for (int c = 0; c <= g.grid_cols; ++c) grid.at(r, c) = -999.0f;
  for (int r = 1; r <= g.grid_rows; ++r)
    for (int c = 1; c <= g.grid_cols; ++c) {
      const double smooth = 800 + 300 * std::sin(r * 0.21) * std::cos(c * 0.17);
      const int t = static_cast<int>(smooth * 10) + tenths(rng) / 100;
      grid.at(r, c) = gap(rng) == 0 ? -999.0f : static_cast<float>(t / 10.0L);
    }
  grid.at(g.grid_rows / 2, g.grid_cols / 2) = -50.0f;    // pit
  grid.at(g.grid_rows / 3, g.grid_cols / 3) = 4000.0f;   // peak
  grid.at(1, 1) = 10.0f;
  grid.at(g.grid_rows, g.grid_cols) = 10.0f;
}

TEST(Openness, ReachesNear35North) {
  const GridGeometry g = geometry_at(35.0, 10, 10);
  struct Case { double distance; int ns, ew, diag; } cases[] = {
      {500, 11, 9, 7}, {1000, 22, 18, 14}, {250, 5, 4, 3}};
  for (const auto& c : cases) {
    const Reaches r = openness_reaches(g, c.distance);
    EXPECT_EQ(r.ns, c.ns) << c.distance;
    EXPECT_EQ(r.ew, c.ew) << c.distance;
    EXPECT_EQ(r.diag, c.diag) << c.distance;
  }
}

TEST(Openness, MatchesPerSampleComputationEverywhere) {
  for (double distance : {250.0, 500.0, 1000.0}) {
    const GridGeometry g = geometry_at(35.7, 61, 47);
    ElevationGrid grid(2200, 2200);
    fill_terrain(grid, g, static_cast<unsigned>(distance));
    Direction dirs[8];
    openness_directions(g, openness_reaches(g, distance), dirs);
    for (int r = 1; r <= g.grid_rows; ++r)
      for (int c = 1; c <= g.grid_cols; ++c) {
        if (grid.at(r, c) == -999.0f) continue;
        const AnglePair fast = point_openness(grid, g, r, c, dirs);
        const AnglePair ref = reference_point(grid, g, r, c, dirs);
        ASSERT_EQ(fast.max, ref.max) << r << "," << c << " at " << distance;
        ASSERT_EQ(fast.min, ref.min) << r << "," << c << " at " << distance;
        std::string a, b;
        append_mid_record(a, grid.at(r, c), fast.max, fast.min);
        append_mid_record(b, grid.at(r, c), ref.max, ref.min);
        ASSERT_EQ(a, b);
      }
  }
}

TEST(Openness, EdgesGapsPitsAndPeaks) {
  const GridGeometry g = geometry_at(35.0, 5, 5);
  ElevationGrid grid(2200, 2200);
  Direction dirs[8];
  openness_directions(g, openness_reaches(g, 500), dirs);

  // Flat: every angle 0.
  for (int r = 0; r <= 5; ++r)
    for (int c = 0; c <= 5; ++c) grid.at(r, c) = (r == 0 || c == 0) ? -999.0f : 100.0f;
  AnglePair m = point_openness(grid, g, 3, 3, dirs);
  EXPECT_EQ(m.max, 0.0);
  EXPECT_EQ(m.min, 0.0);

  // Row 1 uses five directions: south, south-east and south-west have no sample.
  grid.at(2, 3) = 200.0f;  // north of (1,3)
  m = point_openness(grid, g, 1, 3, dirs);
  const double north = static_cast<double>(std::atan(100.0L / g.cell_height_m));
  EXPECT_EQ(m.max, static_cast<double>(static_cast<long double>(north) / 5));
  EXPECT_EQ(m.min, 0.0);
  grid.at(2, 3) = 100.0f;

  // Top-right corner: only south, west and south-west contribute.
  grid.at(5, 4) = 50.0f;  // west of (5,5)
  m = point_openness(grid, g, 5, 5, dirs);
  const double west = static_cast<double>(std::atan(-50.0L / g.cell_width_m));
  EXPECT_EQ(m.min, static_cast<double>(static_cast<long double>(west) / 3));
  grid.at(5, 4) = 100.0f;

  // A gap does not end a direction: the cell beyond it counts.
  grid.at(3, 4) = -999.0f;
  grid.at(3, 5) = 400.0f;
  const AnglePair east = DIRECTION_EXTREMES(grid, g, 3, 3, 100.0f, dirs[1]);
  EXPECT_EQ(east.max, static_cast<double>(std::atan(300.0L / (2 * static_cast<long double>(g.cell_width_m)))));
  EXPECT_EQ(east.min, east.max);
  grid.at(3, 4) = 100.0f;
  grid.at(3, 5) = 100.0f;

  // A pit: every angle up, both values positive. A peak: both negative.
  grid.at(3, 3) = 0.0f;
  m = point_openness(grid, g, 3, 3, dirs);
  EXPECT_GT(m.max, 0.0);
  EXPECT_GT(m.min, 0.0);
  grid.at(3, 3) = 500.0f;
  m = point_openness(grid, g, 3, 3, dirs);
  EXPECT_LT(m.max, 0.0);
  EXPECT_LT(m.min, 0.0);

  // A lone point: no direction has data, the markers remain and the record shows 0.
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 5; ++c) grid.at(r, c) = -999.0f;
  grid.at(3, 3) = 12.5f;
  m = point_openness(grid, g, 3, 3, dirs);
  EXPECT_EQ(m.max, -999);
  EXPECT_EQ(m.min, 999);
  std::string rec;
  append_mid_record(rec, 12.5f, m.max, m.min);
  EXPECT_EQ(rec, "12.5,0.0,0.0,0.00,0.0000,0.0000\r\n");
}

TEST(MidRecord, Layout) {
  struct Case { float h0; double mx, mn; const char* text; } cases[] = {
      {123.4f, 0.12344, -0.05, "123.4,0.0,0.0,0.00,0.1234,-0.0500\r\n"},
      {-99.9f, 0.3, 0.00005, "-99.9,0.0,0.0,0.00,0.3000,0.0001\r\n"},
      {0.0f, 1.5707, -1.5707, "0,0.0,0.0,0.00,1.5707,-1.5707\r\n"},
      {1234.5f, -999, 999, "1234.5,0.0,0.0,0.00,0.0000,0.0000\r\n"},
  };
  for (const auto& c : cases) {
    std::string s;
    append_mid_record(s, c.h0, c.mx, c.mn);
    EXPECT_EQ(s, c.text);
  }
}

// The pass's file is the same whatever the number of workers.
TEST(Openness, RecordsIdenticalForAnyWorkerCount) {
  testing::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const GridGeometry g = geometry_at(35.7, 150, 130);
  ElevationGrid grid(2200, 2200);
  fill_terrain(grid, g, 5);
  {
    TextOutput pts(1, "point.tmp");
    for (int pass = 0; pass < 2; ++pass)  // every cell twice: repeats are kept
      for (int r = g.grid_rows; r >= 1; --r)
        for (int c = 1; c <= g.grid_cols; ++c)
          if (grid.at(r, c) != -999.0f) {
            pts.print_int(r, Sep::none);
            pts.print(",", Sep::none);
            pts.print_int(c);
          }
    pts.close();
  }
  std::string first;
  Extremes first_e;
  for (unsigned workers : {1u, 2u, 7u, 0u}) {
    set_openness_workers(workers);
    const Extremes e = OPENNESS_PASS(grid, g, 1000, "w");
    const std::string bytes = testing::read_file(dir / "w.mid");
    std::filesystem::remove(dir / "w.mid");
    if (first.empty()) {
      first = bytes;
      first_e = e;
    } else {
      EXPECT_EQ(bytes, first) << workers << " workers";
      EXPECT_EQ(e.mean_max_hi, first_e.mean_max_hi);
      EXPECT_EQ(e.mean_min_lo, first_e.mean_min_lo);
    }
  }
  set_openness_workers(0);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\x1a');
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace morlan
