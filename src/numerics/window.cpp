/*
 * Samples a symmetric Hamming taper from its cosine form.
 */
#include "numerics/window.hpp"

#include <cmath>
#include <numbers>

namespace patchctf::numerics {

std::vector<double> hamming(std::int64_t M) {
  if (M < 1) return {};
  // The formula below divides by M - 1, which is 0 here.
  if (M == 1) return {1.0};
  std::vector<double> w(static_cast<std::size_t>(M));
  for (std::int64_t i = 0; i < M; ++i) {
    // M = 5 gives n = -4, -2, 0, 2, 4: weight 0.08 at both ends and 1 in the middle.
    const auto n = static_cast<double>(1 - M + 2 * i);
    w[static_cast<std::size_t>(i)] =
        0.54 + 0.46 * std::cos(std::numbers::pi * n / static_cast<double>(M - 1));
  }
  return w;
}

}  // namespace patchctf::numerics
