#pragma once
// Half-plane grids of an N box and the padded micrograph.
#include <cstdint>
#include <vector>

#include "patchctf/ndarray.hpp"

namespace patchctf::mg {

// (N, N/2 + 1) Fourier radii of the half-plane grid of an N box, in the layout
// of the patch transforms; squared radii when do_sqrt is false.
NdArray<double> gen_radwn_herm(std::int64_t N, bool do_sqrt = true);
// The radii of gen_radwn_herm(N) where mask (of the grid's shape) is set, in
// row-major order: the same values, computed at those points only.
std::vector<double> gen_radwn_herm_at(std::int64_t N, const NdArray<std::uint8_t>& mask);
// (N, N/2 + 1, 2) float32 wave vectors on the same grid and radius scale:
// component 0 along x (columns), component 1 along y (rows).
NdArray<float> gen_wv_2D_herm(std::int64_t N);
// (N_pad, N_pad) frame with the micrograph's pixel (x, y) at
// (x + N_pad/2 - nx/2, y + N_pad/2 - ny/2).
NdArray<float> pad_mic(const NdArray<float>& mic, std::int64_t N_pad);
// The same frame written straight into `frame` (N_pad * N_pad floats), such
// as a device buffer, without a host copy in between.
void pad_mic_into(const NdView<float>& mic, std::int64_t N_pad, float* frame);

}  // namespace patchctf::mg
