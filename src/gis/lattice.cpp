#include "gis/lattice.hpp"

#include <cmath>

namespace morlan::gis {

// A sheet's edges are multiples of the steps up to the single-precision twelfth of a degree
// in its latitudes: far below half a step, so rounding gives the lattice exactly.
LatticePoint sheet_origin(const SheetBounds& b) {
  return {std::llround(b.north * 2400), std::llround(b.west * 1600)};
}

double lattice_latitude(long long m) { return static_cast<double>(m) / 2400.0; }

}  // namespace morlan::gis
