// The bounds-checked two-dimensional grid of the system's arrays.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "runtime/frame.hpp"

namespace morlan {

// A grid with subscripts 0..rows_ub and 0..cols_ub, zero-filled; at() raises error 9
// outside the bounds. Rows are contiguous.
template <class T>
class Grid2D {
 public:
  Grid2D(int rows_ub, int cols_ub)
      : rows_(rows_ub + 1), cols_(cols_ub + 1), cells_(zeroed(size())) {}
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
  T* row(int r) { return cells_.get() + static_cast<std::size_t>(r) * stride(); }
  const T* row(int r) const { return cells_.get() + static_cast<std::size_t>(r) * stride(); }
  T* data() { return cells_.get(); }
  const T* data() const { return cells_.get(); }

 private:
  void check(int r, int c) const {
    if (r < 0 || r >= rows_ || c < 0 || c >= cols_) raise_error(9);
  }
  // The zeros of a large grid come from the system as it maps the memory: its pages are
  // written first by whoever fills them, on whatever thread, not all on the one that makes it.
  static_assert(std::is_arithmetic_v<T>, "zero bits are a zero value");
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  static std::unique_ptr<T[], Free> zeroed(std::size_t n) {
    T* p = static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], Free>(p);
  }
  std::size_t size() const {
    return static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  }
  int rows_;
  int cols_;
  std::unique_ptr<T[], Free> cells_;
};

}  // namespace morlan
