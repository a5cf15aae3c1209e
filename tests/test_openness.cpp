#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "openness/arctangent.hpp"
#include "openness/kernels.hpp"
#include "openness/kernels_avx2.hpp"
#include "openness/kernels_avx512.hpp"
#include "openness/openness.hpp"
#include "run/console_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "support/internals.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

GridGeometry geometry_at(double lat, int rows, int cols) {
  GridGeometry g;
  g.data_ymin = g.data_ymax = lat;
  cell_sizes(g);
  g.grid_rows = static_cast<std::int16_t>(rows);
  g.grid_cols = static_cast<std::int16_t>(cols);
  return g;
}

// Rough terrain with what makes the fast paths work hardest, values as the disc gives them
// (tenths of a metre rounded to single precision): scattered gaps, a pit, a peak, a cliff
// (slopes far above 1), a plateau (many equal slopes, ties at 0), a ramp (equal slopes at
// every k) and a strip of ties between neighbours. Cells beyond the grid keep the 0 they were
// created with, so reading one would show.
void fill_terrain(ElevationGrid& grid, const GridGeometry& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> tenths(0, 30000);
  std::uniform_int_distribution<int> gap(0, 9);
  for (int r = 0; r <= g.grid_rows; ++r)
    for (int c = 0; c <= g.grid_cols; ++c) grid.at(r, c) = -999.0f;
  auto tenth = [](int t) { return static_cast<float>(t / 10.0L); };
  for (int r = 1; r <= g.grid_rows; ++r)
    for (int c = 1; c <= g.grid_cols; ++c) {
      const double smooth = 800 + 300 * std::sin(r * 0.21) * std::cos(c * 0.17);
      int t = static_cast<int>(smooth * 10) + tenths(rng) / 100;
      if (r % 17 < 4 && c % 23 < 9) t = 5000;                      // plateau
      if (r % 19 == 7) t = 2000 + 37 * c;                          // ramp along the row
      if (c % 29 == 3) t = 9000 + 10 * (r % 3);                    // ties between rows
      if (r % 31 == 11 && c % 5 == 0) t = 40000 - (c % 7) * 9000;  // cliffs
      grid.at(r, c) = gap(rng) == 0 ? -999.0f : tenth(t);
    }
  grid.at(g.grid_rows / 2, g.grid_cols / 2) = -50.0f;   // pit
  grid.at(g.grid_rows / 3, g.grid_cols / 3) = 4000.0f;  // peak
  grid.at(1, 1) = 10.0f;
  grid.at(g.grid_rows, g.grid_cols) = 10.0f;
}

// Every cell of the grid in row order, west to east: runs of consecutive columns.
std::vector<std::int16_t> cells_in_rows(const ElevationGrid& grid, const GridGeometry& g) {
  std::vector<std::int16_t> cells;
  for (int r = g.grid_rows; r >= 1; --r)
    for (int c = 1; c <= g.grid_cols; ++c)
      if (grid.at(r, c) != -999.0f) {
        cells.push_back(static_cast<std::int16_t>(r));
        cells.push_back(static_cast<std::int16_t>(c));
      }
  return cells;
}

// The fast means of one point, through the list form the pass uses.
AnglePair fast_point(const ElevationGrid& grid, const GridGeometry& g, int row, int col,
                     const Direction dirs[8]) {
  const std::int16_t cell[2] = {static_cast<std::int16_t>(row), static_cast<std::int16_t>(col)};
  AnglePair out;
  fast_openness(grid, g, dirs, cell, std::span<AnglePair>(&out, 1));
  return out;
}

// The tests that run at every vector level: one instance a level, skipped where the
// processor lacks the instructions, and the level that ran in the log.
class EveryVectorLevel : public ::testing::TestWithParam<Vectors> {
 protected:
  void SetUp() override {
    if (GetParam() > processor_vectors())
      GTEST_SKIP() << "this processor has no " << vectors_name(GetParam()) << " instructions";
    limit_vectors(GetParam());
    std::printf("vector level %s (the processor's best: %s)\n", vectors_name(vectors()),
                vectors_name(processor_vectors()));
  }
  void TearDown() override { limit_vectors(processor_vectors()); }
};
INSTANTIATE_TEST_SUITE_P(Levels, EveryVectorLevel,
                         ::testing::Values(Vectors::avx512, Vectors::avx2, Vectors::none),
                         [](const auto& info) { return std::string(vectors_name(info.param)); });

TEST(Openness, ReachesNear35North) {
  const GridGeometry g = geometry_at(35.0, 10, 10);
  struct Case {
    double distance;
    int ns, ew, diag;
  } cases[] = {{500, 11, 9, 7}, {1000, 22, 18, 14}, {250, 5, 4, 3}};
  for (const auto& c : cases) {
    const Reaches r = openness_reaches(g, c.distance);
    EXPECT_EQ(r.ns, c.ns) << c.distance;
    EXPECT_EQ(r.ew, c.ew) << c.distance;
    EXPECT_EQ(r.diag, c.diag) << c.distance;
  }
}

