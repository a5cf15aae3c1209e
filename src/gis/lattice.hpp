// The mesh lattice: every point of the 50 m disc is a lattice point (m, n), m the 1.5"
// steps of latitude north of the equator, n the 2.25" steps of longitude east of Greenwich.
// Any two areas of one disc share this pixel grid.
#pragma once

#include "extraction/extract.hpp"
#include "gis/geo.hpp"

namespace morlan::gis {

struct LatticePoint {
  long long m = 0, n = 0;
};
// The lattice point of data row 1, column 1 of a sheet (its north-west point); row r and
// column c lie at (m - (r - 1), n + (c - 1)).
LatticePoint sheet_origin(const SheetBounds& b);
// The latitude of lattice row m in degrees, for the cell sizes of a row.
double lattice_latitude(long long m);

}  // namespace morlan::gis
