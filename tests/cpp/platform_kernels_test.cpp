// The kernels: patch cutting, sample gather, radial sums, EPA sums and the
// per-patch CTF sums.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "platform/cuda_kernels.hpp"
#include "platform/kernel_bins.hpp"
#include "platform/micrographs.hpp"
#include "platform/newctf.hpp"

using namespace patchctf;
namespace ck = patchctf::cuda_kernels;
namespace ckm = patchctf::cuda_kernels_motion;
using cfloat = std::complex<float>;

namespace {

template <class T>
DeviceArray device(const Shape& shape, const std::vector<T>& values) {
  DeviceArray a(shape, dtype_of<T>());
  a.set(NdArray<T>(shape, values));
  return a;
}

template <class T>
std::vector<T> host(const DeviceArray& a) {
  return a.get<T>().data;
}

DeviceArray zeros(const Shape& shape, DType t = DType::Float32) {
  DeviceArray a(shape, t);
  a.fill(0.0);
  return a;
}

std::int64_t wavenumber(std::int64_t i, std::int64_t N) { return i <= (N - 1) / 2 ? i : i - N; }

DeviceArray random_spectra(std::int64_t P, std::int64_t N, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<cfloat> v(static_cast<std::size_t>(P * N * (N / 2 + 1)));
  for (auto& x : v) x = {g(rng), g(rng)};
  return device(Shape{P, N, N / 2 + 1}, v);
}

double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) { ma += a[i]; mb += b[i]; }
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

constexpr double kAkv = 300, kWgh = 0.07;

}  // namespace

// The centre pixel lands on box index N/2 in both directions, for odd and
// even boxes; the window weights every pixel; pixels off the frame read 0.
TEST(PlatformKernels, ExtractPatchesCentring) {
  for (std::int64_t N : {6, 5}) {
    const std::int64_t H = 20, Wd = 24;  // not square: rows are y, columns x
    std::vector<float> frame(H * Wd, 0.0f);
    frame[9 * Wd + 11] = 1.0f;  // (x, y) = (11, 9)
    std::vector<float> win(N * N);
    for (std::int64_t k = 0; k < N * N; ++k) win[k] = 0.5f + 0.01f * k;
    Stream stream;
    DeviceArray pf = device(Shape{H, Wd}, frame), pw = device(Shape{N, N}, win);
    DeviceArray coords = device<std::int32_t>(Shape{2, 2}, {11, 9, 13, 8});
    DeviceArray patches(Shape{2, N, N}, DType::Float32);
    ckm::do_extract_patches_gpu(patches, pf, coords, pw, stream);
    const auto out = host<float>(patches);
    // (box row, box column) of the bright pixel in each patch.
    const std::int64_t where[2][2] = {{N / 2, N / 2}, {N / 2 + 1, N / 2 - 2}};
    for (int p = 0; p < 2; ++p)
      for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = 0; j < N; ++j) {
          const bool hit = i == where[p][0] && j == where[p][1];
          EXPECT_EQ(out[(p * N + i) * N + j], hit ? win[i * N + j] : 0.0f) << N << " " << p << " " << i << " " << j;
        }

    std::vector<float> ones(H * Wd, 1.0f);
    DeviceArray pf1 = device(Shape{H, Wd}, ones);
    DeviceArray corner = device<std::int32_t>(Shape{1, 2}, {0, 0});
    DeviceArray one(Shape{1, N, N}, DType::Float32);
    ckm::do_extract_patches_gpu(one, pf1, corner, pw, stream);
    const auto c = host<float>(one);
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t j = 0; j < N; ++j)
        EXPECT_EQ(c[i * N + j], (i >= N / 2 && j >= N / 2) ? win[i * N + j] : 0.0f);
  }
}

TEST(PlatformKernels, ExtractAndWeightGathersIntoTheGivenPlane) {
  const std::int64_t P = 2, N = 6, W = 4, Z = 3, J = 5;
  DeviceArray F = random_spectra(P, N, 3);
  const std::vector<std::int32_t> tc = {0, 1, 5, 3, 2, 0, 3, 3, 1, 2};
  const std::vector<float> bw = {1.0f, 9.f, 0.5f, 9.f, 2.0f, 9.f, -1.0f, 9.f, 1.0f, 9.f};
  std::vector<cfloat> sentinel(P * Z * J, cfloat(-7.0f, 7.0f));
  DeviceArray fd = device(Shape{P, Z, J}, sentinel);
  Stream stream;
  ckm::do_extract_and_weight_gpu(fd, F, device(Shape{J, 2}, tc), device(Shape{J, 2}, bw), 1, stream);
  const auto in = host<cfloat>(F);
  const auto out = host<cfloat>(fd);
  for (std::int64_t p = 0; p < P; ++p)
    for (std::int64_t z = 0; z < Z; ++z)
      for (std::int64_t j = 0; j < J; ++j) {
        const cfloat want = z == 1 ? in[(p * N + tc[2 * j]) * W + tc[2 * j + 1]] * bw[2 * j] : sentinel[0];
        EXPECT_EQ(out[(p * Z + z) * J + j], want);
      }
}

