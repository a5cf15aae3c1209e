// The bounds-checked two-dimensional grid of the system's arrays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/first_touch.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan {

// A grid with subscripts 0..rows_ub and 0..cols_ub, zero-filled; at() raises error 9
// outside the bounds. Rows are contiguous.
template <class T>
class Grid2D {
 public:
  Grid2D(int rows_ub, int cols_ub)
      : rows_(rows_ub + 1), cols_(cols_ub + 1),
        cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), T{}) {}
  // Every cell fill, the rows shared out among the workers: the first touch of a large
  // grid's pages is most of its making.
  Grid2D(int rows_ub, int cols_ub, T fill, OnAllWorkers)
      : rows_(rows_ub + 1), cols_(cols_ub + 1),
        cells_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_)) {
    parallel_pieces(cells_.size(), std::size_t{1} << 16,
                    [&](unsigned, std::size_t begin, std::size_t end) {
                      std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(begin),
                                cells_.begin() + static_cast<std::ptrdiff_t>(end), fill);
                    });
  }
  int rows_ub() const { return rows_ - 1; }
  int cols_ub() const { return cols_ - 1; }
  std::size_t stride() const { return static_cast<std::size_t>(cols_); }
  T& at(int r, int c) {
    check(r, c);
    return cells_[static_cast<std::size_t>(r) * stride() + static_cast<std::size_t>(c)];
  }
  const T& at(int r, int c) const {
    check(r, c);
    return cells_[static_cast<std::size_t>(r) * stride() + static_cast<std::size_t>(c)];
  }
  // Unchecked row access for loops that have checked their own bounds.
  T* row(int r) { return cells_.data() + static_cast<std::size_t>(r) * stride(); }
  const T* row(int r) const { return cells_.data() + static_cast<std::size_t>(r) * stride(); }
  T* data() { return cells_.data(); }
  const T* data() const { return cells_.data(); }

 private:
  void check(int r, int c) const {
    if (r < 0 || r >= rows_ || c < 0 || c >= cols_) raise_error(9);
  }
  int rows_;
  int cols_;
  std::vector<T, UnsetAllocator<T>> cells_;
};

}  // namespace morlan
