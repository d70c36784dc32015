// Values at the kept Fourier samples laid back onto the half-plane grid.
#include <string>

#include "patchctf/errors.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

namespace {

// The (N_patch, N_patch/2 + 1) float32 map, zero everywhere, and the number
// of kept samples of the mask.
NdArray<float> empty_map(const PatchCtfContext& ctx, std::size_t& n_kept) {
  const Shape shape = {ctx.N_patch, ctx.N_patch / 2 + 1};
  if (ctx.truncmask.shape != shape)
    throw ValueError("boolean index of shape " + shape_repr(ctx.truncmask.shape) +
                     " does not match the grid of shape " + shape_repr(shape));
  n_kept = 0;
  for (std::uint8_t m : ctx.truncmask.data) n_kept += m != 0;
  return NdArray<float>(shape, 0.0f);
}

}  // namespace

NdArray<float> untruncate(const PatchCtfContext& ctx, std::span<const double> x) {
  // One value stands for every kept sample, as NumPy broadcasts it.
  if (x.size() == 1) return untruncate(ctx, x[0]);
  std::size_t n_kept = 0;
  NdArray<float> res = empty_map(ctx, n_kept);
  if (x.size() != n_kept)
    throw ValueError("NumPy boolean array indexing assignment cannot assign " +
                     std::to_string(x.size()) + " input values to the " + std::to_string(n_kept) +
                     " output values where the mask is true");
  std::size_t k = 0;
  for (std::size_t i = 0; i < res.size(); ++i)
    if (ctx.truncmask[i]) res[i] = static_cast<float>(x[k++]);
  return res;
}

NdArray<float> untruncate(const PatchCtfContext& ctx, double x) {
  std::size_t n_kept = 0;
  NdArray<float> res = empty_map(ctx, n_kept);
  const auto v = static_cast<float>(x);
  for (std::size_t i = 0; i < res.size(); ++i)
    if (ctx.truncmask[i]) res[i] = v;
  return res;
}

}  // namespace patchctf::spectrum_1d
