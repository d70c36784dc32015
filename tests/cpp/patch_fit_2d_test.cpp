// The 2D objective and fit on the spectra of a simulated micrograph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "driver/context.hpp"
#include "driver/patch_grid.hpp"
#include "driver/patch_power.hpp"
#include "patch_fit_2d/patch_fit_2d.hpp"
#include "patchctf/patchctf.hpp"
#include "platform/newgfourier.hpp"
#include "platform/sigproc.hpp"
#include "patch_stages.hpp"
#include "simulate.hpp"

namespace patchctf::patch_fit_2d {
namespace {

// The patch stages of one call, then a background and envelope at the kept
// samples from the averaged spectrum: its mean over 25 bins, about two ring
// periods, stands for the local mean BG + ENV / 2, with ENV half of it.
struct Prepared {
  testing::SimulatedMicrograph sim;
  PatchCtfContext ctx;
  PatchGrid grid;
};

std::unique_ptr<Prepared> prepare(const testing::SimulatedMicrograph& sim) {
  auto f = std::make_unique<Prepared>();
  f->sim = sim;
  PatchCtfParams p = testing::simulated_params(sim);
  PatchCtfContext& ctx = f->ctx;
  testing::PatchStages stages = testing::run_patch_stages(p, ctx);
  newgfourier::force_free_cufft_plan(stages.plan);
  f->grid = std::move(stages.grid);
  const PatchGrid& g = f->grid;
  const AveragedSpectrum& s = stages.spectrum;
  Engine& ET = *ctx.ET;

  NdArray<float> BG(Shape{g.N_J}), ENV(Shape{g.N_J});
  const double extent = g.extent_align.as_double();
  const auto L = static_cast<std::int64_t>(s.PSA_trim.size());
  std::vector<float> mean(static_cast<std::size_t>(L));
  for (std::int64_t i = 0; i < L; ++i) {
    double acc = 0.0;
    const std::int64_t lo = std::max<std::int64_t>(0, i - 12), hi = std::min(L - 1, i + 12);
    for (std::int64_t k = lo; k <= hi; ++k) acc += s.PSA_trim[k];
    mean[i] = static_cast<float>(acc / static_cast<double>(hi - lo + 1));
  }
  for (std::int64_t j = 0; j < g.N_J; ++j) {
    const double fx = g.truncfreqs.at(j, 0), fy = g.truncfreqs.at(j, 1);
    const auto bin = static_cast<std::int64_t>(std::floor(std::hypot(fx, fy) * extent + 0.5));
    const float m = mean[std::clamp<std::int64_t>(bin - s.trimmin, 0, L - 1)];
    ENV[j] = 0.5f * m;
    BG[j] = m - 0.5f * ENV[j];
  }
  ET.ensure_allocated("truncBG2D", {g.N_J}, DType::Float32).set(BG);
  ET.ensure_allocated("truncENV2D", {g.N_J}, DType::Float32).set(ENV);
  for (const char* name : {"AB", "AA", "BB", "DF"})
    ET.ensure_allocated(name, {g.N_P}, DType::Float32);
  return f;
}

testing::SimulatedMicrograph tilted() {
  testing::SimulatedMicrograph s;
  s.ny = 1536;
  s.nx = 1536;
  s.psize = 1.5;
  s.df = 14000.0;
  s.ddf_dx = 0.6;   // 920 Angstrom across the micrograph
  s.ddf_dy = -0.3;
  s.astigmatism = 600.0;
  s.angast = 0.5;
  s.seed = 7;
  return s;
}

class Fit2D : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepared_ = prepare(tilted()).release(); }
  static void TearDownTestSuite() { delete prepared_; }
  static Prepared* prepared_;
  const PatchCtfContext& ctx() { return prepared_->ctx; }
  double akv() { return ctx().akv.as_double(); }
  double cs() { return ctx().cs.as_double(); }
  double wgh() { return ctx().wgh.as_double(); }
};
Prepared* Fit2D::prepared_ = nullptr;

// A vector u on a (1, 2, 2) spline near the truth.
std::vector<double> near_truth(const testing::SimulatedMicrograph& s, double off, double ps) {
  const auto a = testing::astigmatism_terms(s);
  const double c[4] = {s.df - 300 + off, s.df + 200 + off, s.df - 100 + off, s.df + 400 + off};
  return {c[0], c[1], c[2], c[3], a.dfxx + 50, a.dfxy - 80, ps * 1000};
}

