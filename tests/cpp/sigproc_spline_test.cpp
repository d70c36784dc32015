// The defocus spline over the micrograph and its derivative matrix.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/sigproc.hpp"

namespace patchctf::sigproc {
namespace {

struct Layout {
  std::int64_t ny, nx, KY, KX;
};

const Layout kLayouts[] = {
    {1, 1, 1, 1},     {1, 50, 1, 4},   {40, 1, 3, 1},   {300, 500, 1, 1},
    {300, 500, 1, 5}, {300, 500, 4, 1}, {300, 500, 2, 3}, {300, 500, 3, 3},
    {4096, 5760, 4, 5}, {777, 901, 7, 6},
};

NdArray<std::int32_t> random_positions(const Layout& g, int n, std::mt19937& rng) {
  std::uniform_int_distribution<std::int32_t> x(0, static_cast<std::int32_t>(g.nx - 1));
  std::uniform_int_distribution<std::int32_t> y(0, static_cast<std::int32_t>(g.ny - 1));
  NdArray<std::int32_t> pos(Shape{n + 4, 2});
  const std::int32_t X = static_cast<std::int32_t>(g.nx - 1), Y = static_cast<std::int32_t>(g.ny - 1);
  const std::int32_t corners[4][2] = {{0, 0}, {X, 0}, {0, Y}, {X, Y}};
  for (int p = 0; p < 4; ++p) {
    pos.at(p, 0) = corners[p][0];
    pos.at(p, 1) = corners[p][1];
  }
  for (int p = 4; p < n + 4; ++p) {
    pos.at(p, 0) = x(rng);
    pos.at(p, 1) = y(rng);
  }
  return pos;
}

NdArray<double> random_values(const Layout& g, std::mt19937& rng) {
  std::uniform_real_distribution<double> v(1000.0, 40000.0);
  NdArray<double> spl(Shape{1, g.KY, g.KX});
  for (auto& s : spl.data) s = v(rng);
  return spl;
}

Shape grid(const Layout& g) { return Shape{1, g.ny, g.nx}; }

// The field is spldiff^T times the flattened control values, for any values.
TEST(SigprocSpline, EvaluationEqualsDerivativeMatrixProduct) {
  std::mt19937 rng(7);
  for (const auto& g : kLayouts) {
    const auto pos = random_positions(g, 60, rng);
    const std::int64_t NP = pos.shape[0], K = g.KY * g.KX;
    const auto D = spline_diff_traj(grid(g), Shape{1, g.KY, g.KX}, pos);
    ASSERT_EQ(D.shape, (Shape{K, NP}));
    for (int trial = 0; trial < 3; ++trial) {
      const auto spl = random_values(g, rng);
      const auto f = spline_interp_traj1(grid(g), spl, pos);
      ASSERT_EQ(f.size(), static_cast<std::size_t>(NP));
      for (std::int64_t p = 0; p < NP; ++p) {
        double expected = 0.0;
        for (std::int64_t k = 0; k < K; ++k) expected += D.at(k, p) * spl[k];
        EXPECT_NEAR(f[p], expected, 1e-9) << g.ny << "x" << g.nx << " K " << g.KY << "x" << g.KX;
      }
    }
  }
}

// Weights are non-negative and sum to 1, so the field stays within the range
// of the control values and a constant set gives that constant.
TEST(SigprocSpline, ConvexWeights) {
  std::mt19937 rng(11);
  for (const auto& g : kLayouts) {
    const auto pos = random_positions(g, 200, rng);
    const std::int64_t NP = pos.shape[0], K = g.KY * g.KX;
    const auto D = spline_diff_traj(grid(g), Shape{1, g.KY, g.KX}, pos);
    for (std::int64_t p = 0; p < NP; ++p) {
      double sum = 0.0;
      for (std::int64_t k = 0; k < K; ++k) {
        EXPECT_GE(D.at(k, p), 0.0);
        sum += D.at(k, p);
      }
      EXPECT_NEAR(sum, 1.0, 1e-14);
    }

    const auto f = spline_interp_traj1(grid(g), NdArray<double>(Shape{1, g.KY, g.KX}, 12345.5), pos);
    for (double v : f.data) EXPECT_NEAR(v, 12345.5, 1e-9);

    const auto spl = random_values(g, rng);
    const auto [lo, hi] = std::minmax_element(spl.data.begin(), spl.data.end());
    for (double v : spline_interp_traj1(grid(g), spl, pos).data) {
      EXPECT_GE(v, *lo - 1e-9);
      EXPECT_LE(v, *hi + 1e-9);
    }
  }
}

// The corner control values are the field at the micrograph's corner pixels,
// with y the outer and x the fastest index of the control values and pos
// given as (x, y).
TEST(SigprocSpline, CornersAndAxisOrder) {
  std::mt19937 rng(3);
  for (const auto& g : kLayouts) {
    const auto spl = random_values(g, rng);
    const auto pos = random_positions(g, 0, rng);  // the four corners only
    const auto f = spline_interp_traj1(grid(g), spl, pos);
    auto c = [&](std::int64_t ky, std::int64_t kx) { return spl[ky * g.KX + kx]; };
    EXPECT_NEAR(f[0], c(0, 0), 1e-9);
    EXPECT_NEAR(f[1], c(0, g.KX - 1), 1e-9);
    EXPECT_NEAR(f[2], c(g.KY - 1, 0), 1e-9);
    EXPECT_NEAR(f[3], c(g.KY - 1, g.KX - 1), 1e-9);
  }
}

// One control value along an axis makes the field constant along it; two
// make it linear between the edges.
TEST(SigprocSpline, FewControlValuesPerAxis) {
  const Shape gs{1, 201, 301};
  NdArray<double> rowvals(Shape{1, 1, 2}, std::vector<double>{100.0, 300.0});  // varies along x
  NdArray<double> colvals(Shape{1, 3, 1}, std::vector<double>{5.0, -1.0, 9.0});  // varies along y
  NdArray<std::int32_t> pos(Shape{4, 2}, std::vector<std::int32_t>{150, 0, 150, 200, 75, 17, 75, 180});
  const auto fx = spline_interp_traj1(gs, rowvals, pos);
  EXPECT_NEAR(fx[0], 200.0, 1e-9);  // middle column
  EXPECT_NEAR(fx[1], 200.0, 1e-9);
  EXPECT_NEAR(fx[2], 150.0, 1e-9);  // a quarter of the way
  EXPECT_NEAR(fx[3], 150.0, 1e-9);

  const auto fy = spline_interp_traj1(gs, colvals, pos);
  NdArray<std::int32_t> moved = pos;
  for (std::int64_t p = 0; p < 4; ++p) moved.at(p, 0) = static_cast<std::int32_t>(300 - 37 * p);
  const auto fy2 = spline_interp_traj1(gs, colvals, moved);
  for (int p = 0; p < 4; ++p) EXPECT_DOUBLE_EQ(fy[p], fy2[p]);
  EXPECT_NEAR(fy[0], 5.0, 1e-9);
  EXPECT_NEAR(fy[1], 9.0, 1e-9);
  EXPECT_NE(fy[2], fy[3]);
}

// Positions beyond the micrograph take the value of the nearest edge pixel.
TEST(SigprocSpline, PositionsClampedToMicrograph) {
  std::mt19937 rng(5);
  const Layout g{300, 500, 4, 5};
  const auto spl = random_values(g, rng);
  NdArray<std::int32_t> out(Shape{3, 2}, std::vector<std::int32_t>{-10, 40, 520, -3, 250, 900});
  NdArray<std::int32_t> in(Shape{3, 2}, std::vector<std::int32_t>{0, 40, 499, 0, 250, 299});
  const auto a = spline_interp_traj1(grid(g), spl, out);
  const auto b = spline_interp_traj1(grid(g), spl, in);
  for (int p = 0; p < 3; ++p) EXPECT_DOUBLE_EQ(a[p], b[p]);
}

TEST(SigprocSpline, EmptyPositionsAndBadShapes) {
  const Shape gs{1, 100, 100};
  NdArray<std::int32_t> none(Shape{0, 2});
  EXPECT_EQ(spline_interp_traj1(gs, NdArray<double>(Shape{1, 2, 2}, 1.0), none).size(), 0u);
  EXPECT_EQ(spline_diff_traj(gs, Shape{1, 2, 2}, none).shape, (Shape{4, 0}));

  NdArray<std::int32_t> pos(Shape{1, 2}, std::vector<std::int32_t>{5, 5});
  EXPECT_THROW(spline_diff_traj(gs, Shape{1, 0, 3}, pos), ValueError);
  EXPECT_THROW(spline_diff_traj(gs, Shape{1, 3, 0}, pos), ValueError);
  EXPECT_THROW(spline_diff_traj(gs, Shape{3, 3}, pos), ValueError);
  EXPECT_THROW(spline_diff_traj(Shape{100, 100}, Shape{1, 3, 3}, pos), ValueError);
  EXPECT_THROW(spline_diff_traj(gs, Shape{1, 3, 3}, NdArray<std::int32_t>(Shape{2, 3})), ValueError);
  EXPECT_THROW(spline_interp_traj1(gs, NdArray<double>(Shape{9}, 1.0), pos), ValueError);
}

}  // namespace
}  // namespace patchctf::sigproc
