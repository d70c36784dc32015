// Median, Hamming window, 2x2 eigenproblem and the thin-plate interpolant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numerics/linalg.hpp"
#include "numerics/rbf.hpp"
#include "numerics/statistics.hpp"
#include "numerics/window.hpp"
#include "patchctf/errors.hpp"

using namespace patchctf;
using namespace patchctf::numerics;

TEST(NumericsMedian, MiddleValuesAndNaN) {
  EXPECT_EQ(median(std::vector<float>{5.0f, -1.0f, 3.0f}), 3.0f);
  // Sorted, the values are 1, 2, 4, 8, so the middle pair gives (2 + 4) / 2 = 3.
  EXPECT_EQ(median(std::vector<float>{4.0f, 1.0f, 2.0f, 8.0f}), 3.0f);
  EXPECT_EQ(median(std::vector<float>{7.0f}), 7.0f);
  // The mean of the middle pair is taken in float32: it overflows here.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(median(std::vector<float>{big, 0.0f, big, big}), std::numeric_limits<float>::infinity());
  // Empty input yields NaN, not an exception, so callers must check the result.
  EXPECT_TRUE(std::isnan(median(std::vector<float>{})));
  EXPECT_TRUE(std::isnan(median(std::vector<float>{1.0f, NAN, 2.0f})));
  // Infinities are ordered like other values and, unlike NaN, do not spoil the result.
  EXPECT_EQ(median(std::vector<float>{-INFINITY, 1.0f, INFINITY}), 1.0f);
}

TEST(NumericsHamming, SymmetricWithEndsAt008) {
  EXPECT_TRUE(hamming(0).empty());
  EXPECT_TRUE(hamming(-3).empty());
  // A single point needs its own case, since the formula divides by M - 1.
  EXPECT_EQ(hamming(1), std::vector<double>{1.0});
  for (std::int64_t M : {2, 5, 30}) {
    const auto w = hamming(M);
    ASSERT_EQ(w.size(), static_cast<std::size_t>(M));
    // At the ends the cosine is 1, so 0.54 - 0.46 = 0.08; at the centre of an odd window it is -1,
    // giving 0.54 + 0.46 = 1.
    EXPECT_NEAR(w.front(), 0.08, 1e-15);
    for (std::int64_t i = 0; i < M; ++i) EXPECT_NEAR(w[i], w[M - 1 - i], 1e-15);
  }
  EXPECT_NEAR(hamming(5)[2], 1.0, 1e-15);
}

TEST(NumericsEig, EigenpairsStayPaired) {
  // Two symmetric matrices with eigenvalues +-500 and +-2.5, one unsymmetric, and one triangular
  // whose eigenvalues 1 and 4 are its diagonal.
  const Eigen::Matrix2d cases[] = {
      (Eigen::Matrix2d() << 300.0, 400.0, 400.0, -300.0).finished(),
      (Eigen::Matrix2d() << 0.0, 2.5, 2.5, 0.0).finished(),
      (Eigen::Matrix2d() << 2.0, 1.0, 0.5, -3.0).finished(),
      (Eigen::Matrix2d() << 1.0, 7.0, 0.0, 4.0).finished(),
  };
  for (const auto& a : cases) {
    const auto e = eig(a);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(e.vectors.col(i).norm(), 1.0, 1e-14);
      // Tests A v = lambda v for each column, which fails if values and vectors are ordered
      // differently. The bound scales with the matrix norm.
      EXPECT_LT((a * e.vectors.col(i) - e.values(i) * e.vectors.col(i)).norm(), 1e-12 * a.norm());
    }
  }
  // A diagonal matrix keeps its order and the identity as eigenvectors.
  const auto d = eig((Eigen::Matrix2d() << -3.0, 0.0, 0.0, 3.0).finished());
  // Exact comparison: sorting the values or flipping a vector's sign would fail here.
  EXPECT_EQ(d.values, Eigen::Vector2d(-3.0, 3.0));
  EXPECT_EQ(d.vectors, Eigen::Matrix2d::Identity());
}

TEST(NumericsEig, ComplexOrNonFiniteIsAnError) {
  // A rotation by 90 degrees has eigenvalues +-i, which the real result type cannot hold.
  EXPECT_THROW(eig((Eigen::Matrix2d() << 0.0, 1.0, -1.0, 0.0).finished()), ValueError);
  EXPECT_THROW(eig((Eigen::Matrix2d() << NAN, 0.0, 0.0, 1.0).finished()), LinAlgError);
  EXPECT_THROW(eig((Eigen::Matrix2d() << 1.0, INFINITY, INFINITY, -1.0).finished()), LinAlgError);
}

TEST(NumericsThinPlateRbf, PassesThroughItsNodes) {
  // Nodes are deliberately unsorted, as the interpolant depends on distances and not on order.
  const std::vector<double> nodes = {0.02, 0.11, 0.05, 0.3, 0.21};
  const std::vector<double> values = {1.0, -2.0, 0.5, 4.0, 0.0};
  const ThinPlateRbf rbf(nodes, values);
  const auto at_nodes = rbf(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_NEAR(at_nodes[i], values[i], 1e-10);
  EXPECT_TRUE(rbf(std::vector<double>{}).empty());
  // A NaN query gives NaN, while a NaN among the node values is rejected at construction.
  EXPECT_TRUE(std::isnan(rbf(std::vector<double>{NAN})[0]));
}

TEST(NumericsThinPlateRbf, DegenerateNodesAreErrors) {
  using V = std::vector<double>;
  const V ones3 = {1.0, 1.0, 1.0};
  // Two equal nodes produce two equal rows, so the linear system is singular.
  EXPECT_THROW(ThinPlateRbf(V{0.0, 0.5, 0.5}, ones3), ValueError);    // repeated node
  // phi also vanishes at distance 0, so with these two nodes the whole matrix is zero even though
  // they are distinct.
  EXPECT_THROW(ThinPlateRbf(V{0.0, 1.0}, V{1.0, 2.0}), ValueError);   // phi(1) = 0
  // When all nodes coincide the error type differs from that of a single repeated node.
  EXPECT_THROW(ThinPlateRbf(ones3, ones3), ZeroDivisionError);        // no spread
  EXPECT_THROW(ThinPlateRbf(V{0.0, 0.5}, V{1.0, NAN}), ValueError);
  EXPECT_THROW(ThinPlateRbf(V{0.0, INFINITY}, V{1.0, 2.0}), ValueError);
  // Two nodes with three values: the lengths must match.
  EXPECT_THROW(ThinPlateRbf(V{0.0, 0.5}, ones3), ValueError);
  EXPECT_THROW(ThinPlateRbf(V{}, V{}), ValueError);
}
