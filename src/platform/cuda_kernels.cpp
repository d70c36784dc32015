// CPU versions of the package's kernels.
//
// Every kernel queues its work on the stream it is given. Sums are formed in
// double over a fixed split of the work (blocks of rows or samples, fixed by
// the sizes alone) and the partial sums are added in a fixed order, so the
// float32 results do not depend on the number of threads. What is the same
// for every patch (a sample's radial bin, its offset in the patch, a row's
// wave vector terms) is worked out once per call or per row and shared.
//
// Half-plane grid of an N box (the layout of patches_f): row i has the wave
// number ky = i for i <= (N - 1) / 2 and i - N above (DFT order), column j
// has kx = j, both in Fourier pixels; this is the grid of mg::gen_radwn_herm
// and mg::gen_wv_2D_herm. Each half-plane sample counts once.
#include "platform/cuda_kernels.hpp"

#include "platform/kernel_bins.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace patchctf {

namespace {

using cfloat = std::complex<float>;

void expect_shape(const DeviceArray& a, const Shape& want, const char* name) {
  if (a.shape() != want)
    throw ValueError(std::string(name) + " has shape " + shape_repr(a.shape()) + ", expected " +
                     shape_repr(want));
}

void expect_ndim(const DeviceArray& a, std::size_t nd, const char* name) {
  if (a.shape().size() != nd)
    throw ValueError(std::string(name) + " must have " + std::to_string(nd) + " dimensions, has " +
                     shape_repr(a.shape()));
}

inline std::int64_t row_wavenumber(std::int64_t i, std::int64_t N) {
  return i <= (N - 1) / 2 ? i : i - N;
}

using kernel_bins::radial_bin;

// Fixed work split: the work items below are fixed by the sizes alone, each
// item's sums run in a fixed order, and the items' partial sums are added in
// item order, whatever thread runs which item.
constexpr std::int64_t kSampleBlock = 4096;  // kept samples per item of the CTF sums
constexpr std::int64_t kRotRows = 125;       // rows of one patch per item of the radial sums
constexpr std::int64_t kEpaRows = 4;         // rows of all patches per item of the EPA sums

inline std::int64_t blocks(std::int64_t n, std::int64_t block) { return (n + block - 1) / block; }

struct HalfPlane {
  std::int64_t N, W, nbins;
};

HalfPlane check_patches_f(const DeviceArray& patches_f, std::int64_t P) {
  expect_ndim(patches_f, 3, "patches_f");
  const std::int64_t N = patches_f.shape()[1];
  expect_shape(patches_f, Shape{P, N, N / 2 + 1}, "patches_f");
  return {N, N / 2 + 1, N / 2};
}

// Power of a sample, in double (both products are exact).
inline double power(const cfloat& v) {
  return static_cast<double>(v.real()) * v.real() + static_cast<double>(v.imag()) * v.imag();
}

}  // namespace

