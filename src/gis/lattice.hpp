// The lattices an area lies on. Every point of the 50 m disc is a lattice point (m, n), m the
// 1.5" steps of latitude north of the equator, n the 2.25" steps of longitude east of
// Greenwich. The elevation models of today are cells: cell (m, n) of a lattice of k a degree
// spans latitudes m/k to (m + 1)/k and longitudes n/k to (n + 1)/k. Any two areas of one
// lattice share its pixel grid.
#pragma once

#include "extraction/extract.hpp"
#include "gis/geo.hpp"

namespace morlan::gis {

struct LatticePoint {
  long long m = 0, n = 0;
};

class Lattice {
 public:
  Lattice() : Lattice(2400, 1600, false) {}
  // The disc's points, 2400 rows and 1600 columns a degree.
  static Lattice mesh_points() { return Lattice(2400, 1600, false); }
  // Cells of per_degree a degree each way (18000 for 0.2", 9000 for 0.4").
  static Lattice cells(long long per_degree) { return Lattice(per_degree, per_degree, true); }

  long long rows_per_degree() const { return rows_; }
  long long cols_per_degree() const { return cols_; }
  bool of_cells() const { return cells_; }
  // Where the point of row m (the centre of cell row m) lies, in degrees.
  double latitude(long long m) const;
  double longitude(long long n) const;
  // One step in seconds of arc, for the cell sizes in metres.
  long double lat_seconds() const { return 3600.0L / rows_; }
  long double lon_seconds() const { return 3600.0L / cols_; }
  // The pixel corners of a raster whose upper-left pixel is lattice row m, column n: each
  // number one division of exact integers, the double nearest the lattice line.
  GeoTransform transform(long long m, long long n) const;
  // The lattice rows (columns) whose points lie from lo to hi degrees, both included; empty
  // (first > last) when none does.
  std::pair<long long, long long> rows_within(double lo, double hi) const;
  std::pair<long long, long long> cols_within(double lo, double hi) const;

  bool operator==(const Lattice&) const = default;

 private:
  Lattice(long long rows, long long cols, bool cells) : rows_(rows), cols_(cols), cells_(cells) {}
  long long rows_, cols_;
  bool cells_;
};

// The lattice point of data row 1, column 1 of a disc sheet (its north-west point); row r and
// column c lie at (m - (r - 1), n + (c - 1)).
LatticePoint sheet_origin(const SheetBounds& b);

}  // namespace morlan::gis
