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

// Where `curve` over `axis` first falls to `threshold` (scanning from the end
// when reverse is true).
double fsc_res(const NdArray<double>& axis, const NdArray<double>& curve, double threshold,
               bool reverse = false);

}  // namespace patchctf::sigproc