namespace cuda_kernels_motion {

// Placement of the box: patch pixel (row i, column j) is frame pixel
// (y - N/2 + i, x - N/2 + j), so the centre lands on box index N/2; for an
// even box the centre is the first pixel of the second half, the pixel that
// sits at the origin once the box is shifted for the transform. Frame pixels
// outside prepframe read as 0.
void do_extract_patches_gpu(DeviceArray& patches, const DeviceArray& prepframe,
                            const DeviceArray& coords, const DeviceArray& patchwindow,
                            Stream& stream) {
  expect_ndim(patches, 3, "patches");
  expect_ndim(prepframe, 2, "prepframe");
  const std::int64_t P = patches.shape()[0], N = patches.shape()[1];
  expect_shape(patches, Shape{P, N, N}, "patches");
  expect_shape(coords, Shape{P, 2}, "coords");
  expect_shape(patchwindow, Shape{N, N}, "patchwindow");
  const std::int64_t H = prepframe.shape()[0], Wd = prepframe.shape()[1];
  float* out = patches.data<float>();
  const float* frame = prepframe.data<float>();
  const std::int32_t* c = coords.data<std::int32_t>();
  const float* win = patchwindow.data<float>();

  stream.enqueue([&] {
#pragma omp parallel for collapse(2) schedule(static)
    for (std::int64_t p = 0; p < P; ++p) {
      for (std::int64_t i = 0; i < N; ++i) {
        const std::int64_t x0 = static_cast<std::int64_t>(c[2 * p]) - N / 2;
        const std::int64_t y = static_cast<std::int64_t>(c[2 * p + 1]) - N / 2 + i;
        float* __restrict dst = out + (p * N + i) * N;
        // Columns [j0, j1) lie on the frame.
        const bool on = y >= 0 && y < H;
        const std::int64_t j0 = on ? std::clamp<std::int64_t>(-x0, 0, N) : N;
        const std::int64_t j1 = on ? std::clamp<std::int64_t>(Wd - x0, j0, N) : N;
        std::fill(dst, dst + j0, 0.0f);
        if (j1 > j0) {
          const float* __restrict src = frame + y * Wd + x0;
          const float* __restrict w = win + i * N;
#pragma omp simd
          for (std::int64_t j = j0; j < j1; ++j) dst[j] = src[j] * w[j];
        }
        std::fill(dst + j1, dst + N, 0.0f);
      }
    }
  });
}

void do_extract_and_weight_gpu(DeviceArray& framedata, const DeviceArray& patches_f,
                               const DeviceArray& trunccoords, const DeviceArray& bfactor_weights,
                               int z, Stream& stream) {
  expect_ndim(framedata, 3, "framedata");
  const std::int64_t P = framedata.shape()[0], Z = framedata.shape()[1], J = framedata.shape()[2];
  const HalfPlane g = check_patches_f(patches_f, P);
  expect_shape(trunccoords, Shape{J, 2}, "trunccoords");
  expect_ndim(bfactor_weights, 2, "bfactor_weights");
  if (bfactor_weights.shape()[0] != J || bfactor_weights.shape()[1] < 1)
    throw ValueError("bfactor_weights has shape " + shape_repr(bfactor_weights.shape()) +
                     ", expected (" + std::to_string(J) + ", k >= 1)");
  if (z < 0 || z >= Z) throw ValueError("z = " + std::to_string(z) + " is outside framedata");
  const std::int32_t* tc = trunccoords.data<std::int32_t>();
  for (std::int64_t j = 0; j < J; ++j)
    if (tc[2 * j] < 0 || tc[2 * j] >= g.N || tc[2 * j + 1] < 0 || tc[2 * j + 1] >= g.W)
      throw ValueError("trunccoords row " + std::to_string(j) + " lies outside the half-plane grid");
  cfloat* out = framedata.data<cfloat>();
  const cfloat* in = patches_f.data<cfloat>();
  const float* bw = bfactor_weights.data<float>();
  const std::int64_t bw_cols = bfactor_weights.shape()[1];

  stream.enqueue([&] {
#pragma omp parallel for schedule(static)
    for (std::int64_t p = 0; p < P; ++p) {
      const cfloat* src = in + p * g.N * g.W;
      cfloat* dst = out + (p * Z + z) * J;
      for (std::int64_t j = 0; j < J; ++j)
        dst[j] = src[tc[2 * j] * g.W + tc[2 * j + 1]] * bw[j * bw_cols];
    }
  });
}

}  // namespace cuda_kernels_motion

