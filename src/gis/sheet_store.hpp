// The elevations of an area, read from the disc once: every sheet that meets the window is
// read and its points of the window are kept, a block of 200 x 200 singles a sheet, in a
// file of the run's work folder, from which the tiles take the parts they need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "extraction/dialogue.hpp"
#include "extraction/grid.hpp"
#include "gis/lattice.hpp"

namespace morlan::gis {

// The lattice rectangle of the points with data, both ends included, and the latitudes of
// its southernmost and northernmost points as the console run's range check reads them.
struct AreaExtent {
  long long m_top = 0, m_bottom = 0, n_left = 0, n_right = 0;
  double data_ymin = 0, data_ymax = 0;
  long long rows() const { return m_top - m_bottom + 1; }
  long long cols() const { return n_right - n_left + 1; }
};

class SheetStore {
 public:
  // Reads the catalogue and the sheets of the window into file, a new file; progress gets
  // the sheets read and their number. No point with data leaves the store empty.
  SheetStore(const RunParameters& window, const std::filesystem::path& file,
             const std::function<void(std::size_t, std::size_t)>& progress);
  ~SheetStore();
  SheetStore(const SheetStore&) = delete;
  SheetStore& operator=(const SheetStore&) = delete;

  bool empty() const { return blocks_.empty(); }
  const AreaExtent& extent() const { return extent_; }
  // Whether a sheet with data meets the lattice rectangle [m_lo, m_hi] x [n_lo, n_hi].
  bool any_in(long long m_lo, long long m_hi, long long n_lo, long long n_hi) const;
  // Puts the elevations of the points in grid: grid row r (from 1) holds lattice row
  // m_south + r - 1, column c lattice column n_west + c - 1. Cells without a point are left
  // as they are; a sheet named twice puts its points twice, the later last.
  void fill(ElevationGrid& grid, long long m_south, long long n_west) const;

 private:
  struct Block {
    LatticePoint origin;
    std::uint64_t offset;
  };
  std::vector<Block> blocks_;  // in catalogue order
  AreaExtent extent_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace morlan::gis