// A spectrum of one power per patch has that mean power in every bin, and
// every bin below N/2 has samples.
TEST(PlatformKernels, RotAvgOfFlatSpectrum) {
  for (std::int64_t N : {12, 11}) {
    const std::int64_t P = 2, W = N / 2 + 1, R = N / 2;
    std::vector<cfloat> v(P * N * W);
    for (std::int64_t k = 0; k < P * N * W; ++k)
      v[k] = std::polar(static_cast<float>(k / (N * W) + 1), 0.37f * k);
    DeviceArray F = device(Shape{P, N, W}, v);
    DeviceArray PS = zeros({P, R}), NRM = zeros({R});
    Stream stream;
    ck::do_rot_avg_gpu(PS, NRM, F, stream);
    const auto ps = host<float>(PS), nrm = host<float>(NRM);
    for (std::int64_t r = 0; r < R; ++r) {
      ASSERT_GT(nrm[r], 0.0f);
      for (std::int64_t p = 0; p < P; ++p)
        EXPECT_NEAR(ps[p * R + r] / nrm[r], (p + 1.0) * (p + 1.0), 1e-5) << N << " " << r;
    }
  }
}

// With every patch at the mean defocus and no astigmatism, each sample stays
// at its own radius: the EPA sums are the radial sums over all patches.
TEST(PlatformKernels, EpaWithoutAstigmatismIsTheRadialSum) {
  const std::int64_t P = 3, N = 32, R = N / 2;
  DeviceArray F = random_spectra(P, N, 11);
  Stream stream;
  DeviceArray PS = zeros({P, R}), NRM = zeros({R});
  ck::do_rot_avg_gpu(PS, NRM, F, stream);
  const auto ps = host<float>(PS), nrm = host<float>(NRM);
  const auto k = newctf::get_chi_consts(kAkv, 2.7, kWgh, 0.0);
  for (bool zero_cs : {false, true}) {
    DeviceArray ER = zeros({R}), EN = zeros({R});
    DeviceArray DF = device<float>(Shape{P}, {12000.f, 12000.f, 12000.f});
    ck::do_epa_sum_gpu(ER, EN, F, N * 1.5, k.CTF2, k.CTF4, k.chi_offset, DF, 0.0, 0.0, 12000.0,
                       zero_cs, stream);
    const auto er = host<float>(ER), en = host<float>(EN);
    for (std::int64_t r = 0; r < R; ++r) {
      double sum = 0;
      for (std::int64_t p = 0; p < P; ++p) sum += ps[p * R + r];
      EXPECT_EQ(en[r], P * nrm[r]) << r;
      EXPECT_NEAR(er[r], sum, 1e-5 * sum) << r;
    }
  }
}

