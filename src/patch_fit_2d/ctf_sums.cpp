// Tables of the fused 2D CTF sums and the pass over all patches; the inner
// loop over the samples of one block is in ctf_sums_avx2.cpp.
#include "patch_fit_2d/ctf_sums.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include "patch_fit_2d/ctf_sums_block.hpp"

namespace patchctf::patch_fit_2d {

namespace {

using cfloat = std::complex<float>;

// Samples per block of the fixed work split; a multiple of 8.
constexpr std::int64_t kBlock = kMaxBlock;

// Rounds up to whole groups of eight: 13 becomes 16, while 16 and 0 stay as they are.
std::int64_t padded(std::int64_t n) { return (n + 7) / 8 * 8; }

void expect_shape(const DeviceArray& a, const Shape& want, const char* name) {
  if (a.shape() != want)
    throw ValueError(std::string(name) + " has shape " + shape_repr(a.shape()) + ", expected " +
                     shape_repr(want));
}

}  // namespace

// Works out each sample's phase rates in double and rounds to float on storing. DF, dfxx, dfxy and
// chi_offset do not enter, so the tables stay valid while a fit varies them.
CtfSampleTables make_sample_tables(const DeviceArray& truncfreqs, double CTF2, double CTF4) {
  if (truncfreqs.shape().size() != 2 || truncfreqs.shape()[1] != 2)
    throw ValueError("truncfreqs must have shape (N_J, 2), has " + shape_repr(truncfreqs.shape()));
  CtfSampleTables t;
  t.CTF2 = CTF2;
  t.CTF4 = CTF4;
  t.N_J = truncfreqs.shape()[0];
  t.stride = padded(t.N_J);
  const auto n = static_cast<std::size_t>(t.stride);
  for (auto* v : {&t.q, &t.qc, &t.qs, &t.r}) v->assign(n, 0.0f);
  for (auto& m : t.rot)
    for (auto& v : m) v.assign(n, 0.0f);
  // Padding: cos 1, sin 0 (no rotation); its data terms are zero anyway.
  for (auto& m : t.rot) {
    std::fill(m[0].begin(), m[0].end(), 1.0f);
    std::fill(m[2].begin(), m[2].end(), 1.0f);
  }

  const float* fq = truncfreqs.data<float>();
#pragma omp parallel for schedule(static)
  for (std::int64_t j = 0; j < t.N_J; ++j) {
    const double fx = fq[2 * j], fy = fq[2 * j + 1];
    const double s2 = fx * fx + fy * fy;
    // cos 2t and sin 2t come straight from the components, without computing an angle. At zero
    // frequency the ratio would be 0/0; 0 can stand in because q is 0 there too.
    const double c2t = s2 > 0.0 ? (fx * fx - fy * fy) / s2 : 0.0;
    const double s2t = s2 > 0.0 ? (2.0 * fx * fy) / s2 : 0.0;
    const double q = 2.0 * CTF2 * s2;
    // 2 chi per Angstrom of the defocus, dfxx and dfxy
    const double rate[3] = {q, q * c2t, q * s2t};
    t.q[j] = static_cast<float>(rate[0]);
    t.qc[j] = static_cast<float>(rate[1]);
    t.qs[j] = static_cast<float>(rate[2]);
    t.r[j] = static_cast<float>(2.0 * CTF4 * s2 * s2);
    for (int m = 0; m < 3; ++m) {
      // Change of 2 chi for one step up. The step down needs no table of its own, since cosine is
      // even and sine is odd. Entries 2 to 4 are the coefficients of the squared model: (C c - S
      // s)^2 = C^2 c^2 + S^2 s^2 - 2 c s C S.
      const double step = rate[m] * kEpsDF;
      const double c = std::cos(step), s = std::sin(step);
      t.rot[m][0][j] = static_cast<float>(c);
      t.rot[m][1][j] = static_cast<float>(s);
      t.rot[m][2][j] = static_cast<float>(c * c);
      t.rot[m][3][j] = static_cast<float>(s * s);
      t.rot[m][4][j] = static_cast<float>(2.0 * c * s);
    }
  }
  return t;
}

// Folds data, background and envelope into w = a ENV, which the model passes then reuse. For a
// power of 8, scale 2, background 1 and envelope 2, a is 4 - 1 - 1 = 2, w is 4 and AA grows by 4.
CtfPatchTerms make_patch_terms(const DeviceArray& framedata, const DeviceArray& truncBG2D,
                               const DeviceArray& truncENV2D, float scale) {
  if (framedata.shape().size() != 2)
    throw ValueError("framedata must have shape (N_P, N_J), has " + shape_repr(framedata.shape()));
  const std::int64_t P = framedata.shape()[0], J = framedata.shape()[1];
  expect_shape(truncBG2D, Shape{J}, "truncBG2D");
  expect_shape(truncENV2D, Shape{J}, "truncENV2D");
  CtfPatchTerms d;
  d.N_P = P;
  d.stride = padded(J);
  // Written by the patches' threads, padding included, so that each page is
  // first touched by the thread that fills it.
  d.w.reset(new float[static_cast<std::size_t>(P * d.stride)]);
  d.e2.assign(static_cast<std::size_t>(d.stride), 0.0f);
  d.AA.assign(static_cast<std::size_t>(P), 0.0f);

  const cfloat* fd = framedata.data<cfloat>();
  const float* bg = truncBG2D.data<float>();
  const float* env = truncENV2D.data<float>();
  const double inv_scale = 1.0 / static_cast<double>(scale);
  for (std::int64_t j = 0; j < J; ++j) d.e2[j] = env[j] * env[j];

#pragma omp parallel for schedule(static)
  for (std::int64_t p = 0; p < P; ++p) {
    const cfloat* row = fd + p * J;
    float* w = d.w.get() + p * d.stride;
    double saa = 0.0;
    // new float[] leaves the memory unset and the block pass runs up to stride, so the tail must
    // be zeroed here.
    for (std::int64_t j = J; j < d.stride; ++j) w[j] = 0.0f;
    for (std::int64_t j = 0; j < J; ++j) {
      const double e = env[j];
      const double pw = static_cast<double>(row[j].real()) * row[j].real() +
                        static_cast<double>(row[j].imag()) * row[j].imag();
      const double a = pw * inv_scale - bg[j] - 0.5 * e;
      w[j] = static_cast<float>(a * e);
      saa += a * a;
    }
    d.AA[p] = static_cast<float>(saa);
  }
  return d;
}

// fused_ctf_sums does not ask this itself, so the question is left to its caller.
bool fused_ctf_sums_available() { return ctf_block_sums_supported(); }

// Runs the block pass at the trial point and derives the other eight moves from the same sums. The
// sums array needs room for 27 N_P floats: nine moves times three sums per patch. scratch is
// resized and written here, so two calls running at once must not share it.
void fused_ctf_sums(const CtfSampleTables& t, const CtfPatchTerms& d, const float* DF,
                    double dfxx, double dfxy, double chi_offset, double epsps,
                    std::vector<double>& scratch, float* sums) {
  if (t.stride != d.stride) throw ValueError("sample tables and patch terms disagree on N_J");
  const std::int64_t P = d.N_P;
  const std::int64_t nb = (t.stride + kBlock - 1) / kBlock;
  scratch.resize(static_cast<std::size_t>(nb * P * kBlockSums));
  const BlockArgs args{static_cast<float>(dfxx), static_cast<float>(dfxy),
                       static_cast<float>(2.0 * chi_offset)};

  // Each (block, patch) pair writes its own slot; the slots are then added in
  // block order, so the result does not depend on the number of threads.
#pragma omp parallel for collapse(2) schedule(static)
  for (std::int64_t b = 0; b < nb; ++b) {
    for (std::int64_t p = 0; p < P; ++p) {
      // stride and kBlock are both multiples of 8, so a shorter last block still consists of whole
      // groups of eight.
      const std::int64_t j0 = b * kBlock, j1 = std::min(t.stride, j0 + kBlock);
      ctf_block_sums(t, d.w.get() + p * d.stride, d.e2.data(), j0, j1, DF[p], args,
                     scratch.data() + (b * P + p) * kBlockSums);
    }
  }

  // The phase step moves 2 chi by the same angle for all samples, so the rotation can be applied
  // to the finished sums and needs no table.
  const double cps = std::cos(2.0 * epsps), sps = std::sin(2.0 * epsps);
  for (std::int64_t p = 0; p < P; ++p) {
    double s[kBlockSums] = {};
    for (std::int64_t b = 0; b < nb; ++b) {
      const double* part = scratch.data() + (b * P + p) * kBlockSums;
      for (int k = 0; k < kBlockSums; ++k) s[k] += part[k];
    }
    // Slots 0 to 4 are the trial sums: w C, w S, then ENV^2 times C^2, S^2 and C S. Four more
    // slots follow for each of the three table moves.
    const double A1 = s[0], A2 = s[1], B1 = s[2], B2 = s[3], B3 = s[4];
    double AB[kNumMoves], BB[kNumMoves];
    AB[kTrial] = -A1;
    BB[kTrial] = B1;
    for (int m = 0; m < 3; ++m) {
      // The indices below rely on the order of Move: m = 1 gives kDfxxUp (3) and kDfxxDown (4).
      // The minus on X comes from b = -ENV cos 2chi.
      const double X = s[5 + 4 * m], Y = s[6 + 4 * m], Pm = s[7 + 4 * m], Q = s[8 + 4 * m];
      AB[kDfUp + 2 * m] = -X + Y;   // cos(2chi + d) = C cos d - S sin d
      BB[kDfUp + 2 * m] = Pm - Q;
      AB[kDfDown + 2 * m] = -X - Y;
      BB[kDfDown + 2 * m] = Pm + Q;
    }
    // Expands the sum of ENV^2 (C cps - S sps)^2; only the cross term Qps changes sign between the
    // up and down moves.
    const double Pps = cps * cps * B1 + sps * sps * B2, Qps = 2.0 * cps * sps * B3;
    AB[kPsUp] = -cps * A1 + sps * A2;
    BB[kPsUp] = Pps - Qps;
    AB[kPsDown] = -cps * A1 - sps * A2;
    BB[kPsDown] = Pps + Qps;
    for (int m = 0; m < kNumMoves; ++m) {
      // With four patches, BB of kDfDown (2) for patch 1 lands at (2 * 3 + 2) * 4 + 1 = 33.
      sums[(m * 3 + 0) * P + p] = static_cast<float>(AB[m]);
      sums[(m * 3 + 1) * P + p] = d.AA[p];
      sums[(m * 3 + 2) * P + p] = static_cast<float>(BB[m]);
    }
  }
}

}  // namespace patchctf::patch_fit_2d
