#include "openness/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "openness/arctangent.hpp"
#include "openness/kernels_avx2.hpp"
#include "openness/kernels_avx512.hpp"

// How the angles are found fast and still exactly.
//
// The angle of a sample is the arctangent of its slope (h - h0) / (k * step), taken in
// extended precision and rounded to a double. The arctangent is monotonic and so is the
// rounding, so the largest angle of a direction is the angle of its largest slope: one
// arctangent per direction end. Slopes are first compared in double precision, which is
// fast and vectorises across the points of a run (for a fixed direction and k, the samples
// of consecutive points are consecutive cells). A double slope is within a few units in the
// last place of the extended one; when the runner-up is farther from the leader than that,
// the leader is the extreme, else every sample that close is settled in extended precision.
// The arctangents of the extreme slopes are then taken together (fast_atans), and the means
// follow the reference rule (direction_means). At either vector level the exact slopes of
// clear leaders and the means of a run are worked out in the registers too, each lane that
// cannot be sure of its result handed back to be settled here one by one. The AVX2 level
// compares the slopes of a run in single precision, eight points to a register, with a
// band wide enough for single precision's rounding; a leader it cannot tell apart comes
// here too.

namespace morlan {
namespace {

constexpr float no_data = -999.0f;
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr int lanes = avx2::lanes;
static_assert(avx512::lanes == lanes, "a run is one group at either level");

// ---- the vector instructions in use ----

Vectors detected_vectors() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Vectors::avx512;
  // The AVX2 level forms its exact products with fused multiply-add.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Vectors::avx2;
  return Vectors::none;
}
const Vectors best_vectors = detected_vectors();
std::atomic<Vectors> vectors_in_use{best_vectors};

// ---- slopes of one direction ----

// The leader of one end of a direction: the best double slope, the runner-up, and the
// sample k of the best.
struct End {
  double best, second;
  int k;
};

// A double slope is within 2^-50 relative of its extended counterpart; a leader clear of
// the runner-up by more than this band is certainly the extreme.
bool clear_of(double best, double other) {
  return std::isinf(other) ||
         std::fabs(best - other) > (std::fabs(best) + std::fabs(other)) * 0x1p-46;
}

// 1 / (k step) in double precision, by which the scalar and the vector scans form slopes.
double inverse_distance(int k, double step) { return 1.0 / (k * step); }

// Samples k = 1..kmax of a direction from the point at p.
struct Samples {
  const float* p;
  std::ptrdiff_t offset;  // cells from one sample to the next
  int kmax;
  double step;
  float h0;
  const double* inv;  // inverse_distance(k, step) by k

  float at(int k) const { return p[k * offset]; }
  double slope(int k) const {
    return (static_cast<double>(at(k)) - static_cast<double>(h0)) * inv[k];
  }
  // The argument of the angle's arctangent in extended precision: the difference first,
  // then divided by k times the step.
  long double exact(int k) const {
    return (static_cast<long double>(at(k)) - h0) / (k * static_cast<long double>(step));
  }
};

// The largest (high) or smallest (low) slope of the direction in extended precision, stored
// exactly as the sum of two doubles.
template <bool high>
void settle(const Samples& s, const End& e, double& hi, double& lo) {
  long double best;
  if (e.best == 0) {
    best = 0;  // a slope of exactly 0 in double is exactly 0 in extended precision
  } else if (clear_of(e.best, e.second)) {
    best = s.exact(e.k);
  } else {
    best = high ? -std::numeric_limits<long double>::infinity()
                : std::numeric_limits<long double>::infinity();
    for (int k = 1; k <= s.kmax; ++k) {
      if (s.at(k) == no_data || clear_of(e.best, s.slope(k))) continue;
      const long double x = s.exact(k);
      if (high ? x > best : x < best) best = x;
    }
  }
  hi = static_cast<double>(best);
  lo = static_cast<double>(best - hi);
}

// The extreme slopes of the eight directions of one point: direction d at 2d (largest) and
// 2d + 1 (smallest) of the arrays.
struct PointSlopes {
  bool any[8];
  double* hi;
  double* lo;

