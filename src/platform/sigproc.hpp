#pragma once
// Patch window, the defocus spline over the micrograph and threshold crossings.
#include <cstdint>
#include <string>

#include "patchctf/ndarray.hpp"

namespace patchctf::sigproc {

// (N, N) float32 soft window in d = 2 dimensions between relative radii
// inrad and outrad; kind "cosine".
NdArray<float> window_mask(std::int64_t N, int d, double inrad, double outrad,
                           const std::string& kind);

// Spline with control values splDF (shape (1, K_Y, K_X)) over a domain of
// gridshape (1, ny, nx), evaluated at pos (N_P, 2) = (x, y) pixels: N_P values.
NdArray<double> spline_interp_traj1(const Shape& gridshape, const NdArray<double>& splDF,
                                    const NdArray<std::int32_t>& pos);
// (K_Y * K_X, N_P) derivative of spline_interp_traj1: entry (k, p) is the
// derivative of value p with respect to control value k (row-major order).
NdArray<double> spline_diff_traj(const Shape& gridshape, const Shape& splshape,
                                 const NdArray<std::int32_t>& pos);

// Where `curve` over `axis` falls to `threshold` for good. A sample agrees
// when it is above the threshold; a sample at or below it, or NaN, does not.
//
// reverse = false, scanning up from the low end: the first fall after which
//   the curve stays at or below the threshold for `run` samples, or to the
//   end of the axis when fewer samples remain. A dip shorter than that, with
//   the curve above the threshold again right after it, is skipped. A curve
//   that starts at or below the threshold for such a run gives axis[0].
// reverse = true, scanning down from the high end: the last fall, after which
//   the curve never rises above the threshold again. That stretch reaches the
//   end of the axis, so `run` does not change this result. A curve at or
//   below the threshold everywhere gives axis[0].
// Either way, a curve that never falls for good (that agrees at its last
// sample, for reverse) gives the last axis value. Between the last agreeing
// sample and the first one that does not, the result is linearly
// interpolated to where the straight line between the two reaches the
// threshold (a sample exactly at the threshold gives its own axis value);
// when one of the two is not finite (NaN, infinite) it is the axis value of
// the agreeing sample. A NaN sample counts as below the threshold, so a
// stretch of NaN as long as the run ends the curve, and a shorter one is a
// dip like any other.
// Errors: ValueError for empty or non-1-D inputs, inputs of different
// lengths, a non-finite axis value, a NaN threshold or a run below 1.
double fsc_res(const NdArray<double>& axis, const NdArray<double>& curve, double threshold,
               std::int64_t run, bool reverse = false);

}  // namespace patchctf::sigproc
