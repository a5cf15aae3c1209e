/*
 * Keeps elevation blocks in a work file and copies the parts a tile needs into its grid. Derived
 * classes append cells with write and then hand over the blocks with their offsets; any_in and
 * fill go by those blocks and the clip. Reads and writes name their own file positions, so threads
 * share no file cursor.
 */
#include "gis/block_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace morlan::gis {
namespace {

// A quarter of the range leaves room for arithmetic on these ends without overflow.
constexpr long long unbounded = std::numeric_limits<long long>::max() / 4;

}  // namespace

BlockStore::BlockStore(const Lattice& lattice, const std::filesystem::path& file)
    : lattice_(lattice), clip_{-unbounded, unbounded, -unbounded, unbounded}, path_(file) {
  // O_EXCL refuses a file that already exists. The throw below then leaves the destructor
  // uncalled, so that file is not removed.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw GisError(file.string(), std::string("cannot create: ") + std::strerror(errno));
}

BlockStore::~BlockStore() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::uint64_t BlockStore::write(std::span<const float> cells) {
  const std::size_t size = cells.size_bytes();
  std::uint64_t at;
  {
    // The lock covers just the reserving of a range; the slow writing runs outside it, each thread
    // in its own range.
    const std::lock_guard<std::mutex> hold(end_mutex_);
    at = end_;
    end_ += size;
  }
  const char* p = reinterpret_cast<const char*>(cells.data());
  for (std::size_t left = size, to = at; left > 0;) {
    // pwrite may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until nothing is left.
    const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(to));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw GisError(path_.string(), std::string("cannot write: ") + std::strerror(errno));
    p += n;
    left -= static_cast<std::size_t>(n);
    to += static_cast<std::uint64_t>(n);
  }
  return at;
}

void BlockStore::read(std::uint64_t offset, std::span<float> cells) const {
  char* p = reinterpret_cast<char*>(cells.data());
  for (std::size_t left = cells.size_bytes(); left > 0;) {
    const ssize_t n = ::pread(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before cells was full, which counts as a failure like an error does.
    if (n <= 0) throw GisError(path_.string(), "cannot read back the elevations");
    p += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

bool BlockStore::any_in(long long m_lo, long long m_hi, long long n_lo, long long n_hi) const {
  m_lo = std::max(m_lo, clip_.m_lo);
  m_hi = std::min(m_hi, clip_.m_hi);
  n_lo = std::max(n_lo, clip_.n_lo);
  n_hi = std::min(n_hi, clip_.n_hi);
  for (const Block& b : blocks_) {
    if (b.m_bottom() <= m_hi && b.m_top >= m_lo && b.n_left <= n_hi && b.n_right() >= n_lo)
      return true;
  }
  return false;
}

void BlockStore::fill(ElevationGrid& grid, long long m_south, long long n_west) const {
  const long long m_north = std::min(m_south + grid.rows_ub() - 1, clip_.m_hi);
  const long long n_east = std::min(n_west + grid.cols_ub() - 1, clip_.n_hi);
  const long long m_lo_all = std::max(m_south, clip_.m_lo), n_lo_all = std::max(n_west, clip_.n_lo);
  std::vector<float> cells;
  for (const Block& b : blocks_) {
    // Blocks that miss the grid or the clip are passed over before any file access; the others are
    // read whole.
    if (b.m_bottom() > m_north || b.m_top < m_lo_all || b.n_left > n_east || b.n_right() < n_lo_all)
      continue;
    cells.resize(static_cast<std::size_t>(b.rows) * b.cols);
    read(b.offset, cells);
    const long long lo = std::max(b.m_bottom(), m_lo_all), hi = std::min(b.m_top, m_north);
    const long long c0 = std::max(b.n_left, n_lo_all), c1 = std::min(b.n_right(), n_east);
    for (long long m = lo; m <= hi; ++m) {
      // The integer division repeats a coarse row: at scale 2, lattice rows m_top and m_top - 1
      // both take block row 0, and m_top - 2 takes row 1.
      const float* from = cells.data() + (b.m_top - m) / b.scale * b.cols;
      float* to = grid.row(static_cast<int>(m - m_south + 1));
      if (b.scale == 1) {
        for (long long n = c0; n <= c1; ++n) {
          const float v = from[n - b.n_left];
          // Skipping no_point lets a value from an earlier block show through the gaps of a later
          // one.
          if (v != no_point) to[n - n_west + 1] = v;
        }
      } else {
        for (long long n = c0; n <= c1; ++n) {
          const float v = from[(n - b.n_left) / b.scale];
          if (v != no_point) to[n - n_west + 1] = v;
        }
      }
    }
  }
}

}  // namespace morlan::gis
