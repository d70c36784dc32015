#pragma once
// The defocus spline over the micrograph and the two 2D fits around it.
#include <cstdint>
#include <memory>
#include <optional>

#include "driver/context.hpp"
#include "numerics/lbfgsb.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"

namespace patchctf {

inline constexpr const char* kSplineMessage = "Not enough patches to constrain spline fit";

// (1, K_Y, K_X): both counts derived from spline_step_A (round half to even
// of the micrograph's side in Angstrom over the step) when either is unset.
// AssertionError(kSplineMessage) when there are fewer patches than control
// values and `check` is set (the host skips assertions when optimised).
Shape spline_shape(std::int64_t ny, std::int64_t nx, Num psize_raw, std::optional<Num> K_Y,
                   std::optional<Num> K_X, Num spline_step_A, std::int64_t N_P, bool check);

// One 2D fit from the given start, its control values clipped to
// [df_min, df_max], and the clipped spline at the patch centres.
struct SplineFit {
  NdArray<double> splDF;     // clipped
  double dfxx = 0.0, dfxy = 0.0, phase_shift = 0.0;
  std::vector<double> DF;    // per patch
  double DFT = 0.0;          // mean of DF
  numerics::LbfgsbInfo optinfo;
  double seconds = 0.0;
  std::shared_ptr<const patch_fit_2d::CtfSampleTables> ctf_tables;  // the objective's, to reuse
};

SplineFit fit_spline(const PatchCtfContext& ctx, const NdArray<double>& splDF, double dfxx,
                     double dfxy, double phase_shift, bool do_phase_shift, Num df_min, Num df_max);

}  // namespace patchctf
