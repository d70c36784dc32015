// FFT size rule and the batched real-to-complex patch transform.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "platform/micrographs.hpp"
#include "platform/newgfourier.hpp"

using namespace patchctf;
namespace nf = patchctf::newgfourier;

namespace {

// Divides out the factors 2, 3, 5 and 7, so a size is fast exactly when 1 is left: 336 = 2^4 * 3 *
// 7 ends at 1, while 333 stops at 37. n must be positive, since 0 is divisible by every p and the
// loop would never end.
bool only_small_primes(std::int64_t n) {
  for (std::int64_t p : {2, 3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

}  // namespace

TEST(PlatformFastSize, FrameShapes) {
  struct Case { std::vector<std::int64_t> shape; std::int64_t want; };
  // 3838 = 2 * 19 * 101 and 3839 = 11 * 349 each keep a larger prime, so that shape goes up to
  // 3840 = 2^8 * 3 * 5.
  const Case cases[] = {
      {{4096, 4096}, 4096},
      {{4092, 5760}, 5760},  // the larger side decides
      {{4096, 4095}, 4096},  // 4095 = 3^2 * 5 * 7 * 13 is not fast
      {{3710, 3838}, 3840},
      {{1, 1}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nf::get_lowest_fast_size(c.shape, 2, false), c.want) << c.shape[0] << "x" << c.shape[1];
}

TEST(PlatformFastSize, BoxRequests) {
  struct Case { Num request; std::int64_t want; };
  // The integer request divides to 333 before the call and the real one keeps its fraction, yet
  // both end at 336 because 334 and 335 = 5 * 67 are not fast. A strict ceiling of the noisy 1000
  // would give 1001 and so 1008.
  const Case cases[] = {
      {Num::real(1000.0 / 1.0), 1000},
      {Num::integer(1000 / 3), 336},          // 333 = 3^2 * 37
      {Num::real(1000.0 / 3.0), 336},         // 333.33 rounds up to 334 = 2 * 167
      {Num::integer(375), 375},               // odd sizes are allowed
      {Num::real(1000.0 * (1 + 1e-13)), 1000},  // rounding noise of a quotient
      {Num::real(1000.5), 1008},              // 1001 = 7 * 11 * 13
      {Num::real(0.25), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nf::get_lowest_fast_size(std::vector<Num>{c.request}, 2, true), c.want)
        << c.request.repr();
  EXPECT_THROW(nf::get_lowest_fast_size(std::vector<Num>{Num::real(0.0)}, 2, true), ValueError);
  // NaN compares false with every bound, so a plain test for x <= 0 would not catch it.
  EXPECT_THROW(nf::get_lowest_fast_size(std::vector<Num>{Num::real(NAN)}, 2, true), ValueError);
}

// The three assertions together define the minimum: r is not below n, r is fast, and no size from
// n up to r is. The last loop is empty when n itself is fast.
TEST(PlatformFastSize, SmallestFastSizeAtOrAbove) {
  for (std::int64_t n = 1; n <= 3000; ++n) {
    const std::int64_t r = nf::get_lowest_fast_size(std::vector<std::int64_t>{n, 1}, 2);
    ASSERT_GE(r, n);
    ASSERT_TRUE(only_small_primes(r)) << n << " -> " << r;
    for (std::int64_t m = n; m < r; ++m) ASSERT_FALSE(only_small_primes(m)) << n << " -> " << r;
  }
}

// A plane wave cos(2 pi (kx x + ky y) / N + phi), x along the columns and y
// along the rows, transforms into the one half-plane sample whose wave vector
// is (kx, ky): column kx, row ky in DFT order, value N^2 / 2 exp(i phi).
TEST(PlatformFft, PlaneWaveLandsOnItsSample) {
  struct Wave { std::int64_t kx, ky; double phi; };
  struct Case { std::int64_t N; Wave a, b; };
  // Every kx lies strictly between 0 and N / 2. In column 0 or N / 2 the conjugate peak at (-kx,
  // -ky) would fall inside the half plane too, and one expected sample would not be enough.
  const Case cases[] = {
      {8, {1, 0, 0.3}, {3, -2, -1.0}},
      {9, {2, 3, 1.2}, {4, -4, 0.0}},
      {16, {5, -7, 2.0}, {1, 6, -2.5}},
      {15, {7, 7, 0.5}, {3, -1, 0.1}},
  };
  Stream stream;
  for (const auto& c : cases) {
    const std::int64_t N = c.N, W = N / 2 + 1;
    DeviceArray in(Shape{2, N, N}, DType::Float32), out(Shape{2, N, W}, DType::Complex64);
    float* px = in.data<float>();
    // The two boxes carry different waves, so a mix-up of boxes or strides in the batch puts a
    // peak where zero is expected.
    const Wave waves[2] = {c.a, c.b};
    for (int p = 0; p < 2; ++p)
      for (std::int64_t y = 0; y < N; ++y)
        for (std::int64_t x = 0; x < N; ++x)
          px[(p * N + y) * N + x] = static_cast<float>(std::cos(
              2.0 * std::numbers::pi * (waves[p].kx * x + waves[p].ky * y) / N + waves[p].phi));
    auto plan = nf::get_plan_R2C_2D_outofplace(2, N, stream);
    nf::fft(in, out, plan);
    const auto* F = out.data<std::complex<float>>();
    const NdArray<float> wv = mg::gen_wv_2D_herm(N);
    // A cosine is two exponentials of weight 1/2, each summing to N^2 over the box: 32 for N = 8,
    // which makes the tolerance below 0.032.
    const double peak = 0.5 * N * N;
    for (int p = 0; p < 2; ++p) {
      for (std::int64_t i = 0; i < N; ++i) {
        for (std::int64_t j = 0; j < W; ++j) {
          const std::complex<double> v = F[(p * N + i) * W + j];
          const bool here = wv[(i * W + j) * 2] == waves[p].kx && wv[(i * W + j) * 2 + 1] == waves[p].ky;
          const std::complex<double> want = here ? std::polar(peak, waves[p].phi) : 0.0;
          ASSERT_NEAR(std::abs(v - want), 0.0, 1e-3 * peak)
              << "N=" << N << " box " << p << " row " << i << " col " << j;
        }
      }
    }
  }
}

TEST(PlatformFft, SameResultWithOneAndManyThreads) {
  const std::int64_t P = 5, N = 60, W = N / 2 + 1;
  DeviceArray in(Shape{P, N, N}, DType::Float32);
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  float* px = in.data<float>();
  for (std::int64_t k = 0; k < in.size(); ++k) px[k] = g(rng);
  Stream stream;
  const int saved = omp_get_max_threads();
  std::vector<DeviceArray> outs;
  for (int threads : {1, 6}) {
    // Set before the plan is made, so that planning and transform both run under this thread
    // count.
    omp_set_num_threads(threads);
    outs.emplace_back(Shape{P, N, W}, DType::Complex64);
    auto plan = nf::get_plan_R2C_2D_outofplace(P, N, stream);
    nf::fft(in, outs.back(), plan);
  }
  // The thread setting outlives this test, so it is put back for those that follow.
  omp_set_num_threads(saved);
  // Compares bits, not values: even 0.0 against -0.0 would fail.
  EXPECT_EQ(std::memcmp(outs[0].raw(), outs[1].raw(), outs[0].nbytes()), 0);
}

TEST(PlatformFft, FreedOrMismatchedPlanIsRejected) {
  Stream stream;
  DeviceArray in(Shape{3, 8, 8}, DType::Float32), out(Shape{3, 8, 5}, DType::Complex64);
  in.fill(1.0);
  auto plan = nf::get_plan_R2C_2D_outofplace(2, 8, stream);
  EXPECT_THROW(nf::fft(in, out, plan), ValueError);  // three boxes for a plan of two
  auto plan3 = nf::get_plan_R2C_2D_outofplace(3, 8, stream);
  nf::fft(in, out, plan3);
  // Sample 0 is the plain sum of 8 * 8 ones, so the forward transform applies no scaling.
  EXPECT_FLOAT_EQ(out.data<std::complex<float>>()[0].real(), 64.0f);
  nf::force_free_cufft_plan(plan3);
  // The same arrays and plan worked just above, so only the freeing can cause this throw.
  EXPECT_THROW(nf::fft(in, out, plan3), ValueError);
}