// One sample at a time: it lands in the bin whose radius, under the CTF of
// defocus DFT, has the phase the sample has under its local defocus
// DF + dfxx cos 2theta + dfxy sin 2theta, theta measured from x (columns)
// toward y (rows); so the chosen bin beats both neighbours in phase mismatch.
TEST(PlatformKernels, EpaPlacesSamplesByTheirLocalDefocus) {
  const std::int64_t N = 64, W = N / 2 + 1, R = N / 2;
  const double E = 2.0 * N, DFT = 10000.0;
  struct Case { std::int64_t kx, ky; double df, dfxx, dfxy, cs; };
  const Case cases[] = {
      {20, 0, 10000, 2000, 0, 0.0},      // along x: D = DF + dfxx
      {0, 20, 10000, 2000, 0, 0.0},      // along y: D = DF - dfxx
      {14, 14, 10000, 0, 2000, 0.0},     // theta = 45 deg: D = DF + dfxy
      {14, -14, 10000, 0, 2000, 0.0},    // theta = -45 deg: D = DF - dfxy
      {9, 23, 11000, -1500, 900, 0.0},
      {25, -6, 9000, 700, -1800, 2.7},   // with the Cs term
      {17, 17, 10000, 300, 2500, 2.7},
      {3, -30, 10500, 0, 0, 2.7},
  };
  Stream stream;
  for (const auto& c : cases) {
    const bool zero_cs = c.cs < 0.1;
    const auto k = newctf::get_chi_consts(kAkv, c.cs, kWgh, 0.0);
    std::vector<cfloat> v(N * W, cfloat(0, 0));
    const std::int64_t row = c.ky >= 0 ? c.ky : c.ky + N;
    v[row * W + c.kx] = cfloat(0.6f, -0.8f);
    DeviceArray F = device(Shape{1, N, W}, v), DF = device<float>(Shape{1}, {static_cast<float>(c.df)});
    DeviceArray ER = zeros({R}), EN = zeros({R});
    ck::do_epa_sum_gpu(ER, EN, F, E, k.CTF2, k.CTF4, k.chi_offset, DF, c.dfxx, c.dfxy, DFT, zero_cs, stream);
    const auto er = host<float>(ER), en = host<float>(EN);
    // Only the one sample carries power; every sample of the grid is counted.
    std::int64_t bin = -1;
    for (std::int64_t r = 0; r < R; ++r)
      if (er[r] != 0.0f) {
        ASSERT_EQ(bin, -1) << "one sample, one bin";
        bin = r;
      }
    ASSERT_GE(bin, 1);
    EXPECT_GE(en[bin], 1.0f);
    EXPECT_NEAR(er[bin], 1.0f, 1e-6f);

    const double theta = std::atan2(static_cast<double>(c.ky), static_cast<double>(c.kx));
    const double D = c.df + c.dfxx * std::cos(2 * theta) + c.dfxy * std::sin(2 * theta);
    const double s = std::hypot(c.kx, c.ky) / E;
    auto chi = [&](double d, double f) { return k.CTF2 * d * f * f + k.CTF4 * f * f * f * f; };
    const double target = chi(D, s);
    auto mismatch = [&](std::int64_t r) { return std::abs(chi(DFT, r / E) - target); };
    EXPECT_LT(mismatch(bin), mismatch(bin - 1)) << c.kx << "," << c.ky;
    EXPECT_LT(mismatch(bin), mismatch(bin + 1)) << c.kx << "," << c.ky;
  }
}

// Patches whose power follows astigmatic CTFs of different defoci give, once
// each sample is moved to its phase under the mean defocus, an EPA curve whose
// rings are those of the CTF of the mean defocus.
TEST(PlatformKernels, EpaAlignsAstigmaticRings) {
  const std::int64_t P = 2, N = 128, W = N / 2 + 1, R = N / 2;
  const double E = 256.0, dfxx = 600, dfxy = -400, DFT = 15000;
  const std::vector<float> dfs = {14000.f, 16000.f};
  const auto k = newctf::get_chi_consts(kAkv, 2.7, kWgh, 0.0);
  std::vector<cfloat> v(P * N * W);
  for (std::int64_t p = 0; p < P; ++p)
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t j = 0; j < W; ++j) {
        const double ky = wavenumber(i, N), kx = j, th = std::atan2(ky, kx);
        const double D = dfs[p] + dfxx * std::cos(2 * th) + dfxy * std::sin(2 * th);
        NdArray<double> f(Shape{1}, std::hypot(kx, ky) / E);
        v[(p * N + i) * W + j] = static_cast<float>(newctf::compute_ctf(f, kAkv, 2.7, kWgh, D, 0.0)[0]);
      }
  DeviceArray F = device(Shape{P, N, W}, v);
  Stream stream;
  auto epa_corr = [&](const std::vector<float>& df, double xx, double xy) {
    DeviceArray ER = zeros({R}), EN = zeros({R}), DF = device(Shape{P}, df);
    ck::do_epa_sum_gpu(ER, EN, F, E, k.CTF2, k.CTF4, k.chi_offset, DF, xx, xy, DFT, false, stream);
    const auto er = host<float>(ER), en = host<float>(EN);
    std::vector<double> epa, model;
    for (std::int64_t r = 10; r < R; ++r) {
      epa.push_back(er[r] / std::max(en[r], 1.0f));
      NdArray<double> f(Shape{1}, r / E);
      const double c = newctf::compute_ctf(f, kAkv, 2.7, kWgh, DFT, 0.0)[0];
      model.push_back(c * c);
    }
    return pearson(epa, model);
  };
  const double aligned = epa_corr(dfs, dfxx, dfxy);
  EXPECT_GT(aligned, 0.9);
  EXPECT_GT(aligned, epa_corr({15000.f, 15000.f}, 0, 0) + 0.2);
  EXPECT_GT(aligned, epa_corr(dfs, dfxy, dfxx) + 0.2);  // x and y swapped
}

