// The entry: owns one estimation from end to end. Each stage is a plain
// function; the phase timer records the end of each under its label.
#include "patchctf/patchctf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "driver/assessment.hpp"
#include "driver/context.hpp"
#include "driver/maps_2d.hpp"
#include "driver/patch_buffers.hpp"
#include "driver/patch_grid.hpp"
#include "driver/patch_power.hpp"
#include "driver/search_1d.hpp"
#include "driver/spline_fit.hpp"
#include "patch_fit_2d/assessment.hpp"
#include "platform/newctf.hpp"
#include "platform/micrographs.hpp"
#include "platform/newgfourier.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf {

namespace {

void run_stages(const PatchCtfParams& p, PatchCtfContext& ctx, PatchCtfResult& r) {
  if (!ctx.ET) ctx.ET = std::make_shared<Engine>();
  Engine& ET = *ctx.ET;
  ET.timing().clear();
  ET.tic();
  const double akv = ctx.akv.as_double(), cs = ctx.cs.as_double(), wgh = ctx.wgh.as_double();

  // Patch grid, kept samples, window.
  const std::int64_t ny = p.mic.shape()[0], nx = p.mic.shape()[1];
  PatchGrid g = setup_patch_grid(ny, nx, p);
  ctx.N_patch = g.N_patch;
  ctx.N_P = g.N_P;
  ctx.truncmask = g.truncmask;
  ctx.pos_raw = g.pos_raw;
  const double extent_align = g.extent_align.as_double();
  ET.toc("setup_patches_coords");

  // Patch spectra and the averaged spectrum.
  newgfourier::PlanHandle fft_patches_plan = setup_patch_buffers(ET, g);
  ET.toc("setup_gpu_mem_allocate_for_patches");
  upload_micrograph(ET, p.mic.view(), g.N_pad);
  ET.toc("setup_gpu_align_download");
  cut_patches(ET);
  ET.toc("setup_gpu_align_extract");
  transform_patches(ET, fft_patches_plan);
  ET.toc("setup_gpu_align_transform");
  gather_kept_samples(ET, g.N_P, g.N_J);
  ET.toc("setup_gpu_align_fextract_weight");
  radial_sums(ET);
  ET.toc("setup_gpu_do_rot_avg");
  AveragedSpectrum spec = averaged_spectrum(ET, g.N_patch, g.psize_align, p.res_min_align,
                                            p.res_max_align, p.res_max_env);
  ctx.scale = spec.scale;
  ET.toc("get_avg_psa");

  // Background, envelope and the 1D search.
  Background1D bg = estimate_background(spec.freqs_trim, spec.PSA_trim);
  ET.toc("estimate_bg_hack");
  r.ENVSPL = estimate_envelope(spec.freqs_trim, bg.V, spec.trimmaxenv - spec.trimmin);
  ET.toc("estimate_env_spline");
  // The defocus grid first, then the phase grid: a bad bound of either
  // fails with the error of the first grid that cannot be built.
  SearchGrid dfs = arange(p.df_search_min, p.df_search_max, p.df_search_step);
  SearchGrid pss = p.do_phase_shift_search
                       ? arange(p.phase_shift_min, p.phase_shift_max, p.phase_shift_step)
                       : list_of_zero();
  Search1D search = ctf_search_1D(ctx, spec.freqs_trim, bg.V, r.ENVSPL,
                                  spec.trimmax - spec.trimmin, std::move(dfs), std::move(pss));
  r.df_opt_1D = search.dfs.values[static_cast<std::size_t>(search.dfidx)];
  r.ps_opt_1D = search.pss.values[static_cast<std::size_t>(search.psidx)];
  ET.toc("ctf_search_1D");

  // Background and envelope through the CTF sample frequencies of the 1D
  // optimum, on the device at the kept samples.
  r.bgenv_1D = spectrum_1d::compute_BGINT_ENVINT(spec.freqs_trim.data, spec.PSA_trim.data, akv,
                                                 cs, wgh, r.df_opt_1D.as_double(),
                                                 r.ps_opt_1D.as_double());
  ET.toc("estimate_bg_env_interpol");
  const std::vector<double> radwns = profile_radii(spec.freqs_trim, extent_align);
  const std::vector<double> radii = mg::gen_radwn_herm_at(g.N_patch, g.truncmask);
  request_map_buffers(ET, g.N_J);
  upload_bg_env_maps(ET, radwns, r.bgenv_1D, radii);
  for (const char* name : {"AB", "AA", "BB"}) ET.ensure_allocated(name, {g.N_P}, DType::Float32, false);
  ET.ensure_allocated("DF", {g.N_P}, DType::Float32);
  ET.toc("setup_gpu_2D_patch_ctf");

  // First 2D fit, from the 1D optimum.
  ctx.gridshape = Shape{1, ny, nx};
  const Shape splshape = spline_shape(ny, nx, p.psize_raw, p.K_Y, p.K_X, p.spline_step_A, g.N_P,
                                      p.host_assertions);
  const NdArray<double> start(splshape, r.df_opt_1D.as_double());
  SplineFit fit = fit_spline(ctx, start, 0.0, 0.0, r.ps_opt_1D.as_double(),
                             p.do_phase_shift_refine, p.df_search_min, p.df_search_max);
  ctx.ctf_tables = fit.ctf_tables;  // the second fit's objective reuses them
  r.df_opt_2D_1 = fit.DF;
  r.ps_opt_2D_1 = fit.phase_shift;
  r.ast_opt_2D_1 = {fit.dfxx, fit.dfxy};
  ET.toc("optimize_2D_patch_ctf");

  // First EPA sum and the background update from it.
  const bool no_cs = zero_cs(ctx.cs);
  request_epa_buffers(ET, g.N_patch, g.N_P);
  r.EPA_1 = compute_patch_epa(ET, ctx, fit.DF, fit.dfxx, fit.dfxy, fit.phase_shift, fit.DFT,
                              no_cs, extent_align, spec.trimmin);
  ET.toc("compute_patch_EPA");
  r.bgenv_2D = spectrum_1d::compute_BGINT_ENVINT(spec.freqs_trim.data, r.EPA_1.data, akv, cs, wgh,
                                                 fit.DFT, fit.phase_shift);
  const BgEnvProfiles& bgenv = r.bgenv_2D;
  ET.toc("update_bg_env_interpol");

  // Second 2D fit, on the updated maps, from the first fit's result.
  upload_bg_env_maps(ET, radwns, bgenv, radii);
  fit = fit_spline(ctx, fit.splDF, fit.dfxx, fit.dfxy, fit.phase_shift, p.do_phase_shift_refine,
                   p.df_search_min, p.df_search_max);
  r.df_opt_2D_2 = fit.DF;
  r.ps_opt_2D_2 = fit.phase_shift;
  r.ast_opt_2D_2 = {fit.dfxx, fit.dfxy};
  ET.toc("optimize_2D_patch_ctf_update");

  r.EPA_2 = compute_patch_epa(ET, ctx, fit.DF, fit.dfxx, fit.dfxy, fit.phase_shift, fit.DFT,
                              no_cs, extent_align, spec.trimmin);
  ET.toc("compute_patch_EPA_update");

  // Assessment of the final fit.
  r.diag_ctf = newctf::compute_ctf(spec.freqs_trim, akv, cs, wgh, fit.DFT, fit.phase_shift).data;
  r.diag_cc = patch_fit_2d::compute_cc_fit(r.diag_ctf, r.EPA_2.data, bgenv.BGINT, ctx.scale,
                                             kCcWindow);
  r.diag_ctf_res = fit_resolution(spec.freqs_trim.data, r.diag_cc, extent_align, kCcWindow);
  ET.toc("compute_cc_fit");
  const Astigmatism ast = convert_df_ast(fit.DFT, fit.dfxx, fit.dfxy);
  ET.toc("convert_df_ast");
  r.diag_patch_avg_2D = average_patch_pow_fspace_2D(ET);
  ET.toc("average_patch_pow_fspace_2D");
  r.ice_thickness_rel =
      patch_fit_2d::get_ice_thickness_rel(spec.freqs_trim.data, bgenv.BGINT, bgenv.ENVINT);

  // The final values of the call.
  r.df_average = fit.DFT;
  r.dfxx = fit.dfxx;
  r.dfxy = fit.dfxy;
  r.df1_A = ast.df1_A;
  r.df2_A = ast.df2_A;
  r.angast_rad = ast.angast_rad;
  r.phase_shift = fit.phase_shift;
  r.splDF = std::move(fit.splDF);
  r.gridshape = ctx.gridshape;
  r.splshape = splshape;
  r.N_patch = g.N_patch;
  r.patch_coords = std::move(g.patch_coords);
  r.pos_raw = std::move(g.pos_raw);
  r.N_P = g.N_P;
  r.freqs_trim = std::move(spec.freqs_trim);
  r.PSA_trim = std::move(spec.PSA_trim);
  r.BGSPL = std::move(bg.BGSPL);
  r.dfs_1D = std::move(search.dfs);
  r.pss_1D = std::move(search.pss);
  r.objs_1D = std::move(search.objs_1D);

  // Clean-up: the timing is copied before anything is released.
  r.timing = ET.timing();
  if (p.free_all_mem) {
    newgfourier::force_free_cufft_plan(fft_patches_plan);
    ET.free();
    ctx.ET.reset();
  }
}

}  // namespace

