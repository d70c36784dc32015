#pragma once
// Order statistics and sums with NumPy's rules.
#include <span>

namespace patchctf::numerics {

// numpy.median of float32 data: the middle value for an odd count, the mean of
// the two middle values for an even count, computed in float32 as
// (a + b) / 2; NaN for an empty input or when any value is NaN.
float median(std::span<const float> values);

// numpy.sum of a contiguous float64 array: pairwise summation in NumPy's
// order (blocks of 8 partial sums up to 128 elements, halves above), so that
// results agree with NumPy to the last bit.
double pairwise_sum(std::span<const double> values);

}  // namespace patchctf::numerics
