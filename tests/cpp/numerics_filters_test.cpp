#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numerics/filters.hpp"
#include "patchctf/errors.hpp"

using namespace patchctf;
using namespace patchctf::numerics;

TEST(NumericsGaussianFilter1d, ImpulseGivesTheNormalisedKernel) {
  // An impulse far from both ends returns the kernel: weights proportional to
  // exp(-k^2 / (2 sigma^2)) for |k| <= int(4 sigma + 0.5), summing to 1.
  for (double sigma : {0.7, 3.0, 10.0}) {
    const int radius = static_cast<int>(4.0 * sigma + 0.5);
    std::vector<float> x(200, 0.0f);
    x[100] = 1.0f;
    const auto y = gaussian_filter1d(x, sigma);
    ASSERT_EQ(y.size(), x.size());
    double norm = 0.0;
    for (int k = -radius; k <= radius; ++k) norm += std::exp(-k * k / (2.0 * sigma * sigma));
    for (int i = 0; i < 200; ++i) {
      const int k = i - 100;
      const double expected = std::abs(k) <= radius ? std::exp(-k * k / (2.0 * sigma * sigma)) / norm : 0.0;
      EXPECT_NEAR(y[i], expected, 1e-7) << sigma << " " << k;
    }
  }
}

TEST(NumericsGaussianFilter1d, ReflectionKeepsAConstantAndARampsMean) {
  // Reflection at the ends leaves a constant unchanged, also when the input is
  // much shorter than the kernel.
  for (std::size_t n : {1u, 2u, 5u, 50u}) {
    const std::vector<float> c(n, 3.25f);
    for (float v : gaussian_filter1d(c, 10.0)) EXPECT_NEAR(v, 3.25f, 1e-6f) << n;
  }
  // The edge sample is repeated: for [0, 1] every reflected copy is
  // 0 1 | 1 0 | 0 1 ..., so both outputs lie strictly inside (0, 1) and sum to 1.
  const auto y = gaussian_filter1d(std::vector<float>{0.0f, 1.0f}, 3.0);
  EXPECT_GT(y[0], 0.0f);
  EXPECT_LT(y[1], 1.0f);
  EXPECT_NEAR(y[0] + y[1], 1.0f, 1e-6f);
}

TEST(NumericsGaussianFilter1d, EmptyInputAndBadSigma) {
  EXPECT_TRUE(gaussian_filter1d(std::vector<float>{}, 2.0).empty());
  for (double sigma : {0.0, -1.0, std::nan("")})
    EXPECT_THROW(gaussian_filter1d(std::vector<float>{1.0f}, sigma), ValueError) << sigma;
}

TEST(NumericsConvolve, UnitKernelsShowThePlacement) {
  // With weights e_k of length L, out[i] = x[i + L/2 - k], 0 outside.
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 5.0};
  for (std::size_t len : {1u, 2u, 3u, 4u, 7u, 8u}) {
    for (std::size_t k = 0; k < len; ++k) {
      std::vector<double> w(len, 0.0);
      w[k] = 1.0;
      const auto y = convolve(x, w);
      ASSERT_EQ(y.size(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        const auto j = static_cast<long>(i + len / 2) - static_cast<long>(k);
        const double expected = (j >= 0 && j < 5) ? x[static_cast<std::size_t>(j)] : 0.0;
        EXPECT_EQ(y[i], expected) << "L=" << len << " k=" << k << " i=" << i;
      }
    }
  }
}

TEST(NumericsConvolve, ZeroWeightsSkipNonFiniteSamples) {
  const std::vector<double> x = {1.0, NAN, 3.0};
  const auto y = convolve(x, std::vector<double>{0.0, 0.0, 2.0});
  // out[i] = 2 x[i - 1]
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[1], 2.0);
  EXPECT_TRUE(std::isnan(y[2]));
  EXPECT_THROW(convolve(x, std::vector<double>{}), ValueError);
}
