#include "numerics/rbf.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "patchctf/errors.hpp"

namespace patchctf::numerics {

Rbf::Basis Rbf::basis_from_name(const std::string& function) {
  std::string name = function;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "inverse" || name == "inverse multiquadric") name = "inverse_multiquadric";
  if (name == "thin-plate") name = "thin_plate";
  if (name == "multiquadric") return Basis::Multiquadric;
  if (name == "inverse_multiquadric") return Basis::InverseMultiquadric;
  if (name == "gaussian") return Basis::Gaussian;
  if (name == "linear") return Basis::Linear;
  if (name == "cubic") return Basis::Cubic;
  if (name == "quintic") return Basis::Quintic;
  if (name == "thin_plate") return Basis::ThinPlate;
  throw ValueError("function must be a callable or one of cubic, gaussian, inverse_multiquadric, "
                   "linear, multiquadric, quintic, thin_plate");
}

// Each basis written as SciPy evaluates it, so that the matrix entries agree to
// the last bit: (1/eps * r)^2 rather than (r/eps)^2, r**3 and r**5 as powers.
double Rbf::phi(double r) const {
  switch (basis_) {
    case Basis::Multiquadric: {
      const double q = 1.0 / epsilon_ * r;
      return std::sqrt(q * q + 1.0);
    }
    case Basis::InverseMultiquadric: {
      const double q = 1.0 / epsilon_ * r;
      return 1.0 / std::sqrt(q * q + 1.0);
    }
    case Basis::Gaussian: {
      const double q = 1.0 / epsilon_ * r;
      return std::exp(-(q * q));
    }
    case Basis::Linear:
      return r;
    case Basis::Cubic:
      return std::pow(r, 3.0);
    case Basis::Quintic:
      return std::pow(r, 5.0);
    case Basis::ThinPlate: {
      // scipy.special.xlogy(r**2, r): 0 where r^2 is 0 and r is not NaN.
      const double r2 = r * r;
      if (r2 == 0.0 && !std::isnan(r)) return 0.0;
      return r2 * std::log(r);
    }
  }
  return r;
}

Rbf::Rbf(std::span<const double> nodes, std::span<const double> values, Basis basis)
    : basis_(basis), nodes_(nodes.begin(), nodes.end()) {
  if (nodes.size() != values.size()) throw ValueError("All arrays must be equal length.");
  if (nodes.empty()) throw ValueError("an interpolant needs at least one node");
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(nodes.begin(), nodes.end(), finite))
    throw ValueError("array must not contain infs or NaNs");
  const auto [lo, hi] = std::minmax_element(nodes.begin(), nodes.end());
  // SciPy's default shape parameter: the spread of the nodes over their count
  // (in one dimension the root of the bounding box is the spread itself). With
  // no spread it divides by zero, whichever basis is named.
  if (*hi == *lo) throw ZeroDivisionError("float division by zero");
  epsilon_ = (*hi - *lo) / static_cast<double>(nodes.size());
  if (!std::all_of(values.begin(), values.end(), finite))
    throw ValueError("array must not contain infs or NaNs");

  const auto n = static_cast<Eigen::Index>(nodes.size());
  Eigen::MatrixXd a(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) a(i, j) = phi(std::fabs(nodes_[i] - nodes_[j]));
  if (!a.allFinite()) throw ValueError("array must not contain infs or NaNs");
  Eigen::Map<const Eigen::VectorXd> d(values.data(), n);

  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  // An exactly zero pivot is a singular system, as LAPACK's getrf reports it.
  if ((lu.matrixLU().diagonal().array() == 0.0).any()) throw ValueError("Matrix is singular.");
  const Eigen::VectorXd w = lu.solve(d);
  weights_.assign(w.data(), w.data() + n);
}

std::vector<double> Rbf::operator()(std::span<const double> x) const {
  std::vector<double> out(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double acc = 0.0;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      acc += phi(std::fabs(x[k] - nodes_[i])) * weights_[i];
    out[k] = acc;
  }
  return out;
}

}  // namespace patchctf::numerics
