// The cosine patch window.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/sigproc.hpp"

namespace patchctf::sigproc {
namespace {

using std::numbers::pi;

struct WindowPoint {
  std::int64_t N;
  double inrad, outrad;
  std::int64_t di, dj;  // offset from the centre pixel (N/2, N/2)
  double expected;
};

// Radii chosen so that the tested pixels sit at known relative radii: for
// N = 64 the window radius is 32 px, for N = 65 it is 32.5 px.
TEST(SigprocWindow, ValuesAtKnownRadii) {
  const WindowPoint table[] = {
      {64, 0.25, 0.75, 0, 0, 1.0},
      {64, 0.25, 0.75, 0, 8, 1.0},    // r = inrad
      {64, 0.25, 0.75, 0, 12, 0.5 * (1.0 + std::cos(pi / 4))},
      {64, 0.25, 0.75, 0, 16, 0.5},   // midway
      {64, 0.25, 0.75, 16, 0, 0.5},
      {64, 0.25, 0.75, -16, 0, 0.5},
      {64, 0.25, 0.75, 12, 16, 0.5 * (1.0 + std::cos(0.75 * pi))},  // r = 20/32
      {64, 0.25, 0.75, 0, 24, 0.0},   // r = outrad
      {64, 0.25, 0.75, 0, -32, 0.0},  // first column
      {65, 0.2, 0.6, 0, 13, 0.5},     // r = 13/32.5 = 0.4
      {65, 0.2, 0.6, -13, 0, 0.5},
      {65, 0.2, 0.6, 0, 32, 0.0},
      {65, 0.2, 0.99, 0, -32, 0.5 * (1.0 + std::cos(pi * (32 / 32.5 - 0.2) / 0.79))},
      {16, 0.5, 0.5, 0, 4, 1.0},      // hard edge: 1 up to and at inrad
      {16, 0.5, 0.5, 0, 5, 0.0},
  };
  for (const auto& t : table) {
    const auto w = window_mask(t.N, 2, t.inrad, t.outrad, "cosine");
    ASSERT_EQ(w.shape, (Shape{t.N, t.N}));
    const std::int64_t c = t.N / 2;
    EXPECT_NEAR(w.at(c + t.di, c + t.dj), t.expected, 1e-6)
        << "N=" << t.N << " in=" << t.inrad << " out=" << t.outrad << " at (" << t.di << ", "
        << t.dj << ")";
  }
}

// Mirror symmetry through the centre pixel N/2 and across the diagonal, values
// in [0, 1] and falling with the radius, for even and odd sizes.
TEST(SigprocWindow, SymmetricAboutCentrePixel) {
  for (std::int64_t N : {1, 2, 7, 8, 64, 65, 100}) {
    const auto w = window_mask(N, 2, 0.2, 0.99, "cosine");
    const std::int64_t c = N / 2;
    EXPECT_EQ(w.at(c, c), 1.0f) << N;
    for (std::int64_t i = 0; i < N; ++i) {
      for (std::int64_t j = 0; j < N; ++j) {
        const float v = w.at(i, j);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        EXPECT_EQ(v, w.at(j, i)) << N << " " << i << " " << j;
        const std::int64_t mi = 2 * c - i, mj = 2 * c - j;
        if (mi < N && mj < N) {
          EXPECT_EQ(v, w.at(mi, mj)) << N << " " << i << " " << j;
        }
      }
    }
    // Along the centre row the window never rises away from the centre.
    for (std::int64_t j = c + 1; j < N; ++j) EXPECT_LE(w.at(c, j), w.at(c, j - 1)) << N;
    // For even N the first row and column lie at relative radius 1.
    if (N % 2 == 0 && N > 2) {
      for (std::int64_t j = 0; j < N; ++j) {
        EXPECT_EQ(w.at(0, j), 0.0f) << N;
        EXPECT_EQ(w.at(j, 0), 0.0f) << N;
      }
    }
  }
}

TEST(SigprocWindow, RejectsBadArguments) {
  EXPECT_THROW(window_mask(8, 2, 0.2, 0.9, "hann"), ValueError);
  EXPECT_THROW(window_mask(8, 3, 0.2, 0.9, "cosine"), ValueError);
  EXPECT_THROW(window_mask(8, 2, 0.6, 0.5, "cosine"), ValueError);
  EXPECT_THROW(window_mask(0, 2, 0.2, 0.9, "cosine"), ValueError);
}

}  // namespace
}  // namespace patchctf::sigproc
