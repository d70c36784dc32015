#pragma once
// Order statistics.
#include <span>

namespace patchctf::numerics {

// numpy.median of float32 data: the middle value for an odd count, the mean of
// the two middle values for an even count, computed in float32 as
// (a + b) / 2; NaN for an empty input or when any value is NaN.
float median(std::span<const float> values);

}  // namespace patchctf::numerics
