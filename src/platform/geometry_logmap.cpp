// Rotation log map: the rotation vector of a 3x3 rotation matrix.
#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>  // determinant

#include "platform/geometry.hpp"

namespace patchctf::geometry {

// Returns theta * a for R = exp(theta [a]x), with theta in [0, pi]; a rotation
// by theta in (-pi, pi] about +z gives (0, 0, theta), and by pi the vector
// with +pi.
//
// With R = cos(theta) I + sin(theta) [a]x + (1 - cos(theta)) a a^T:
//   w = vee(R - R^T) / 2 = sin(theta) a,  c = (trace R - 1) / 2 = cos(theta),
// and theta = atan2(|w|, c), accurate over the whole range. Up to pi/2 the
// axis is w / |w| (theta / |w| stays accurate as theta -> 0). Beyond, w loses
// its relative precision, so the axis comes from the largest column of the
// symmetric part (R + R^T) / 2 - c I = (1 - cos(theta)) a a^T, with its sign
// taken from w.
//
// A matrix with negative determinant (a reflection, as an eigenvector matrix
// with one column of the other sign) is first turned into the rotation
// R diag(1, -1, 1): the second column is negated, the first and third kept.
// For a block matrix [[R2, 0], [0, 1]] whose R2 has first column
// (cos phi, sin phi), proper or not, the result is thus always (0, 0, phi):
// the angle of the first column.
//
// The input is taken to be orthogonal up to rounding; it is not checked.
Eigen::Vector3d logmap(const Eigen::Matrix3d& Rin) {
  Eigen::Matrix3d R = Rin;
  if (R.determinant() < 0.0) R.col(1) = -R.col(1);

  const Eigen::Vector3d w(0.5 * (R(2, 1) - R(1, 2)), 0.5 * (R(0, 2) - R(2, 0)),
                          0.5 * (R(1, 0) - R(0, 1)));
  const double c = std::clamp(0.5 * (R.trace() - 1.0), -1.0, 1.0);
  const double s = w.norm();
  const double theta = std::atan2(s, c);

  if (c >= 0.0) {
    if (s == 0.0) return Eigen::Vector3d::Zero();
    return (theta / s) * w;
  }

  const Eigen::Matrix3d B = 0.5 * (R + R.transpose()) - c * Eigen::Matrix3d::Identity();
  Eigen::Index j = 0;
  B.diagonal().maxCoeff(&j);
  Eigen::Vector3d a = B.col(j);
  const double norm = a.norm();
  if (norm == 0.0) return Eigen::Vector3d::Zero();  // not reached for a rotation
  a /= norm;
  if (a.dot(w) < 0.0) a = -a;
  return theta * a;
}

}  // namespace patchctf::geometry