TEST_P(EveryVectorLevel, ArctangentRoundsAsTheHardwareDoes) {
  // Random arguments over many binades, both signs, with bits below double precision; the
  // table points and the midpoints between them; both sides of 1; the far ends.
  std::vector<long double> xs;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  for (int e = -30; e <= 10; ++e)
    for (int i = 0; i < 3000; ++i) {
      const long double x = std::ldexp(static_cast<long double>(unit(rng)), e) +
                            std::ldexp(static_cast<long double>(unit(rng)), e - 55);
      xs.push_back(i % 2 ? -x : x);
    }
  for (int i = 0; i <= 128; ++i) {
    xs.push_back(i / 128.0L);
    xs.push_back(128.0L / (i + 1));
    xs.push_back(std::nextafter(i / 128.0L, 2.0L));
  }
  for (long double x : {1.0L, std::nextafter(1.0L, 2.0L), std::nextafter(1.0L, 0.0L), 0x1p-301L,
                        0x1p-299L, 0x1p299L, 0x1p301L, 1e-4L, 127.99L, 128.01L, 1e6L, 0.5L, 2.0L})
    for (long double s : {1.0L, -1.0L}) xs.push_back(s * x);
  xs.push_back(0.0L);
  while (xs.size() % 8 != 0) xs.push_back(1.0L);
  // Each argument held exactly as the sum of two doubles, as the kernels hold slopes.
  std::vector<double> hi(xs.size()), lo(xs.size()), got(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    hi[i] = static_cast<double>(xs[i]);
    lo[i] = static_cast<double>(xs[i] - hi[i]);
  }
  fast_atans(hi.data(), lo.data(), got.data(), xs.size(), vectors());
  int differ = 0;
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (got[i] != static_cast<double>(std::atan(xs[i])) && ++differ <= 3)
      ADD_FAILURE() << static_cast<double>(xs[i]);
  EXPECT_EQ(differ, 0);
}

// The steps the vector levels work out in their registers, each against extended precision:
// where a lane is sure of its result it must be exact, and it must be sure of nearly all.
struct RegisterLevel {
  Vectors level;
  unsigned (*exact_slopes)(const double* h, const double* h0, const double* k, const double* step,
                           double* hi, double* lo);
  unsigned (*means)(const double* angles, const std::uint8_t* found, double* mean_max,
                    double* mean_min);
};
void PrintTo(const RegisterLevel& r, std::ostream* os) { *os << vectors_name(r.level); }
static_assert(avx2::lanes == avx512::lanes, "one layout of a group at either level");
class RegisterSteps : public ::testing::TestWithParam<RegisterLevel> {
 protected:
  void SetUp() override {
    if (GetParam().level > processor_vectors())
      GTEST_SKIP() << "this processor has no " << vectors_name(GetParam().level) << " instructions";
  }
};
INSTANTIATE_TEST_SUITE_P(
    Levels, RegisterSteps,
    ::testing::Values(RegisterLevel{Vectors::avx512, avx512::exact_slopes, avx512::means},
                      RegisterLevel{Vectors::avx2, avx2::exact_slopes, avx2::means}),
    [](const auto& info) { return std::string(vectors_name(info.param.level)); });

TEST_P(RegisterSteps, SlopesAsExtendedPrecisionRoundsThem) {
  // Elevations as the disc gives them, the steps of a few windows and odd ones, every k of
  // the reaches and beyond, and slopes the registers cannot be sure of.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> tenths(-9999, 99999), ks(1, 30);
  std::uniform_real_distribution<double> steps(10, 200);
  struct Case {
    float h, h0;
    int k;
    double step;
  };
  std::vector<Case> cases;
  for (double lat : {20.5, 35.0, 35.7, 45.4}) {
    const GridGeometry g = geometry_at(lat, 10, 10);
    const Reaches r = openness_reaches(g, 1000);
    for (int i = 0; i < 4000; ++i)
      cases.push_back({static_cast<float>(tenths(rng) / 10.0L),
                       static_cast<float>(tenths(rng) / 10.0L), ks(rng),
                       i % 3 == 0   ? g.cell_height_m
                       : i % 3 == 1 ? g.cell_width_m
                                    : r.step_diag_m});
  }
  for (int i = 0; i < 2000; ++i)
    cases.push_back({static_cast<float>(tenths(rng) / 10.0L),
                     static_cast<float>(tenths(rng) / 10.0L), ks(rng), steps(rng)});
  const std::size_t usual = cases.size();
  cases.push_back({1e30f, 1e-30f, 3, 46.2});     // the difference is not a double
  cases.push_back({100.5f, 0.25f, 3000, 46.2});  // k times the step is not a double
  cases.push_back({0.5f, 0.0f, 1, 0.5});         // a power of two
  cases.push_back({-2.0f, 1.0f, 3, 1.0});        // exactly -1
  while (cases.size() % avx512::lanes != 0) cases.push_back({1.0f, 0.0f, 1, 1.0});
  int differ = 0;
  std::size_t unsure_usual = 0;
  for (std::size_t at = 0; at < cases.size(); at += avx512::lanes) {
    alignas(64) double h[8], h0[8], k[8], step[8], hi[8], lo[8];
    for (int l = 0; l < 8; ++l) {
      const Case& c = cases[at + l];
      h[l] = c.h, h0[l] = c.h0, k[l] = c.k, step[l] = c.step;
    }
    const unsigned unsure = GetParam().exact_slopes(h, h0, k, step, hi, lo);
    for (int l = 0; l < 8; ++l) {
      const Case& c = cases[at + l];
      if (unsure >> l & 1) {
        if (at + l < usual) ++unsure_usual;
        continue;
      }
      const long double x =
          (static_cast<long double>(c.h) - c.h0) / (c.k * static_cast<long double>(c.step));
      const double want_hi = static_cast<double>(x), want_lo = static_cast<double>(x - want_hi);
      if ((hi[l] != want_hi || lo[l] != want_lo) && ++differ <= 3)
        ADD_FAILURE() << c.h << " " << c.h0 << " " << c.k << " " << c.step;
    }
  }
  EXPECT_EQ(differ, 0);
  // The first two unusual slopes cannot be formed in double arithmetic at all.
  alignas(64) double h[8] = {1e30f, 100.5f, 1, 1, 1, 1, 1, 1}, h0[8] = {1e-30f, 0.25f},
                     k[8] = {3, 3000, 1, 1, 1, 1, 1, 1}, step[8] = {46.2, 46.2, 1, 1, 1, 1, 1, 1},
                     hi[8], lo[8];
  EXPECT_EQ(GetParam().exact_slopes(h, h0, k, step, hi, lo) & 3u, 3u);
  EXPECT_LT(unsure_usual, usual / 100) << "the registers settle too few slopes";
}

