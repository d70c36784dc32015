// Benchmark of the stages after the patch spectra on a simulated 4096 x 4096
// micrograph at 1 Angstrom per pixel with the defaults: the 1D stages, one
// evaluation of the spline objective, both 2D fits (time, evaluations, stop
// reason), the EPA sums and the mean 2D patch power, against the batched
// patch transform.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/assessment.hpp"
#include "driver/maps_2d.hpp"
#include "driver/patch_buffers.hpp"
#include "driver/patch_grid.hpp"
#include "driver/patch_power.hpp"
#include "driver/search_1d.hpp"
#include "driver/spline_fit.hpp"
#include "patch_fit_2d/patch_fit_2d.hpp"
#include "platform/micrographs.hpp"
#include "platform/newgfourier.hpp"
#include "bench_util.hpp"
#include "patch_stages.hpp"
#include "simulate.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

using namespace patchctf;
using bench::median_seconds;

namespace {


// Only two stop reasons get a word of their own; the rest print as "other", and the task string
// printed beside them tells them apart. The results are string literals, so the pointers stay
// valid for printf.
const char* stop_name(numerics::LbfgsbStop s) {
  switch (s) {
    case numerics::LbfgsbStop::Converged: return "converged";
    case numerics::LbfgsbStop::Limit: return "limit";
    default: return "other";
  }
}

}  // namespace

