#pragma once
// The 2D patch CTF fit: the per-patch objective, the spline objective with its
// finite-difference gradient, and the L-BFGS-B fit of the defocus spline,
// the astigmatism terms and the phase shift.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/context.hpp"
#include "numerics/lbfgsb.hpp"
#include "patch_fit_2d/ctf_sums.hpp"
#include "patchctf/ndarray.hpp"

namespace patchctf::patch_fit_2d {

// Score of every patch, AB / sqrt(AA BB) in float32, for one trial model: the
// sums are zeroed, DF is uploaded as float32 and the package kernel runs on
// the engine's stream. Writes the engine's AB, AA, BB and DF buffers.
NdArray<float> obj_2D_patches(const PatchCtfContext& ctx, std::span<const double> DF, double dfxx,
                              double dfxy, double phase_shift, double akv, double cs, double wgh);

// What the evaluations of one fit share: the non-zero weights of the
// spline's derivative matrix per patch, the fused sums' tables and scratch space, so
// that an evaluation allocates nothing.
struct FitWorkspace {
  Shape splshape;
  std::int64_t K = 0, N_P = 0;
  std::vector<std::int64_t> weight_start;   // per patch, into weight_k / weight_v
  std::vector<std::int64_t> weight_k;       // control value index, ascending per patch
  std::vector<double> weight_v;             // its weight
  bool fused = false;                       // one fused pass instead of nine
  std::shared_ptr<const CtfSampleTables> tables;  // the call's, or the fit's own
  CtfPatchTerms terms;
  std::vector<double> DF;                   // (N_P) trial per-patch defocus
  std::vector<float> DF32;                  // the same, as the kernel reads it
  std::vector<double> scratch;
  std::vector<float> sums;                  // (9, 3, N_P) AB, AA, BB per move
  std::vector<float> scores;                // (9, N_P)
  std::vector<double> shifted;              // (N_P) for the nine-pass path
  // The per-patch objective of the nine-pass path: the patch scores for a
  // per-patch defocus, dfxx, dfxy and phase shift (radians). Unset, it is
  // obj_2D_patches; set, the nine evaluations run through it.
  std::function<void(std::span<const double> DF, double dfxx, double dfxy, double phase_shift,
                     float* scores)>
      per_patch;
};

// The workspace of a fit over control values of shape splshape is made in
// two steps. First the spline's non-zero weights per patch, from
// sigproc::spline_diff_traj; nothing else is filled yet.
FitWorkspace make_spline_workspace(const PatchCtfContext& ctx, const Shape& splshape);

// Then what the evaluations need besides: their scratch space and, with
// `fused`, what lets the nine share one pass over the samples (when the CPU
// allows): the sample tables (the context's when they were made for akv and
// cs) and the patches' data terms. Without `fused` each evaluation runs the
// package kernel on its own. The fit's clock runs while this is built.
void prepare_evaluations(const PatchCtfContext& ctx, FitWorkspace& ws, double akv, double cs,
                         bool fused = true);

// Both steps at once.
FitWorkspace make_fit_workspace(const PatchCtfContext& ctx, const Shape& splshape,
                                double akv, double cs, bool fused = true);

// Objective value (minus the sum of the patch scores, float32) at the
// optimiser vector u (control values, dfxx, dfxy, 1000 x phase shift) and
// its gradient, written into dOdu (the layout of u). The last gradient entry
// is 0 unless do_phase_shift.
float val_and_deriv_2D_spline(const PatchCtfContext& ctx, std::span<const double> u,
                              const Shape& splshape, double akv, double cs, double wgh,
                              FitWorkspace& ws, bool do_phase_shift, std::span<double> dOdu);

struct Fit2DResult {
  NdArray<double> splDF;         // fitted control values, shape of the start values
  double dfxx = 0.0, dfxy = 0.0;
  double phase_shift = 0.0;      // radians
  numerics::LbfgsbInfo optinfo;
  double seconds = 0.0;          // elapsed time of the fit
  // The per-sample tables its objective used (none for the nine-pass path):
  // a later fit of the same call can take them through the context.
  std::shared_ptr<const CtfSampleTables> ctf_tables;
};

// Fits the control values, dfxx, dfxy and (with do_phase_shift) the phase
// shift by L-BFGS-B (factr 1000, pgtol 1e-10) from the given start, then
// writes the elapsed seconds as one line through ctx.write_stdout. They
// cover all the fit's work but the spline's weights, which are built before
// the clock starts. When the objective is not finite at the solution, the
// fitted values are NaN. With `fused` false the nine evaluations of each
// value run one by one through the package kernel. `on_evaluation`, when
// set, sees every vector at which the minimiser evaluates the objective,
// before the evaluation.
Fit2DResult do_fit_2D_ctf_patches(const PatchCtfContext& ctx, const NdArray<double>& splDF,
                                  double dfxx, double dfxy, double phase_shift,
                                  bool do_phase_shift, bool fused = true,
                                  const numerics::LbfgsbCallback& on_evaluation = {});

// A float64 as the host prints it: 12 significant digits, a trailing ".0"
// when nothing follows the point, exponent form below 1e-4 or from 1e11 on.
std::string host_float_str(double x);

}  // namespace patchctf::patch_fit_2d
