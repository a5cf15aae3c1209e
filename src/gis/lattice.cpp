#include "gis/lattice.hpp"

#include <cmath>
#include <limits>

namespace morlan::gis {

// A sheet's edges are multiples of the steps up to the single-precision twelfth of a degree
// in its latitudes: far below half a step, so rounding gives the lattice exactly.
LatticePoint sheet_origin(const SheetBounds& b) {
  return {std::llround(b.north * 2400), std::llround(b.west * 1600)};
}

double Lattice::latitude(long long m) const {
  return cells_ ? static_cast<double>(2 * m + 1) / static_cast<double>(2 * rows_)
                : static_cast<double>(m) / static_cast<double>(rows_);
}

double Lattice::longitude(long long n) const {
  return cells_ ? static_cast<double>(2 * n + 1) / static_cast<double>(2 * cols_)
                : static_cast<double>(n) / static_cast<double>(cols_);
}

GeoTransform Lattice::transform(long long m, long long n) const {
  const double cols = static_cast<double>(cols_), rows = static_cast<double>(rows_);
  if (cells_)
    return {static_cast<double>(n) / cols, 1.0 / cols, 0.0, static_cast<double>(m + 1) / rows,
            0.0, -1.0 / rows};
  // The points are pixel centres: the corners lie half a step off them.
  return {static_cast<double>(2 * n - 1) / (2 * cols), 1.0 / cols, 0.0,
          static_cast<double>(2 * m + 1) / (2 * rows), 0.0, -1.0 / rows};
}

namespace {

// The indices i whose point, (i + 1/2) / k for cells and i / k for points, lies from lo to
// hi. The point is the double nearest it, as a bound typed on the point is: that bound takes
// it in.
std::pair<long long, long long> within(double lo, double hi, long long k, bool cells) {
  constexpr long long big = std::numeric_limits<long long>::max() / 4;
  auto point = [&](long long i) {
    return cells ? static_cast<double>(2 * i + 1) / static_cast<double>(2 * k)
                 : static_cast<double>(i) / static_cast<double>(k);
  };
  const double half = cells ? 0.5 : 0.0;
  long long first = -big, last = big;
  if (std::isfinite(lo)) {
    first = std::llround(std::ceil(lo * static_cast<double>(k) - half));
    while (point(first - 1) >= lo) --first;
    while (point(first) < lo) ++first;
  }
  if (std::isfinite(hi)) {
    last = std::llround(std::floor(hi * static_cast<double>(k) - half));
    while (point(last + 1) <= hi) ++last;
    while (point(last) > hi) --last;
  }
  return {first, last};
}

}  // namespace

std::pair<long long, long long> Lattice::rows_within(double lo, double hi) const {
  return within(lo, hi, rows_, cells_);
}

std::pair<long long, long long> Lattice::cols_within(double lo, double hi) const {
  return within(lo, hi, cols_, cells_);
}

}  // namespace morlan::gis
