// Background and envelope of a radial profile re-estimated through the
// frequencies of the zeros and of the maxima of a known CTF.
#include <cmath>
#include <limits>
#include <numbers>

#include "numerics/filters.hpp"
#include "numerics/interpolate.hpp"
#include "patchctf/errors.hpp"
#include "platform/newctf.hpp"
#include "numerics/statistics.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

namespace {

using numerics::OutOfRange;

// Fewer sample frequencies than this in either set: fall back to smoothing.
constexpr std::size_t kMinSamples = 6;

std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Geometric smoothing of the profile and the smoothed RMS of its residual,
// in float32 as NumPy computes them on a float32 profile.
BgEnv smoothing_fallback(std::span<const float> P) {
  constexpr double kSigma = 10.0;
  std::vector<float> logp(P.size());
  for (std::size_t i = 0; i < P.size(); ++i) logp[i] = std::log(std::fabs(P[i]));
  std::vector<float> bg = numerics::gaussian_filter1d(logp, kSigma);
  for (float& v : bg) v = std::exp(v);

  std::vector<float> sq(P.size());
  for (std::size_t i = 0; i < P.size(); ++i) {
    const float r = P[i] - bg[i];
    sq[i] = r * r;
  }
  std::vector<float> env = numerics::gaussian_filter1d(sq, kSigma);
  // sqrt(2) as a float32 factor: a float64 scalar does not widen a float32 array.
  const auto root2 = static_cast<float>(std::numbers::sqrt2);
  for (float& v : env) v = std::sqrt(v) * root2;
  return {widen(bg), widen(env), true};
}

}  // namespace

BgEnv compute_BGINT_ENVINT(std::span<const double> freqs_trim, std::span<const float> PSA_trim,
                           double akv, double cs, double wgh, double DFT, double phase_shift) {
  constexpr double pi = std::numbers::pi;
  const double fmin = numerics::array_min(freqs_trim);
  const double fmax = numerics::array_max(freqs_trim);
  const NdArray<double> CZ =
      newctf::ctf_zeros(fmin, fmax, akv, cs, wgh, DFT, phase_shift, pi / 4, pi / 2);
  const NdArray<double> CM =
      newctf::ctf_zeros(fmin, fmax, akv, cs, wgh, DFT, phase_shift, 0.0, pi / 2);
  if (CZ.size() < kMinSamples || CM.size() < kMinSamples) return smoothing_fallback(PSA_trim);

  const std::span<const double> cz(CZ.data), cm(CM.data);
  // Background: the smoothed profile at the zeros, its excess over the
  // profile's minimum interpolated in log and continued beyond the outermost
  // zeros, then smoothed again.
  const std::vector<float> BG = numerics::gaussian_filter1d(PSA_trim, 3.0);
  std::vector<double> log_excess = numerics::interp1d(freqs_trim, std::span<const float>(BG), cz);
  const double offset = numerics::array_min(PSA_trim);
  for (double& v : log_excess) v = std::log(std::fabs(v - offset));
  std::vector<double> bgint =
      numerics::interp1d(cz, log_excess, freqs_trim, OutOfRange::extrapolate());
  for (double& v : bgint) v = std::exp(v) + offset;
  bgint = numerics::gaussian_filter1d(std::span<const double>(bgint), 3.0);

  // Envelope: the residual at the maxima, its log interpolated and continued
  // the same way, smoothed, and exponentiated.
  std::vector<double> residual(PSA_trim.size());
  for (std::size_t i = 0; i < residual.size(); ++i)
    residual[i] = static_cast<double>(PSA_trim[i]) - bgint[i];
  std::vector<double> log_env = numerics::interp1d(freqs_trim, residual, cm);
  for (double& v : log_env) v = std::log(std::fabs(v));
  std::vector<double> envint =
      numerics::interp1d(cm, log_env, freqs_trim, OutOfRange::extrapolate());
  envint = numerics::gaussian_filter1d(std::span<const double>(envint), 8.0);
  for (double& v : envint) v = std::exp(v);
  return {std::move(bgint), std::move(envint), false};
}

}  // namespace patchctf::spectrum_1d
