#include "numerics/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace patchctf::numerics {

float median(std::span<const float> values) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  if (values.empty()) return nan;
  if (std::any_of(values.begin(), values.end(), [](float v) { return std::isnan(v); })) return nan;
  std::vector<float> v(values.begin(), values.end());
  const std::size_t half = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half), v.end());
  const float upper = v[half];
  if (v.size() % 2 == 1) return upper;
  // The largest of the lower half is the other middle value.
  const float lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half));
  const float sum = lower + upper;
  return sum / 2.0f;
}

}  // namespace patchctf::numerics
