// Above-ground and below-ground openness of every point.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "extraction/grid.hpp"
#include "openness/mid_file.hpp"
#include "runtime/known_records.hpp"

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
// The rule itself, one arctangent per sample: the reference the fast kernels
// (openness/kernels.hpp) must equal bit for bit.
AnglePair DIRECTION_EXTREMES(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, float h0, const Direction& d);
// The means of the eight directions' extremes over those that have them: (-999, 999) when
// none has.
AnglePair direction_means(const AnglePair dirs[8]);
// The means of one point by the rule: DIRECTION_EXTREMES eight times, then direction_means.
AnglePair reference_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, const Direction dirs[8]);

// Workers for the pass (set_worker_count of runtime/parallel.hpp).
unsigned openness_workers();

// Receives the means of the points as the pass computed them, before their rounding into the
// records: cells holds (row, column) pairs, means[i] is the pair of cells 2i, 2i + 1. Called
// on the thread that writes the records, a chunk at a time in the order of "point.tmp".
using OpennessValues =
    std::function<void(std::span<const std::int16_t> cells, std::span<const AnglePair> means)>;

class RunObserver;
// Computes every point of "point.tmp" into <out_name>.mid; hands the means to where the
// observer asks for them. Cells are taken from cells, if given, where "point.tmp" is as
// LOAD_GRID left it; the records written are kept in written, if given.
void OPENNESS_PASS(const ElevationGrid& grid, const GridGeometry& g, double openness_distance,
                   std::string_view out_name, RunObserver& run, const KnownRecords* cells = nullptr,
                   KnownMid* written = nullptr);

}  // namespace morlan
