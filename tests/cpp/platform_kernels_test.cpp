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

TEST(PlatformKernels, SameResultsWithOneAndManyThreads) {
  const std::int64_t P = 4, N = 48, R = N / 2;
  const std::vector<double> truth = {14000, 15000, 16000, 17000};
  const SyntheticFit s = synthetic_fit(truth, 250, 120, 0.0);
  DeviceArray F = random_spectra(P, N, 5);
  std::vector<float> frame(100 * 90);
  for (std::size_t q = 0; q < frame.size(); ++q) frame[q] = std::sin(0.01f * q * q);
  const auto k = newctf::get_chi_consts(kAkv, 2.7, kWgh, 0.2);
  const int saved = omp_get_max_threads();
  std::vector<std::vector<float>> runs;
  for (int threads : {1, 7}) {
    omp_set_num_threads(threads);
    Stream stream;
    std::vector<float> all;
    DeviceArray PS = zeros({P, R}), NRM = zeros({R});
    ck::do_rot_avg_gpu(PS, NRM, F, stream);
    DeviceArray ER = zeros({R}), EN = zeros({R});
    DeviceArray DF = device<float>(Shape{P}, {14000.f, 15000.f, 16000.f, 17000.f});
    ck::do_epa_sum_gpu(ER, EN, F, N * 1.7, k.CTF2, k.CTF4, k.chi_offset, DF, 250, 120, 15500, false, stream);
    DeviceArray patches(Shape{P, 20, 20}, DType::Float32);
    std::vector<float> win(400, 0.75f);
    ckm::do_extract_patches_gpu(patches, device(Shape{100, 90}, frame),
                                device<std::int32_t>(Shape{P, 2}, {20, 20, 50, 30, 70, 80, 44, 61}),
                                device(Shape{20, 20}, win), stream);
    std::vector<float> sums;
    scores(s, truth, 250, 120, 0.2, &sums);
    for (const DeviceArray* a : {&PS, &NRM, &ER, &EN, &patches}) {
      const auto h = host<float>(*a);
      all.insert(all.end(), h.begin(), h.end());
    }
    all.insert(all.end(), sums.begin(), sums.end());
    runs.push_back(all);
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(runs[0].size(), runs[1].size());
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
}
