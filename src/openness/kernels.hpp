// The fast computation of the openness means: bit for bit what reference_openness gives, found
// with few arctangents and, where the processor has them, vector instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "openness/openness.hpp"
#include "openness/vectors.hpp"

namespace morlan {

// The eight directions of a pass with the tables of their samples, made once per pass.
class Rays {
 public:
  Rays(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8]);
  const GridGeometry& geometry() const { return g_; }
  const Direction& dir(int i) const { return dirs_[i]; }
  std::ptrdiff_t offset(int i) const { return offsets_[i]; }  // cells from sample k to k + 1
  const double* inv(int i) const { return inv_[i].data(); }   // 1 / (k step) by k
  // 2^64 / (k step) by k in single precision, where single_scan(): the scale keeps every
  // product of a nonzero difference of two floats by it clear of underflow.
  const float* scaled_inv(int i) const { return scaled_inv_[i].data(); }
  // Whether the slopes may be compared in single precision: every k step within a range
  // whose scaled inverses are normal floats.
  bool single_scan() const { return single_scan_; }
  // Columns whose samples lie inside the grid on either side, whatever the row.
  bool inside_columns(int first, int last) const;
  // The samples inside the grid for a point of the row in the inside columns.
  int samples_in_row(int i, int row) const;

 private:
  const GridGeometry& g_;
  Direction dirs_[8];
  std::ptrdiff_t offsets_[8];
  std::vector<double> inv_[8];
  std::vector<float> scaled_inv_[8];
  int reach_ = 0;
  bool single_scan_ = true;
};

// The means of points [begin, end) of a list of (row, column) pairs, each within the grid's
// subscripts, into out[begin, end): out[i] is reference_openness of pair i.
void fast_openness(const ElevationGrid& grid, const Rays& rays, const std::int16_t* cells,
                   std::size_t begin, std::size_t end, AnglePair* out);

}  // namespace morlan
