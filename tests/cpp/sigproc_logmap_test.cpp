// Rotation vectors of rotations and of eigenvector matrices with a reflection.
#include <cmath>
#include <numbers>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "platform/geometry.hpp"

namespace patchctf::geometry {
namespace {

using std::numbers::pi;

const double kAngles[] = {0.0,        1e-12,      1e-8,       1e-4,      0.3,
                          pi / 2,     2.0,        pi - 1e-4,  pi - 1e-8, pi - 1e-12,
                          pi,         -1e-9,      -0.3,       -2.5,      -(pi - 1e-8)};

// The 3x3 identity with the 2x2 block of columns c0, c1 in its upper left.
Eigen::Matrix3d embed(double a, double b, double c, double d) {
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  R(0, 0) = a;
  R(0, 1) = b;
  R(1, 0) = c;
  R(1, 1) = d;
  return R;
}

TEST(LogmapTest, RotationAboutZGivesItsAngle) {
  for (double t : kAngles) {
    const double c = std::cos(t), s = std::sin(t);
    const Eigen::Vector3d v = logmap(embed(c, -s, s, c));
    EXPECT_NEAR(v(0), 0.0, 1e-15) << t;
    EXPECT_NEAR(v(1), 0.0, 1e-15) << t;
    // Equal to the angle of the first column, atan2(sin, cos).
    EXPECT_NEAR(v(2), std::atan2(s, c), 1e-13) << t;
  }
}

// A reflection with first column (cos t, sin t) gives the same as the
// rotation with that first column.
TEST(LogmapTest, ReflectionGivesAngleOfFirstColumn) {
  for (double t : kAngles) {
    const double c = std::cos(t), s = std::sin(t);
    const Eigen::Matrix3d F = embed(c, s, s, -c);
    ASSERT_LT(F.determinant(), 0.0);
    const Eigen::Vector3d v = logmap(F);
    EXPECT_NEAR(v(0), 0.0, 1e-15) << t;
    EXPECT_NEAR(v(1), 0.0, 1e-15) << t;
    EXPECT_NEAR(v(2), std::atan2(s, c), 1e-13) << t;
  }
}

// General axes: the vector is angle times axis (either sign at pi), and its
// exponential gives the matrix back.
TEST(LogmapTest, GeneralAxesRoundTrip) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  for (int trial = 0; trial < 40; ++trial) {
    const Eigen::Vector3d axis = Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized();
    for (double t : kAngles) {
      if (t < 0) continue;
      const Eigen::Matrix3d R = Eigen::AngleAxisd(t, axis).toRotationMatrix();
      const Eigen::Vector3d v = logmap(R);
      EXPECT_LE(v.norm(), pi + 1e-15);
      if (t < pi) {
        EXPECT_LT((v - t * axis).norm(), 1e-10) << t;
      } else {
        EXPECT_LT(std::min((v - t * axis).norm(), (v + t * axis).norm()), 1e-10);
      }
      const double n = v.norm();
      const Eigen::Matrix3d back =
          n == 0.0 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(n, v / n).toRotationMatrix();
      EXPECT_LT((back - R).norm(), 1e-12) << t;
    }
  }
}

}  // namespace
}  // namespace patchctf::geometry
