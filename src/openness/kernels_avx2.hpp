// The kernels built for AVX2, for kernels.cpp.
#pragma once

#include <cstddef>

namespace morlan::avx2 {

// Points of a run of one row scanned together.
constexpr int lanes = 8;

// The best and runner-up slope in double precision of each lane at both ends of one
// direction, and the k of the best (0 where no sample has data).
struct GroupEnds {
  double hi_best[lanes], hi_second[lanes], lo_best[lanes], lo_second[lanes];
  long long hi_k[lanes], lo_k[lanes];
};

// One direction for the points p[0..7], consecutive cells of one row whose samples
// k = 1..kmax all lie inside the grid; inv[k] is 1 / (k step).
void scan_group(const float* p, std::ptrdiff_t offset, int kmax, const double* inv,
                GroupEnds& e);

}  // namespace morlan::avx2