namespace cuda_kernels {

// Each item is kRotRows rows of one patch; its per-bin sums run over the
// item's samples in grid order and are added to PS in item order.
void do_rot_avg_gpu(DeviceArray& PS, DeviceArray& NRM, const DeviceArray& patches_f,
                    Stream& stream) {
  expect_ndim(PS, 2, "PS");
  const std::int64_t P = PS.shape()[0];
  const HalfPlane g = check_patches_f(patches_f, P);
  expect_shape(PS, Shape{P, g.nbins}, "PS");
  expect_shape(NRM, Shape{g.nbins}, "NRM");
  float* ps = PS.data<float>();
  float* nrm = NRM.data<float>();
  const cfloat* F = patches_f.data<cfloat>();

  stream.enqueue([&] {
    const std::int64_t N = g.N, W = g.W, R = g.nbins;
    // Bin of every grid sample (radius of its wave vector), the same for all
    // patches; R (a slot past the last bin) for a sample in no bin.
    std::vector<std::int32_t> bin(static_cast<std::size_t>(N * W));
    std::vector<std::int64_t> count(static_cast<std::size_t>(R) + 1, 0);
#pragma omp parallel
    {
      std::vector<std::int64_t> mine(static_cast<std::size_t>(R) + 1, 0);
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < N; ++i) {
        const double ky = static_cast<double>(row_wavenumber(i, N));
        for (std::int64_t j = 0; j < W; ++j) {
          const double kx = static_cast<double>(j);
          const std::int64_t b = radial_bin(std::sqrt(kx * kx + ky * ky), R);
          const std::int32_t slot = static_cast<std::int32_t>(b < 0 ? R : b);
          bin[static_cast<std::size_t>(i * W + j)] = slot;
          ++mine[static_cast<std::size_t>(slot)];
        }
      }
      // Whole numbers: the total is the same in any order.
#pragma omp critical
      for (std::size_t r = 0; r < mine.size(); ++r) count[r] += mine[r];
    }

    const std::int64_t nb = blocks(N, kRotRows);
    std::vector<double> part(static_cast<std::size_t>(P * nb * R));
#pragma omp parallel
    {
      const std::int64_t r1 = R + 1;
      std::vector<double> acc(static_cast<std::size_t>(2 * r1)), pw(static_cast<std::size_t>(W));
#pragma omp for collapse(2) schedule(dynamic, 1)
      for (std::int64_t p = 0; p < P; ++p) {
        for (std::int64_t blk = 0; blk < nb; ++blk) {
          std::fill(acc.begin(), acc.end(), 0.0);
          double* __restrict a = acc.data();
          const double* __restrict q = pw.data();
          const std::int64_t i1 = std::min(N, (blk + 1) * kRotRows);
          for (std::int64_t i = blk * kRotRows; i < i1; ++i) {
            kernel_bins::row_power(reinterpret_cast<const float*>(F + (p * N + i) * W), W,
                                   pw.data());
            const std::int32_t* __restrict b = bin.data() + i * W;
            // Even and odd columns into separate sums (see do_epa_sum_gpu).
            std::int64_t j = 0;
            for (; j + 2 <= W; j += 2) {
              a[b[j]] += q[j];
              a[r1 + b[j + 1]] += q[j + 1];
            }
            if (j < W) a[b[j]] += q[j];
          }
          for (std::int64_t r = 0; r < R; ++r)
            part[static_cast<std::size_t>((p * nb + blk) * R + r)] = a[r] + a[r1 + r];
        }
      }
    }
#pragma omp parallel for schedule(static)
    for (std::int64_t p = 0; p < P; ++p) {
      for (std::int64_t r = 0; r < R; ++r) {
        double s = static_cast<double>(ps[p * R + r]);
        for (std::int64_t blk = 0; blk < nb; ++blk)
          s += part[static_cast<std::size_t>((p * nb + blk) * R + r)];
        ps[p * R + r] = static_cast<float>(s);
      }
    }
    for (std::int64_t r = 0; r < R; ++r)
      nrm[r] = static_cast<float>(static_cast<double>(nrm[r]) +
                                  static_cast<double>(count[static_cast<std::size_t>(r)]));
  });
}

