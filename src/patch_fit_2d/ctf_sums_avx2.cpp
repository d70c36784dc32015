// The inner loop of the fused 2D CTF sums with AVX2 and SLEEF's vectorised
// sincos (1-ULP). This file alone is compiled for AVX2 and FMA; the caller
// checks the CPU first. Sums run in 8 float32 lanes over one block of at most
// a few thousand samples and are then added lane by lane in double, in a
// fixed order.
#include <immintrin.h>
#include <sleef.h>

#include "patch_fit_2d/ctf_sums_block.hpp"

namespace patchctf::patch_fit_2d {

namespace {

inline double lane_sum(__m256 v) {
  alignas(32) float x[8];
  _mm256_store_ps(x, v);
  double s = 0.0;
  for (float f : x) s += static_cast<double>(f);
  return s;
}

}  // namespace

bool ctf_block_sums_supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void ctf_block_sums(const CtfSampleTables& t, const float* w, const float* e2, std::int64_t j0,
                    std::int64_t j1, float DF, const BlockArgs& args, double* out) {
  const __m256 vdf = _mm256_set1_ps(DF);
  const __m256 vxx = _mm256_set1_ps(args.dfxx);
  const __m256 vxy = _mm256_set1_ps(args.dfxy);
  const __m256 voff = _mm256_set1_ps(args.two_chi_offset);
  __m256 acc[kBlockSums];
  for (auto& a : acc) a = _mm256_setzero_ps();

  const float* q = t.q.data();
  const float* qc = t.qc.data();
  const float* qs = t.qs.data();
  const float* r = t.r.data();
  // First the sine and cosine of the trial 2 chi of every sample of the
  // block, then the sums: the library call clobbers every vector register,
  // so no running sum is live across it.
  alignas(32) float Sb[kMaxBlock], Cb[kMaxBlock];
  if (j1 - j0 > kMaxBlock) throw ValueError("block of samples too long");
  for (std::int64_t j = j0; j < j1; j += 8) {
    __m256 ph = _mm256_add_ps(_mm256_loadu_ps(r + j), voff);
    ph = _mm256_fmadd_ps(_mm256_loadu_ps(qs + j), vxy, ph);
    ph = _mm256_fmadd_ps(_mm256_loadu_ps(qc + j), vxx, ph);
    ph = _mm256_fmadd_ps(_mm256_loadu_ps(q + j), vdf, ph);
    const Sleef___m256_2 sc = Sleef_sincosf8_u10avx2(ph);
    _mm256_store_ps(Sb + (j - j0), sc.x);
    _mm256_store_ps(Cb + (j - j0), sc.y);
  }
  for (std::int64_t j = j0; j < j1; j += 8) {
    const __m256 S = _mm256_load_ps(Sb + (j - j0));
    const __m256 C = _mm256_load_ps(Cb + (j - j0));
    const __m256 vw = _mm256_loadu_ps(w + j);
    const __m256 ve = _mm256_loadu_ps(e2 + j);
    const __m256 wC = _mm256_mul_ps(vw, C);
    const __m256 wS = _mm256_mul_ps(vw, S);
    const __m256 eC = _mm256_mul_ps(ve, C);
    const __m256 eC2 = _mm256_mul_ps(eC, C);
    const __m256 eS2 = _mm256_mul_ps(_mm256_mul_ps(ve, S), S);
    const __m256 eCS = _mm256_mul_ps(eC, S);
    acc[0] = _mm256_add_ps(acc[0], wC);
    acc[1] = _mm256_add_ps(acc[1], wS);
    acc[2] = _mm256_add_ps(acc[2], eC2);
    acc[3] = _mm256_add_ps(acc[3], eS2);
    acc[4] = _mm256_add_ps(acc[4], eCS);
    for (int m = 0; m < 3; ++m) {
      const auto& rot = t.rot[m];
      acc[5 + 4 * m] = _mm256_fmadd_ps(wC, _mm256_loadu_ps(rot[0].data() + j), acc[5 + 4 * m]);
      acc[6 + 4 * m] = _mm256_fmadd_ps(wS, _mm256_loadu_ps(rot[1].data() + j), acc[6 + 4 * m]);
      acc[7 + 4 * m] = _mm256_fmadd_ps(eC2, _mm256_loadu_ps(rot[2].data() + j), acc[7 + 4 * m]);
      acc[7 + 4 * m] = _mm256_fmadd_ps(eS2, _mm256_loadu_ps(rot[3].data() + j), acc[7 + 4 * m]);
      acc[8 + 4 * m] = _mm256_fmadd_ps(eCS, _mm256_loadu_ps(rot[4].data() + j), acc[8 + 4 * m]);
    }
  }
  for (int k = 0; k < kBlockSums; ++k) out[k] = lane_sum(acc[k]);
}

}  // namespace patchctf::patch_fit_2d
