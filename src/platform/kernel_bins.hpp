#pragma once
// Radial bins of half-plane samples, shared by the radial sums and the EPA
// sums, and the bin decision of the EPA sums (see do_epa_sum_gpu) for one row
// of the half-plane grid and one patch defocus. The per-column terms that do
// not depend on the patch are tabulated once per row; the per-patch step is
// then a few multiplies and adds, a division and two square roots per
// sample, in double. The portable and the AVX2 versions carry out the same
// IEEE double operations in the same order, so they give the same bin for
// every sample.
#include <cmath>
#include <cstdint>

namespace patchctf::kernel_bins {

// A radius r (Fourier pixels) goes to the bin of the nearest whole radius,
// floor(r + 0.5), so bin b holds the radii in [b - 0.5, b + 0.5), centred on
// the bin's frequency b / extent. Radii that round to nbins or more (the
// corners of the half-plane), negative, infinite or NaN radii fall in no bin:
// -1.
inline std::int64_t radial_bin(double r, std::int64_t nbins) {
  if (!(r >= 0.0) || !std::isfinite(r)) return -1;
  const double b = std::floor(r + 0.5);
  return b < static_cast<double>(nbins) ? static_cast<std::int64_t>(b) : -1;
}

// Constants of one EPA sum.
struct Consts {
  double CTF2;  // defocus coefficient of the sample's phase
  double b;     // CTF2 * DFT: defocus coefficient of the phase it is matched to
  double c;     // Cs coefficient of both phases; 0 when the Cs term is left out
  double E;     // extent of the box (Fourier pixels per 1/Angstrom)
  std::int32_t nbins;
};

// Tables of row ky (Fourier pixels) for the columns kx = 0 .. W-1:
//   astig[j] = dfxx cos 2theta + dfxy sin 2theta  (0 at the origin)
//   u[j]     = |k|^2 / E^2                        (s^2)
//   cu[j]    = c u[j]                             (Cs term over s^2)
void fill_row_tables(const Consts& k, double ky, double dfxx, double dfxy, std::int64_t W,
                     double* astig, double* u, double* cu);

// bin[j] = radial bin of the sample of column j under patch defocus dfp, or
// k.nbins for a sample that goes to no bin.
void row_bins(const Consts& k, double dfp, const double* astig, const double* u, const double* cu,
              std::int64_t W, std::int32_t* bin);

// The portable version of row_bins, always available.
void row_bins_portable(const Consts& k, double dfp, const double* astig, const double* u,
                       const double* cu, std::int64_t W, std::int32_t* bin);

// The AVX2 version (kernel_bins_avx2.cpp); only to be called when
// row_bins_avx2_supported().
bool row_bins_avx2_supported();
void row_bins_avx2(const Consts& k, double dfp, const double* astig, const double* u,
                   const double* cu, std::int64_t W, std::int32_t* bin);

// pw[j] = re^2 + im^2 of the interleaved complex samples v[2j], v[2j+1], in
// double (both products exact, one rounding in the sum).
void row_power(const float* v, std::int64_t W, double* pw);
void row_power_portable(const float* v, std::int64_t W, double* pw);
void row_power_avx2(const float* v, std::int64_t W, double* pw);

}  // namespace patchctf::kernel_bins
