#pragma once
// Background, envelope and 1D CTF score of the averaged radial spectrum, the
// background and envelope re-estimated through CTF sample frequencies, and
// the maps between radial profiles, kept Fourier samples and the half-plane
// grid of the patch transform.
//
// Element types follow the arrays the computations are written for: the
// driver's spectra are float32, frequencies, envelopes and scores float64.
// Where a step would run in float32 on float32 data (the smoothings and
// clippings of the background, the logarithm of the band of V, the fallback of
// compute_BGINT_ENVINT) it runs in float32 here too.
//
// Nothing is validated beyond what the underlying numerics check; their
// errors (ValueError, ZeroDivisionError) reach the caller. Zeros under a
// logarithm and NaNs flow through by the floating-point rules.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/context.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/result.hpp"

namespace patchctf::spectrum_1d {

// ---------------------------------------------------------------- background

// Smooth lower envelope of a radial spectrum: 30 rounds of Gaussian smoothing
// (sigma 10 samples) each clipped from above by the spectrum, one more
// smoothing; if the frequencies reach beyond 0.25 1/A, the part from the first
// frequency above 0.20 1/A on is replaced by 30 such rounds with sigma 3 started
// afresh from the spectrum; the joined curve is smoothed with sigma 5.
// float32 throughout. ValueError for an empty frequency axis.
std::vector<float> estimate_bg_hack(std::span<const double> freqs_trim,
                                    std::span<const float> PSA_trim);

// ---------------------------------------------------------------- envelope

// neg * min(x, 0) + pos * max(x, 0), element-wise (NaN stays NaN).
std::vector<double> two_sided_relu(std::span<const double> x, double neg, double pos);

// The log-envelope line E = splE[0] + splE[1] * f and its derivative with
// respect to the two parameters, dE (2 x n, row-major): a row of ones, then
// the frequencies. ValueError when splE has fewer than two entries; entries
// after the second are ignored.
struct EnvLine {
  std::vector<double> E;
  std::vector<double> dE;  // 2 x n row-major
};
EnvLine get_env(std::span<const double> freqs, std::span<const double> splE);

// Asymmetric least squares of V about the line: Q = sum relu(V - E)^2 with the
// slopes neg below and pos above the line, and its exact gradient with respect
// to splE. D = V - E is formed in float64. ValueError for unequal lengths.
struct ValueGrad {
  double value;
  std::array<double, 2> grad;
};
ValueGrad obj_1D_envelope(std::span<const double> freqs, std::span<const float> V,
                          std::span<const double> splE, double neg = -0.05, double pos = 1.0);
ValueGrad obj_1D_envelope(std::span<const double> freqs, std::span<const double> V,
                          std::span<const double> splE, double neg = -0.05, double pos = 1.0);

// Fits the line to log|V| on the first trimlen samples (the prefix rule of a
// NumPy slice [:trimlen], negative values counting from the end) by L-BFGS-B
// from (0, 0) with factr 1e4, and returns exp(line) at every frequency. The
// logarithm is taken in float32, as for float32 V.
std::vector<double> estimate_env_spline(std::span<const double> freqs_trim,
                                        std::span<const float> V, std::int64_t trimlen);

// The length of the prefix [:k] of an array of n elements.
std::size_t prefix_length(std::size_t n, std::int64_t k);

// ---------------------------------------------------------------- 1D CTF score

// The candidate-independent parts of the CTF phase on a band of frequencies,
// made once for a whole search:
//   chi(s) = (CTF2 * df) * s^2 + (CTF4 * s^2) * s^2 + (phase_shift + asin(wgh))
// in the operation order of newctf::compute_ctf, so that scores built from
// these terms equal scores built from compute_ctf bit for bit.
struct Ctf1DTerms {
  double CTF2 = 0.0;
  double asin_wgh = 0.0;
  std::vector<double> s2;    // s^2
  std::vector<double> cs4;   // (CTF4 * s^2) * s^2
};
// ValueError for akv <= 0 or |wgh| > 1, as newctf::get_chi_consts.
Ctf1DTerms ctf_1d_terms(std::span<const double> freqs, double akv, double cs, double wgh);

// -|| PS - sqrt(ENV * ctf^2) || over the band, the differences in float64,
// summed in order. Allocates nothing. ValueError when PS or ENV do not match
// the band's length.
double score_1d(const Ctf1DTerms& t, std::span<const float> PS, std::span<const double> ENV,
                double df, double phase_shift);

// score_1d with the terms of the context's akv, cs and wgh.
double obj_1D_df(const PatchCtfContext& ctx, std::span<const double> freqs,
                 std::span<const float> PS, std::span<const double> ENV, double df,
                 double phase_shift);

// ---------------------------------------------------------------- background and envelope at CTF samples

// BGINT and ENVINT on freqs_trim. float32_values is set when NumPy would hold
// them as float32 (the fallback branch): the doubles are then exactly float32
// values, and radial_profile_at's float32 overload reproduces the
// interpolation of such profiles.
using BgEnv = ::patchctf::BgEnvProfiles;
// Main branch when ctf_zeros finds at least 6 zeros (offset pi/4) and then at
// least 6 maxima (offset 0) of the CTF in [min(freqs_trim), max(freqs_trim)]:
// the background through the sigma-3 smoothed profile at the zeros, geometric
// above the profile's minimum, smoothed with sigma 3; the envelope through the
// residual at the maxima, its log smoothed with sigma 8. Otherwise the
// fallback: exp(G10(log|P|)) and sqrt(2) * sqrt(G10((P - BGINT)^2)), in float32.
// ValueError for an empty axis, unequal lengths, or errors of ctf_zeros.
BgEnv compute_BGINT_ENVINT(std::span<const double> freqs_trim, std::span<const float> PSA_trim,
                           double akv, double cs, double wgh, double DFT, double phase_shift);

// ---------------------------------------------------------------- radial profiles on the half-plane grid

// The profile (radwns[i], sig[i]) interpolated linearly at each radius, 0.0
// outside [min(radwns), max(radwns)]; samples in any order. ValueError for
// fewer than two samples or unequal lengths. The float32 overload takes the
// differences of neighbouring values in float32, as for a float32 profile.
std::vector<double> radial_profile_at(std::span<const double> radwns, std::span<const double> sig,
                                      std::span<const double> radii);
std::vector<double> radial_profile_at(std::span<const double> radwns, std::span<const float> sig,
                                      std::span<const double> radii);

// The profile at the radius of every point of the (N, N/2 + 1) half-plane grid
// of mg::gen_radwn_herm(N).
NdArray<double> rotational_expand(std::span<const double> radwns, std::span<const double> sig,
                                  std::int64_t N);
NdArray<double> rotational_expand(std::span<const double> radwns, std::span<const float> sig,
                                  std::int64_t N);

// ---------------------------------------------------------------- kept samples on the half-plane grid

// A float32 (N_patch, N_patch/2 + 1) map, zero but at the kept samples of
// ctx.truncmask, whose k-th (row-major) holds x[k] (or the single value x).
// ValueError when x holds neither N_J values nor one, or the mask does not
// have the grid's shape.
NdArray<float> untruncate(const PatchCtfContext& ctx, std::span<const double> x);
NdArray<float> untruncate(const PatchCtfContext& ctx, double x);

// ---------------------------------------------------------------- node derivative matrix

// M x K: row i is the radial-basis interpolant through the i-th unit vector
// on the M nodes, evaluated at the K frequencies. Errors of the interpolant
// (unknown basis name, repeated or coinciding nodes) reach the caller; an
// empty node list gives a 0 x K matrix.
NdArray<double> get_spdiff(std::span<const double> freqs, std::span<const double> rbf_nodes,
                           const std::string& function = "thin_plate");

}  // namespace patchctf::spectrum_1d
