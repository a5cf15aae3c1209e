// The kernels built for AVX2 with fused multiply-add, for kernels.cpp: eight points of a run
// compared in one register of single precision, the exact slopes of the leaders and the means
// worked out in registers of four doubles as the AVX-512 level does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morlan {
class Rays;
}

namespace morlan::avx2 {

// Points of a run of one row handled together: one lane each, four to a register.
constexpr int lanes = 8;

// The exact slopes (h - h0) / (k step) of eight lanes, as extended precision rounds them, as
// sums of two doubles hi + lo; arrays of eight, aligned to 32 bytes. Returns the lanes it
// cannot be sure of (bit l for lane l), which the caller settles itself.
unsigned exact_slopes(const double* h, const double* h0, const double* k, const double* step,
                      double* hi, double* lo);

// The extreme slopes of eight points of a row (p[0..7]) whose samples lie inside the grid
// in every column, where rays.single_scan(): entry (2d + end) * 8 + lane of hi and lo, end 0 the largest and 1 the
// smallest. any[d] marks the lanes with a sample in direction d; left[2d + end] the lanes
// whose slope the caller settles itself.
void group_slopes(const float* p, const Rays& rays, int row, double* hi, double* lo,
                  std::uint8_t* any, std::uint8_t* left);

// The means of eight lanes from their angles (entry (2d + end) * 8 + lane) over the
// directions found (bit l of found[d] for lane l); returns the lanes whose sums the caller
// works out itself.
unsigned means(const double* angles, const std::uint8_t* found, double* mean_max, double* mean_min);

}  // namespace morlan::avx2
