// Derivative of a radial-basis interpolant with respect to its node values.
#include <algorithm>

#include "numerics/rbf.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

// The interpolant is linear in the node values, so row i, the interpolant
// through the i-th unit vector, is the derivative with respect to node i.
NdArray<double> get_spdiff(std::span<const double> freqs, std::span<const double> rbf_nodes,
                           const std::string& function) {
  const auto M = static_cast<std::int64_t>(rbf_nodes.size());
  const auto K = static_cast<std::int64_t>(freqs.size());
  NdArray<double> dS(Shape{M, K});
  if (M == 0) return dS;
  const numerics::Rbf::Basis basis = numerics::Rbf::basis_from_name(function);
  std::vector<double> unit(rbf_nodes.size());
  for (std::int64_t i = 0; i < M; ++i) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[static_cast<std::size_t>(i)] = 1.0;
    const numerics::Rbf rbf(rbf_nodes, unit, basis);
    const std::vector<double> row = rbf(freqs);
    std::copy(row.begin(), row.end(), dS.ptr() + i * K);
  }
  return dS;
}

}  // namespace patchctf::spectrum_1d