// Sums whose rounding first to extended precision and then to a double differs from rounding
// straight to a double: the means must be those of extended precision.
TEST_P(RegisterSteps, MeansRoundAsExtendedPrecisionDoes) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  // Entry (2d + end) * 8 + lane, as the group kernels lay the angles out.
  struct Group {
    std::uint8_t found[8] = {};
    alignas(64) double angles[128] = {};
  };
  std::vector<AnglePair> points_dirs;  // eight directions a point, by the rule's layout
  std::vector<Group> groups;
  auto add = [&](const AnglePair dirs[8]) {
    if (points_dirs.size() % (8 * avx512::lanes) == 0) groups.emplace_back();
    Group& g = groups.back();
    const int l = static_cast<int>(points_dirs.size() / 8 % avx512::lanes);
    for (int d = 0; d < 8; ++d) {
      points_dirs.push_back(dirs[d]);
      if (dirs[d].max == -999) continue;
      g.found[d] |= static_cast<std::uint8_t>(1u << l);
      g.angles[16 * d + l] = dirs[d].max;
      g.angles[16 * d + 8 + l] = dirs[d].min;
    }
  };
  // Two directions whose sum rounds twice differently: searched, and one by hand.
  auto two = [&](double a, double b) {
    AnglePair dirs[8];
    dirs[0] = {a, b};
    dirs[1] = {b, a};
    add(dirs);
  };
  two(1 + 0x1p-52, 0x1p-53 - 0x1p-66);
  for (int found = 0; found < 40;) {
    const double a = angle(rng),
                 b = std::ldexp(angle(rng), -std::uniform_int_distribution<int>(1, 20)(rng));
    if (static_cast<double>(static_cast<long double>(a) + b) != a + b) two(a, b), ++found;
  }
  // Sums over none to eight directions. (A quotient by 3, 5, 6 or 7 has a periodic binary
  // expansion and never rounds twice differently.)
  for (int count = 0; count <= 8; ++count)
    for (int i = 0; i < 40; ++i) {
      AnglePair dirs[8];
      for (int d = 0; d < count; ++d) dirs[(d * 3 + i) % 8] = {angle(rng), angle(rng) * 0x1p-20};
      add(dirs);
    }
  std::size_t unsure_lanes = 0, lanes_checked = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    double mean_max[8], mean_min[8];
    const unsigned unsure =
        GetParam().means(groups[gi].angles, groups[gi].found, mean_max, mean_min);
    for (int l = 0; l < avx512::lanes; ++l) {
      const std::size_t point = gi * avx512::lanes + l;
      if (8 * point >= points_dirs.size()) break;
      ++lanes_checked;
      if (unsure >> l & 1) {
        ++unsure_lanes;
        continue;
      }
      const AnglePair want = direction_means(&points_dirs[8 * point]);
      EXPECT_EQ(mean_max[l], want.max) << "point " << point;
      EXPECT_EQ(mean_min[l], want.min) << "point " << point;
    }
  }
  EXPECT_LT(unsure_lanes, lanes_checked / 2) << "the registers settle too few means";
}

// The sums are stored as doubles from extended precision: 1 + 2^-52 plus 2^-53 - 2^-66 is
// 1 + 2^-52 in double arithmetic, but 1 + 2^-51 through extended precision (a midpoint, to
// even). Directions without data are left out of both counts.
TEST(Openness, MeansOfTheDirections) {
  const double a = 1 + 0x1p-52, b = 0x1p-53 - 0x1p-66;
  AnglePair dirs[8];
  dirs[2] = {a, b};
  dirs[6] = {b, a};
  AnglePair m = direction_means(dirs);
  EXPECT_EQ(m.max, 0.5 + 0x1p-52);
  EXPECT_EQ(m.min, 0.5 + 0x1p-52);
  dirs[7] = {0.25, -0.5};
  m = direction_means(dirs);
  EXPECT_EQ(m.max, static_cast<double>((1.25L + 0x1p-51L) / 3));
  EXPECT_EQ(m.min, static_cast<double>((0.5L + 0x1p-51L) / 3));
  const AnglePair none[8];
  m = direction_means(none);
  EXPECT_EQ(m.max, -999);
  EXPECT_EQ(m.min, 999);
}

// Every point alone, then runs of points along rows (eight at a time where they can be), by
// the kernels against the rule. The list also holds runs broken by a missing point, short
// runs, runs reaching the edges, and points on row or column 0.
TEST_P(EveryVectorLevel, PointsMatchTheRule) {
  for (double distance : {250.0, 500.0, 1000.0}) {
    const GridGeometry g = geometry_at(35.7, 61, 47);
    ElevationGrid grid(2200, 2200);
    fill_terrain(grid, g, static_cast<unsigned>(distance));
    Direction dirs[8];
    openness_directions(g, openness_reaches(g, distance), dirs);
    for (int r = 1; r <= g.grid_rows; ++r)
      for (int c = 1; c <= g.grid_cols; ++c) {
        if (grid.at(r, c) == -999.0f) continue;
        const AnglePair fast = fast_point(grid, g, r, c, dirs);
        const AnglePair reference = reference_openness(grid, g, r, c, dirs);
        ASSERT_EQ(fast.max, reference.max) << r << "," << c << " at " << distance;
        ASSERT_EQ(fast.min, reference.min) << r << "," << c << " at " << distance;
      }
  }
  for (double distance : {250.0, 1000.0}) {
    const GridGeometry g = geometry_at(35.7, 70, 90);
    ElevationGrid grid(2200, 2200);
    fill_terrain(grid, g, 3 + static_cast<unsigned>(distance));
    Direction dirs[8];
    openness_directions(g, openness_reaches(g, distance), dirs);
    std::vector<std::int16_t> cells = cells_in_rows(grid, g);
    for (std::int16_t extra : {0, 1, 2, 3}) cells.insert(cells.end(), {0, extra, extra, 0});
    std::vector<AnglePair> got(cells.size() / 2);
    fast_openness(grid, g, dirs, cells, got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const AnglePair reference = reference_openness(grid, g, cells[2 * i], cells[2 * i + 1], dirs);
      ASSERT_EQ(got[i].max, reference.max)
          << cells[2 * i] << "," << cells[2 * i + 1] << " at " << distance;
      ASSERT_EQ(got[i].min, reference.min)
          << cells[2 * i] << "," << cells[2 * i + 1] << " at " << distance;
    }
  }
}

