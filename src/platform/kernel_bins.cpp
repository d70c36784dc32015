#include "platform/kernel_bins.hpp"

namespace patchctf::kernel_bins {

void fill_row_tables(const Consts& k, double ky, double dfxx, double dfxy, std::int64_t W,
                     double* astig, double* u, double* cu) {
  const double E2 = k.E * k.E;
  for (std::int64_t j = 0; j < W; ++j) {
    const double kx = static_cast<double>(j);
    const double k2 = kx * kx + ky * ky;
    astig[j] = k2 > 0.0 ? dfxx * (kx * kx - ky * ky) / k2 + dfxy * (2.0 * kx * ky) / k2 : 0.0;
    u[j] = k2 / E2;
    cu[j] = k.c * u[j];
  }
}

// X = (CTF2 D + c s^2) s^2 is the sample's phase less chi_offset; the match
// b s'^2 + c s'^4 = X is solved on the branch through the origin as
// s'^2 = 2X / (b + sign(b) sqrt(b^2 + 4cX)), or X / b without the Cs term.
void row_bins_portable(const Consts& k, double dfp, const double* astig, const double* u,
                       const double* cu, std::int64_t W, std::int32_t* bin) {
  const double bb = k.b * k.b, c4 = 4.0 * k.c;
  for (std::int64_t j = 0; j < W; ++j) {
    const double D = dfp + astig[j];
    const double X = (k.CTF2 * D + cu[j]) * u[j];
    double up;
    if (k.c == 0.0) {
      up = X / k.b;
    } else {
      const double disc = bb + c4 * X;
      if (!(disc >= 0.0)) {
        bin[j] = k.nbins;
        continue;
      }
      up = (2.0 * X) / (k.b + std::copysign(std::sqrt(disc), k.b));
    }
    const std::int64_t r = radial_bin(std::sqrt(up) * k.E, k.nbins);
    bin[j] = r < 0 ? k.nbins : static_cast<std::int32_t>(r);
  }
}

void row_bins(const Consts& k, double dfp, const double* astig, const double* u, const double* cu,
              std::int64_t W, std::int32_t* bin) {
  static const bool avx2 = row_bins_avx2_supported();
  if (avx2)
    row_bins_avx2(k, dfp, astig, u, cu, W, bin);
  else
    row_bins_portable(k, dfp, astig, u, cu, W, bin);
}

void row_power_portable(const float* v, std::int64_t W, double* pw) {
  for (std::int64_t j = 0; j < W; ++j) {
    const double re = v[2 * j], im = v[2 * j + 1];
    pw[j] = re * re + im * im;
  }
}

void row_power(const float* v, std::int64_t W, double* pw) {
  static const bool avx2 = row_bins_avx2_supported();
  if (avx2)
    row_power_avx2(v, W, pw);
  else
    row_power_portable(v, W, pw);
}

}  // namespace patchctf::kernel_bins
