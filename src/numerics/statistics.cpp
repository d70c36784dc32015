/*
 * Sums doubles by pairwise splitting and takes float32 medians by partial selection on a copy.
 */
#include "numerics/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace patchctf::numerics {

namespace {

double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // Stops at the last full block of eight: for n = 20 that is 16, and elements 16 to 19 are
    // added after the eight sums are combined.
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  // A multiple of 8 leaves the left part without a tail: n = 200 splits into 96 and 104.
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(std::span<const double> values) {
  return pairwise_sum(values.data(), values.size());
}

float median(std::span<const float> values) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  if (values.empty()) return nan;
  // NaN would break the ordering that nth_element needs.
  if (std::any_of(values.begin(), values.end(), [](float v) { return std::isnan(v); })) return nan;
  std::vector<float> v(values.begin(), values.end());
  const std::size_t half = v.size() / 2;
  // Nothing before position half is larger than v[half]: {4, 1, 3, 2} gives upper 3, then lower 2
  // and the median 2.5.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half), v.end());
  const float upper = v[half];
  if (v.size() % 2 == 1) return upper;
  // The largest of the lower half is the other middle value.
  const float lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(half));
  const float sum = lower + upper;
  return sum / 2.0f;
}

}  // namespace patchctf::numerics
