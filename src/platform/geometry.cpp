// Conversions between resolutions, Fourier radii and frequencies. (The
// rotation log map lives in geometry_logmap.cpp.)
//
// A box of extent E Angstrom has its Fourier samples spaced 1/E apart, so a
// resolution d (Angstrom) lies at radius E / d in Fourier pixels, the radius
// scale of mg::gen_radwn_herm, and radius r at frequency r / E (1/Angstrom).
// Division follows IEEE rules: a resolution of 0 gives an infinite radius.
#include "platform/geometry.hpp"

namespace patchctf::geometry {

double ang_to_radwn(double res, double extent) { return extent / res; }

double ang_to_radwn(double res, std::int64_t N, double psize) {
  return ang_to_radwn(res, static_cast<double>(N) * psize);
}

NdArray<double> radwn_to_freq(const NdArray<double>& radwn, std::int64_t N, double psize) {
  const double extent = static_cast<double>(N) * psize;
  NdArray<double> out(radwn.shape);
  for (std::size_t i = 0; i < radwn.size(); ++i) out[i] = radwn[i] / extent;
  return out;
}

}  // namespace patchctf::geometry