// EPA binning. A sample of wave vector k (Fourier pixels) of patch p has the
// frequency s = |k| / extent_align and the local defocus
//   D = DF[p] + dfxx cos 2theta + dfxy sin 2theta,
// theta the angle of k from the x axis (columns) toward y (rows). Its CTF
// phase CTF2 D s^2 + CTF4 s^4 + chi_offset equals the phase of the CTF of
// defocus DFT without astigmatism at the frequency s' with
//   CTF2 DFT s'^2 + CTF4 s'^4 = CTF2 D s^2 + CTF4 s^4
// (chi_offset is common to both sides). The root taken is the one on the
// branch through the origin, below the point where the Cs term turns the
// phase of defocus DFT back. zero_cs (the caller's Cs is below 0.1 mm) leaves
// the Cs term out of the match on both sides: CTF4 is taken as 0, so
// s'^2 = s^2 D / DFT. The sample goes to the radial bin of the radius
// s' * extent_align (kernel_bins::radial_bin) and counts once there, with
// its power, as in do_rot_avg_gpu, so EPARES / EPANRM is the mean power of
// one sample on the same scale. A sample whose phase the CTF of defocus DFT
// never reaches, or whose s' would be imaginary, is left out, as is one
// beyond the last bin.
//
// The bin of each sample is decided in double by kernel_bins::row_bins.
// Each item is kEpaRows rows of every patch, so a row's patch-independent
// terms are tabulated once for all patches; an item's power sums run in
// double over its samples in (row, patch, column) order, its counts are
// whole numbers, and the items' sums are added to EPARES and EPANRM in item
// order.
void do_epa_sum_gpu(DeviceArray& EPARES, DeviceArray& EPANRM, const DeviceArray& patches_f,
                    double extent_align, double CTF2, double CTF4, double chi_offset,
                    const DeviceArray& DF, double dfxx, double dfxy, double DFT, bool zero_cs,
                    Stream& stream) {
  (void)chi_offset;
  expect_ndim(DF, 1, "DF");
  const std::int64_t P = DF.shape()[0];
  const HalfPlane g = check_patches_f(patches_f, P);
  expect_shape(EPARES, Shape{g.nbins}, "EPARES");
  expect_shape(EPANRM, Shape{g.nbins}, "EPANRM");
  float* res = EPARES.data<float>();
  float* nrm = EPANRM.data<float>();
  const cfloat* F = patches_f.data<cfloat>();
  const float* df = DF.data<float>();
  const kernel_bins::Consts k{CTF2, CTF2 * DFT, zero_cs ? 0.0 : CTF4, extent_align,
                              static_cast<std::int32_t>(g.nbins)};

  stream.enqueue([&] {
    const std::int64_t N = g.N, W = g.W, R = g.nbins;
    const std::int64_t nb = blocks(N, kEpaRows);
    std::vector<double> part(static_cast<std::size_t>(nb * R));
    std::vector<std::int64_t> cnt(static_cast<std::size_t>(nb * R));
#pragma omp parallel
    {
      const std::size_t w = static_cast<std::size_t>(W), r1 = static_cast<std::size_t>(R) + 1;
      std::vector<double> astig(w), u(w), cu(w), pw(w), acc(2 * r1);
      std::vector<std::int32_t> bin(w);
      std::vector<std::int64_t> n(2 * r1);
#pragma omp for schedule(dynamic, 1)
      for (std::int64_t blk = 0; blk < nb; ++blk) {
        std::fill(acc.begin(), acc.end(), 0.0);
        std::fill(n.begin(), n.end(), 0);
        double* __restrict a = acc.data();
        std::int64_t* __restrict m = n.data();
        const std::int32_t* __restrict b = bin.data();
        const double* __restrict q = pw.data();
        const std::int64_t i1 = std::min(N, (blk + 1) * kEpaRows);
        for (std::int64_t i = blk * kEpaRows; i < i1; ++i) {
          kernel_bins::fill_row_tables(k, static_cast<double>(row_wavenumber(i, N)), dfxx, dfxy, W,
                                       astig.data(), u.data(), cu.data());
          for (std::int64_t p = 0; p < P; ++p) {
            kernel_bins::row_bins(k, static_cast<double>(df[p]), astig.data(), u.data(), cu.data(),
                                  W, bin.data());
            kernel_bins::row_power(reinterpret_cast<const float*>(F + (p * N + i) * W), W,
                                   pw.data());
            // Even and odd columns into separate sums: neighbours often share
            // a bin, and one sum per bin would chain their additions.
            std::int64_t j = 0;
            for (; j + 2 <= W; j += 2) {
              a[b[j]] += q[j];
              ++m[b[j]];
              a[r1 + b[j + 1]] += q[j + 1];
              ++m[r1 + b[j + 1]];
            }
            if (j < W) {
              a[b[j]] += q[j];
              ++m[b[j]];
            }
          }
        }
        for (std::int64_t r = 0; r < R; ++r) {
          part[static_cast<std::size_t>(blk * R + r)] = a[r] + a[r1 + r];
          cnt[static_cast<std::size_t>(blk * R + r)] = m[r] + m[r1 + r];
        }
      }
    }
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < R; ++r) {
      double s = static_cast<double>(res[r]);
      std::int64_t c = 0;
      for (std::int64_t blk = 0; blk < nb; ++blk) {
        s += part[static_cast<std::size_t>(blk * R + r)];
        c += cnt[static_cast<std::size_t>(blk * R + r)];
      }
      res[r] = static_cast<float>(s);
      nrm[r] = static_cast<float>(static_cast<double>(nrm[r]) + static_cast<double>(c));
    }
  });
}

