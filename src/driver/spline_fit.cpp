/*
 * Sizes the grid of defocus control values, then runs one 2D fit on such a grid and packages the
 * outcome. spline_shape settles the counts and checks them against the number of patches.
 * fit_spline clips the fitted values before interpolating them, so the per-patch values and their
 * mean follow from the clipped grid.
 */
#include "driver/spline_fit.hpp"

#include <algorithm>
#include <cmath>

#include "numerics/statistics.hpp"
#include "patch_fit_2d/patch_fit_2d.hpp"
#include "platform/sigproc.hpp"

namespace patchctf {

namespace {

// int(numpy.round(side * psize / float(step))).
std::int64_t derived_count(std::int64_t side, Num psize_raw, Num step) {
  // A side of 1250 Angstrom over a step of 500 gives 2.5, which rounds to 2 in the default
  // rounding mode.
  const Num q = Num::integer(side) * psize_raw / Num::real(step.as_double());
  return Num::whole_to_int(std::nearbyint(q.as_double()));
}

std::int64_t axis_length(Num K) {
  // A count held as a float is refused even when it is whole, such as 4.0.
  if (!K.is_int()) throw TypeError("'float' object cannot be interpreted as an integer");
  return K.as_int();
}

}  // namespace

Shape spline_shape(std::int64_t ny, std::int64_t nx, Num psize_raw, std::optional<Num> K_Y,
                   std::optional<Num> K_X, Num spline_step_A, std::int64_t N_P, bool check) {
  // One missing count replaces both, so a count given alone is discarded.
  if (!K_Y || !K_X) {
    K_Y = Num::integer(derived_count(ny, psize_raw, spline_step_A));
    K_X = Num::integer(derived_count(nx, psize_raw, spline_step_A));
  }
  if (check && Num::integer(N_P) < *K_Y * *K_X) throw AssertionError(kSplineMessage);
  Shape splshape{1, axis_length(*K_Y), axis_length(*K_X)};
  shape_size(splshape);  // negative counts fail as numpy.ones does
  return splshape;
}

SplineFit fit_spline(const PatchCtfContext& ctx, const NdArray<double>& splDF, double dfxx,
                     double dfxy, double phase_shift, bool do_phase_shift, Num df_min, Num df_max) {
  patch_fit_2d::Fit2DResult r =
      patch_fit_2d::do_fit_2D_ctf_patches(ctx, splDF, dfxx, dfxy, phase_shift, do_phase_shift);
  SplineFit f;
  f.splDF = std::move(r.splDF);
  // numpy.clip: the lower bound first, then the upper; NaN stays NaN.
  const double lo = df_min.as_double(), hi = df_max.as_double();
  // Argument order matters: std::max and std::min return their first argument when a comparison
  // with NaN is false.
  for (double& v : f.splDF.data) v = std::min(std::max(v, lo), hi);
  f.dfxx = r.dfxx;
  f.dfxy = r.dfxy;
  f.phase_shift = r.phase_shift;
  f.DF = sigproc::spline_interp_traj1(ctx.gridshape, f.splDF, ctx.pos_raw).data;
  f.DFT = numerics::pairwise_sum(f.DF.data(), f.DF.size()) / static_cast<double>(f.DF.size());
  f.optinfo = std::move(r.optinfo);
  f.seconds = r.seconds;
  f.ctf_tables = std::move(r.ctf_tables);
  return f;
}

}  // namespace patchctf
