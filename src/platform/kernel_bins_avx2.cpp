// AVX2 version of kernel_bins::row_bins, four samples at a time in double.
// This file alone is compiled for AVX2, without FMA and with contraction of
// multiplies and adds off, so every operation rounds as in the portable
// version; the caller checks the CPU first.
#include <immintrin.h>

#include "platform/kernel_bins.hpp"

namespace patchctf::kernel_bins {

bool row_bins_avx2_supported() { return __builtin_cpu_supports("avx2"); }

void row_bins_avx2(const Consts& k, double dfp, const double* astig, const double* u,
                   const double* cu, std::int64_t W, std::int32_t* bin) {
  const __m256d vdf = _mm256_set1_pd(dfp), vctf2 = _mm256_set1_pd(k.CTF2);
  const __m256d vb = _mm256_set1_pd(k.b), vbb = _mm256_set1_pd(k.b * k.b);
  const __m256d vc4 = _mm256_set1_pd(4.0 * k.c), vtwo = _mm256_set1_pd(2.0);
  const __m256d vE = _mm256_set1_pd(k.E), vhalf = _mm256_set1_pd(0.5);
  const __m256d vzero = _mm256_setzero_pd(), vinf = _mm256_set1_pd(INFINITY);
  const __m256d vnb = _mm256_set1_pd(static_cast<double>(k.nbins));
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d bsign = _mm256_and_pd(sign, vb);
  const bool cs = k.c != 0.0;
  std::int64_t j = 0;
  for (; j + 4 <= W; j += 4) {
    const __m256d D = _mm256_add_pd(vdf, _mm256_loadu_pd(astig + j));
    const __m256d X = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(vctf2, D), _mm256_loadu_pd(cu + j)),
                                    _mm256_loadu_pd(u + j));
    __m256d up, keep;
    if (!cs) {
      up = _mm256_div_pd(X, vb);
      keep = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    } else {
      const __m256d disc = _mm256_add_pd(vbb, _mm256_mul_pd(vc4, X));
      keep = _mm256_cmp_pd(disc, vzero, _CMP_GE_OQ);
      // copysign(sqrt(disc), b)
      const __m256d root = _mm256_or_pd(_mm256_andnot_pd(sign, _mm256_sqrt_pd(disc)), bsign);
      up = _mm256_div_pd(_mm256_mul_pd(vtwo, X), _mm256_add_pd(vb, root));
    }
    const __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(up), vE);
    // radial_bin: r >= 0 and finite (for r >= 0, finite is r < inf), then
    // floor(r + 0.5) below nbins.
    const __m256d f = _mm256_floor_pd(_mm256_add_pd(r, vhalf));
    keep = _mm256_and_pd(keep, _mm256_cmp_pd(r, vzero, _CMP_GE_OQ));
    keep = _mm256_and_pd(keep, _mm256_cmp_pd(r, vinf, _CMP_LT_OQ));
    keep = _mm256_and_pd(keep, _mm256_cmp_pd(f, vnb, _CMP_LT_OQ));
    const __m256d out = _mm256_blendv_pd(vnb, f, keep);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bin + j), _mm256_cvttpd_epi32(out));
  }
  if (j < W) row_bins_portable(k, dfp, astig + j, u + j, cu + j, W - j, bin + j);
}

void row_power_avx2(const float* v, std::int64_t W, double* pw) {
  std::int64_t j = 0;
  for (; j + 4 <= W; j += 4) {
    const __m256 x = _mm256_loadu_ps(v + 2 * j);  // re0 im0 re1 im1 | re2 im2 re3 im3
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    // hadd: re0^2 + im0^2, re2^2 + im2^2, re1^2 + im1^2, re3^2 + im3^2
    const __m256d s = _mm256_hadd_pd(_mm256_mul_pd(lo, lo), _mm256_mul_pd(hi, hi));
    _mm256_storeu_pd(pw + j, _mm256_permute4x64_pd(s, 0xD8));
  }
  if (j < W) row_power_portable(v + 2 * j, W - j, pw + j);
}

}  // namespace patchctf::kernel_bins
