#pragma once
// Assessment of the final 2D fit: the correlation of the fitted CTF with the
// EPA curve frequency by frequency, and the relative ice thickness. Pure
// functions of their arguments.
#include <cstdint>
#include <span>
#include <vector>

namespace patchctf::patch_fit_2d {

// At each sample of the radial profiles, the correlation within a Hamming
// window of `sigma` samples of A = (EPA_trim - BGINT) / scale with
// B = 2 CTF_trim^2 - 1:
//   AB / sqrt(AA * BB),
// AB, AA and BB being the windowed sums of A*B, A*A and B*B (samples beyond
// either end count as 0; an even window reaches one sample further towards
// higher frequencies than towards lower ones). No mean is removed. Where the
// window holds no energy the quotient is NaN or infinite, without an error.
// Everything is computed in float64. The profiles combine element by element
// (a profile of length 1 meets every sample); other unequal lengths are a
// ValueError. `do_cbrt` is accepted and does not change the curve.
std::vector<double> compute_cc_fit(std::span<const double> CTF_trim,
                                   std::span<const float> EPA_trim,
                                   std::span<const double> BGINT, float scale,
                                   std::int64_t sigma = 5, bool do_cbrt = false);

// BGINT - ENVINT at 0.265 1/A relative to the mean of its values at
// 0.265 -+ df, df = min(max(freqs_trim) - 0.265, 0.1), by linear
// interpolation over freqs_trim. Exactly 1.0 when max(freqs_trim) < 0.28,
// without reading BGINT or ENVINT. ValueError when 0.265 - df lies below the
// sampled frequencies (or for an empty freqs_trim); a zero denominator gives
// an infinity or NaN.
double get_ice_thickness_rel(std::span<const double> freqs_trim, std::span<const double> BGINT,
                             std::span<const double> ENVINT);

}  // namespace patchctf::patch_fit_2d
