// The per-patch 2D objective and the spline objective with its gradient.
#include <cmath>
#include <string>

#include "numerics/statistics.hpp"
#include "patch_fit_2d/patch_fit_2d.hpp"
#include "platform/cuda_kernels.hpp"
#include "platform/newctf.hpp"
#include "platform/sigproc.hpp"

namespace patchctf::patch_fit_2d {

namespace {

// Patch scores AB / sqrt(AA BB), in float32 as the sums are stored.
void scores_from_sums(const float* AB, const float* AA, const float* BB, std::int64_t n,
                      float* out) {
  // In float32 throughout: AB = 3, AA = 4, BB = 9 gives 3 / sqrt(36) = 0.5. A patch whose sums are
  // all 0 gives 0 / 0, a NaN that carries into the summed objective, which the fit then reports as
  // NaN.
  for (std::int64_t p = 0; p < n; ++p) out[p] = AB[p] / std::sqrt(AA[p] * BB[p]);
}

// Laid out like a Python shape tuple, so one dimension keeps its trailing comma: size 6 into {5}
// ends in "(5,)", into {2, 4} in "(2,4)".
std::string reshape_error(std::size_t n, const Shape& shape) {
  std::string s = "cannot reshape array of size " + std::to_string(n) + " into shape (";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

// Minus the sum of the patch scores, in float32 and NumPy's order.
float minus_sum(const float* scores, std::int64_t n) {
  // The sign turns the best total score into the lowest value, since the optimiser minimises.
  return -numerics::pairwise_sum(scores, static_cast<std::size_t>(n));
}

// The context's sample tables when they hold these constants, else new ones.
std::shared_ptr<const CtfSampleTables> call_tables(const PatchCtfContext& ctx, double CTF2,
                                                   double CTF4) {
  // The constants are compared exactly, without a tolerance, so shared tables are used only where
  // they would equal freshly made ones.
  if (ctx.ctf_tables && ctx.ctf_tables->CTF2 == CTF2 && ctx.ctf_tables->CTF4 == CTF4)
    return ctx.ctf_tables;
  return std::make_shared<const CtfSampleTables>(
      make_sample_tables(ctx.ET->buffer("truncfreqs"), CTF2, CTF4));
}

// The nine evaluations one at a time through the package kernel.
void nine_passes(const PatchCtfContext& ctx, FitWorkspace& ws, double dfxx, double dfxy,
                 double phase_shift, double akv, double cs, double wgh) {
  const std::int64_t P = ws.N_P;
  // Each run fills row `move` of ws.scores, P floats starting at move * P, the same layout
  // fused_pass leaves for the gradient code.
  auto run = [&](int move, std::span<const double> DF, double xx, double xy, double ps) {
    float* out = ws.scores.data() + move * P;
    if (ws.per_patch) {
      ws.per_patch(DF, xx, xy, ps, out);
      return;
    }
    // Every call overwrites the engine's sums, so the scores are copied out before the next move
    // runs.
    const NdArray<float> s = obj_2D_patches(ctx, DF, xx, xy, ps, akv, cs, wgh);
    std::copy(s.data.begin(), s.data.end(), out);
  };
  ws.shifted.resize(static_cast<std::size_t>(P));
  run(kTrial, ws.DF, dfxx, dfxy, phase_shift);
  // All patches are shifted together because a patch's sums read only its own DF. Two evaluations
  // therefore give every per-patch derivative: for 100 patches, 2 runs instead of 200.
  for (std::int64_t p = 0; p < P; ++p) ws.shifted[p] = ws.DF[p] + kEpsDF;
  run(kDfUp, ws.shifted, dfxx, dfxy, phase_shift);
  for (std::int64_t p = 0; p < P; ++p) ws.shifted[p] = ws.DF[p] - kEpsDF;
  run(kDfDown, ws.shifted, dfxx, dfxy, phase_shift);
  run(kDfxxUp, ws.DF, dfxx + kEpsDF, dfxy, phase_shift);
  run(kDfxxDown, ws.DF, dfxx - kEpsDF, dfxy, phase_shift);
  run(kDfxyUp, ws.DF, dfxx, dfxy + kEpsDF, phase_shift);
  run(kDfxyDown, ws.DF, dfxx, dfxy - kEpsDF, phase_shift);
  run(kPsUp, ws.DF, dfxx, dfxy, phase_shift + kEpsPs);
  // This run stays last: it decides what the engine's DF, AB, AA and BB hold afterwards, and
  // fused_pass reproduces that state.
  run(kPsDown, ws.DF, dfxx, dfxy, phase_shift - kEpsPs);
}

// The nine evaluations in one pass over the samples. The engine's buffers are
// left as the last of nine passes leaves them: DF holding the trial defocus,
// AB, AA and BB the sums of the phase shift lowered by its step.
void fused_pass(const PatchCtfContext& ctx, FitWorkspace& ws, double dfxx, double dfxy,
                double phase_shift, double akv, double cs, double wgh) {
  const newctf::ChiConsts k = newctf::get_chi_consts(akv, cs, wgh, phase_shift);
  Engine& ET = *ctx.ET;
  // prepare_evaluations made the tables with wgh and phase shift set to 0. They are replaced here
  // only if this call's constants differ, and the replacement stays in the workspace for later
  // calls.
  if (k.CTF2 != ws.tables->CTF2 || k.CTF4 != ws.tables->CTF4)
    ws.tables = call_tables(ctx, k.CTF2, k.CTF4);
  const std::int64_t P = ws.N_P;
  for (std::int64_t p = 0; p < P; ++p) ws.DF32[p] = static_cast<float>(ws.DF[p]);
  ET.buffer("DF").set(ws.DF32.data(), Shape{P}, DType::Float32);
  fused_ctf_sums(*ws.tables, ws.terms, ws.DF32.data(), dfxx, dfxy, k.chi_offset, kEpsPs,
                 ws.scratch, ws.sums.data());
  // Each move takes 3 * P floats: AB, then AA, then BB. With P = 4, move m starts at 12 m, its AA
  // at 12 m + 4 and its BB at 12 m + 8.
  const float* last = ws.sums.data() + kPsDown * 3 * P;
  ET.buffer("AB").set(last, Shape{P}, DType::Float32);
  ET.buffer("AA").set(last + P, Shape{P}, DType::Float32);
  ET.buffer("BB").set(last + 2 * P, Shape{P}, DType::Float32);
  for (int m = 0; m < kNumMoves; ++m) {
    const float* s = ws.sums.data() + m * 3 * P;
    scores_from_sums(s, s + P, s + 2 * P, P, ws.scores.data() + m * P);
  }
}

}  // namespace

NdArray<float> obj_2D_patches(const PatchCtfContext& ctx, std::span<const double> DF, double dfxx,
                              double dfxy, double phase_shift, double akv, double cs, double wgh) {
  const newctf::ChiConsts k = newctf::get_chi_consts(akv, cs, wgh, phase_shift);
  Engine& ET = *ctx.ET;
  // The kernel adds to whatever these buffers hold, so without the clearing the sums of the
  // previous evaluation would leak into this one.
  ET.buffer("AB").fill(0.0);
  ET.buffer("AA").fill(0.0);
  ET.buffer("BB").fill(0.0);
  const auto n = static_cast<std::int64_t>(DF.size());
  NdArray<float> df32(Shape{n});
  for (std::int64_t p = 0; p < n; ++p) df32[p] = static_cast<float>(DF[p]);
  ET.buffer("DF").set(df32);
  // The kernel takes the patch count from the shape of DF and throws if AB, AA, BB or framedata
  // disagree with it.
  cuda_kernels::do_ctf_val_gpu(ET.buffer("AB"), ET.buffer("AA"), ET.buffer("BB"),
                               ET.buffer("framedata"), ET.buffer("truncfreqs"),
                               ET.buffer("truncBG2D"), ctx.scale, ET.buffer("truncENV2D"),
                               k.CTF2, k.CTF4, k.chi_offset, ET.buffer("DF"), dfxx, dfxy,
                               ET.stream());
  const NdArray<float> AB = ET.buffer("AB").get<float>();
  const NdArray<float> AA = ET.buffer("AA").get<float>();
  const NdArray<float> BB = ET.buffer("BB").get<float>();
  NdArray<float> obj(AB.shape);
  scores_from_sums(AB.ptr(), AA.ptr(), BB.ptr(), static_cast<std::int64_t>(AB.size()), obj.ptr());
  return obj;
}

FitWorkspace make_spline_workspace(const PatchCtfContext& ctx, const Shape& splshape) {
  FitWorkspace ws;
  ws.splshape = splshape;
  const NdArray<double> spldiff = sigproc::spline_diff_traj(ctx.gridshape, splshape, ctx.pos_raw);
  ws.K = shape_size(splshape);
  ws.N_P = ctx.N_P;
  // One row per control value and one column per patch; the loops below index it in that order.
  if (spldiff.shape != Shape{ws.K, ws.N_P})
    throw ValueError(reshape_error(spldiff.size(), Shape{ws.K, ws.N_P}));

  // The spline is linear in its control values: a patch's defocus is the sum
  // of its non-zero weights times their control values, in the order in
  // which the spline evaluation adds them.
  for (std::int64_t p = 0; p < ws.N_P; ++p) {
    // Patch p owns entries weight_start[p] up to but not including weight_start[p + 1]. If patch 0
    // uses control values 0 and 1 and patch 1 only value 1, weight_start is 0, 2, 3 and weight_k
    // is 0, 1, 1.
    ws.weight_start.push_back(static_cast<std::int64_t>(ws.weight_k.size()));
    for (std::int64_t k = 0; k < ws.K; ++k) {
      const double w = spldiff.at(k, p);
      if (w != 0.0) {
        ws.weight_k.push_back(k);
        ws.weight_v.push_back(w);
      }
    }
  }
  // The closing entry gives the last patch its end, so weight_start has N_P + 1 entries.
  ws.weight_start.push_back(static_cast<std::int64_t>(ws.weight_k.size()));
  return ws;
}

void prepare_evaluations(const PatchCtfContext& ctx, FitWorkspace& ws, double akv, double cs,
                         bool fused) {
  const auto P = static_cast<std::size_t>(ws.N_P);
  ws.DF.assign(P, 0.0);
  ws.DF32.assign(P, 0.0f);
  ws.sums.assign(P * kNumMoves * 3, 0.0f);
  ws.scores.assign(P * kNumMoves, 0.0f);
  // A request for the fused pass falls back to nine passes when the fused sums are not available.
  ws.fused = fused && fused_ctf_sums_available();
  if (ws.fused) {
    Engine& ET = *ctx.ET;
    // Only CTF2 and CTF4 are used here, so wgh and the phase shift are passed as 0; fused_pass
    // works out the real chi_offset on every call.
    const newctf::ChiConsts k = newctf::get_chi_consts(akv, cs, 0.0, 0.0);
    ws.tables = call_tables(ctx, k.CTF2, k.CTF4);
    ws.terms = make_patch_terms(ET.buffer("framedata"), ET.buffer("truncBG2D"),
                                ET.buffer("truncENV2D"), ctx.scale);
    // The sums and scores above are sized by ws.N_P, so the data terms must cover the same number
    // of patches.
    if (ws.terms.N_P != ws.N_P)
      throw ValueError("framedata holds " + std::to_string(ws.terms.N_P) + " patches, expected " +
                       std::to_string(ws.N_P));
  }
}

FitWorkspace make_fit_workspace(const PatchCtfContext& ctx, const Shape& splshape, double akv,
                                double cs, bool fused) {
  FitWorkspace ws = make_spline_workspace(ctx, splshape);
  prepare_evaluations(ctx, ws, akv, cs, fused);
  return ws;
}

float val_and_deriv_2D_spline(const PatchCtfContext& ctx, std::span<const double> u,
                              const Shape& splshape, double akv, double cs, double wgh,
                              FitWorkspace& ws, bool do_phase_shift, std::span<double> dOdu) {
  const std::int64_t K = shape_size(splshape);
  // The size is tested before 3 is subtracted because it is unsigned and would wrap; a vector that
  // short is reported as size 0.
  if (u.size() < 3 || static_cast<std::int64_t>(u.size()) - 3 != K)
    throw ValueError(reshape_error(u.size() < 3 ? 0 : u.size() - 3, splshape));
  // weight_k indexes straight into u, so weights made for more control values would read beyond
  // them.
  if (K != ws.K) throw ValueError("the workspace was made for another spline shape");
  if (dOdu.size() != u.size()) throw ValueError("gradient and vector lengths differ");
  const double dfxx = u[K], dfxy = u[K + 1];
  const double phase_shift = u[K + 2] / 1000;

  // The spline at the patch centres, once per call.
  const std::int64_t P = ws.N_P;
  // Weights 0.25 and 0.75 on control values 2.0 and 3.0 give a defocus of 2.75.
  for (std::int64_t p = 0; p < P; ++p) {
    double v = 0.0;
    for (std::int64_t i = ws.weight_start[p]; i < ws.weight_start[p + 1]; ++i)
      v += ws.weight_v[i] * u[ws.weight_k[i]];
    ws.DF[p] = v;
  }

  // A per_patch function takes precedence even when the workspace is set up for the fused pass.
  if (ws.fused && !ws.per_patch)
    fused_pass(ctx, ws, dfxx, dfxy, phase_shift, akv, cs, wgh);
  else
    nine_passes(ctx, ws, dfxx, dfxy, phase_shift, akv, cs, wgh);

  const float* sc = ws.scores.data();
  auto at = [&](int move) { return sc + move * P; };
  const float obj = minus_sum(at(kTrial), P);

  // Central differences; the per-patch ones are carried to the control
  // values by the spline's derivative matrix.
  for (std::int64_t k = 0; k < K; ++k) dOdu[k] = 0.0;
  // Chain rule: a patch's slope goes to each control value in proportion to the weight that value
  // had in the patch's defocus. Scores of 0.52 up and 0.50 down give objp - objn = -0.02, a
  // negative slope, so raising the defocus lowers the objective. Entries accumulate over patches,
  // hence the zeroing before the loop.
  for (std::int64_t p = 0; p < P; ++p) {
    const float objp = -at(kDfUp)[p], objn = -at(kDfDown)[p];
    const float dOdDF = (objp - objn) / static_cast<float>(2.0 * kEpsDF);
    for (std::int64_t i = ws.weight_start[p]; i < ws.weight_start[p + 1]; ++i)
      dOdu[ws.weight_k[i]] += ws.weight_v[i] * static_cast<double>(dOdDF);
  }
  // These parameters act on all patches at once, so the summed objectives are differenced, in
  // float32, before the division in double.
  auto central = [&](int up, int down, double step) {
    const float diff = minus_sum(at(up), P) - minus_sum(at(down), P);
    return static_cast<double>(diff) / (2.0 * step);
  };
  dOdu[K] = central(kDfxxUp, kDfxxDown, kEpsDF);
  dOdu[K + 1] = central(kDfxyUp, kDfxyDown, kEpsDF);
  // The optimiser's variable is 1000 times the phase shift, so the slope per radian is divided by
  // 1000: 5 per radian becomes 0.005. A zero entry gives the minimiser no slope along a phase
  // shift that is not being fitted.
  dOdu[K + 2] = do_phase_shift ? central(kPsUp, kPsDown, kEpsPs) / 1000 : 0.0;
  return obj;
}

}  // namespace patchctf::patch_fit_2d
