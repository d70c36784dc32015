// Background of a radial spectrum: repeated smoothing clipped by the spectrum.
#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/filters.hpp"
#include "patchctf/errors.hpp"
#include "numerics/statistics.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

namespace {

constexpr int kIterations = 30;
constexpr double kSigmaWide = 10.0;
constexpr double kSigmaNarrow = 3.0;
constexpr double kSigmaFinal = 5.0;
constexpr double kReach = 0.25;  // 1/A: the narrow pass runs only beyond this
constexpr double kCut = 0.20;    // 1/A: the narrow pass replaces the curve above this

// Smoothing followed by clipping from above against the unchanged spectrum,
// repeated, starting from the spectrum itself.
std::vector<float> clipped_smoothing(std::span<const float> spectrum, double sigma) {
  std::vector<float> q(spectrum.begin(), spectrum.end());
  for (int it = 0; it < kIterations; ++it) {
    std::vector<float> s = numerics::gaussian_filter1d(q, sigma);
    for (std::size_t i = 0; i < q.size(); ++i) {
      // numpy.minimum: a NaN in either operand gives NaN.
      const float a = s[i], b = spectrum[i];
      q[i] = (std::isnan(a) || std::isnan(b)) ? std::numeric_limits<float>::quiet_NaN()
                                               : std::min(a, b);
    }
  }
  return q;
}


}  // namespace

std::vector<float> estimate_bg_hack(std::span<const double> freqs_trim,
                                    std::span<const float> PSA_trim) {
  std::vector<float> res =
      numerics::gaussian_filter1d(clipped_smoothing(PSA_trim, kSigmaWide), kSigmaWide);

  if (numerics::array_max(freqs_trim) > kReach) {
    // The first frequency above the cut exists, since the largest one is above it.
    const auto first_above = std::find_if(freqs_trim.begin(), freqs_trim.end(),
                                          [](double f) { return f > kCut; });
    const auto cut = static_cast<std::size_t>(first_above - freqs_trim.begin());
    const std::vector<float> narrow = clipped_smoothing(PSA_trim, kSigmaNarrow);
    for (std::size_t i = cut; i < res.size(); ++i) res[i] = narrow[i];
  }
  return numerics::gaussian_filter1d(res, kSigmaFinal);
}

}  // namespace patchctf::spectrum_1d
