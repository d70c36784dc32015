#pragma once
// Small dense eigenproblems.
#include <Eigen/Core>

namespace patchctf::numerics {

struct Eig2 {
  Eigen::Vector2d values;   // eigenvalue i ...
  Eigen::Matrix2d vectors;  // ... belongs to column i (unit length)
};

// Eigenvalues and right eigenvectors of a real 2x2 matrix by a general
// (non-symmetric) real solver, like numpy.linalg.eig: no sorting, column i
// paired with eigenvalue i, each column of unit length. For the symmetric
// matrices of the astigmatism conversion the order and the signs agree with
// NumPy's.
// LinAlgError for non-finite entries (as numpy.linalg raises it), ValueError
// for complex eigenvalues.
Eig2 eig(const Eigen::Matrix2d& a);

}  // namespace patchctf::numerics