  void set(int d, const Samples& s, const End& high, const End& low) {
    any[d] = high.best != -infinity;  // else no sample with data
    if (!any[d]) return none(d);
    settle<true>(s, high, hi[2 * d], lo[2 * d]);
    settle<false>(s, low, hi[2 * d + 1], lo[2 * d + 1]);
  }
  void none(int d) {
    any[d] = false;
    hi[2 * d] = hi[2 * d + 1] = lo[2 * d] = lo[2 * d + 1] = 0;
  }
};

// The leader and runner-up of both ends of a direction, in double precision.
void scan_direction(const Samples& s, End& hi, End& lo) {
  hi = {-infinity, -infinity, 0};
  lo = {infinity, infinity, 0};
  for (int k = 1; k <= s.kmax; ++k) {
    const bool valid = s.at(k) != no_data;
    const double slope = s.slope(k);
    const double up = valid ? slope : -infinity, down = valid ? slope : infinity;
    // The runner-up takes the smaller of the leader and the new slope.
    hi.second = std::max(hi.second, std::min(hi.best, up));
    hi.k = up > hi.best ? k : hi.k;
    hi.best = std::max(hi.best, up);
    lo.second = std::min(lo.second, std::max(lo.best, down));
    lo.k = down < lo.best ? k : lo.k;
    lo.best = std::min(lo.best, down);
  }
}

// The samples of a direction that lie inside the grid, counted from the point.
int samples_inside(const GridGeometry& g, int cell_row, int cell_col, const Direction& d) {
  int kmax = d.count;
  if (d.dr > 0) kmax = std::min(kmax, g.grid_rows - cell_row);
  if (d.dr < 0) kmax = std::min(kmax, cell_row - g.first_row);
  if (d.dc > 0) kmax = std::min(kmax, g.grid_cols - cell_col);
  if (d.dc < 0) kmax = std::min(kmax, cell_col - g.first_col);
  return std::max(kmax, 0);
}

std::ptrdiff_t cell_offset(const ElevationGrid& grid, const Direction& d) {
  return static_cast<std::ptrdiff_t>(d.dr) * static_cast<std::ptrdiff_t>(grid.stride()) + d.dc;
}

// The means of one point from its extreme angles, direction d at 2d (largest) and 2d + 1
// (smallest), over the directions with any[d].
AnglePair means_of(const bool any[8], const double angles[16]) {
  AnglePair dirs[8];
  for (int d = 0; d < 8; ++d)
    if (any[d]) dirs[d] = {angles[2 * d], angles[2 * d + 1]};
  return direction_means(dirs);
}

// The means of eight lanes from their angles, entry (2d + end) * 8 + lane, over the
// directions found; the lanes the vector sums cannot be sure of are summed one by one.
void group_means(const double* angles, const std::uint8_t* found, Vectors level,
                 AnglePair* out) {
  double mean_max[lanes], mean_min[lanes];
  const unsigned unsure = level == Vectors::avx512
                              ? avx512::means(angles, found, mean_max, mean_min)
                              : avx2::means(angles, found, mean_max, mean_min);
  for (int l = 0; l < lanes; ++l) {
    if (unsure >> l & 1) {
      bool any[8];
      double point_angles[16];
      for (int d = 0; d < 8; ++d) {
        any[d] = found[d] >> l & 1;
        point_angles[2 * d] = angles[16 * d + l];
        point_angles[2 * d + 1] = angles[16 * d + 8 + l];
      }
      out[l] = means_of(any, point_angles);
    } else {
      out[l] = {mean_max[l], mean_min[l]};
    }
  }
}

// ---- eight points of a run at once ----

// Eight points of a row whose samples lie inside the grid in every column.
void group_openness(const ElevationGrid& grid, const Rays& rays, Vectors level, int row, int col,
                    AnglePair* out) {
  const float* p = grid.row(row) + col;
  constexpr int size = 16 * lanes;
  // Entry (2d + end) * 8 + lane; the few slopes left over are settled one by one.
  alignas(64) double hi[size], lo[size], angles[size];
  std::uint8_t found[8], left[16];
  if (level == Vectors::avx512) {
    avx512::group_slopes(p, rays, row, hi, lo, found, left);
  } else {
    avx2::group_slopes(p, rays, row, hi, lo, found, left);
  }
  for (int e = 0; e < 16; ++e) {
    const int d = e / 2;
    for (unsigned bits = left[e]; bits != 0; bits &= bits - 1) {
      const int l = std::countr_zero(bits);
      const Samples s{p + l, rays.offset(d), rays.samples_in_row(d, row), rays.dir(d).step,
                      p[l],  rays.inv(d)};
      End high, low;
      scan_direction(s, high, low);
      if (e % 2 == 0) {
        settle<true>(s, high, hi[8 * e + l], lo[8 * e + l]);
      } else {
        settle<false>(s, low, hi[8 * e + l], lo[8 * e + l]);
      }
    }
  }
  fast_atans(hi, lo, angles, size, level);
  group_means(angles, found, level, out);
}

// ---- one point ----

AnglePair single_openness(const ElevationGrid& grid, const Rays& rays, Vectors level, int cell_row,
                          int cell_col) {
  const float* p = grid.row(cell_row) + cell_col;
  alignas(64) double hi[16], lo[16], angles[16];
  PointSlopes slopes{{}, hi, lo};
  // With AVX-512 the exact slopes of clear leaders are worked out together.
  const bool wide = level == Vectors::avx512;
  alignas(64) double h[16], h0[16], ks[16], steps[16];
  int deferred[16];
  int count = 0;
  for (int d = 0; d < 8; ++d) {
    const int kmax = samples_inside(rays.geometry(), cell_row, cell_col, rays.dir(d));
    if (kmax == 0) {
      slopes.none(d);
      continue;
    }
    const Samples s{p, rays.offset(d), kmax, rays.dir(d).step, *p, rays.inv(d)};
    End high, low;
    scan_direction(s, high, low);
    if (!wide || high.best == -infinity) {
      slopes.set(d, s, high, low);
      continue;
    }
    slopes.any[d] = true;
    for (int e = 0; e < 2; ++e) {
      const End& end = e == 0 ? high : low;
      if (end.best != 0 && clear_of(end.best, end.second)) {
        h[count] = s.at(end.k);
        h0[count] = s.h0;
        ks[count] = end.k;
        steps[count] = s.step;
        deferred[count++] = 2 * d + e;
      } else if (e == 0) {
        settle<true>(s, end, hi[2 * d], lo[2 * d]);
      } else {
        settle<false>(s, end, hi[2 * d + 1], lo[2 * d + 1]);
      }
    }
  }
  if (count > 0) {
    for (int i = count; i < 16; ++i) h[i] = ks[i] = steps[i] = 1, h0[i] = 0;  // fillers
    alignas(64) double dhi[16], dlo[16];
    const unsigned unsure = avx512::exact_slopes(h, h0, ks, steps, dhi, dlo) |
                            avx512::exact_slopes(h + 8, h0 + 8, ks + 8, steps + 8, dhi + 8, dlo + 8)
                                << 8;
    for (int i = 0; i < count; ++i) {
      const int at = deferred[i];
      if (unsure >> i & 1) {
        const long double x =
            (static_cast<long double>(static_cast<float>(h[i])) - static_cast<float>(h0[i])) /
            (ks[i] * static_cast<long double>(steps[i]));
        hi[at] = static_cast<double>(x);
        lo[at] = static_cast<double>(x - hi[at]);
      } else {
        hi[at] = dhi[i];
        lo[at] = dlo[i];
      }
    }
  }
  fast_atans(hi, lo, angles, 16, level);
  return means_of(slopes.any, angles);
}

}  // namespace