float evaluate(const PatchCtfContext& ctx, FitWorkspace& ws, const std::vector<double>& u,
               bool do_ps, std::vector<double>& grad, double akv, double cs, double wgh) {
  grad.assign(u.size(), 0.0);
  return val_and_deriv_2D_spline(ctx, u, ws.splshape, akv, cs, wgh, ws, do_ps, grad);
}

// The phase step of the gradient: half a degree.
constexpr double kHalfDegree = std::numbers::pi / 360;

// How closely the fused pass and the package kernel agree on a patch score:
// both work in float32, and scores of about 0.3 differ by a few ulps.
constexpr double kScoreTol = 2e-7;

// The spacing of float32 values just above x > 0.
double ulp32(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
}

// Patch scores from the engine's AB, AA and BB buffers, as the per-patch
// objective forms them.
std::vector<float> engine_scores(Engine& ET) {
  const NdArray<float> AB = ET.buffer("AB").get<float>();
  const NdArray<float> AA = ET.buffer("AA").get<float>();
  const NdArray<float> BB = ET.buffer("BB").get<float>();
  std::vector<float> s(AB.size());
  for (std::size_t p = 0; p < s.size(); ++p) s[p] = AB[p] / std::sqrt(AA[p] * BB[p]);
  return s;
}

TEST_F(Fit2D, OneFusedPassGivesTheNineKernelEvaluations) {
  if (!fused_ctf_sums_available()) GTEST_SKIP() << "no AVX2 on this machine";
  const Shape splshape{1, 2, 2};
  FitWorkspace fused = make_fit_workspace(ctx(), splshape, akv(), cs(), true);
  FitWorkspace nine = make_fit_workspace(ctx(), splshape, akv(), cs(), false);
  ASSERT_TRUE(fused.fused);
  ASSERT_FALSE(nine.fused);
  // One fit's tables, passed on through the context, serve the next as its own would.
  PatchCtfContext with_tables = ctx();
  with_tables.ctf_tables = fused.tables;
  FitWorkspace shared = make_fit_workspace(with_tables, splshape, akv(), cs(), true);
  EXPECT_EQ(shared.tables.get(), with_tables.ctf_tables.get());
  // Bounds on the gradient of the control values: a patch's derivative is
  // half the difference of two scores, each within kScoreTol, and the
  // spline's weights carry it to the control values.
  const NdArray<double> spldiff = sigproc::spline_diff_traj(ctx().gridshape, splshape, ctx().pos_raw);
  const std::int64_t K = shape_size(splshape), P = ctx().N_P;
  std::vector<double> weight_sum(static_cast<std::size_t>(K), 0.0);
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t p = 0; p < P; ++p) weight_sum[k] += std::fabs(spldiff.at(k, p));
  for (double ps : {0.0, 0.7}) {
    for (double off : {0.0, 250.0}) {
      SCOPED_TRACE("phase shift " + std::to_string(ps) + ", offset " + std::to_string(off));
      const auto u = near_truth(prepared_->sim, off, ps);
      std::vector<double> gf, gn;
      const float of = evaluate(ctx(), fused, u, true, gf, akv(), cs(), wgh());
      const float on = evaluate(ctx(), nine, u, true, gn, akv(), cs(), wgh());
      std::vector<double> gs;
      EXPECT_EQ(evaluate(with_tables, shared, u, true, gs, akv(), cs(), wgh()), of);
      EXPECT_EQ(gs, gf);
      // Every move's patch scores agree, not only their combination.
      for (std::size_t i = 0; i < fused.scores.size(); ++i)
        ASSERT_NEAR(fused.scores[i], nine.scores[i], kScoreTol) << "score " << i;
      // A float32 sum of these scores is resolved to the ulp of the sum of
      // their magnitudes. The trial scores agree within about an ulp each,
      // and their sums differ by up to 2 ulps of that magnitude (3 ulps of
      // the objective itself where the scores partly cancel): 4 are allowed.
      double magnitude = 0.0;
      for (std::int64_t p = 0; p < P; ++p) magnitude += std::fabs(nine.scores[kTrial * P + p]);
      const double sum_ulp = ulp32(magnitude);
      EXPECT_NEAR(of, on, 4 * sum_ulp);
      for (std::int64_t k = 0; k < K; ++k)
        EXPECT_NEAR(gf[k], gn[k], kScoreTol * weight_sum[k]) << "entry " << k;
      // dfxx, dfxy: half the difference of two sums. The fused sums of a pair
      // are offset alike from the kernel's, so their difference agrees
      // within 4 ulps of the magnitude.
      EXPECT_NEAR(gf[K], gn[K], 2 * sum_ulp) << "dfxx";
      EXPECT_NEAR(gf[K + 1], gn[K + 1], 2 * sum_ulp) << "dfxy";
      // The phase shift: the same over the phase step, per 1000 radians.
      EXPECT_NEAR(gf[K + 2], gn[K + 2], 2 * sum_ulp / kHalfDegree / 1000) << "phase shift";
    }
  }
}

