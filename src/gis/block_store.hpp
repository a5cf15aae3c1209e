// The elevations of an area in a work file of blocks, read once from the source data, from
// which the tiles take the parts they need. A block holds a rectangle of cells of the area's
// lattice, or of a lattice `scale` times coarser whose every cell covers scale x scale cells
// of the area's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "extraction/grid.hpp"
#include "gis/lattice.hpp"

namespace morlan::gis {

// The lattice rectangle of the points with data, both ends included, and the latitudes of
// its southernmost and northernmost points.
struct AreaExtent {
  long long m_top = 0, m_bottom = 0, n_left = 0, n_right = 0;
  double data_ymin = 0, data_ymax = 0;
  long long rows() const { return m_top - m_bottom + 1; }
  long long cols() const { return n_right - n_left + 1; }
};

// The value of a cell without a point in a block and in a tile's grid, which the openness
// kernels take for a place off the grid.
inline constexpr float no_point = -999.0f;

class BlockStore {
 public:
  struct Block {
    long long m_top = 0, n_left = 0;  // the area's lattice cell at the block's north-west corner
    int rows = 0, cols = 0;           // of the block's own cells
    int scale = 1;
    std::uint64_t offset = 0;         // in the work file
    long long m_bottom() const { return m_top - static_cast<long long>(rows) * scale + 1; }
    long long n_right() const { return n_left + static_cast<long long>(cols) * scale - 1; }
  };

  // A new work file; it is removed with the store. The lattice may be set later, before
  // the blocks are.
  BlockStore(const Lattice& lattice, const std::filesystem::path& file);
  // Virtual: an area run holds the elevation sheets' store by this base.
  virtual ~BlockStore();
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  const Lattice& lattice() const { return lattice_; }
  bool empty() const { return blocks_.empty(); }
  const AreaExtent& extent() const { return extent_; }
  // Whether a block meets the lattice rectangle [m_lo, m_hi] x [n_lo, n_hi] within the clip.
  bool any_in(long long m_lo, long long m_hi, long long n_lo, long long n_hi) const;
  // Puts the elevations of the points in grid: grid row r (from 1) holds lattice row
  // m_south + r - 1, column c lattice column n_west + c - 1. Cells without a point, and those
  // outside the clip, are left as they are; the blocks go in their order, later over earlier.
  void fill(ElevationGrid& grid, long long m_south, long long n_west) const;

 protected:
  // Appends cells (rows of cols, north row first) to the work file; safe from any thread.
  std::uint64_t write(std::span<const float> cells);
  void read(std::uint64_t offset, std::span<float> cells) const;
  void set_lattice(const Lattice& lattice) { lattice_ = lattice; }
  void set_blocks(std::vector<Block> blocks) { blocks_ = std::move(blocks); }
  const std::vector<Block>& blocks() const { return blocks_; }
  void set_extent(const AreaExtent& e) { extent_ = e; }
  // Only the rows m_lo..m_hi and columns n_lo..n_hi take part.
  void set_clip(long long m_lo, long long m_hi, long long n_lo, long long n_hi) {
    clip_ = {m_lo, m_hi, n_lo, n_hi};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Clip {
    long long m_lo, m_hi, n_lo, n_hi;
  };
  Lattice lattice_;
  std::vector<Block> blocks_;
  AreaExtent extent_;
  Clip clip_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::mutex end_mutex_;
  std::uint64_t end_ = 0;
};

}  // namespace morlan::gis