namespace {

// Kept samples of an N box in the band (rmin, rmax] Fourier pixels, with
// background, envelope and noisy power spectra of astigmatic CTFs.
struct SyntheticFit {
  std::int64_t P, J;
  double E;
  float scale = 3.7f;
  std::vector<float> freqs, bg, env;
  std::vector<cfloat> data;
};

SyntheticFit synthetic_fit(const std::vector<double>& dfs, double dfxx, double dfxy, double ps) {
  const std::int64_t N = 128;
  SyntheticFit s;
  s.P = static_cast<std::int64_t>(dfs.size());
  s.E = 256.0;
  const NdArray<float> wv = mg::gen_wv_2D_herm(N);
  for (std::size_t q = 0; q < wv.size() / 2; ++q) {
    const double kx = wv[2 * q], ky = wv[2 * q + 1], r = std::hypot(kx, ky);
    if (r <= 10 || r > 56) continue;
    s.freqs.push_back(static_cast<float>(kx / s.E));
    s.freqs.push_back(static_cast<float>(ky / s.E));
  }
  s.J = static_cast<std::int64_t>(s.freqs.size() / 2);
  std::mt19937 rng(2024);
  std::exponential_distribution<double> noise(1.0);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  for (std::int64_t j = 0; j < s.J; ++j) {
    const double f = std::hypot(s.freqs[2 * j], s.freqs[2 * j + 1]);
    s.bg.push_back(static_cast<float>(1.0 + 2.0 * std::exp(-f / 0.05)));
    s.env.push_back(static_cast<float>(0.8 * std::exp(-(f / 0.25) * (f / 0.25))));
  }
  for (std::int64_t p = 0; p < s.P; ++p)
    for (std::int64_t j = 0; j < s.J; ++j) {
      const double fx = s.freqs[2 * j], fy = s.freqs[2 * j + 1], th = std::atan2(fy, fx);
      const double D = dfs[p] + dfxx * std::cos(2 * th) + dfxy * std::sin(2 * th);
      NdArray<double> f(Shape{1}, std::hypot(fx, fy));
      const double c = newctf::compute_ctf(f, kAkv, 2.7, kWgh, D, ps)[0];
      const double power = s.scale * (s.bg[j] + s.env[j] * c * c) * noise(rng);
      s.data.push_back(std::polar(static_cast<float>(std::sqrt(power)), static_cast<float>(phase(rng))));
    }
  return s;
}

// Per-patch scores AB / sqrt(AA BB).
std::vector<double> scores(const SyntheticFit& s, const std::vector<double>& dfs, double dfxx,
                           double dfxy, double ps, std::vector<float>* raw = nullptr) {
  const auto k = newctf::get_chi_consts(kAkv, 2.7, kWgh, ps);
  DeviceArray AB = zeros({s.P}), AA = zeros({s.P}), BB = zeros({s.P});
  std::vector<float> df(dfs.begin(), dfs.end());
  Stream stream;
  ck::do_ctf_val_gpu(AB, AA, BB, device(Shape{s.P, s.J}, s.data), device(Shape{s.J, 2}, s.freqs),
                     device(Shape{s.J}, s.bg), s.scale, device(Shape{s.J}, s.env), k.CTF2, k.CTF4,
                     k.chi_offset, device(Shape{s.P}, df), dfxx, dfxy, stream);
  const auto ab = host<float>(AB), aa = host<float>(AA), bb = host<float>(BB);
  std::vector<double> out;
  for (std::int64_t p = 0; p < s.P; ++p) {
    out.push_back(ab[p] / std::sqrt(static_cast<double>(aa[p]) * bb[p]));
    if (raw) raw->insert(raw->end(), {ab[p], aa[p], bb[p]});
  }
  return out;
}

}  // namespace

