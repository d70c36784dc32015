#pragma once
// Radial-basis interpolation in one dimension as scipy.interpolate.Rbf(nodes,
// values, function=name) builds it: no smoothing, Euclidean distance, SciPy's
// default shape parameter epsilon (the node spread divided by the node count).
#include <span>
#include <string>
#include <vector>

namespace patchctf::numerics {

class Rbf {
 public:
  // The basis functions SciPy names, of r = |x - node| and epsilon:
  //   multiquadric sqrt((r/eps)^2 + 1), inverse_multiquadric its reciprocal,
  //   gaussian exp(-(r/eps)^2), linear r, cubic r^3, quintic r^5,
  //   thin_plate r^2 log(r) (0 at r = 0).
  enum class Basis { Multiquadric, InverseMultiquadric, Gaussian, Linear, Cubic, Quintic, ThinPlate };

  // The basis of a name as SciPy accepts it: case-insensitive, with the
  // aliases "inverse", "inverse multiquadric" and "thin-plate". ValueError
  // for any other name.
  static Basis basis_from_name(const std::string& function);

  // Solves for the weights of the interpolant through (nodes[i], values[i]).
  // ValueError for unequal lengths, no nodes, non-finite nodes or values, or a
  // singular system (repeated nodes, or, for the thin-plate basis, two nodes at
  // distance 1 with no third); ZeroDivisionError when all nodes coincide
  // (SciPy's default shape parameter is undefined then).
  Rbf(std::span<const double> nodes, std::span<const double> values, Basis basis);
  Rbf(std::span<const double> nodes, std::span<const double> values, const std::string& function)
      : Rbf(nodes, values, basis_from_name(function)) {}

  // The interpolant at each x: sum_i w_i phi(|x - nodes[i]|).
  std::vector<double> operator()(std::span<const double> x) const;

  double epsilon() const { return epsilon_; }

 private:
  double phi(double r) const;

  Basis basis_;
  double epsilon_ = 0.0;
  std::vector<double> nodes_;
  std::vector<double> weights_;
};

// The thin-plate basis phi(r) = r^2 log(r), SciPy's function="thin_plate".
class ThinPlateRbf : public Rbf {
 public:
  ThinPlateRbf(std::span<const double> nodes, std::span<const double> values)
      : Rbf(nodes, values, Basis::ThinPlate) {}
};

}  // namespace patchctf::numerics
