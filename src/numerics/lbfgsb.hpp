#pragma once
// Unbounded L-BFGS-B minimisation through the reference Fortran code
// (L-BFGS-B 3.0, reverse communication), driven the way
// scipy.optimize.fmin_l_bfgs_b drives it.
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace patchctf::numerics {

// Writes the gradient at x into grad (same length as x) and returns the value.
using LbfgsbObjective = std::function<double(std::span<const double> x, std::span<double> grad)>;
// Called with the new iterate after every iteration.
using LbfgsbCallback = std::function<void(std::span<const double> x)>;

struct LbfgsbOptions {
  int m = 10;            // stored correction pairs
  double factr = 1e7;    // stop when the relative decrease of f is <= factr * eps
  double pgtol = 1e-5;   // stop when max |gradient component| <= pgtol
  int maxfun = 15000;    // evaluation limit, checked after each iteration
  int maxiter = 15000;   // iteration limit
};

enum class LbfgsbStop {
  Converged = 0,  // one of the two convergence tests held
  Limit = 1,      // the evaluation or iteration limit was reached
  Other = 2,      // anything else: failed line search, NaN or infinite values, bad input
};

struct LbfgsbInfo {
  LbfgsbStop warnflag = LbfgsbStop::Other;
  std::string task;           // final message of the reference code
  std::vector<double> grad;   // gradient at the solution
  int funcalls = 0;           // objective evaluations
  int nit = 0;                // iterations
};

struct LbfgsbResult {
  std::vector<double> x;  // the solution
  // The objective at the solution. (After a failed line search the reference
  // code falls back to the previous iterate; SciPy then reports the value of
  // the last trial point instead, this the value at the returned x.)
  double f = 0.0;
  LbfgsbInfo info;
};

// Minimises func from x0 without bounds. Exceptions of func or callback end the
// run and propagate. The line search is limited to 20 steps by the reference code.
LbfgsbResult fmin_l_bfgs_b(const LbfgsbObjective& func, std::span<const double> x0,
                           const LbfgsbOptions& options = {},
                           const LbfgsbCallback& callback = {});

}  // namespace patchctf::numerics