// The two options are matched independently, and an argument that is neither is ignored. A --size
// without a value after it is ignored too, while a value that is not a number makes std::stoll
// throw. The one size sets both sides, so the micrograph is square.
int main(int argc, char** argv) {
  bool phase_search = false;
  testing::SimulatedMicrograph sim;
  sim.ny = sim.nx = 4096;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--phase-search") phase_search = true;
    if (a == "--size" && i + 1 < argc) sim.ny = sim.nx = std::stoll(argv[++i]);
  }
  sim.psize = 1.0;
  sim.df = 15000.0;
  sim.ddf_dx = 0.1;
  sim.astigmatism = 300.0;
  sim.seed = 3;
  PatchCtfParams p = testing::simulated_params(sim);
  p.do_phase_shift_search = phase_search;
  // Discards the line each 2D fit writes, which would otherwise land between the rows printed
  // here.
  p.write_stdout = [](const std::string&) {};

  PatchCtfContext ctx;
  testing::PatchStages stages = testing::run_patch_stages(p, ctx);
  Engine& ET = *ctx.ET;
  const PatchGrid& g = stages.grid;
  AveragedSpectrum& spec = stages.spectrum;
  auto& plan = stages.plan;
  // This median is the yardstick for the two summary lines below, which divide by it.
  const double t_fft = median_seconds(5, [&] { transform_patches(ET, plan); });
  const double extent = g.extent_align.as_double();
  std::printf("%ld x %ld at 1.0 A/px: N_patch %ld, N_P %ld, N_J %ld, %s\n", (long)sim.ny, (long)sim.nx, (long)g.N_patch,
              (long)g.N_P, (long)g.N_J, phase_search ? "phase-shift search on" : "defaults");
  std::printf("batched patch transform                 %8.2f ms\n", 1e3 * t_fft);

  // The five stages of the 1D search and the maps.
  Background1D bg;
  // The lambdas below assign to these outer variables, so the last repetition of one stage is the
  // input of the next. The order is therefore fixed: background, envelope from bg.V, search from
  // both, then the profiles at the best grid point.
  NdArray<double> env;
  Search1D search;
  BgEnvProfiles be;
  const double t_bg = median_seconds(9, [&] { bg = estimate_background(spec.freqs_trim, spec.PSA_trim); });
  const double t_env = median_seconds(9, [&] {
    // The subtraction turns the limit into an offset from trimmin, where the trimmed arrays begin;
    // trimmin 40 and trimmaxenv 140 would give 100. The search below does the same with trimmax.
    env = estimate_envelope(spec.freqs_trim, bg.V, spec.trimmaxenv - spec.trimmin);
  });
  const double t_1d = median_seconds(9, [&] {
    // With the defaults of PatchCtfParams the defocus grid runs from 1000 to 40000 in steps of 50
    // with the end excluded, which is 780 values.
    search = ctf_search_1D(ctx, spec.freqs_trim, bg.V, env, spec.trimmax - spec.trimmin,
                           arange(p.df_search_min, p.df_search_max, p.df_search_step),
                           phase_search ? arange(p.phase_shift_min, p.phase_shift_max, p.phase_shift_step)
                                        : list_of_zero());
  });
  // The best grid point seeds everything that follows: the profiles, the parameter vector u and
  // the start of the first fit.
  const Num df1 = search.dfs.values[search.dfidx], ps1 = search.pss.values[search.psidx];
  const double t_int = median_seconds(9, [&] {
    // The literals 300.0, 2.7 and 0.1 repeat akv, cs and wgh, which are declared further down.
    // Change both places together, or the profiles and the fits will use different optics.
    be = spectrum_1d::compute_BGINT_ENVINT(spec.freqs_trim.data, spec.PSA_trim.data, 300.0, 2.7,
                                           0.1, df1.as_double(), ps1.as_double());
  });
  const double t_maps = median_seconds(9, [&] {
    const auto radwns = profile_radii(spec.freqs_trim, extent);
    const auto radii = mg::gen_radwn_herm_at(g.N_patch, g.truncmask);
    // ensure_allocated keeps a buffer whose shape and type already match, so for buffers obtained
    // that way only the first repetition can pay for allocation, and the median of nine hides that
    // cost.
    request_map_buffers(ET, g.N_J);
    upload_bg_env_maps(ET, radwns, be, radii);
    for (const char* n : {"AB", "AA", "BB", "DF"}) ET.ensure_allocated(n, {g.N_P}, DType::Float32);
  });
  // A sum of five separate medians, not the median of a combined run. For example, 2 ms against a
  // 40 ms transform prints as 5.0 %.
  const double five = t_bg + t_env + t_1d + t_int + t_maps;
  std::printf("estimate_bg_hack                        %8.3f ms\n", 1e3 * t_bg);
  std::printf("estimate_env_spline                     %8.3f ms\n", 1e3 * t_env);
  std::printf("ctf_search_1D (%ld scores)            %8.3f ms\n", (long)search.objs_1D.size(), 1e3 * t_1d);
  std::printf("estimate_bg_env_interpol                %8.3f ms\n", 1e3 * t_int);
  std::printf("setup_gpu_2D_patch_ctf                  %8.3f ms\n", 1e3 * t_maps);
  std::printf("  the five together %.2f ms = %.1f %% of the batched transform\n", 1e3 * five,
              100.0 * five / t_fft);

  // One evaluation of the spline objective.
  const Shape splshape = spline_shape(sim.ny, sim.nx, p.psize_raw, p.K_Y, p.K_X, p.spline_step_A,
                                      g.N_P, true);
  const double akv = 300.0, cs = 2.7, wgh = 0.1;
  patch_fit_2d::FitWorkspace ws;
  const double t_ws = median_seconds(3, [&] { ws = patch_fit_2d::make_fit_workspace(ctx, splshape, akv, cs); });
  // The vector holds one value per spline control point, all at the 1D defocus, followed by three
  // scalars. A 2 x 3 spline shape thus gives 9 entries, and grad needs the same length.
  std::vector<double> u(static_cast<std::size_t>(shape_size(splshape)), df1.as_double());
  u.insert(u.end(), {10.0, -5.0, 0.0});
  std::vector<double> grad(u.size());
  const double t_eval = median_seconds(51, [&] {
    patch_fit_2d::val_and_deriv_2D_spline(ctx, u, splshape, akv, cs, wgh, ws, false, grad);
  });
  // Passing false as the last argument selects the nine separate passes. Both timings share u,
  // grad and the optics, so the workspace is the only difference between them. Where ws.fused is
  // false, the first row already shows nine passes, as its label says.
  patch_fit_2d::FitWorkspace nine = patch_fit_2d::make_fit_workspace(ctx, splshape, akv, cs, false);
  const double t_nine = median_seconds(5, [&] {
    patch_fit_2d::val_and_deriv_2D_spline(ctx, u, splshape, akv, cs, wgh, nine, false, grad);
  });
  std::printf("fit workspace (tables, data terms)      %8.2f ms\n", 1e3 * t_ws);
  std::printf("val_and_deriv_2D_spline, fused pass     %8.2f ms (%s)\n", 1e3 * t_eval,
              ws.fused ? "AVX2" : "no AVX2: nine passes");
  std::printf("val_and_deriv_2D_spline, nine passes    %8.2f ms\n", 1e3 * t_nine);

  // Both fits and the EPA sums, as the call runs them.
  const NdArray<double> start(splshape, df1.as_double());
  SplineFit f1 = fit_spline(ctx, start, 0.0, 0.0, ps1.as_double(), false, p.df_search_min, p.df_search_max);
  // The tables of the first fit travel on in ctx, which both the EPA sum and the second fit
  // receive.
  ctx.ctf_tables = f1.ctf_tables;
  std::printf("first 2D fit  %8.2f ms, %3d evaluations, %3d iterations, %s (%s)\n",
              1e3 * f1.seconds, f1.optinfo.funcalls, f1.optinfo.nit, stop_name(f1.optinfo.warnflag),
              f1.optinfo.task.c_str());
  // Requested once outside the timed body, so this request is not counted in the time of the EPA
  // sum.
  request_epa_buffers(ET, g.N_patch, g.N_P);
  NdArray<float> EPA_1;
  const double t_epa = median_seconds(5, [&] {
    EPA_1 = compute_patch_epa(ET, ctx, f1.DF, f1.dfxx, f1.dfxy, f1.phase_shift, f1.DFT, false,
                              extent, spec.trimmin);
  });
  // The profiles are computed again, now from the EPA of the first fit instead of PSA_trim and at
  // the fitted defocus and phase shift. The upload below must come before the second fit, which
  // would otherwise run against the maps of the first.
  be = spectrum_1d::compute_BGINT_ENVINT(spec.freqs_trim.data, EPA_1.data, akv, cs, wgh, f1.DFT,
                                         f1.phase_shift);
  upload_bg_env_maps(ET, profile_radii(spec.freqs_trim, extent), be, mg::gen_radwn_herm_at(g.N_patch, g.truncmask));
  // Unlike the first fit, this one starts from the fitted spline and astigmatism, so its
  // evaluation count shows the cost of a warm start.
  SplineFit f2 = fit_spline(ctx, f1.splDF, f1.dfxx, f1.dfxy, f1.phase_shift, false,
                            p.df_search_min, p.df_search_max);
  std::printf("second 2D fit %8.2f ms, %3d evaluations, %3d iterations, %s (%s)\n",
              1e3 * f2.seconds, f2.optinfo.funcalls, f2.optinfo.nit, stop_name(f2.optinfo.warnflag),
              f2.optinfo.task.c_str());
  const double t_pow = median_seconds(5, [&] { average_patch_pow_fspace_2D(ET); });
  std::printf("one EPA sum                             %8.2f ms\n", 1e3 * t_epa);
  std::printf("mean 2D patch power                     %8.2f ms\n", 1e3 * t_pow);
  // Weights the EPA sum twice and the mean power once. With 3 ms, 2 ms and a 40 ms transform, it
  // prints 8 ms and 0.20 x.
  std::printf("  two EPA sums and the mean power %.2f ms = %.2f x the batched transform\n",
              1e3 * (2 * t_epa + t_pow), (2 * t_epa + t_pow) / t_fft);
  // The plan is a reference into stages and is freed by hand, after the last use of it.
  newgfourier::force_free_cufft_plan(plan);
  return 0;
}
