#include "numerics/rbf.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>

#include "patchctf/errors.hpp"

namespace patchctf::numerics {

namespace {

// r^2 log(r), 0 where r^2 is 0 (scipy.special.xlogy(r**2, r)).
double thin_plate(double r) {
  const double r2 = r * r;
  if (r2 == 0.0 && !std::isnan(r)) return 0.0;
  return r2 * std::log(r);
}

}  // namespace

ThinPlateRbf::ThinPlateRbf(std::span<const double> nodes, std::span<const double> values)
    : nodes_(nodes.begin(), nodes.end()) {
  if (nodes.size() != values.size()) throw ValueError("All arrays must be equal length.");
  if (nodes.empty()) throw ValueError("an interpolant needs at least one node");
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(nodes.begin(), nodes.end(), finite))
    throw ValueError("array must not contain infs or NaNs");
  const auto [lo, hi] = std::minmax_element(nodes.begin(), nodes.end());
  // SciPy derives a default shape parameter from the spread of the nodes; the
  // thin-plate basis does not use it, but with no spread it divides by zero.
  if (*hi == *lo) throw ZeroDivisionError("float division by zero");
  if (!std::all_of(values.begin(), values.end(), finite))
    throw ValueError("array must not contain infs or NaNs");

  const auto n = static_cast<Eigen::Index>(nodes.size());
  Eigen::MatrixXd a(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) a(i, j) = thin_plate(std::fabs(nodes_[i] - nodes_[j]));
  if (!a.allFinite()) throw ValueError("array must not contain infs or NaNs");
  Eigen::Map<const Eigen::VectorXd> d(values.data(), n);

  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  // An exactly zero pivot is a singular system, as LAPACK's getrf reports it.
  if ((lu.matrixLU().diagonal().array() == 0.0).any()) throw ValueError("Matrix is singular.");
  const Eigen::VectorXd w = lu.solve(d);
  weights_.assign(w.data(), w.data() + n);
}

std::vector<double> ThinPlateRbf::operator()(std::span<const double> x) const {
  std::vector<double> out(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double acc = 0.0;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      acc += thin_plate(std::fabs(x[k] - nodes_[i])) * weights_[i];
    out[k] = acc;
  }
  return out;
}

}  // namespace patchctf::numerics