TEST_F(Fit2D, FusedPassLeavesTheLastEvaluationsSumsInTheEngine) {
  if (!fused_ctf_sums_available()) GTEST_SKIP() << "no AVX2 on this machine";
  FitWorkspace ws = make_fit_workspace(ctx(), Shape{1, 2, 2}, akv(), cs(), true);
  ASSERT_TRUE(ws.fused);
  Engine& ET = *ctx().ET;
  const std::int64_t P = ctx().N_P;
  for (double ps : {0.0, 0.6}) {
    SCOPED_TRACE("phase shift " + std::to_string(ps));
    for (const char* name : {"AB", "AA", "BB", "DF"})
      ET.buffer(name).fill(std::numeric_limits<double>::quiet_NaN());
    const auto u = near_truth(prepared_->sim, 120.0, ps);
    std::vector<double> grad;
    evaluate(ctx(), ws, u, true, grad, akv(), cs(), wgh());
    const NdArray<float> AB = ET.buffer("AB").get<float>();
    const NdArray<float> AA = ET.buffer("AA").get<float>();
    const NdArray<float> BB = ET.buffer("BB").get<float>();
    const std::vector<float> left = engine_scores(ET);
    // The ninth evaluation's scores, exactly as the fused pass formed them.
    for (std::int64_t p = 0; p < P; ++p)
      EXPECT_EQ(left[p], ws.scores[kPsDown * P + p]) << "patch " << p;

    // The kernel at the ninth point: trial defocus, astigmatism, and the
    // phase shift lowered by half a degree.
    const NdArray<float> direct =
        obj_2D_patches(ctx(), ws.DF, u[4], u[5], u[6] / 1000 - kHalfDegree, akv(), cs(), wgh());
    const NdArray<float> kAB = ET.buffer("AB").get<float>();
    const NdArray<float> kAA = ET.buffer("AA").get<float>();
    const NdArray<float> kBB = ET.buffer("BB").get<float>();
    for (std::int64_t p = 0; p < P; ++p) {
      EXPECT_NEAR(left[p], direct[p], kScoreTol) << "patch " << p;
      // Each sum as the kernel leaves it (the score alone would not tell AA
      // from BB): AA and BB within a few float32 ulps, AB within what the
      // score's tolerance allows.
      EXPECT_NEAR(AA[p], kAA[p], 5e-7 * kAA[p]) << "AA of patch " << p;
      EXPECT_NEAR(BB[p], kBB[p], 5e-7 * kBB[p]) << "BB of patch " << p;
      EXPECT_NEAR(AB[p], kAB[p], kScoreTol * std::sqrt(kAA[p] * kBB[p])) << "AB of patch " << p;
    }
  }
}

