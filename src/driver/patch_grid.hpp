#pragma once
// Patch grid, kept Fourier samples and patch window of one call.
#include <array>
#include <cstdint>

#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"
#include "patchctf/params.hpp"

namespace patchctf {

struct PatchGrid {
  std::int64_t ny = 0, nx = 0;              // micrograph rows, columns
  std::int64_t N_pad = 0;                   // side of the padded square frame
  std::int64_t N_patch = 0;                 // side of the patch box
  std::int64_t num_patch_x = 0, num_patch_y = 0;
  std::int64_t N_P = 0;                     // num_patch_x * num_patch_y
  NdArray<std::int64_t> patch_coords;       // (N_P, 2) rounded centres (x, y), x fastest
  Num psize_align;                          // Angstrom per pixel of the patches
  Num extent_align;                         // psize_align * N_patch, Angstrom
  double radwn_min = 0, radwn_max = 0;      // kept annulus, Fourier pixels of the patch box
  NdArray<std::uint8_t> truncmask;          // (N_patch, N_patch/2 + 1)
  NdArray<std::int32_t> trunccoords;        // (N_J, 2) (row, column) of kept samples
  NdArray<float> truncfreqs;                // (N_J, 2) their frequencies, 1/Angstrom
  std::int64_t N_J = 0;                     // number of kept samples
  std::array<std::int32_t, 2> pos_offset{}; // micrograph pixel (0, 0) in the padded frame (x, y)
  NdArray<std::int32_t> pos_raw;            // (N_P, 2) centres, micrograph pixels
  NdArray<std::int32_t> pos;                // (N_P, 2) centres, padded frame
  NdArray<float> patchwindow;               // (N_patch, N_patch)
};

inline constexpr const char* kEdgeMessage = "Get rid of patches that are too close to edges";

// Evenly spaced values from `start` to `stop`, both included, as numpy.linspace.
NdArray<double> linspace(double start, double stop, std::int64_t num);

// Lays out the patches of a micrograph of shape (ny, nx) and the kept
// samples. Raises AssertionError(kEdgeMessage) when a centre lies within half
// a patch box of an edge.
PatchGrid setup_patch_grid(std::int64_t ny, std::int64_t nx, const PatchCtfParams& params);

}  // namespace patchctf
