// The angle of a slope fast: the arctangent in extended precision rounded to a double, as
// static_cast<double>(std::atan(static_cast<long double>(x))) gives it, for many slopes at once.
#pragma once

#include <cstddef>

#include "openness/vectors.hpp"

namespace morlan {

// out[i] is the angle of the slope hi[i] + lo[i] (an extended-precision value held exactly
// as the sum of two doubles), for i < n, n a multiple of 8. The same arithmetic runs on the
// registers of the given level; the caller knows the processor has them.
void fast_atans(const double* hi, const double* lo, double* out, std::size_t n, Vectors level);

}  // namespace morlan