// Slopes that differ by less than single precision tells apart, and heights at the far ends
// of single precision: planes nudged by a few units in the last place, a patch of heights
// near zero (down to subnormal floats) and one of huge heights, whose slopes overflow a
// single-precision product. Every point through the list form, runs of eight at a time.
TEST_P(EveryVectorLevel, NearTiesAndFarHeights) {
  const GridGeometry g = geometry_at(35.7, 48, 72);
  ElevationGrid grid(2200, 2200);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> nudge(-2, 2);
  for (int r = 0; r <= g.grid_rows; ++r)
    for (int c = 0; c <= g.grid_cols; ++c) {
      float h = static_cast<float>(300 + 3.7 * c - 2.9 * r);
      for (int n = nudge(rng); n != 0; n += n > 0 ? -1 : 1)
        h = std::nextafter(h, n > 0 ? 1e9f : -1e9f);
      if (r > 30 && c > 40 && c < 56) h = (c % 3 - 1) * std::ldexp(1.0f, -140 - r % 10);
      if (r < 10 && c > 50) h = (r + c) % 4 == 0 ? -1e30f : 1e30f;
      grid.at(r, c) = h;
    }
  for (double distance : {250.0, 1000.0}) {
    Direction dirs[8];
    openness_directions(g, openness_reaches(g, distance), dirs);
    const std::vector<std::int16_t> cells = cells_in_rows(grid, g);
    std::vector<AnglePair> got(cells.size() / 2);
    fast_openness(grid, g, dirs, cells, got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const AnglePair reference = reference_openness(grid, g, cells[2 * i], cells[2 * i + 1], dirs);
      ASSERT_EQ(got[i].max, reference.max)
          << cells[2 * i] << "," << cells[2 * i + 1] << " at " << distance;
      ASSERT_EQ(got[i].min, reference.min)
          << cells[2 * i] << "," << cells[2 * i + 1] << " at " << distance;
    }
  }
}

// Each direction alone: a cross of cells through the point, with data only on the named
// direction's line, flat but for a rise at the first sample and a drop at the last one inside
// the grid; the cell beyond the grid's edge (lower still, not a marker) does not count.
TEST(Openness, EachDirectionOfTheTable) {
  const GridGeometry g = geometry_at(35.0, 9, 9);
  Direction dirs[8];
  openness_directions(g, openness_reaches(g, 250), dirs);  // reaches 5, 4 and 3
  const int row = 5, col = 5;
  for (int d = 0; d < 8; ++d) {
    SCOPED_TRACE("direction " + std::to_string(d + 1));
    ElevationGrid grid(2200, 2200);
    for (int r = 0; r <= g.grid_rows; ++r)
      for (int c = 0; c <= g.grid_cols; ++c) grid.at(r, c) = -999.0f;
    grid.at(row, col) = 100.0f;
    const Direction& dir = dirs[d];
    // North and south reach 5 samples, one beyond the grid's 4 rows on either side.
    const int last = d == 0 || d == 2 ? 4 : dir.count;
    for (int k = 1; k <= dir.count; ++k) grid.at(row + k * dir.dr, col + k * dir.dc) = 100.0f;
    grid.at(row + dir.dr, col + dir.dc) = 130.0f;
    grid.at(row + last * dir.dr, col + last * dir.dc) = 40.0f;
    grid.at(row + (last + 1) * dir.dr, col + (last + 1) * dir.dc) = 0.0f;
    const long double step = dir.step;
    const double rise = static_cast<double>(std::atan(30.0L / step));
    const double drop = static_cast<double>(std::atan(-60.0L / (last * step)));
    for (int e = 0; e < 8; ++e) {
      const AnglePair a = DIRECTION_EXTREMES(grid, g, row, col, 100.0f, dirs[e]);
      EXPECT_EQ(a.max, e == d ? rise : -999) << e;
      EXPECT_EQ(a.min, e == d ? drop : 999) << e;
    }
    const AnglePair fast = fast_point(grid, g, row, col, dirs);
    EXPECT_EQ(fast.max, rise);
    EXPECT_EQ(fast.min, drop);
    // From a point one cell short of the edge in the direction's sense, only one sample lies
    // inside the grid; the cells beyond hold 0, which would be the minimum if read.
    const int r1 = dir.dr > 0 ? g.grid_rows - 1 : dir.dr < 0 ? 2 : 5;
    const int c1 = dir.dc > 0 ? g.grid_cols - 1 : dir.dc < 0 ? 2 : 5;
    grid.at(r1, c1) = 200.0f;
    grid.at(r1 + dir.dr, c1 + dir.dc) = 300.0f;
    const AnglePair edge = DIRECTION_EXTREMES(grid, g, r1, c1, 200.0f, dir);
    EXPECT_EQ(edge.max, static_cast<double>(std::atan(100.0L / step)));
    EXPECT_EQ(edge.min, edge.max);
    const AnglePair fast_edge = fast_point(grid, g, r1, c1, dirs);
    EXPECT_EQ(fast_edge.max, reference_openness(grid, g, r1, c1, dirs).max);
    EXPECT_EQ(fast_edge.min, reference_openness(grid, g, r1, c1, dirs).min);
  }
}

