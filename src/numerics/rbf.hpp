#pragma once
// Radial-basis interpolation in one dimension with the thin-plate basis
// phi(r) = r^2 log(r), as scipy.interpolate.Rbf(nodes, values,
// function="thin_plate") builds it: no smoothing, Euclidean distance.
#include <span>
#include <vector>

namespace patchctf::numerics {

class ThinPlateRbf {
 public:
  // Solves for the weights of the interpolant through (nodes[i], values[i]).
  // ValueError for unequal lengths, no nodes, non-finite nodes or values, or a
  // singular system (repeated nodes, or two nodes at distance 1 with no third);
  // ZeroDivisionError when all nodes coincide (SciPy's default shape parameter
  // is undefined then).
  ThinPlateRbf(std::span<const double> nodes, std::span<const double> values);

  // The interpolant at each x: sum_i w_i phi(|x - nodes[i]|).
  std::vector<double> operator()(std::span<const double> x) const;

 private:
  std::vector<double> nodes_;
  std::vector<double> weights_;
};

}  // namespace patchctf::numerics
