/*
 * Runs a real 2x2 matrix through Eigen's general solver and turns non-finite input, missing
 * convergence and complex eigenvalues into exceptions before a result is built.
 */
#include "numerics/linalg.hpp"

#include <Eigen/Eigenvalues>

#include "patchctf/errors.hpp"

namespace patchctf::numerics {

Eig2 eig(const Eigen::Matrix2d& a) {
  if (!a.allFinite()) throw LinAlgError("Array must not contain infs or NaNs");
  Eigen::EigenSolver<Eigen::Matrix2d> solver(a, /*computeEigenvectors=*/true);
  if (solver.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
  const auto& values = solver.eigenvalues();
  // The test is exact, so .real() below drops only zeros.
  if (values.imag().cwiseAbs().maxCoeff() != 0.0)
    throw ValueError("the matrix has complex eigenvalues");
  Eig2 out;
  out.values = values.real();
  out.vectors = solver.eigenvectors().real();
  for (int i = 0; i < 2; ++i) out.vectors.col(i).normalize();
  return out;
}

}  // namespace patchctf::numerics