TEST(PlatformKernels, CtfValScoresHighestAtTheTruth) {
  const std::vector<double> truth = {14000, 15500, 17000};
  const double dfxx = 300, dfxy = -200, ps = 0.0;
  const SyntheticFit s = synthetic_fit(truth, dfxx, dfxy, ps);
  const double steps[] = {-200, -100, 0, 100, 200};

  // Astigmatism: summed score over the patches, defocus at the truth.
  double best = -1e9, bx = 0, by = 0;
  for (double ex : steps)
    for (double ey : steps) {
      double sum = 0;
      for (double v : scores(s, truth, dfxx + ex, dfxy + ey, ps)) sum += v;
      if (sum > best) { best = sum; bx = ex; by = ey; }
    }
  EXPECT_EQ(bx, 0.0);
  EXPECT_EQ(by, 0.0);

  // Defocus: every patch on its own, all moved at once.
  std::vector<double> best_p(s.P, -1e9), arg_p(s.P, 1e9);
  for (double e : steps) {
    std::vector<double> df = truth;
    for (auto& d : df) d += e;
    const auto sc = scores(s, df, dfxx, dfxy, ps);
    for (std::int64_t p = 0; p < s.P; ++p)
      if (sc[p] > best_p[p]) { best_p[p] = sc[p]; arg_p[p] = e; }
  }
  for (std::int64_t p = 0; p < s.P; ++p) {
    EXPECT_EQ(arg_p[p], 0.0) << "patch " << p;
    EXPECT_GT(best_p[p], 0.0);
  }

  // A wrong phase shift scores lower.
  const auto at_truth = scores(s, truth, dfxx, dfxy, 0.0);
  const auto shifted = scores(s, truth, dfxx, dfxy, 0.5);
  for (std::int64_t p = 0; p < s.P; ++p) EXPECT_GT(at_truth[p], shifted[p]);
}

TEST(PlatformKernels, CtfValPatchReadsOnlyItsOwnDefocus) {
  const std::vector<double> truth = {14000, 15500, 17000};
  const SyntheticFit s = synthetic_fit(truth, 300, -200, 0.0);
  std::vector<float> a, b;
  scores(s, truth, 300, -200, 0.0, &a);
  scores(s, {14000, 15900, 17000}, 300, -200, 0.0, &b);
  for (int q = 0; q < 3; ++q) {
    EXPECT_EQ(a[q], b[q]);          // patch 0
    EXPECT_EQ(a[6 + q], b[6 + q]);  // patch 2
  }
  EXPECT_NE(a[3], b[3]);  // patch 1 moved: its AB and BB change
  EXPECT_NE(a[5], b[5]);
}

// Patches against a pixel-by-pixel reference, for boxes reaching past every
// edge of the frame, lying wholly off it on each side, and a frame narrower
// and lower than the box (both edges cut off in one row).
TEST(PlatformKernels, ExtractPatchesMatchesPixelReference) {
  struct Case { std::int64_t H, Wd, N; std::vector<std::int32_t> xy; };
  const Case cases[] = {
      {40, 50, 16, {25, 20, 0, 0, 49, 39, 3, 37, 46, 2}},
      {40, 50, 15, {-8, 20, 58, 20, 25, -8, 25, 48, -100, -100}},
      {9, 7, 16, {3, 4, 0, 8, 6, 0}},
  };
  std::int64_t on = 0, off = 0;
  for (const auto& c : cases) {
    const std::int64_t P = static_cast<std::int64_t>(c.xy.size() / 2), N = c.N;
    std::vector<float> frame(c.H * c.Wd), win(N * N);
    for (std::size_t q = 0; q < frame.size(); ++q) frame[q] = 1.0f + std::cos(0.37f * q);
    for (std::size_t q = 0; q < win.size(); ++q) win[q] = 0.25f + 0.003f * q;
    DeviceArray patches(Shape{P, N, N}, DType::Float32);
    Stream stream;
    ckm::do_extract_patches_gpu(patches, device(Shape{c.H, c.Wd}, frame),
                                device(Shape{P, 2}, c.xy), device(Shape{N, N}, win), stream);
    const auto out = host<float>(patches);
    for (std::int64_t p = 0; p < P; ++p)
      for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = 0; j < N; ++j) {
          const std::int64_t y = c.xy[2 * p + 1] - N / 2 + i, x = c.xy[2 * p] - N / 2 + j;
          const bool inside = y >= 0 && y < c.H && x >= 0 && x < c.Wd;
          (inside ? on : off) += 1;
          const float want = inside ? frame[y * c.Wd + x] * win[i * N + j] : 0.0f;
          ASSERT_EQ(out[(p * N + i) * N + j], want) << c.N << " patch " << p << " " << i << " " << j;
        }
  }
  EXPECT_GT(on, 500);
  EXPECT_GT(off, 1000);
}

