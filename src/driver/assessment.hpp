#pragma once
// The EPA sums that follow each 2D fit and the assessment of the final fit:
// fit resolution, principal defoci and astigmatism angle, mean 2D patch power.
// Each step is a plain function returning its values; the entry calls them in
// order and times each.
#include <cstdint>
#include <span>

#include "driver/context.hpp"
#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"

namespace patchctf {

// The buffers of the EPA sums, requested once before the first sum, in this
// order: EPARES and EPANRM (N_patch/2,) float32, then DF (N_P,) float32.
void request_epa_buffers(Engine& ET, std::int64_t N_patch, std::int64_t N_P);

// Whether the EPA kernel leaves out the spherical aberration: cs below 0.1.
inline bool zero_cs(Num cs) { return cs < Num::real(0.1); }

// One EPA sum: uploads the per-patch defocus DF (as float32) into buffer DF,
// zeroes EPARES and EPANRM, sums all patch spectra of patches_f along the CTF
// of the fit on the stream, and returns on the trimmed axis (from radial bin
// trimmin on)
//   EPA = EPARES / max(EPANRM, 1) / ctx.scale,
// in float32. Reads akv, cs, wgh and scale of the context.
NdArray<float> compute_patch_epa(Engine& ET, const PatchCtfContext& ctx,
                                 std::span<const double> DF, double dfxx, double dfxy,
                                 double phase_shift, double DFT, bool zero_cs,
                                 double extent_align, std::int64_t trimmin);

// Principal defoci and astigmatism angle of the fit (Angstrom, radians).
struct Astigmatism {
  double df1_A;       // DFT + lambda, never the smaller
  double df2_A;       // DFT - lambda
  double angast_rad;  // direction of the axis of df1_A; not reduced to any range
};

// From the eigen-decomposition of M = [[dfxx, dfxy], [dfxy, -dfxx]]
// (eigenvalues +-lambda, lambda = hypot(dfxx, dfxy)) as the general real
// solver returns it: the angle is the rotation about z of the eigenvector
// matrix (logmap of it in the 3x3 identity), plus pi/2 when the first
// eigenvalue is not positive, the defoci being swapped then.
Astigmatism convert_df_ast(double DFT, double dfxx, double dfxy);

// Length in samples of the window of the fit correlation CC: compute_cc_fit's
// sigma, and the run for which CC must stay at or below 0.3 for the fit
// resolution to end there. A dip shorter than the window (where the window
// still reaches the zero padding before the first samples, around the first
// CTF zero) is not the end of the fit.
inline constexpr std::int64_t kCcWindow = 30;

// The resolution (Angstrom) at which CC falls to 0.3 for good: the crossing
// that sigproc::fsc_res finds, scanning up, after which CC stays at or below
// 0.3 for `run` samples (or to the end), on the axis freqs_trim *
// extent_align (Fourier radii of the patch box), turned back into a frequency
// and inverted. A CC that never falls gives the last frequency.
// ZeroDivisionError("float division by zero") when that frequency is 0.
double fit_resolution(std::span<const double> freqs_trim, std::span<const double> CC,
                      double extent_align, std::int64_t run);

// Mean over patches of |patches_f|^2: float32 of shape (N_patch, N_patch/2 + 1).
// Magnitude and square are float32; each element's sum runs over the patches
// in order in double, so the result does not depend on the thread count.
NdArray<float> average_patch_pow_fspace_2D(Engine& ET);

}  // namespace patchctf