// The edge cases of the rule, each by the rule and by the kernels.
TEST(Openness, EdgesGapsPitsAndPeaks) {
  const GridGeometry g = geometry_at(35.0, 5, 5);
  ElevationGrid grid(2200, 2200);
  Direction dirs[8];
  openness_directions(g, openness_reaches(g, 500), dirs);
  const auto both = [&](int r, int c) {
    const AnglePair reference = reference_openness(grid, g, r, c, dirs);
    const AnglePair fast = fast_point(grid, g, r, c, dirs);
    EXPECT_EQ(fast.max, reference.max) << r << "," << c;
    EXPECT_EQ(fast.min, reference.min) << r << "," << c;
    return reference;
  };

  // Flat: every angle 0.
  for (int r = 0; r <= 5; ++r)
    for (int c = 0; c <= 5; ++c) grid.at(r, c) = (r == 0 || c == 0) ? -999.0f : 100.0f;
  AnglePair m = both(3, 3);
  EXPECT_EQ(m.max, 0.0);
  EXPECT_EQ(m.min, 0.0);

  // Row 1 uses five directions: south, south-east and south-west have no sample.
  grid.at(2, 3) = 200.0f;  // north of (1,3)
  m = both(1, 3);
  const double north = static_cast<double>(std::atan(100.0L / g.cell_height_m));
  EXPECT_EQ(m.max, static_cast<double>(static_cast<long double>(north) / 5));
  EXPECT_EQ(m.min, 0.0);
  grid.at(2, 3) = 100.0f;

  // Top-right corner: only south, west and south-west contribute.
  grid.at(5, 4) = 50.0f;  // west of (5,5)
  m = both(5, 5);
  const double west = static_cast<double>(std::atan(-50.0L / g.cell_width_m));
  EXPECT_EQ(m.min, static_cast<double>(static_cast<long double>(west) / 3));
  grid.at(5, 4) = 100.0f;

  // A gap does not end a direction: the cell beyond it counts.
  grid.at(3, 4) = -999.0f;
  grid.at(3, 5) = 400.0f;
  const AnglePair east = DIRECTION_EXTREMES(grid, g, 3, 3, 100.0f, dirs[1]);
  EXPECT_EQ(east.max, static_cast<double>(
                          std::atan(300.0L / (2 * static_cast<long double>(g.cell_width_m)))));
  EXPECT_EQ(east.min, east.max);
  both(3, 3);
  grid.at(3, 4) = 100.0f;
  grid.at(3, 5) = 100.0f;

  // A pit: every angle up, both values positive. A peak: both negative.
  grid.at(3, 3) = 0.0f;
  m = both(3, 3);
  EXPECT_GT(m.max, 0.0);
  EXPECT_GT(m.min, 0.0);
  grid.at(3, 3) = 500.0f;
  m = both(3, 3);
  EXPECT_LT(m.max, 0.0);
  EXPECT_LT(m.min, 0.0);

  // A lone point: no direction has data, the markers remain and the record shows 0.
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 5; ++c) grid.at(r, c) = -999.0f;
  grid.at(3, 3) = 12.5f;
  m = both(3, 3);
  EXPECT_EQ(m.max, -999);
  EXPECT_EQ(m.min, 999);
  std::string rec;
  MID_RECORD(rec, 12.5f, m.max, m.min);
  EXPECT_EQ(rec, "12.5,0.0,0.0,0.00,0.0000,0.0000\r\n");
}

TEST(MidRecord, Layout) {
  struct Case {
    float h0;
    double mx, mn;
    const char* text;
  } cases[] = {
      {123.4f, 0.12344, -0.05, "123.4,0.0,0.0,0.00,0.1234,-0.0500\r\n"},
      {-99.9f, 0.3, 0.00005, "-99.9,0.0,0.0,0.00,0.3000,0.0001\r\n"},
      {0.0f, 1.5707, -1.5707, "0,0.0,0.0,0.00,1.5707,-1.5707\r\n"},
      {1234.5f, -999, 999, "1234.5,0.0,0.0,0.00,0.0000,0.0000\r\n"},
  };
  for (const auto& c : cases) {
    std::string s;
    MID_RECORD(s, c.h0, c.mx, c.mn);
    EXPECT_EQ(s, c.text);
  }
}

// The quick field forms agree with the number rendering wherever they answer, and answer for
// the usual values: elevations in tenths and angles away from a half of the last decimal.
TEST(MidRecord, QuickFieldsMatchTheRendering) {
  auto without_blanks = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> tenths(-99999, 999999);
  std::uniform_real_distribution<double> any_angle(-1.6, 1.6);
  std::uniform_int_distribution<std::uint32_t> bits;
  int tenths_taken = 0, angles_taken = 0;
  for (int i = 0; i < 200000; ++i) {
    // Elevations as the grid holds them, then arbitrary singles (NaN and infinities aside).
    float h = static_cast<float>(tenths(rng) / 10.0L);
    if (i % 4 == 3) {
      const std::uint32_t b = bits(rng);
      std::memcpy(&h, &b, sizeof h);
      if (!std::isfinite(h)) continue;
    }
    std::string quick;
    if (detail::append_tenths(quick, h)) {
      ++tenths_taken;
      ASSERT_EQ(quick, without_blanks(numtext::free_single(h))) << h;
    } else {
      ASSERT_TRUE(i % 4 == 3 || h == 0) << h;
    }
    // Angles, then values on or next to a half of the fourth decimal, then wide values.
    double x = any_angle(rng);
    if (i % 3 == 1) x = std::nextafter((std::floor(x * 10000) + 0.5) / 10000, i % 2 ? 2.0 : -2.0);
    if (i % 7 == 5) x *= 1e5;
    std::string q2;
    if (detail::append_angle(q2, x)) {
      ++angles_taken;
      ASSERT_EQ(q2, without_blanks(numtext::format(x, "##.####"))) << x;
    }
  }
  EXPECT_GT(tenths_taken, 140000);
  EXPECT_GT(angles_taken, 100000);
  for (double x : {-0.0, 0.0, -0.00004, 0.00005, -0.00005, 1.57079, -1.57079}) {
    std::string q;
    if (detail::append_angle(q, x)) {
      EXPECT_EQ(q, without_blanks(numtext::format(x, "##.####"))) << x;
    }
  }
}