// Per-patch CTF sums over the kept samples. For sample j of patch p, with
// frequency (fx, fy) = truncfreqs[j] (1/Angstrom, x then y), s^2 = fx^2 + fy^2,
// cos 2theta = (fx^2 - fy^2) / s^2, sin 2theta = 2 fx fy / s^2:
//   D   = DF[p] + dfxx cos 2theta + dfxy sin 2theta
//   chi = CTF2 D s^2 + CTF4 s^4 + chi_offset,       CTF = -sin chi
//   a   = |framedata[p, j]|^2 / scale - BG[j] - ENV[j] / 2      (data term)
//   b   = ENV[j] (2 CTF^2 - 1) = -ENV[j] cos 2 chi              (model term)
// The background and envelope describe the normalised spectrum as
// BG + ENV CTF^2, whose local mean over the oscillation is BG + ENV / 2; so a
// is the data's excess over that mean and b twice what the model expects of
// it: both swing around zero, and AB / sqrt(AA BB), the cosine between the
// two, is largest when the model's rings lie on the data's rings. Patch p's
// sums read only DF[p].
void do_ctf_val_gpu(DeviceArray& AB, DeviceArray& AA, DeviceArray& BB,
                    const DeviceArray& framedata, const DeviceArray& truncfreqs,
                    const DeviceArray& truncBG2D, float scale, const DeviceArray& truncENV2D,
                    double CTF2, double CTF4, double chi_offset, const DeviceArray& DF,
                    double dfxx, double dfxy, Stream& stream) {
  expect_ndim(DF, 1, "DF");
  const std::int64_t P = DF.shape()[0];
  expect_shape(AB, Shape{P}, "AB");
  expect_shape(AA, Shape{P}, "AA");
  expect_shape(BB, Shape{P}, "BB");
  expect_ndim(truncfreqs, 2, "truncfreqs");
  const std::int64_t J = truncfreqs.shape()[0];
  expect_shape(truncfreqs, Shape{J, 2}, "truncfreqs");
  expect_shape(framedata, Shape{P, J}, "framedata");
  expect_shape(truncBG2D, Shape{J}, "truncBG2D");
  expect_shape(truncENV2D, Shape{J}, "truncENV2D");
  float* ab = AB.data<float>();
  float* aa = AA.data<float>();
  float* bb = BB.data<float>();
  const cfloat* fd = framedata.data<cfloat>();
  const float* fq = truncfreqs.data<float>();
  const float* bg = truncBG2D.data<float>();
  const float* env = truncENV2D.data<float>();
  const float* df = DF.data<float>();
  const double inv_scale = 1.0 / static_cast<double>(scale);

  stream.enqueue([&] {
    const std::int64_t nb = blocks(J, kSampleBlock);
    std::vector<double> part(static_cast<std::size_t>(P * nb * 3), 0.0);
#pragma omp parallel for collapse(2) schedule(static)
    for (std::int64_t p = 0; p < P; ++p) {
      for (std::int64_t blk = 0; blk < nb; ++blk) {
        const double dfp = static_cast<double>(df[p]);
        const cfloat* row = fd + p * J;
        double sab = 0.0, saa = 0.0, sbb = 0.0;
        const std::int64_t j1 = std::min(J, (blk + 1) * kSampleBlock);
        for (std::int64_t j = blk * kSampleBlock; j < j1; ++j) {
          const double fx = fq[2 * j], fy = fq[2 * j + 1];
          const double s2 = fx * fx + fy * fy;
          double D = dfp;
          if (s2 > 0.0) D += dfxx * (fx * fx - fy * fy) / s2 + dfxy * (2.0 * fx * fy) / s2;
          const double chi = (CTF2 * D + CTF4 * s2) * s2 + chi_offset;
          const double e = env[j];
          const cfloat v = row[j];
          const double pw = static_cast<double>(v.real()) * v.real() +
                            static_cast<double>(v.imag()) * v.imag();
          const double a = pw * inv_scale - bg[j] - 0.5 * e;
          const double m = -e * std::cos(2.0 * chi);
          sab += a * m;
          saa += a * a;
          sbb += m * m;
        }
        double* out = part.data() + (p * nb + blk) * 3;
        out[0] = sab;
        out[1] = saa;
        out[2] = sbb;
      }
    }
    for (std::int64_t p = 0; p < P; ++p) {
      double sab = ab[p], saa = aa[p], sbb = bb[p];
      for (std::int64_t blk = 0; blk < nb; ++blk) {
        const double* q = part.data() + (p * nb + blk) * 3;
        sab += q[0];
        saa += q[1];
        sbb += q[2];
      }
      ab[p] = static_cast<float>(sab);
      aa[p] = static_cast<float>(saa);
      bb[p] = static_cast<float>(sbb);
    }
  });
}

}  // namespace cuda_kernels

}  // namespace patchctf
