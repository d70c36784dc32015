/*
 * Minimises a function without bounds by driving the Fortran L-BFGS-B routine through reverse
 * communication. Each setulb_ call returns with a task text: a request for the value and gradient
 * at x, notice of a new iterate, or a final state that ends the loop. The work arrays carry the
 * solver's state between calls and must be left untouched until the loop ends.
 */
#include "numerics/lbfgsb.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

extern "C" {
// L-BFGS-B 3.0 (liblbfgsb). Fortran INTEGER and LOGICAL are 4-byte ints;
// task and csave are CHARACTER*60, whose lengths gfortran appends as hidden
// size_t arguments.
void setulb_(const int* n, const int* m, double* x, const double* l, const double* u,
             const int* nbd, double* f, double* g, const double* factr, const double* pgtol,
             double* wa, int* iwa, char* task, const int* iprint, char* csave, int* lsave,
             int* isave, double* dsave, std::size_t task_len, std::size_t csave_len);
}

namespace patchctf::numerics {

namespace {

constexpr std::size_t kTaskLen = 60;

// A blank-padded Fortran string without a terminating NUL, which is why its length is passed and
// compared explicitly. "START" is followed by 55 blanks.
struct Task {
  char text[kTaskLen];
  void set(const char* s) {
    std::memset(text, ' ', kTaskLen);
    std::memcpy(text, s, std::min(std::strlen(s), kTaskLen));
  }
  bool starts_with(const char* s) const { return std::strncmp(text, s, std::strlen(s)) == 0; }
  std::string str() const {
    std::string s(text, kTaskLen);
    // The explicit length 2 keeps the NUL in the set of trimmed characters; a plain literal would
    // stop before it.
    auto end = s.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
  }
};

}  // namespace

LbfgsbResult fmin_l_bfgs_b(const LbfgsbObjective& func, std::span<const double> x0,
                           const LbfgsbOptions& options, const LbfgsbCallback& callback) {
  const int n = static_cast<int>(x0.size());
  const int m = options.m;
  // An empty x0 still gets arrays of one element; the results are cut back to x0.size() at the
  // end.
  const std::size_t nn = std::max<std::size_t>(x0.size(), 1);
  const std::size_t mm = static_cast<std::size_t>(std::max(m, 1));

  std::vector<double> x(x0.begin(), x0.end());
  x.resize(nn, 0.0);
  // Placeholders only: with nbd at 0 the solver ignores both bounds.
  std::vector<double> lower(nn, 0.0), upper(nn, 0.0);
  std::vector<int> nbd(nn, 0);  // 0: unbounded
  std::vector<double> g(nn, 0.0);
  // The workspace size that L-BFGS-B 3.0 requires; for m = 10 and n = 100 it is 3680 doubles.
  std::vector<double> wa(2 * mm * nn + 5 * nn + 11 * mm * mm + 8 * mm, 0.0);
  std::vector<int> iwa(3 * nn, 0);
  int lsave[4] = {0, 0, 0, 0};
  int isave[44] = {};
  double dsave[29] = {};
  double f = 0.0;
  const int iprint = -1;
  Task task, csave;
  task.set("START");
  csave.set("");

  // The last evaluated point: the reference code may ask again for the values
  // at the point it was just given, which then are not recomputed or counted.
  std::vector<double> last_x;
  double last_f = 0.0;
  std::vector<double> last_g;
  int funcalls = 0;
  int nit = 0;

  for (;;) {
    setulb_(&n, &m, x.data(), lower.data(), upper.data(), nbd.data(), &f, g.data(),
            &options.factr, &options.pgtol, wa.data(), iwa.data(), task.text, &iprint,
            csave.text, lsave, isave, dsave, kTaskLen, kTaskLen);
    if (task.starts_with("FG")) {
      std::span<const double> xs(x.data(), x0.size());
      // The count test forces the first evaluation even for an empty x0, whose point would
      // otherwise compare equal to the empty last_x.
      if (funcalls == 0 || !std::equal(xs.begin(), xs.end(), last_x.begin(), last_x.end())) {
        last_x.assign(xs.begin(), xs.end());
        last_g.assign(x0.size(), 0.0);
        last_f = func(xs, std::span<double>(last_g));
        ++funcalls;
      }
      f = last_f;
      std::copy(last_g.begin(), last_g.end(), g.begin());
    } else if (task.starts_with("NEW_X")) {
      ++nit;
      if (callback) callback(std::span<const double>(x.data(), x0.size()));
      // Limits are tested only between iterations, so a line search can carry funcalls past maxfun
      // before the run stops. The STOP text goes back through one more setulb_ call, then matches
      // neither branch and ends the loop.
      if (nit >= options.maxiter)
        task.set("STOP: TOTAL NO. of ITERATIONS REACHED LIMIT");
      else if (funcalls > options.maxfun)
        task.set("STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT");
    } else {
      break;
    }
  }

  LbfgsbResult result;
  result.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(x0.size()));
  result.f = f;
  result.info.task = task.str();
  result.info.grad.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(x0.size()));
  result.info.funcalls = funcalls;
  result.info.nit = nit;
  // Convergence is tested first: a start point that already converges with maxiter 0 would
  // otherwise be reported as Limit.
  if (task.starts_with("CONV"))
    result.info.warnflag = LbfgsbStop::Converged;
  else if (funcalls > options.maxfun || nit >= options.maxiter)
    result.info.warnflag = LbfgsbStop::Limit;
  else
    result.info.warnflag = LbfgsbStop::Other;
  return result;
}

}  // namespace patchctf::numerics