TEST_F(Fit2D, GradientMatchesDifferencesOfTheObjective) {
  const Shape splshape{1, 2, 2};
  FitWorkspace ws = make_fit_workspace(ctx(), splshape, akv(), cs());
  const auto u = near_truth(prepared_->sim, 150.0, 0.3);
  std::vector<double> grad, scratch;
  evaluate(ctx(), ws, u, true, grad, akv(), cs(), wgh());
  // Steps of the control values, dfxx, dfxy (Angstrom) and 1000 x phase shift.
  const double steps[7] = {4, 4, 4, 4, 4, 4, 8.7};
  for (std::size_t k = 0; k < u.size(); ++k) {
    auto up = u, down = u;
    up[k] += steps[k];
    down[k] -= steps[k];
    const double fd = (static_cast<double>(evaluate(ctx(), ws, up, true, scratch, akv(), cs(), wgh())) -
                       evaluate(ctx(), ws, down, true, scratch, akv(), cs(), wgh())) /
                      (2 * steps[k]);
    EXPECT_NEAR(grad[k], fd, 0.1 * std::fabs(fd) + 2e-6) << "entry " << k;
  }
}

TEST_F(Fit2D, PhaseEntryIsZeroWithoutThePhaseShiftAndTheRestUnchanged) {
  FitWorkspace ws = make_fit_workspace(ctx(), Shape{1, 2, 2}, akv(), cs());
  const auto u = near_truth(prepared_->sim, 0.0, 0.4);
  std::vector<double> with, without;
  const float a = evaluate(ctx(), ws, u, true, with, akv(), cs(), wgh());
  const float b = evaluate(ctx(), ws, u, false, without, akv(), cs(), wgh());
  EXPECT_EQ(a, b);
  EXPECT_NE(with.back(), 0.0);
  EXPECT_EQ(without.back(), 0.0);
  for (std::size_t k = 0; k + 1 < u.size(); ++k) EXPECT_EQ(with[k], without[k]);
}

TEST_F(Fit2D, TrialDefocusIsLeftOnTheDeviceAndIsTheSpline) {
  const Shape splshape{1, 2, 2};
  FitWorkspace ws = make_fit_workspace(ctx(), splshape, akv(), cs());
  const auto u = near_truth(prepared_->sim, 0.0, 0.0);
  std::vector<double> grad;
  evaluate(ctx(), ws, u, false, grad, akv(), cs(), wgh());
  const NdArray<double> splDF(splshape, std::vector<double>(u.begin(), u.begin() + 4));
  const NdArray<double> DF = sigproc::spline_interp_traj1(ctx().gridshape, splDF, ctx().pos_raw);
  EXPECT_EQ(ws.DF, DF.data);
  const NdArray<float> dev = ctx().ET->buffer("DF").get<float>();
  for (std::size_t p = 0; p < DF.size(); ++p) EXPECT_EQ(dev[p], static_cast<float>(DF[p]));
}

TEST_F(Fit2D, VectorIsDecodedIntoControlValuesAstigmatismAndPhaseShift) {
  // u = (s0 .. s5, 5, -7, 500) on a (1, 2, 3) spline: control rows (s0, s1, s2),
  // (s3, s4, s5), dfxx 5, dfxy -7 and the phase shift 0.5 radians.
  const Shape splshape{1, 2, 3};
  FitWorkspace ws = make_fit_workspace(ctx(), splshape, akv(), cs(), false);
  const double s0 = prepared_->sim.df;
  const std::vector<double> u = {s0 - 200, s0 - 50, s0 + 100, s0 + 150, s0, s0 - 300, 5, -7, 500};
  std::vector<double> grad;
  const float obj = evaluate(ctx(), ws, u, true, grad, akv(), cs(), wgh());
  const NdArray<double> splDF(splshape, std::vector<double>(u.begin(), u.begin() + 6));
  const NdArray<double> DF = sigproc::spline_interp_traj1(ctx().gridshape, splDF, ctx().pos_raw);
  const NdArray<float> direct = obj_2D_patches(ctx(), DF.data, 5.0, -7.0, 0.5, akv(), cs(), wgh());
  float sum = 0.0f;
  for (std::size_t p = 0; p < direct.size(); ++p) {
    EXPECT_EQ(ws.scores[p], direct[p]) << "patch " << p;
    sum += direct[p];
  }
  EXPECT_NEAR(obj, -sum, 1e-5f * std::fabs(sum));
  ASSERT_EQ(grad.size(), u.size());
}

