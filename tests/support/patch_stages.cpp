/*
 * Runs the patch stages in a fixed order, from laying out the grid to averaging the spectrum. The
 * stages are handed the same engine and mostly return nothing, so their results pass through it;
 * the grid, the plan and the averaged spectrum also go back to the caller. A second helper turns a
 * simulated micrograph into the parameters of such a call.
 */
#include "patch_stages.hpp"

#include <memory>

#include "driver/patch_buffers.hpp"

namespace patchctf::testing {

PatchStages run_patch_stages(const PatchCtfParams& p, PatchCtfContext& ctx) {
  ctx.ET = std::make_shared<Engine>();
  ctx.akv = p.akv;
  ctx.cs = p.cs;
  ctx.wgh = p.wgh;
  ctx.write_stdout = p.write_stdout;
  Engine& ET = *ctx.ET;
  const std::int64_t ny = p.mic.shape()[0], nx = p.mic.shape()[1];
  PatchStages s;
  s.grid = setup_patch_grid(ny, nx, p);
  const PatchGrid& g = s.grid;
  ctx.N_P = g.N_P;
  ctx.N_patch = g.N_patch;
  ctx.pos_raw = g.pos_raw;
  ctx.truncmask = g.truncmask;
  ctx.gridshape = Shape{1, ny, nx};
  s.plan = setup_patch_buffers(ET, g);
  upload_micrograph(ET, p.mic.view(), g.N_pad);
  cut_patches(ET);
  transform_patches(ET, s.plan);
  gather_kept_samples(ET, g.N_P, g.N_J);
  radial_sums(ET);
  s.spectrum = averaged_spectrum(ET, g.N_patch, g.psize_align, p.res_min_align, p.res_max_align,
                                 p.res_max_env);
  // The scale comes out of the averaging, so the context is complete only after the last stage.
  ctx.scale = s.spectrum.scale;
  return s;
}

PatchCtfParams simulated_params(const SimulatedMicrograph& sim) {
  PatchCtfParams p;
  p.mic = simulate_micrograph(sim);
  p.psize_raw = Num::real(sim.psize);
  p.akv = Num::real(sim.akv);
  p.cs = Num::real(sim.cs);
  p.wgh = Num::real(sim.wgh);
  return p;
}

}  // namespace patchctf::testing
