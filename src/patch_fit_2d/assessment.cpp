/*
 * Scores a finished fit with two independent measures. The correlation curve brings the measured
 * and the model profile to a comparable oscillation, smooths their products with one Hamming
 * window and divides. The ice measure reads the background minus envelope level at three
 * frequencies and compares the middle one with the mean of the outer two.
 */
#include "patch_fit_2d/assessment.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "numerics/broadcast.hpp"
#include "numerics/filters.hpp"
#include "numerics/interpolate.hpp"
#include "numerics/statistics.hpp"
#include "numerics/window.hpp"
#include "patchctf/errors.hpp"

namespace patchctf::patch_fit_2d {

using numerics::broadcast_at;
using numerics::broadcast_length;

std::vector<double> compute_cc_fit(std::span<const double> CTF_trim,
                                   std::span<const float> EPA_trim,
                                   std::span<const double> BGINT, float scale,
                                   std::int64_t sigma, [[maybe_unused]] bool do_cbrt) {
  // The measured oscillation: the difference first, then the division.
  const std::size_t nA = broadcast_length(EPA_trim.size(), BGINT.size());
  std::vector<double> A(nA);
  for (std::size_t i = 0; i < nA; ++i)
    A[i] = (static_cast<double>(broadcast_at(EPA_trim, i)) - broadcast_at(BGINT, i)) /
           static_cast<double>(scale);
  // The model oscillation: a squared CTF of 0 goes to -1, of 1 to +1.
  const std::size_t nB = CTF_trim.size();
  std::vector<double> B(nB);
  for (std::size_t i = 0; i < nB; ++i) {
    const double c2 = CTF_trim[i] * CTF_trim[i];
    B[i] = 2.0 * c2 - 1.0;
  }
  const std::size_t n = broadcast_length(nA, nB);

  // aa and bb keep the lengths of their own profiles; a profile of length 1 is windowed as one
  // sample and stretched only in the quotient.
  std::vector<double> ab(n), aa(nA), bb(nB);
  for (std::size_t i = 0; i < n; ++i)
    ab[i] = broadcast_at<double>(A, i) * broadcast_at<double>(B, i);
  for (std::size_t i = 0; i < nA; ++i) aa[i] = A[i] * A[i];
  for (std::size_t i = 0; i < nB; ++i) bb[i] = B[i] * B[i];

  // Unnormalised weights: a common factor cancels in the quotient.
  const std::vector<double> box = numerics::hamming(sigma);
  const std::vector<double> AB = numerics::convolve(ab, box);
  const std::vector<double> AA = numerics::convolve(aa, box);
  const std::vector<double> BB = numerics::convolve(bb, box);

  std::vector<double> cc(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double denom2 = broadcast_at<double>(AA, i) * broadcast_at<double>(BB, i);
    cc[i] = AB[i] / std::sqrt(denom2);
  }
  return cc;
}

double get_ice_thickness_rel(std::span<const double> freqs_trim, std::span<const double> BGINT,
                             std::span<const double> ENVINT) {
  const double maxfreq = numerics::array_max(freqs_trim);  // NaN when any frequency is
  // NaN fails this test, so it goes on into the probe frequencies instead of returning 1.0.
  if (maxfreq < 0.28) return 1.0;

  const double d = maxfreq - 0.265;
  // The cap keeps the probes near 0.265, and d keeps the upper one from passing maxfreq: a maximum
  // of 0.30 gives df = 0.035 and probes at 0.23 and 0.30, a maximum of 0.50 gives df = 0.1 and
  // probes at 0.165 and 0.365.
  const double df = 0.1 < d ? 0.1 : d;
  const double fmin = 0.265 - df, fmax = 0.265 + df;

  const std::size_t n = broadcast_length(BGINT.size(), ENVINT.size());
  std::vector<double> level(n);
  for (std::size_t i = 0; i < n; ++i) level[i] = broadcast_at(BGINT, i) - broadcast_at(ENVINT, i);
  const std::array<double, 3> probes = {fmin, fmax, 0.265};
  const std::vector<double> v = numerics::interp1d(freqs_trim, level, probes);
  const double vmin = v[0], vmax = v[1], vmid = v[2];
  return vmid / (0.5 * (vmin + vmax));
}

}  // namespace patchctf::patch_fit_2d