TEST_F(Fit2D, VectorOfTheWrongLengthFailsBeforeAnyEvaluation) {
  FitWorkspace ws = make_fit_workspace(ctx(), Shape{1, 2, 2}, akv(), cs(), false);
  ctx().ET->buffer("AB").fill(5.0);
  for (std::size_t n : {6u, 8u, 2u}) {
    std::vector<double> u(n, 1000.0), grad(n);
    EXPECT_THROW(val_and_deriv_2D_spline(ctx(), u, ws.splshape, akv(), cs(), wgh(), ws, true, grad),
                 ValueError);
  }
  EXPECT_EQ(ctx().ET->buffer("AB").get<float>()[0], 5.0f);
}

TEST_F(Fit2D, PerPatchScoresFollowTheKernelSums) {
  const testing::SimulatedMicrograph& sim = prepared_->sim;
  std::vector<double> DF;
  for (std::int64_t p = 0; p < ctx().N_P; ++p)
    DF.push_back(testing::local_defocus(sim, ctx().pos_raw.at(p, 0), ctx().pos_raw.at(p, 1)));
  const auto a = testing::astigmatism_terms(sim);
  const NdArray<float> s = obj_2D_patches(ctx(), DF, a.dfxx, a.dfxy, 0.0, akv(), cs(), wgh());
  const NdArray<float> AB = ctx().ET->buffer("AB").get<float>();
  const NdArray<float> AA = ctx().ET->buffer("AA").get<float>();
  const NdArray<float> BB = ctx().ET->buffer("BB").get<float>();
  ASSERT_EQ(s.shape, Shape{ctx().N_P});
  for (std::size_t p = 0; p < s.size(); ++p) {
    EXPECT_EQ(s[p], AB[p] / std::sqrt(AA[p] * BB[p]));
    EXPECT_GT(s[p], 0.2f);  // the rings of the true model agree with the data
  }
  // A second evaluation starts from zero again.
  const NdArray<float> again = obj_2D_patches(ctx(), DF, a.dfxx, a.dfxy, 0.0, akv(), cs(), wgh());
  EXPECT_EQ(again.data, s.data);
}

TEST_F(Fit2D, FitRecoversTheDefocusFieldAndAstigmatism) {
  const testing::SimulatedMicrograph& sim = prepared_->sim;
  std::vector<std::string> lines;
  PatchCtfContext c = ctx();
  c.write_stdout = [&](const std::string& s) { lines.push_back(s); };
  const NdArray<double> start(Shape{1, 2, 2}, std::vector<double>(4, sim.df + 400.0));
  const Fit2DResult r = do_fit_2D_ctf_patches(c, start, 0.0, 0.0, 0.0, false);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_NEAR(std::stod(lines[0]), r.seconds, 1e-9 + 1e-11 * r.seconds);
  EXPECT_EQ(r.splDF.shape, (Shape{1, 2, 2}));
  EXPECT_EQ(r.phase_shift, 0.0);
  EXPECT_GT(r.optinfo.funcalls, 3);

  const NdArray<double> DF = sigproc::spline_interp_traj1(c.gridshape, r.splDF, c.pos_raw);
  for (std::int64_t p = 0; p < c.N_P; ++p) {
    const double truth = testing::local_defocus(sim, c.pos_raw.at(p, 0), c.pos_raw.at(p, 1));
    EXPECT_NEAR(DF[p], truth, 60.0) << "patch " << p;
  }
  const auto a = testing::astigmatism_terms(sim);
  EXPECT_NEAR(r.dfxx, a.dfxx, 40.0);
  EXPECT_NEAR(r.dfxy, a.dfxy, 40.0);
}

TEST_F(Fit2D, NanDataEndsTheFitPromptly) {
  auto f = prepare([] {
    auto s = tilted();
    s.ny = s.nx = 1024;
    return s;
  }());
  f->ctx.ET->buffer("truncBG2D").fill(std::numeric_limits<double>::quiet_NaN());
  f->ctx.write_stdout = [](const std::string&) {};
  const NdArray<double> start(Shape{1, 2, 2}, std::vector<double>(4, 14000.0));
  const Fit2DResult r = do_fit_2D_ctf_patches(f->ctx, start, 0.0, 0.0, 0.0, true);
  EXPECT_LE(r.optinfo.funcalls, 25);  // one failed line search
  EXPECT_NE(r.optinfo.warnflag, numerics::LbfgsbStop::Converged);
  for (double v : r.splDF.data) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan(r.dfxx) && std::isnan(r.dfxy) && std::isnan(r.phase_shift));
  // Without the phase shift in the fit, it stays at its start.
  const Fit2DResult fixed = do_fit_2D_ctf_patches(f->ctx, start, 0.0, 0.0, 0.25, false);
  EXPECT_EQ(fixed.phase_shift, 0.25);
  EXPECT_TRUE(std::isnan(fixed.dfxx));
}

