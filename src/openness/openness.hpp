// Above-ground and below-ground openness of every point.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "extraction/grid.hpp"
#include "openness/mid_file.hpp"

namespace morlan {

struct Reaches {
  std::int16_t ns = 0, ew = 0, diag = 0;
  double step_diag_m = 0;
};
Reaches openness_reaches(const GridGeometry& g, double openness_distance);

// One of the eight directions: row and column increments, horizontal step, sample count.
struct Direction {
  int dr = 0, dc = 0;
  double step = 0;
  int count = 0;
};
// The eight directions in their order: north, east, south, west, NE, SE, SW, NW.
void openness_directions(const GridGeometry& g, const Reaches& r, Direction out[8]);

// The largest and smallest elevation angle along one direction; (-999, 999) when no
// sample inside the grid has data.
struct AnglePair {
  double max = -999, min = 999;
};
AnglePair DIRECTION_EXTREMES(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, float h0, const Direction& d);

// Means over the directions that contributed: (-999, 999) when none did.
AnglePair point_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                         int cell_col, const Direction dirs[8]);

// The means of a list of points, cells holding (row, column) pairs, each within the grid's
// subscripts: out[i] is point_openness of pair i.
void points_openness(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8],
                     std::span<const std::int16_t> cells, std::span<AnglePair> out);

// Workers for the pass: 0 means one per hardware thread.
void set_openness_workers(unsigned n);
unsigned openness_workers();

// Receives the means of the points as the pass computed them, before their rounding into the
// records: cells holds (row, column) pairs, means[i] is the pair of cells 2i, 2i + 1. Called
// on the thread that writes the records, a chunk at a time in the order of "point.tmp".
using OpennessValues =
    std::function<void(std::span<const std::int16_t> cells, std::span<const AnglePair> means)>;

// Computes every point of "point.tmp" into <out_name>.mid; hands the means to values, if given.
void OPENNESS_PASS(const ElevationGrid& grid, const GridGeometry& g, double openness_distance,
                   std::string_view out_name, const OpennessValues& values = {});

namespace detail {
// The arctangent in extended precision rounded to a double, as (double)atanl(x) gives it.
double rounded_atan(long double x);
// The vector instructions the computation uses: the processor's best unless limited (the
// results are the same with any).
enum class Vectors { none, avx2, avx512 };
Vectors vectors();
void limit_vectors(Vectors most);
// Steps of the computation on their own, with the vector instructions in use, for the tests:
// the slope (h - h0) / (k step) in extended precision as the exact sum hi + lo, and the means
// of the angles (2d the largest, 2d + 1 the smallest of direction d) over the directions
// with any[d].
void exact_slope(float h, float h0, int k, double step, double& hi, double& lo);
AnglePair angle_means(const bool any[8], const double angles[16]);
}  // namespace detail

}  // namespace morlan
