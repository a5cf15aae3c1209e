// The points extraction wrote to "point.txt", kept for the range check and the grid, which
// read the file next. A reader that finds the file as its writer closed it (its identity,
// file_identity.hpp) takes what is kept here instead of reading the text again; a file that
// has changed since, or one with a line of another shape than the plain one, is read from
// its text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/text_input.hpp"

namespace morlan {

struct KnownPoints {
  // What the readers get from the coordinate texts of a sheet's lines, by mesh column and
  // mesh row (1..200).
  struct Sheet {
    std::array<double, 201> lon_part{}, lat_part{};  // the parts the grid reads
  };
  // Points of one sheet, in file order.
  struct Run {
    std::size_t sheet = 0;
    std::size_t begin = 0;           // the points of the runs before it
    std::vector<std::uint8_t> mesh;  // mesh row and mesh column of each point
    std::vector<float> elevations;   // of each point, as the grid stores it
  };
  std::vector<Sheet> sheets;
  std::vector<Run> runs;
  std::size_t point_count = 0;
  // The least and greatest coordinates as the range check reads them.
  struct Extent {
    double lon_lo = infinity, lon_hi = -infinity, lat_lo = infinity, lat_hi = -infinity;
    void add(double lon, double lat) {
      lon_lo = std::min(lon_lo, lon);
      lon_hi = std::max(lon_hi, lon);
      lat_lo = std::min(lat_lo, lat);
      lat_hi = std::max(lat_hi, lat);
    }
    // An extent with points in it.
    void add(const Extent& e) {
      add(e.lon_lo, e.lat_lo);
      add(e.lon_hi, e.lat_hi);
    }
    static constexpr double infinity = std::numeric_limits<double>::infinity();
  };
  Extent extent;
  // Every line is of the plain shape, and what is kept holds every one of them.
  bool plain = true;
  FileIdentity sealed;

  std::size_t points() const { return point_count; }
  // Whether in, just opened, is the file as its writer closed it, with every line kept.
  bool trusted(const TextInput& in) const { return plain && unchanged(sealed, in.identity()); }
  void seal(const Channel& closed) { sealed = closed.closed_identity(); }
  // Frees what is kept.
  void clear() { *this = KnownPoints{}; }
};

}  // namespace morlan
