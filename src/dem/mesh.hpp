// The mesh codes of the elevation models of today and the cells they cover. A 5 m sheet is a
// tertiary mesh (eight digits) of 225 x 150 cells of 0.2"; a 10 m sheet a secondary mesh (six
// digits) of 1125 x 750 cells of 0.4". Cell (m, n) of a lattice of k cells a degree spans
// latitudes m/k .. (m + 1)/k and longitudes n/k .. (n + 1)/k, so every sheet of a product lies
// on one grid and each 10 m cell is exactly 2 x 2 cells of 5 m.
#pragma once

#include <optional>
#include <string_view>

namespace morlan::dem {

inline constexpr long long cells_5m = 18000;   // a degree
inline constexpr long long cells_10m = 9000;

struct MeshPlace {
  long long per_degree = 0;    // cells_5m or cells_10m
  long long m_south = 0, n_west = 0;  // the south-west cell
  int rows = 0, cols = 0;
  long long m_north() const { return m_south + rows - 1; }
  long long n_east() const { return n_west + cols - 1; }
};

// The cells of a tertiary (8 digits, 5 m) or secondary (6 digits, 10 m) mesh code; none when
// the text is not such a code (digits out of their range included).
std::optional<MeshPlace> mesh_place(std::string_view code);

}  // namespace morlan::dem