TEST(Fit2DCall, CallersEngineKeepsTheSumsOfTheLastEvaluation) {
  testing::SimulatedMicrograph sim;
  sim.ny = 1200;
  sim.nx = 1280;
  sim.psize = 2.0;
  sim.df = 12000.0;
  PatchCtfParams p = testing::simulated_params(sim);
  p.write_stdout = [](const std::string&) {};
  p.ET = std::make_shared<Engine>();
  p.free_all_mem = false;
  const PatchCtfResult r = patchctf(p);
  const std::vector<float> left = engine_scores(*p.ET);

  // The call's scale, from its patch stages run once more; the rest from
  // the caller's engine, as the call left it.
  PatchCtfContext c;
  testing::PatchStages stages = testing::run_patch_stages(p, c);
  newgfourier::force_free_cufft_plan(stages.plan);
  c.ET = p.ET;
  // The second fit converges and returns the last point it evaluated; the
  // spline values lie inside the search range, so clipping leaves the
  // per-patch defocus as the fit evaluated it. The ninth point of that last
  // evaluation is the returned model with the phase shift lowered by half a
  // degree.
  const NdArray<float> direct =
      obj_2D_patches(c, r.df_opt_2D_2, r.ast_opt_2D_2.first, r.ast_opt_2D_2.second,
                     r.ps_opt_2D_2 - kHalfDegree, c.akv.as_double(), c.cs.as_double(),
                     c.wgh.as_double());
  ASSERT_EQ(left.size(), direct.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_TRUE(std::isfinite(left[i])) << "patch " << i;
    EXPECT_NEAR(left[i], direct[i], kScoreTol) << "patch " << i;
  }
}

TEST(HostFloatStr, PrintsLikeTheHost) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},       {75.5, "75.5"},           {0.0, "0.0"},
      {1.0 / 3.0, "0.333333333333"}, {123456.789012345, "123456.789012"},
      {1e-4, "0.0001"},   {1.5e-5, "1.5e-05"},      {1e11, "1e+11"},
      {2.5e12, "2.5e+12"}, {10000000000.0, "10000000000.0"}, {-0.25, "-0.25"}};
  for (const auto& [x, want] : cases) EXPECT_EQ(host_float_str(x), want) << x;
}

}  // namespace
}  // namespace patchctf::patch_fit_2d

