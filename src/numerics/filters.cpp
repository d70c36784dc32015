#include "numerics/filters.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "numerics/statistics.hpp"
#include "patchctf/errors.hpp"

namespace patchctf::numerics {

namespace {

// Index of the sample that stands at position i of the input continued by
// reflection (d c b a | a b c d | d c b a), for any integer i.
std::size_t reflect_index(std::int64_t i, std::int64_t n) {
  const std::int64_t period = 2 * n;
  std::int64_t k = i % period;
  if (k < 0) k += period;
  return static_cast<std::size_t>(k < n ? k : period - 1 - k);
}

// The same kernel and summation for both element types; only the rounding of
// the result to the input's type differs.
template <class T>
std::vector<T> gaussian_filter1d_impl(std::span<const T> input, double sigma) {
  if (!(std::isfinite(sigma) && sigma > 0.0))
    throw ValueError("sigma must be a finite positive number");
  const auto radius = static_cast<std::int64_t>(4.0 * sigma + 0.5);

  // weights[radius + k] for k = -radius .. radius
  std::vector<double> weights(static_cast<std::size_t>(2 * radius + 1));
  const double c = -0.5 / (sigma * sigma);
  for (std::int64_t k = -radius; k <= radius; ++k)
    weights[static_cast<std::size_t>(k + radius)] = std::exp(c * static_cast<double>(k * k));
  const double total = pairwise_sum(weights);
  for (auto& w : weights) w /= total;

  const auto n = static_cast<std::int64_t>(input.size());
  std::vector<T> out(input.size());
  if (n == 0) return out;
  // The input line continued by `radius` reflected samples on both sides.
  std::vector<double> line(static_cast<std::size_t>(n + 2 * radius));
  for (std::int64_t i = -radius; i < n + radius; ++i)
    line[static_cast<std::size_t>(i + radius)] = static_cast<double>(input[reflect_index(i, n)]);

  const double* w = weights.data() + radius;  // w[k], k = -radius .. radius
  // The symmetric kernel: for every output, the centre first, then the pairs
  // from the outside in, as SciPy sums them. The loop over the outputs is the
  // inner one, so that it runs in vector lanes; each output still receives
  // its terms in that order.
  const double* mid = line.data() + radius;  // mid[i] = sample i
  std::vector<double> acc(static_cast<std::size_t>(n));
  double* a = acc.data();
  for (std::int64_t i = 0; i < n; ++i) a[i] = mid[i] * w[0];
  for (std::int64_t k = -radius; k < 0; ++k) {
    const double wk = w[k];
    const double* lo = mid + k;
    const double* hi = mid - k;
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i) a[i] += (lo[i] + hi[i]) * wk;
  }
  for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<T>(a[i]);
  return out;
}

}  // namespace

std::vector<float> gaussian_filter1d(std::span<const float> input, double sigma) {
  return gaussian_filter1d_impl(input, sigma);
}

std::vector<double> gaussian_filter1d(std::span<const double> input, double sigma) {
  return gaussian_filter1d_impl(input, sigma);
}

std::vector<double> convolve(std::span<const double> input, std::span<const double> weights) {
  if (weights.empty()) throw ValueError("filter weights array has incorrect shape.");
  const auto n = static_cast<std::int64_t>(input.size());
  const auto len = static_cast<std::int64_t>(weights.size());
  const std::int64_t shift = len / 2;
  std::vector<double> out(input.size());
  for (std::int64_t i = 0; i < n; ++i) {
    double acc = 0.0;
    // The kernel is applied flipped: its last weight meets the earliest sample.
    for (std::int64_t k = len - 1; k >= 0; --k) {
      const double w = weights[static_cast<std::size_t>(k)];
      if (std::fabs(w) <= DBL_EPSILON) continue;
      const std::int64_t j = i + shift - k;
      // Outside the input the sample is the constant 0 (which still turns an
      // infinite weight into NaN).
      acc += (j < 0 || j >= n) ? w * 0.0 : w * input[static_cast<std::size_t>(j)];
    }
    out[static_cast<std::size_t>(i)] = acc;
  }
  return out;
}

}  // namespace patchctf::numerics
