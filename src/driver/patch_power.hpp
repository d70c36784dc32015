#pragma once
// Patch spectra on the device and the averaged spectrum on the host. One
// function per phase; the entry calls them in order and times each.
#include <algorithm>
#include <cstdint>

#include "driver/patch_grid.hpp"
#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"
#include "platform/newgfourier.hpp"

namespace patchctf {

// Pads the float32 micrograph to the frame and queues its upload.
void upload_micrograph(Engine& ET, const NdView<float>& mic, std::int64_t N_pad);
// Cuts and windows every patch (queued on the stream).
void cut_patches(Engine& ET);
// One batched transform of all patches, with a wait before and after.
void transform_patches(Engine& ET, const newgfourier::PlanHandle& plan);
// Gathers every patch's kept samples into framedata, then waits.
void gather_kept_samples(Engine& ET, std::int64_t N_P, std::int64_t N_J);
// Queues the per-patch radial power sums and the per-bin counts.
void radial_sums(Engine& ET);

struct AveragedSpectrum {
  std::int64_t trimmin = 0;     // radial bin of res_min_align (rounded down)
  std::int64_t trimmax = 0;     // radial bin of res_max_align (rounded up)
  std::int64_t trimmaxenv = 0;  // radial bin of res_max_env (rounded up)
  NdArray<double> freqs_trim;   // frequencies of bins trimmin .. N_patch/2 - 1
  NdArray<float> PSA_trim;      // averaged spectrum on freqs_trim, divided by scale
  float scale = 0.0f;           // median of the undivided PSA_trim
};

// Downloads the radial sums and turns them into the trimmed, normalised
// average of the patches' amplitude spectra.
AveragedSpectrum averaged_spectrum(Engine& ET, std::int64_t N_patch, Num psize_align,
                                   Num res_min_align, Num res_max_align, Num res_max_env);

// NumPy's a[start:] for a one-dimensional array of length n: the first index kept.
std::int64_t slice_start(std::int64_t start, std::int64_t n);

// NumPy's a[start:] of a one-dimensional array, as a copy.
template <class T>
NdArray<T> slice_from(const NdArray<T>& a, std::int64_t start) {
  const auto n = static_cast<std::int64_t>(a.size());
  const std::int64_t first = slice_start(start, n);
  return NdArray<T>(Shape{n - first}, std::vector<T>(a.data.begin() + first, a.data.end()));
}

// What a radial bin's sum is divided by: its sample count, raised to at least
// 1, so that a bin without samples keeps its zero sum. NaN stays NaN.
inline float bin_divisor(float count) { return std::max(count, 1.0f); }

}  // namespace patchctf
