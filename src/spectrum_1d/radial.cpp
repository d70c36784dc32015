// Radial profiles laid onto the half-plane grid of an N box.
#include "numerics/interpolate.hpp"
#include "platform/micrographs.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

namespace {

template <class T>
NdArray<double> expand(std::span<const double> radwns, std::span<const T> sig, std::int64_t N) {
  NdArray<double> r = mg::gen_radwn_herm(N);
  std::vector<double> values = radial_profile_at(radwns, sig, r.data);
  return NdArray<double>(r.shape, std::move(values));
}

}  // namespace

// Linear in the radius between neighbouring profile radii, 0.0 strictly
// outside their range: no extrapolation and no holding of the end values.
std::vector<double> radial_profile_at(std::span<const double> radwns, std::span<const double> sig,
                                      std::span<const double> radii) {
  return numerics::interp1d(radwns, sig, radii, numerics::OutOfRange::fill(0.0));
}

std::vector<double> radial_profile_at(std::span<const double> radwns, std::span<const float> sig,
                                      std::span<const double> radii) {
  return numerics::interp1d(radwns, sig, radii, numerics::OutOfRange::fill(0.0));
}

NdArray<double> rotational_expand(std::span<const double> radwns, std::span<const double> sig,
                                  std::int64_t N) {
  return expand(radwns, sig, N);
}

NdArray<double> rotational_expand(std::span<const double> radwns, std::span<const float> sig,
                                  std::int64_t N) {
  return expand(radwns, sig, N);
}

}  // namespace patchctf::spectrum_1d