// The pass in a folder of its own, with the console on a file.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::set_utf8_edge(false);
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    close_all_channels();
    set_worker_count(0);
    limit_vectors(processor_vectors());
    std::filesystem::current_path(cwd_);
  }
  static void write_points(const std::vector<std::int16_t>& cells) {
    TextOutput pts(1, "point.tmp");
    for (std::size_t i = 0; i < cells.size(); i += 2) {
      pts.print_int(cells[i], Sep::none);
      pts.print(",", Sep::none);
      pts.print_int(cells[i + 1]);
    }
    pts.close();
  }
  // Runs the pass and returns what it printed; the error number, or 0, in error.
  static std::string run_pass(const ElevationGrid& grid, const GridGeometry& g, int& error,
                              Extremes* e = nullptr, KnownMid* written = nullptr) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    FILE* out = std::fopen("console.out", "wb");
    ::dup2(::fileno(out), 1);
    error = 0;
    try {
      ConsoleObserver console_run;
      OPENNESS_PASS(grid, g, 1000, "w", console_run, nullptr, written);
      if (e) *e = MID_EXTREMES("w", written);
    } catch (const RunError& err) {
      error = err.number();
      close_all_channels();
    }
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(out);
    return testing::read_file("console.out");
  }
  // The records the rule gives for the cells.
  static std::string reference_records(const ElevationGrid& grid, const GridGeometry& g,
                                       const std::vector<std::int16_t>& cells) {
    Direction dirs[8];
    openness_directions(g, openness_reaches(g, 1000), dirs);
    std::string text;
    for (std::size_t i = 0; i < cells.size(); i += 2) {
      const AnglePair m = reference_openness(grid, g, cells[i], cells[i + 1], dirs);
      MID_RECORD(text, grid.at(cells[i], cells[i + 1]), m.max, m.min);
    }
    return text;
  }

  testing::TempDir dir_;
  std::filesystem::path cwd_;
};

// The file is the rule's, whatever the number of workers and the
// vector instructions; repeated cells give repeated records.
TEST_F(PassTest, RecordsIdenticalForAnyWorkerCount) {
  const GridGeometry g = geometry_at(35.7, 150, 130);
  ElevationGrid grid(2200, 2200);
  fill_terrain(grid, g, 5);
  std::vector<std::int16_t> cells = cells_in_rows(grid, g);
  cells.insert(cells.end(), cells.begin(), cells.begin() + 2 * 300);  // repeats are kept
  write_points(cells);
  const std::string expected = reference_records(grid, g, cells) + "\x1A";

  struct Setting {
    unsigned workers;
    Vectors vectors;
  };
  for (const Setting s :
       {Setting{1, Vectors::avx2}, Setting{2, Vectors::avx2}, Setting{7, Vectors::avx2},
        Setting{0, Vectors::none}, Setting{0, Vectors::avx2}, Setting{1, Vectors::avx512},
        Setting{0, Vectors::avx512}}) {
    SCOPED_TRACE(std::to_string(s.workers) + " workers, level " +
                 std::to_string(static_cast<int>(s.vectors)));
    set_worker_count(s.workers);
    limit_vectors(s.vectors);
    std::printf("%u workers, vector level %s\n", s.workers, vectors_name(vectors()));
    int error = 0;
    Extremes e;
    run_pass(grid, g, error, &e);
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(testing::read_file(dir_ / "w.mid") == expected);
    EXPECT_LT(e.mean_max_lo, e.mean_max_hi);
    EXPECT_LT(e.mean_min_lo, e.mean_min_hi);
    std::filesystem::remove(dir_ / "w.mid");
  }
}

