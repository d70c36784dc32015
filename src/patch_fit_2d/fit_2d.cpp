// The 2D fit: L-BFGS-B over the control values, dfxx, dfxy and 1000 times
// the phase shift.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <algorithm>
#include <limits>
#include <string>

#include "patch_fit_2d/patch_fit_2d.hpp"

namespace patchctf::patch_fit_2d {

std::string host_float_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const double a = std::fabs(x);
  if (a != 0.0 && (a < 1e-4 || a >= 1e11)) {
    // Mantissa of up to 12 significant digits without trailing zeros, and
    // an exponent of at least two digits.
    std::snprintf(buf, sizeof buf, "%.11e", x);
    std::string s = buf;
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    while (mant.back() == '0') mant.pop_back();
    if (mant.back() == '.') mant.pop_back();
    const char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  std::snprintf(buf, sizeof buf, "%.12g", x);
  std::string s = buf;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

Fit2DResult do_fit_2D_ctf_patches(const PatchCtfContext& ctx, const NdArray<double>& splDF,
                                  double dfxx, double dfxy, double phase_shift,
                                  bool do_phase_shift, bool fused,
                                  const numerics::LbfgsbCallback& on_evaluation) {
  const Shape splshape = splDF.shape;
  const double akv = ctx.akv.as_double(), cs = ctx.cs.as_double(), wgh = ctx.wgh.as_double();
  FitWorkspace ws = make_spline_workspace(ctx, splshape);

  // The elapsed time covers everything the evaluations need but the
  // spline's weights: the fused pass's tables and data terms are part of it.
  const auto start = std::chrono::steady_clock::now();
  prepare_evaluations(ctx, ws, akv, cs, fused);
  std::vector<double> x0(splDF.data);
  x0.push_back(dfxx);
  x0.push_back(dfxy);
  x0.push_back(phase_shift * 1000);

  auto objective = [&](std::span<const double> u, std::span<double> grad) {
    if (on_evaluation) on_evaluation(u);
    return static_cast<double>(
        val_and_deriv_2D_spline(ctx, u, splshape, akv, cs, wgh, ws, do_phase_shift, grad));
  };
  numerics::LbfgsbOptions options;
  options.factr = 1000.0;
  options.pgtol = 1e-10;
  numerics::LbfgsbResult res = numerics::fmin_l_bfgs_b(objective, x0, options);

  Fit2DResult out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string line = host_float_str(out.seconds) + "\n";
  if (ctx.write_stdout)
    ctx.write_stdout(line);
  else
    std::cout << line;

  // An objective that is not finite at the solution (data of NaN or
  // infinite values) leaves the minimiser at its start: report the fitted
  // values as NaN rather than the start values as if they had been fitted.
  const std::size_t K = res.x.size() - 3;
  if (!std::isfinite(res.f)) {
    const std::size_t fitted = do_phase_shift ? res.x.size() : K + 2;
    std::fill(res.x.begin(), res.x.begin() + fitted, std::numeric_limits<double>::quiet_NaN());
  }
  out.splDF = NdArray<double>(splshape, std::vector<double>(res.x.begin(), res.x.begin() + K));
  out.dfxx = res.x[K];
  out.dfxy = res.x[K + 1];
  out.phase_shift = res.x[K + 2] / 1000;
  out.optinfo = std::move(res.info);
  out.ctf_tables = std::move(ws.tables);
  return out;
}

}  // namespace patchctf::patch_fit_2d