namespace {

// The radial sums computed sample by sample.
struct RotAvgRef {
  std::vector<double> ps, nrm;
};

RotAvgRef rot_avg_reference(const std::vector<cfloat>& v, std::int64_t P, std::int64_t N) {
  const std::int64_t W = N / 2 + 1, R = N / 2;
  RotAvgRef ref{std::vector<double>(P * R, 0.0), std::vector<double>(R, 0.0)};
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t j = 0; j < W; ++j) {
      const double r = std::hypot(static_cast<double>(j), static_cast<double>(wavenumber(i, N)));
      const std::int64_t b = static_cast<std::int64_t>(std::floor(r + 0.5));
      if (b >= R) continue;
      ref.nrm[b] += 1.0;
      for (std::int64_t p = 0; p < P; ++p) ref.ps[p * R + b] += std::norm(std::complex<double>(v[(p * N + i) * W + j]));
    }
  return ref;
}

}  // namespace

// Random spectra against the sample-by-sample sums, for even and odd boxes;
// the kernel adds to what PS and NRM hold.
TEST(PlatformKernels, RotAvgMatchesSampleReference) {
  for (std::int64_t N : {300, 301, 10}) {
    const std::int64_t P = 3, R = N / 2;
    DeviceArray F = random_spectra(P, N, 17 + static_cast<unsigned>(N));
    std::vector<float> ps0(P * R), nrm0(R);
    for (std::int64_t q = 0; q < P * R; ++q) ps0[q] = 0.5f * static_cast<float>(q % 7);
    for (std::int64_t r = 0; r < R; ++r) nrm0[r] = static_cast<float>(r % 3);
    DeviceArray PS = device(Shape{P, R}, ps0), NRM = device(Shape{R}, nrm0);
    Stream stream;
    ck::do_rot_avg_gpu(PS, NRM, F, stream);
    const auto ps = host<float>(PS), nrm = host<float>(NRM);
    const RotAvgRef ref = rot_avg_reference(host<cfloat>(F), P, N);
    for (std::int64_t r = 0; r < R; ++r) {
      ASSERT_EQ(nrm[r], nrm0[r] + ref.nrm[r]) << N << " " << r;
      for (std::int64_t p = 0; p < P; ++p) {
        // float32 result of double sums taken in another order.
        const double want = ps0[p * R + r] + ref.ps[p * R + r];
        EXPECT_NEAR(ps[p * R + r], want, 1e-6 * want) << N << " " << p << " " << r;
      }
    }
  }
}

namespace {

// The EPA sums computed sample by sample from the formula above
// do_epa_sum_gpu, with its operations in the same order, so that every
// sample has the same bin. `imaginary` counts the samples left out because
// s' would be imaginary.
struct EpaRef {
  std::vector<double> sums, counts;
  std::int64_t imaginary = 0;
};

EpaRef epa_reference(const std::vector<cfloat>& v, std::int64_t P, std::int64_t N, double E,
                     double CTF2, double CTF4, const std::vector<float>& df, double dfxx,
                     double dfxy, double DFT, bool zero_cs) {
  const std::int64_t W = N / 2 + 1, R = N / 2;
  const double b = CTF2 * DFT, c = zero_cs ? 0.0 : CTF4;
  EpaRef ref{std::vector<double>(R, 0.0), std::vector<double>(R, 0.0)};
  for (std::int64_t p = 0; p < P; ++p)
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t j = 0; j < W; ++j) {
        const double kx = j, ky = wavenumber(i, N), k2 = kx * kx + ky * ky;
        const double D = df[p] + (k2 > 0 ? dfxx * (kx * kx - ky * ky) / k2 + dfxy * (2.0 * kx * ky) / k2 : 0.0);
        const double u = k2 / (E * E), X = (CTF2 * D + c * u) * u;
        double up = X / b;
        if (c != 0.0) {
          const double disc = b * b + 4.0 * c * X;
          if (!(disc >= 0.0)) {
            ++ref.imaginary;
            continue;
          }
          up = 2.0 * X / (b + std::copysign(std::sqrt(disc), b));
        }
        const double r = std::sqrt(up) * E;
        if (!(r >= 0.0) || !std::isfinite(r) || std::floor(r + 0.5) >= R) continue;
        const std::int64_t bin = static_cast<std::int64_t>(std::floor(r + 0.5));
        ref.sums[bin] += std::norm(std::complex<double>(v[(p * N + i) * W + j]));
        ref.counts[bin] += 1.0;
      }
  return ref;
}

}  // namespace

