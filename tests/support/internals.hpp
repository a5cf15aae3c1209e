// What the tests and benchmarks reach beyond the library's public interface: switches and
// internals defined in the library beside the state they need, and helpers made of the
// public interface. The program itself never calls these.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "extraction/grid.hpp"
#include "openness/kernels.hpp"
#include "openness/openness.hpp"
#include "runtime/channels.hpp"

namespace morlan {

// ---- Defined in the library ----

namespace codepage {
// Forces the edge encoding (runtime/codepage.cpp).
void set_utf8_edge(bool on);
}  // namespace codepage

namespace frame {
// Drops a pending break or hang-up (runtime/frame.cpp).
void clear_requests() noexcept;
}  // namespace frame

namespace detail {
// The processors the process may use: its affinity mask, limited by a cgroup CPU quota
// (runtime/parallel.cpp); what worker_count() gives unless set.
unsigned usable_cpus();
// The CPU quota of the cgroups in self_cgroup (the text of /proc/self/cgroup) with their
// file systems under root, v2 or v1, the tightest of each cgroup and those above it, in
// processors rounded up; 0 for none.
unsigned cgroup_cpus(const std::string& root, std::string_view self_cgroup);
// The quick forms of an openness record's fields, for the values they can settle (false
// otherwise): the elevation's free format and the image "##.####", blanks removed
// (openness/mid_file.cpp).
bool append_tenths(std::string& out, float h0);
bool append_angle(std::string& out, double x);
// The image "#####.#" of an elevation of whole tenths, for the values it settles (false
// otherwise; extraction/extract.cpp).
bool append_metres(std::string& out, double v);
// The same seven characters put at to, with the tenths they show; and the elevation the grid
// reads back from their last six.
bool put_metres(char* to, double v, std::int32_t& tenths);
float metres_read_back(std::int32_t tenths);
}  // namespace detail

// ---- Made of the public interface ----

// Whether the Shift-JIS name names an entry of the file system (a dangling link too).
inline bool file_exists(std::string_view name) {
  const std::string native = native_name(name);
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

// fast_openness for a whole list of (row, column) pairs, with tables of its own.
inline void fast_openness(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8],
                          std::span<const std::int16_t> cells, std::span<AnglePair> out) {
  const Rays rays(grid, g, dirs);
  fast_openness(grid, rays, cells.data(), 0, std::min(cells.size() / 2, out.size()), out.data());
}

}  // namespace morlan
