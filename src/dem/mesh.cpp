#include "dem/mesh.hpp"

namespace morlan::dem {

std::optional<MeshPlace> mesh_place(std::string_view code) {
  if (code.size() != 6 && code.size() != 8) return std::nullopt;
  int d[8] = {};
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return std::nullopt;
    d[i] = code[i] - '0';
  }
  // Secondary digits run 0..7: eight to a primary mesh each way.
  if (d[4] > 7 || d[5] > 7) return std::nullopt;
  const long long lat_code = d[0] * 10 + d[1], lon_code = d[2] * 10 + d[3];
  // In 5 m cells: a primary mesh is 40' (12000) by 1 degree (18000), a secondary one 5' (1500)
  // by 7'30" (2250), a tertiary one 30" (150) by 45" (225).
  MeshPlace p;
  p.per_degree = cells_5m;
  p.m_south = lat_code * 12000 + d[4] * 1500;
  p.n_west = (lon_code + 100) * 18000 + d[5] * 2250;
  if (code.size() == 8) {
    p.m_south += d[6] * 150;
    p.n_west += d[7] * 225;
    p.rows = 150;
    p.cols = 225;
    return p;
  }
  p.per_degree = cells_10m;
  p.m_south /= 2;
  p.n_west /= 2;
  p.rows = 750;
  p.cols = 1125;
  return p;
}

}  // namespace morlan::dem