namespace patchctf::patch_fit_2d {
namespace {

// A context with a (1, 300, 400) domain and six patch centres, and no engine:
// the per-patch objective is a stand-in.
PatchCtfContext standin_context() {
  PatchCtfContext ctx;
  ctx.gridshape = Shape{1, 300, 400};
  ctx.N_P = 6;
  ctx.pos_raw = NdArray<std::int32_t>(Shape{6, 2}, {50, 60, 200, 60, 350, 60, 50, 240, 200, 240, 350, 240});
  return ctx;
}

struct Call {
  std::vector<double> DF;
  double dfxx, dfxy, ps;
};

TEST(SplineObjective, DecodesTheVectorAndRunsTheNineEvaluationsInOrder) {
  const PatchCtfContext ctx = standin_context();
  const Shape splshape{1, 2, 3};
  FitWorkspace ws = make_fit_workspace(ctx, splshape, 300.0, 2.7, false);
  std::vector<Call> calls;
  // Scores linear in every input, with terms exact in float32: the central
  // differences are exact, so the gradient is known in closed form.
  const float b[6] = {0x1p-14f, 0x1p-13f, -0x1p-14f, 0x3p-14f, 0.0f, -0x1p-12f};
  ws.per_patch = [&](std::span<const double> DF, double xx, double xy, double ps, float* out) {
    calls.push_back({std::vector<double>(DF.begin(), DF.end()), xx, xy, ps});
    for (int p = 0; p < 6; ++p)
      out[p] = static_cast<float>(DF[p]) * b[p] + 0.25f * static_cast<float>(xx) -
               0.5f * static_cast<float>(xy) + static_cast<float>(ps);
  };
  const std::vector<double> u = {10000, 10500, 11000, 9000, 9500, 12000, 5, -7, 500};
  std::vector<double> grad(u.size());
  const float obj = val_and_deriv_2D_spline(ctx, u, splshape, 300.0, 2.7, 0.1, ws, true, grad);

  // Decoding: control rows (10000, 10500, 11000) and (9000, 9500, 12000),
  // dfxx 5, dfxy -7, phase shift 500 / 1000.
  const NdArray<double> splDF(splshape, std::vector<double>(u.begin(), u.begin() + 6));
  const std::vector<double> DF = sigproc::spline_interp_traj1(ctx.gridshape, splDF, ctx.pos_raw).data;
  ASSERT_EQ(calls.size(), 9u);
  const double e = std::numbers::pi / 360;  // half a degree
  const Call want[9] = {{DF, 5, -7, 0.5},     {{}, 5, -7, 0.5},     {{}, 5, -7, 0.5},
                        {DF, 6, -7, 0.5},     {DF, 4, -7, 0.5},     {DF, 5, -6, 0.5},
                        {DF, 5, -8, 0.5},     {DF, 5, -7, 0.5 + e}, {DF, 5, -7, 0.5 - e}};
  for (int m = 0; m < 9; ++m) {
    EXPECT_EQ(calls[m].dfxx, want[m].dfxx) << m;
    EXPECT_EQ(calls[m].dfxy, want[m].dfxy) << m;
    EXPECT_EQ(calls[m].ps, want[m].ps) << m;
    for (int p = 0; p < 6; ++p) {
      const double shift = m == 1 ? 1.0 : m == 2 ? -1.0 : 0.0;
      EXPECT_EQ(calls[m].DF[p], DF[p] + shift) << m << " " << p;
    }
  }

  // Minus the sum of the trial scores; the gradient in closed form.
  float sum = 0.0f;
  for (int p = 0; p < 6; ++p)
    sum += static_cast<float>(DF[p]) * b[p] + 0.25f * 5.0f - 0.5f * -7.0f + 0.5f;
  EXPECT_NEAR(obj, -sum, 1e-5);
  const NdArray<double> spldiff = sigproc::spline_diff_traj(ctx.gridshape, splshape, ctx.pos_raw);
  for (int k = 0; k < 6; ++k) {
    double g = 0.0;
    for (int p = 0; p < 6; ++p) g += spldiff.at(k, p) * -static_cast<double>(b[p]);
    EXPECT_NEAR(grad[k], g, 1e-12) << k;
  }
  EXPECT_EQ(grad[6], -6 * 0.25);
  EXPECT_EQ(grad[7], -6 * -0.5);
  EXPECT_NEAR(grad[8], -6.0 / 1000, 1e-6);  // per unit of 1000 x the phase shift (float32 scores)

  // Without the phase shift: its entry is exactly 0, nine evaluations still run.
  calls.clear();
  val_and_deriv_2D_spline(ctx, u, splshape, 300.0, 2.7, 0.1, ws, false, grad);
  EXPECT_EQ(calls.size(), 9u);
  EXPECT_EQ(grad[8], 0.0);
}

TEST(SplineObjective, MinusTheSumOfThePatchScores) {
  PatchCtfContext ctx = standin_context();
  ctx.N_P = 3;
  ctx.pos_raw = NdArray<std::int32_t>(Shape{3, 2}, {50, 60, 200, 150, 350, 240});
  FitWorkspace ws = make_fit_workspace(ctx, Shape{1, 1, 1}, 300.0, 2.7, false);
  ws.per_patch = [](std::span<const double>, double, double, double, float* out) {
    out[0] = 0.5f;
    out[1] = 0.25f;
    out[2] = -0.25f;
  };
  std::vector<double> u = {15000, 0, 0, 0}, grad(4);
  EXPECT_EQ(val_and_deriv_2D_spline(ctx, u, Shape{1, 1, 1}, 300.0, 2.7, 0.1, ws, true, grad), -0.5f);
  for (double g : grad) EXPECT_EQ(g, 0.0);
}

}  // namespace
}  // namespace patchctf::patch_fit_2d