TEST_F(PassTest, ProgressMarksInReadingOrder) {
  // A mark when the row changes onto a multiple of 50, the first point included.
  const GridGeometry g = geometry_at(35.7, 120, 5);
  ElevationGrid grid(2200, 2200);
  fill_terrain(grid, g, 9);
  const std::vector<std::int16_t> cells = {50, 1, 50, 2, 100, 1, 49,  3,
                                           50, 4, 51, 1, 100, 2, 100, 3};
  write_points(cells);
  int error = 0;
  const std::string console = run_pass(grid, g, error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(console, codepage::sjis("開度計算処理中（時間がかかります。）") + "\r\n * * * *");
  EXPECT_EQ(testing::read_file(dir_ / "w.mid"), reference_records(grid, g, cells) + "\x1A");
}

// What the pass keeps of the records it writes is what field input reads from the file, for
// MID_EXTREMES and the readers after it; once the file is written over, the text is read.
TEST_F(PassTest, WrittenRecordsReadAsTheText) {
  const GridGeometry g = geometry_at(35.7, 300, 260);
  ElevationGrid grid(2200, 2200);
  fill_terrain(grid, g, 4);
  write_points(cells_in_rows(grid, g));
  set_worker_count(5);
  KnownMid written;
  int error = 0;
  Extremes kept_extremes;
  run_pass(grid, g, error, &kept_extremes, &written);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(written.usable());
  const Extremes text_extremes = MID_EXTREMES("w");
  EXPECT_EQ(std::memcmp(&kept_extremes, &text_extremes, sizeof text_extremes), 0);
  // Fields 5 and 6 of every record, and how many came from what was kept.
  const auto angles = [&](bool through_kept, std::size_t& taken) {
    TextInput in(1, "w.mid");
    MidReader reader(in, through_kept ? &written : nullptr);
    std::vector<double> fields(6 * 5000), out;
    while (const std::size_t n = reader.records(fields)) {
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(fields[6 * i + 4]);
        out.push_back(fields[6 * i + 5]);
      }
    }
    taken = reader.taken();
    in.close();
    return out;
  };
  std::size_t taken = 0, none = 0;
  const std::vector<double> text = angles(false, none);
  const std::size_t records = text.size() / 2;
  ASSERT_GT(records, 70000u);
  EXPECT_TRUE(angles(true, taken) == text);
  EXPECT_GT(taken, records * 9 / 10);
  // One digit of a record written over in place: the file's length stays.
  std::string bytes = testing::read_file(dir_ / "w.mid");
  const std::size_t at = bytes.find("\r\n", bytes.size() / 2) - 1;
  bytes[at] = bytes[at] == '1' ? '2' : '1';
  {
    std::FILE* f = std::fopen("w.mid", "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::vector<double> changed = angles(false, none);
  ASSERT_NE(changed, text);
  EXPECT_TRUE(angles(true, taken) == changed);
  EXPECT_EQ(taken, 0u);
}

// The later readers of the openness file get the records as field input reads them, bit for
// bit: from what MID_EXTREMES kept where the bytes are the same, from the text where the file
// was changed since, with the same error at the same record.
TEST_F(PassTest, KeptRecordsReadAsTheText) {
  std::mt19937_64 gen(3);
  std::string text;
  std::vector<std::size_t> starts;
  for (int i = 0; i < 400000; ++i) {
    starts.push_back(text.size());
    const auto angle = [&] {
      const int k = static_cast<int>(gen() % 6) == 0 ? 0 : static_cast<int>(gen() % 31417) - 15708;
      // Tiny negatives round to -0.0000, which reads as -0.
      return k == 0 && gen() % 2 == 0 ? -0.00001 : k / 10000.0 + 0.00003;
    };
    MID_RECORD(text, static_cast<float>(gen() % 30000) / 10, angle(), angle());
  }
  const std::string record = text.substr(starts[1000], starts[1001] - starts[1000]);
  struct Variant {
    const char* what;
    std::string text;
  };
  const std::size_t mid = starts[200000];
  std::string digit = text;
  char& last_digit = digit[starts[123457] - 3];  // of field 6, before the CR LF
  last_digit = last_digit == '1' ? '2' : '1';
  const Variant variants[] = {
      {"unchanged", text},
      {"a digit changed", digit},
      {"a record more", text.substr(0, mid) + record + text.substr(mid)},
      {"a record fewer", text.substr(0, mid) + text.substr(starts[200001])},
      {"cut short", text.substr(0, starts[300000])},
      {"records added", text + record + record},
      {"a damaged record", text.substr(0, mid) + "1,x\r\n" + text.substr(mid)},
  };
  set_worker_count(16);
  // Fields 5 and 6 of every record and the error that ended the reading.
  struct Read {
    std::vector<double> values;
    int error = 0;
  };
  const auto read_all = [](auto&& next) {
    Read r;
    std::vector<double> fields(6 << 16);
    try {
      while (const std::size_t n = next(fields)) {
        for (std::size_t i = 0; i < n; ++i) {
          r.values.push_back(fields[6 * i + 4]);
          r.values.push_back(fields[6 * i + 5]);
        }
      }
    } catch (const RunError& e) {
      r.error = e.number();
      close_all_channels();
    }
    return r;
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    testing::write_file(dir_ / "w.mid", text + "\x1A");
    KnownMid known;
    MID_EXTREMES("w", &known);
    ASSERT_TRUE(known.usable());
    testing::write_file(dir_ / "w.mid", v.text + "\x1A");
    const Read expected = read_all(
        [in = std::make_shared<TextInput>(1, "w.mid")](auto& f) { return in->records(f, 6, 4); });
    std::size_t taken = 0;
    const Read got = read_all([&, in = std::make_shared<TextInput>(1, "w.mid"),
                               reader = std::shared_ptr<MidReader>()](auto& f) mutable {
      if (!reader) reader = std::make_shared<MidReader>(*in, &known);
      const std::size_t n = reader->records(f);
      taken = reader->taken();
      return n;
    });
    EXPECT_EQ(got.error, expected.error);
    ASSERT_EQ(got.values.size(), expected.values.size());
    EXPECT_EQ(
        std::memcmp(got.values.data(), expected.values.data(), got.values.size() * sizeof(double)),
        0);
    // What can be taken is taken: all of it unchanged, most of it after a change.
    if (v.text == text) {
      EXPECT_EQ(taken, starts.size());
    } else {
      EXPECT_GT(taken, starts.size() / 3);
    }
    close_all_channels();
  }
  set_worker_count(0);
}

// MID_EXTREMES reads the records as field input reads them, whatever the shape of a line
// among the ones the openness pass writes: the same extremes (the sign of a zero included),
// the same error, and what it keeps, when it keeps anything, reads back as the text.
TEST_F(PassTest, ExtremesOfOddLinesAreThoseOfFieldInput) {
  std::mt19937_64 gen(5);
  std::string plain;
  for (int i = 0; i < 300000; ++i) {
    const auto angle = [&] {
      return static_cast<double>(static_cast<int>(gen() % 2001) - 1000) / 10000;
    };
    MID_RECORD(plain, static_cast<float>(gen() % 30000) / 10, angle(), angle());
  }
  const std::size_t at = plain.find("\r\n", 250000 * 33) + 2;  // in the second buffer
  struct Case {
    const char* what;
    std::string odd;
    int error;  // of field input
    bool kept;  // whether the values are kept
  };
  const Case cases[] = {
      {"none", "", 0, true},
      {"elevation .5 and -.5", ".5,0.0,0.0,0.00,0.2000,0.1000\r\n-.5,0.0,0.0,0.00,0.1,0.1\r\n", 0,
       true},
      {"the greatest below-ground value unrounded", "1,0.0,0.0,0.00,0.0100,0.12345\r\n", 0, false},
      {"the least above-ground value -0", "1,0.0,0.0,0.00,-0.0000,0.0000\r\n", 0, true},
      {"an angle without a code", "1,0.0,0.0,0.00,3.5000,0.0000\r\n", 0, false},
      {"an exponent", "1.5E+07,0.0,0.0,0.00,-0.2000,0.0000\r\n", 0, true},
      {"blanks", " 12.5 , 0.0 ,0.0,0.00, -0.1500 ,0.1500\r\n", 0, true},
      {"a semicolon for a comma", "1,0.0,0.0,0.00,0.0100;0.1234\r\n", 54, false},
      {"a field fewer", "12.5,0.0,0.0,0.00,0.1500\r\n", 54, false},
      {"no number", "12.5,0.0,0.0,0.00,x,0.1500\r\n", 58, false},
  };
  set_worker_count(16);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string text = plain.substr(0, at) + k.odd + plain.substr(at);
    testing::write_file(dir_ / "w.mid", text + "\x1A");
    // Field by field, record by record.
    Extremes expected;
    std::vector<double> values;
    int expected_error = 0;
    try {
      TextInput in(1, "w.mid");
      while (!in.eof()) {
        for (int f = 0; f < 4; ++f) in.field_double();
        const double max = in.field_double(), min = in.field_double();
        values.push_back(max);
        values.push_back(min);
        if (max > expected.mean_max_hi) expected.mean_max_hi = max;
        if (min > expected.mean_min_hi) expected.mean_min_hi = min;
        if (max < expected.mean_max_lo) expected.mean_max_lo = max;
        if (min < expected.mean_min_lo) expected.mean_min_lo = min;
      }
    } catch (const RunError& e) {
      expected_error = e.number();
    }
    close_all_channels();
    EXPECT_EQ(expected_error, k.error);
    KnownMid known;
    try {
      const Extremes e = MID_EXTREMES("w", &known);
      EXPECT_EQ(expected_error, 0);
      const double got[] = {e.mean_max_lo, e.mean_max_hi, e.mean_min_lo, e.mean_min_hi};
      const double want[] = {expected.mean_max_lo, expected.mean_max_hi, expected.mean_min_lo,
                             expected.mean_min_hi};
      EXPECT_EQ(std::memcmp(got, want, sizeof got), 0)
          << got[0] << " " << got[1] << " " << got[2] << " " << got[3];
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), expected_error);
      close_all_channels();
    }
    if (expected_error != 0) continue;  // the run ends there
    EXPECT_EQ(known.usable(), k.kept);
    if (!known.usable()) continue;
    TextInput in(1, "w.mid");
    MidReader reader(in, &known);
    std::vector<double> fields(6 << 16), read;
    while (const std::size_t n = reader.records(fields)) {
      for (std::size_t i = 0; i < n; ++i) {
        read.push_back(fields[6 * i + 4]);
        read.push_back(fields[6 * i + 5]);
      }
    }
    // All but the odd line and the few records read with it by field input.
    EXPECT_GT(reader.taken() + 300, values.size() / 2);
    ASSERT_EQ(read.size(), values.size());
    EXPECT_EQ(std::memcmp(read.data(), values.data(), read.size() * sizeof(double)), 0);
    close_all_channels();
  }
  set_worker_count(0);
}