// Random spectra against the sample-by-sample sums: astigmatic patches of
// several defoci, with and without the Cs term, odd and even boxes; a mean
// defocus so small that the far samples of the defocused patches have no
// match (s' imaginary); a patch of negative defocus without the Cs term
// (s'^2 < 0).
TEST(PlatformKernels, EpaMatchesSampleReference) {
  struct Case { std::int64_t N; double E, cs; bool zero_cs; std::vector<float> df; double dfxx, dfxy, DFT; bool imaginary; };
  const Case cases[] = {
      {96, 150.0, 2.7, false, {14000, 15500, 17000}, 600, -350, 15500, false},
      {97, 120.0, 2.7, false, {9000, 11000}, -900, 1300, 10000, false},
      {64, 64.0, 2.7, false, {400, 3000, 6000}, 300, 200, 500, true},
      {80, 100.0, 0.0, true, {12000, -2000, 14000}, 500, 500, 13000, false},
      {81, 100.0, 2.7, true, {12000, 13000}, -400, 0, 12500, false},
  };
  for (const auto& c : cases) {
    const std::int64_t P = static_cast<std::int64_t>(c.df.size()), R = c.N / 2;
    const auto k = newctf::get_chi_consts(kAkv, c.cs, kWgh, 0.0);
    DeviceArray F = random_spectra(P, c.N, 29 + static_cast<unsigned>(c.N));
    std::vector<float> er0(R), en0(R);
    for (std::int64_t r = 0; r < R; ++r) { er0[r] = 0.25f * (r % 5); en0[r] = static_cast<float>(r % 4); }
    DeviceArray ER = device(Shape{R}, er0), EN = device(Shape{R}, en0);
    Stream stream;
    ck::do_epa_sum_gpu(ER, EN, F, c.E, k.CTF2, k.CTF4, k.chi_offset, device(Shape{P}, c.df), c.dfxx,
                       c.dfxy, c.DFT, c.zero_cs, stream);
    const auto er = host<float>(ER), en = host<float>(EN);
    const EpaRef ref = epa_reference(host<cfloat>(F), P, c.N, c.E, k.CTF2, k.CTF4, c.df, c.dfxx,
                                     c.dfxy, c.DFT, c.zero_cs);
    EXPECT_EQ(ref.imaginary > 0, c.imaginary) << c.N;
    double kept = 0;
    for (std::int64_t r = 0; r < R; ++r) {
      kept += ref.counts[r];
      ASSERT_EQ(en[r], en0[r] + ref.counts[r]) << c.N << " " << r;
      // float32 result of double sums taken in another order.
      const double want = er0[r] + ref.sums[r];
      EXPECT_NEAR(er[r], want, 1e-6 * want) << c.N << " " << r;
    }
    const double all = static_cast<double>(P * c.N * (c.N / 2 + 1));
    EXPECT_LT(kept, all) << "some samples are left out";
    EXPECT_GT(kept, c.imaginary ? 0.02 * all : 0.5 * all);
  }
}

