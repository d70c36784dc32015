// Half-plane grids, the padded micrograph and the radius conversions.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/geometry.hpp"
#include "platform/micrographs.hpp"

using namespace patchctf;

// Checks the grid, padding and radius helpers against values worked out again in plain loops or by
// hand. The grid tests rest on one layout, N rows by N / 2 + 1 columns, flattened row by row, so a
// radius, a wave vector and a mask entry with the same index describe the same sample. The tests
// share no state and can run in any order.
TEST(PlatformGrids, RadiiAndWaveVectorsShareTheGrid) {
  for (std::int64_t N : {10, 9, 1}) {
    const std::int64_t W = N / 2 + 1;
    const NdArray<double> r2 = mg::gen_radwn_herm(N, false), r = mg::gen_radwn_herm(N);
    const NdArray<float> wv = mg::gen_wv_2D_herm(N);
    ASSERT_EQ(r2.shape, (Shape{N, W}));
    ASSERT_EQ(wv.shape, (Shape{N, W, 2}));
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t j = 0; j < W; ++j) {
        const double x = wv[(i * W + j) * 2], y = wv[(i * W + j) * 2 + 1];
        EXPECT_EQ(x, j);                         // columns: non-negative x
        // For even N the middle row is negative: with N = 10, row 5 gives -5, not 5.
        EXPECT_EQ(y, 2 * i < N ? i : i - N);     // rows: DFT order
        EXPECT_EQ(r2.at(i, j), x * x + y * y);
        EXPECT_DOUBLE_EQ(r.at(i, j), std::sqrt(x * x + y * y));
      }
  }
}

TEST(PlatformGrids, PadMicCentresWithFlooredHalves) {
  struct Case { std::int64_t ny, nx, N_pad; };
  const Case cases[] = {{3, 5, 8}, {4, 7, 9}, {6, 6, 6}, {1, 2, 5}};
  for (const auto& c : cases) {
    NdArray<float> mic(Shape{c.ny, c.nx});
    double sum = 0;
    for (std::int64_t k = 0; k < c.ny * c.nx; ++k) sum += (mic[k] = static_cast<float>(k * k % 7) - 1.5f);
    const float mean = static_cast<float>(sum / (c.ny * c.nx));
    const NdArray<float> out = mg::pad_mic(mic, c.N_pad);
    ASSERT_EQ(out.shape, (Shape{c.N_pad, c.N_pad}));
    // Each half is floored separately so that pixel n / 2 lands on N_pad / 2: nx = 5 in a box of 8
    // gives ox = 4 - 2 = 2.
    const std::int64_t ox = c.N_pad / 2 - c.nx / 2, oy = c.N_pad / 2 - c.ny / 2;
    for (std::int64_t y = 0; y < c.N_pad; ++y)
      for (std::int64_t x = 0; x < c.N_pad; ++x) {
        const std::int64_t mx = x - ox, my = y - oy;
        const bool inside = mx >= 0 && mx < c.nx && my >= 0 && my < c.ny;
        EXPECT_FLOAT_EQ(out.at(y, x), inside ? mic.at(my, mx) : mean) << x << "," << y;
      }
  }
  // One side too long is enough to throw: 5 fits into 8, but 9 does not.
  EXPECT_THROW(mg::pad_mic(NdArray<float>(Shape{5, 9}), 8), ValueError);
}

TEST(PlatformGrids, RadiusConversions) {
  // 1000 A box: 25 A and 4 A lie at radii 40 and 250.
  EXPECT_DOUBLE_EQ(geometry::ang_to_radwn(25.0, 1000.0), 40.0);
  EXPECT_DOUBLE_EQ(geometry::ang_to_radwn(4.0, 1000, 1.0), 250.0);
  EXPECT_DOUBLE_EQ(geometry::ang_to_radwn(4.0, 500, 2.0), geometry::ang_to_radwn(4.0, 1000.0));
  NdArray<double> r(Shape{4}, std::vector<double>{0, 1, 40, 499});
  const NdArray<double> f = geometry::radwn_to_freq(r, 1000, 1.3);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_NEAR(f[i] * 1300.0, r[i], 1e-12);
    // Radius 0 has frequency 0, whose inverse is no finite resolution.
    if (r[i] > 0) {
      EXPECT_NEAR(geometry::ang_to_radwn(1.0 / f[i], 1300.0), r[i], 1e-9);
    }
  }
}

TEST(PlatformGrids, RadiiAtAMaskAreThoseOfTheGrid) {
  for (std::int64_t N : {1, 7, 64, 333}) {
    const NdArray<double> r = mg::gen_radwn_herm(N);
    NdArray<std::uint8_t> mask(r.shape);
    // Drops every third sample, starting with index 0, so N = 1 tests an empty mask.
    for (std::size_t i = 0; i < r.size(); ++i) mask[i] = (i * 7919) % 3 != 0 && r[i] < 0.4 * N;
    std::vector<double> want;
    for (std::size_t i = 0; i < r.size(); ++i)
      if (mask[i]) want.push_back(r[i]);
    EXPECT_EQ(mg::gen_radwn_herm_at(N, mask), want) << N;
  }
  // A box of 8 needs 5 columns, not 4.
  EXPECT_THROW(mg::gen_radwn_herm_at(8, NdArray<std::uint8_t>(Shape{8, 4})), ValueError);
}