// Of equal extremes the first stays, as the record by record tests leave it: -0.0000 before
// 0.0000 keeps the greatest above-ground value at -0, and 0.0000 before -0.0000 the least
// below-ground value at +0, with the two far apart in a long file.
TEST_F(PassTest, ExtremesKeepTheFirstOfEqualValues) {
  std::string text;
  for (int i = 0; i < 300000; ++i) {
    const bool early = i < 1000;
    MID_RECORD(text, 1.5f, early ? -0.00001 : (i == 250000 ? 0.0 : -0.5),
               early ? 0.0 : (i == 250000 ? -0.00001 : 0.5));
  }
  testing::write_file(dir_ / "w.mid", text + "\x1A");
  set_worker_count(16);
  KnownMid known;
  const Extremes e = MID_EXTREMES("w", &known);
  set_worker_count(0);
  EXPECT_EQ(e.mean_max_hi, 0.0);
  EXPECT_TRUE(std::signbit(e.mean_max_hi));
  EXPECT_EQ(e.mean_max_lo, -0.5);
  EXPECT_EQ(e.mean_min_lo, 0.0);
  EXPECT_FALSE(std::signbit(e.mean_min_lo));
  EXPECT_EQ(e.mean_min_hi, 0.5);
}

TEST_F(PassTest, FaultsKeepTheRecordsBeforeThem) {
  // A cell outside the grid's subscripts and a line that holds no number: the records before
  // the fault are in the file, and its mark was printed.
  const GridGeometry g = geometry_at(35.7, 60, 60);
  ElevationGrid grid(2200, 2200);
  fill_terrain(grid, g, 11);
  const std::vector<std::int16_t> good = {10, 10, 11, 10, 12, 10};
  const std::string good_lines = " 10 , 10 \r\n 11 , 10 \r\n 12 , 10 \r\n";
  struct Case {
    const char* bad_line;
    int error;
  };
  for (const Case& k : {Case{" 2250 , 3 ", 9}, Case{" 12 ,-1 ", 9}, Case{" 12 ,x", 58}}) {
    SCOPED_TRACE(k.bad_line);
    testing::write_file(dir_ / "point.tmp", good_lines + k.bad_line + "\r\n 20 , 20 \r\n\x1A");
    int error = 0;
    run_pass(grid, g, error);
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(frame::statement(), stmt::openness_read);
    EXPECT_EQ(testing::read_file(dir_ / "w.mid"), reference_records(grid, g, good) + "\x1A");
    std::filesystem::remove(dir_ / "w.mid");
  }
  // Far into the file, after whole chunks: the records before it are written first, and the
  // report still names the reading.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += " 10 , 10 \r\n";
  testing::write_file(dir_ / "point.tmp", many + " 12 ,x\r\n\x1A");
  int error = 0;
  run_pass(grid, g, error);
  EXPECT_EQ(error, 58);
  EXPECT_EQ(frame::statement(), stmt::openness_read);
  const std::string one = reference_records(grid, g, {10, 10});
  std::string expected;
  for (int i = 0; i < 70000; ++i) expected += one;
  EXPECT_TRUE(testing::read_file(dir_ / "w.mid") == expected + "\x1A");
}

}  // namespace
}  // namespace morlan