// The four-lane bin decision gives the bin of the portable code for every
// sample: rows of every length up to two vectors and a tail, and defoci that
// put samples in bins, past the last bin, at imaginary s' (with the Cs term)
// and at negative s'^2 (without it).
TEST(PlatformKernels, EpaBinsFourLanesMatchPortable) {
  namespace kb = patchctf::kernel_bins;
  if (!kb::row_bins_avx2_supported()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::int64_t in_bin = 0, out = 0;
  for (double cs : {2.7, 0.0}) {
    const auto ck = newctf::get_chi_consts(kAkv, cs, kWgh, 0.0);
    for (double DFT : {15000.0, 600.0, -4000.0}) {
      const kb::Consts k{ck.CTF2, ck.CTF2 * DFT, ck.CTF4, 80.0, 60};
      for (std::int64_t W : {1, 3, 4, 5, 8, 9, 61}) {
        std::vector<double> astig(W), u(W), cu(W);
        std::vector<std::int32_t> a(W), b(W);
        for (int rep = 0; rep < 40; ++rep) {
          const double ky = std::floor(unit(rng) * 120) - 60;
          kb::fill_row_tables(k, ky, 2000 * unit(rng) - 1000, 2000 * unit(rng) - 1000, W,
                              astig.data(), u.data(), cu.data());
          const double dfp = 40000 * unit(rng) - 8000;
          kb::row_bins_portable(k, dfp, astig.data(), u.data(), cu.data(), W, a.data());
          kb::row_bins_avx2(k, dfp, astig.data(), u.data(), cu.data(), W, b.data());
          for (std::int64_t j = 0; j < W; ++j) {
            ASSERT_EQ(a[j], b[j]) << "cs " << cs << " DFT " << DFT << " W " << W << " j " << j;
            ASSERT_GE(a[j], 0);
            ASSERT_LE(a[j], k.nbins);
            (a[j] < k.nbins ? in_bin : out) += 1;
          }
        }
      }
    }
  }
  EXPECT_GT(in_bin, 1000);
  EXPECT_GT(out, 1000);
}

// Every kernel's output, bit for bit, with 1, 3 and 8 threads. The box is
// odd and large enough that the radial sums and the EPA sums run over several
// work items, the last one short, and its rows of 131 columns end in samples
// the four-lane bin code leaves to the portable code.
TEST(PlatformKernels, SameResultsWithOneAndManyThreads) {
  const std::int64_t P = 4, N = 261, W = N / 2 + 1, R = N / 2, J = 700;
  const std::vector<double> truth = {14000, 15000, 16000, 17000};
  const SyntheticFit s = synthetic_fit(truth, 250, 120, 0.0);
  DeviceArray F = random_spectra(P, N, 5);
  std::vector<float> frame(300 * 290);
  for (std::size_t q = 0; q < frame.size(); ++q) frame[q] = std::sin(0.01f * q * q);
  std::vector<std::int32_t> tc;
  std::vector<float> bw;
  for (std::int64_t j = 0; j < J; ++j) {
    tc.insert(tc.end(), {static_cast<std::int32_t>((j * 37) % N), static_cast<std::int32_t>((j * 11) % W)});
    bw.push_back(1.0f + 0.001f * j);
  }
  const auto k = newctf::get_chi_consts(kAkv, 2.7, kWgh, 0.2);
  const int saved = omp_get_max_threads();
  std::vector<std::vector<float>> runs;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    Stream stream;
    std::vector<float> all;
    DeviceArray PS = zeros({P, R}), NRM = zeros({R});
    ck::do_rot_avg_gpu(PS, NRM, F, stream);
    std::vector<DeviceArray> epa;
    for (bool zero_cs : {false, true}) {
      DeviceArray ER = zeros({R}), EN = zeros({R});
      DeviceArray DF = device<float>(Shape{P}, {14000.f, 15000.f, 16000.f, 17000.f});
      ck::do_epa_sum_gpu(ER, EN, F, N * 1.7, k.CTF2, k.CTF4, k.chi_offset, DF, 250, 120, 15500,
                         zero_cs, stream);
      epa.push_back(ER);
      epa.push_back(EN);
    }
    DeviceArray patches(Shape{P, 200, 200}, DType::Float32);
    std::vector<float> win(200 * 200, 0.75f);
    ckm::do_extract_patches_gpu(patches, device(Shape{300, 290}, frame),
                                device<std::int32_t>(Shape{P, 2}, {20, 20, 150, 130, 270, 280, 144, 61}),
                                device(Shape{200, 200}, win), stream);
    DeviceArray fd = zeros({P, 1, J}, DType::Complex64);
    ckm::do_extract_and_weight_gpu(fd, F, device(Shape{J, 2}, tc), device(Shape{J, 1}, bw), 0, stream);
    std::vector<float> sums;
    scores(s, truth, 250, 120, 0.2, &sums);
    for (const DeviceArray* a : {&PS, &NRM, &epa[0], &epa[1], &epa[2], &epa[3], &patches}) {
      const auto h = host<float>(*a);
      all.insert(all.end(), h.begin(), h.end());
    }
    for (const cfloat& v : host<cfloat>(fd)) all.insert(all.end(), {v.real(), v.imag()});
    all.insert(all.end(), sums.begin(), sums.end());
    runs.push_back(all);
  }
  omp_set_num_threads(saved);
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[0].size(), runs[r].size());
    EXPECT_EQ(std::memcmp(runs[0].data(), runs[r].data(), runs[0].size() * sizeof(float)), 0) << r;
  }
}