namespace {

// One pass over the pixels: how many are NaN or infinite, and whether the
// finite ones all have one value.
struct PixelSurvey {
  std::int64_t nonfinite = 0;
  bool constant = false;
};

PixelSurvey survey_pixels(const NdView<float>& mic) {
  const auto n = static_cast<std::int64_t>(mic.size());
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  std::int64_t bad = 0;
#pragma omp parallel for reduction(min : lo) reduction(max : hi) reduction(+ : bad) schedule(static)
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = mic[i];
    if (!std::isfinite(v)) {
      ++bad;
      continue;
    }
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return PixelSurvey{bad, lo == hi};
}

// NaN or infinite pixels have no spectrum: they would spread through every
// patch transform they touch and end the call far downstream, so they are
// refused before any stage runs. A constant micrograph has no spectrum to
// fit either, and its estimate would be the edge of the search range.
void check_pixels(const NdView<float>& mic) {
  const PixelSurvey s = survey_pixels(mic);
  if (s.nonfinite > 0)
    throw ValueError("the micrograph has " + std::to_string(s.nonfinite) +
                     (s.nonfinite == 1 ? " pixel that is" : " pixels that are") +
                     " NaN or infinite: replace them before estimating its CTF");
  if (s.constant)
    throw ValueError("the micrograph is constant: it has no spectrum to estimate a CTF from");
}

}  // namespace

PatchCtfResult patchctf(const PatchCtfParams& params) {
  if (params.mic.ndim() != 2) throw ValueError("the micrograph must be two-dimensional");
  check_pixels(params.mic.view());
  // A caller's engine serves this call alone: wait until any other call on
  // it has ended. The claim is released after the context has been left.
  const std::shared_ptr<Engine> engine = params.ET;
  std::unique_lock<std::mutex> serving;
  if (engine) serving = engine->claim();
  PatchCtfContext ctx;
  ctx.akv = params.akv;
  ctx.cs = params.cs;
  ctx.wgh = params.wgh;
  ctx.ET = params.ET;
  ctx.write_stdout = params.write_stdout;

  PatchCtfResult result;
  GpuContext gpu(params.cuda_dev);
  gpu.enter();
  try {
    run_stages(params, ctx, result);
  } catch (...) {
    // The context's exit sees the error; this context never handles one, so
    // the error always reaches the caller, with nothing freed on the way.
    gpu.exit(std::current_exception());
    throw;
  }
  gpu.exit(nullptr);
  return result;
}

}  // namespace patchctf
