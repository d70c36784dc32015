/*
 * Requests by name the device buffers that the later patch steps look up, so it has to run before
 * any of them, and returns the plan that transform_patches needs.
 */
#include "driver/patch_buffers.hpp"

namespace patchctf {

newgfourier::PlanHandle setup_patch_buffers(Engine& ET, const PatchGrid& g) {
  Stream& stream = ET.stream();
  const std::int64_t N_P = g.N_P, N = g.N_patch, N_J = g.N_J;

  ET.ensure_allocated("prepframe", {g.N_pad, g.N_pad}, DType::Float32, false);
  ET.ensure_allocated("trunccoords", g.trunccoords.shape, DType::Int32, false)
      .set_async(g.trunccoords, stream);
  ET.ensure_allocated("truncfreqs", g.truncfreqs.shape, DType::Float32, false)
      .set_async(g.truncfreqs, stream);
  // One weight per kept sample and component; all 1.0, so the gathered samples arrive unchanged.
  ET.ensure_allocated("bfactor_weights", g.truncfreqs.shape, DType::Float32, false).fill(1.0);

  // A real transform keeps only N / 2 + 1 columns, which sets the last dimension of patches_f: a
  // box of 512 gives 257.
  auto plan = newgfourier::get_plan_R2C_2D_outofplace(N_P, N, stream);

  ET.ensure_allocated("framedata", {N_P, N_J}, DType::Complex64, false);
  ET.ensure_allocated("patches", {N_P, N, N}, DType::Float32, false);
  ET.ensure_allocated("patches_f", {N_P, N, N / 2 + 1}, DType::Complex64, false);
  ET.ensure_allocated("patchwindow", {N, N}, DType::Float32, false)
      .set_async(g.patchwindow, stream);
  // Patches are cut from the padded frame, so the shifted centres g.pos go here and not g.pos_raw.
  ET.ensure_allocated("coords", g.pos.shape, DType::Int32, false).set_async(g.pos, stream);
  // PS has a row of N / 2 bins per patch, while NRM is one row of counts by which every patch's
  // sums are divided.
  ET.ensure_allocated("PS", {N_P, N / 2}, DType::Float32, false).fill(0.0, &stream);
  ET.ensure_allocated("NRM", {N / 2}, DType::Float32, false).fill(0.0, &stream);
  return plan;
}

}  // namespace patchctf