Vectors processor_vectors() { return best_vectors; }
Vectors vectors() { return vectors_in_use.load(); }
void limit_vectors(Vectors most) { vectors_in_use.store(std::min(most, best_vectors)); }
const char* vectors_name(Vectors level) {
  switch (level) {
    case Vectors::avx512:
      return "avx512";
    case Vectors::avx2:
      return "avx2";
    case Vectors::none:
      break;
  }
  return "none";
}

Rays::Rays(const ElevationGrid& grid, const GridGeometry& g, const Direction dirs[8]) : g_(g) {
  for (int i = 0; i < 8; ++i) {
    dirs_[i] = dirs[i];
    offsets_[i] = cell_offset(grid, dirs[i]);
    inv_[i].assign(static_cast<std::size_t>(std::max(dirs[i].count, 0)) + 1, 0.0);
    for (int k = 1; k <= dirs[i].count; ++k) inv_[i][k] = inverse_distance(k, dirs[i].step);
    scaled_inv_[i].assign(inv_[i].size(), 0.0f);
    for (int k = 1; k <= dirs[i].count; ++k) {
      const double distance = k * dirs[i].step;
      if (distance >= 0x1p-20 && distance <= 0x1p30) {
        scaled_inv_[i][k] = static_cast<float>(inv_[i][k] * 0x1p64);
      } else {
        single_scan_ = false;
      }
    }
    if (dirs[i].dc != 0) reach_ = std::max(reach_, dirs[i].count);
  }
}

bool Rays::inside_columns(int first, int last) const {
  return first - reach_ >= g_.first_col && last + reach_ <= g_.grid_cols;
}

int Rays::samples_in_row(int i, int row) const {
  const Direction& d = dirs_[i];
  int kmax = d.count;
  if (d.dr > 0) kmax = std::min(kmax, g_.grid_rows - row);
  if (d.dr < 0) kmax = std::min(kmax, row - g_.first_row);
  return std::max(kmax, 0);
}

// Runs of consecutive columns of one row go eight at a time, at either vector level.
void fast_openness(const ElevationGrid& grid, const Rays& rays, const std::int16_t* cells,
                   std::size_t begin, std::size_t end, AnglePair* out) {
  const Vectors level = vectors_in_use.load(std::memory_order_relaxed);
  std::size_t i = begin;
  while (i < end) {
    const int row = cells[2 * i], col = cells[2 * i + 1];
    if (level != Vectors::none && i + lanes <= end) {
      bool run = true;
      for (int l = 1; l < lanes && run; ++l)
        run = cells[2 * (i + l)] == row && cells[2 * (i + l) + 1] == col + l;
      // The AVX2 level compares slopes in single precision, safe for the usual distances.
      if (run && rays.inside_columns(col, col + lanes - 1) &&
          (level == Vectors::avx512 || rays.single_scan())) {
        group_openness(grid, rays, level, row, col, out + i);
        i += lanes;
        continue;
      }
    }
    out[i] = single_openness(grid, rays, level, row, col);
    ++i;
  }
}

}  // namespace morlan
