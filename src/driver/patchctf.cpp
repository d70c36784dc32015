// The entry: owns one estimation from end to end. Each stage is a plain
// function; the phase timer records the end of each under its label.
#include "patchctf/patchctf.hpp"

#include "driver/context.hpp"
#include "driver/patch_buffers.hpp"
#include "driver/patch_grid.hpp"
#include "driver/patch_power.hpp"
#include "platform/newgfourier.hpp"

namespace patchctf {

namespace {

// Everything a call computes inside the device context, for the record.
struct CallValues {
  PatchGrid grid;
  AveragedSpectrum spectrum;
  Timing timing;
};

void run_stages(const PatchCtfParams& p, PatchCtfContext& ctx, CallValues& v) {
  if (!ctx.ET) ctx.ET = std::make_shared<Engine>();
  Engine& ET = *ctx.ET;
  ET.timing().clear();
  ET.tic();

  const std::int64_t ny = p.mic.shape[0], nx = p.mic.shape[1];
  v.grid = setup_patch_grid(ny, nx, p);
  const PatchGrid& g = v.grid;
  ctx.N_patch = g.N_patch;
  ctx.N_P = g.N_P;
  ctx.truncmask = g.truncmask;
  ctx.pos_raw = g.pos_raw;
  ET.toc("setup_patches_coords");

  newgfourier::PlanHandle fft_patches_plan = setup_patch_buffers(ET, g);
  ET.toc("setup_gpu_mem_allocate_for_patches");

  upload_micrograph(ET, p.mic, g.N_pad);
  ET.toc("setup_gpu_align_download");
  cut_patches(ET);
  ET.toc("setup_gpu_align_extract");
  transform_patches(ET, fft_patches_plan);
  ET.toc("setup_gpu_align_transform");
  gather_kept_samples(ET, g.N_P, g.N_J);
  ET.toc("setup_gpu_align_fextract_weight");
  radial_sums(ET);
  ET.toc("setup_gpu_do_rot_avg");
  v.spectrum = averaged_spectrum(ET, g.N_patch, g.psize_align, p.res_min_align,
                                 p.res_max_align, p.res_max_env);
  ctx.scale = v.spectrum.scale;
  ET.toc("get_avg_psa");

  // Clean-up: the timing is copied before anything is released.
  v.timing = ET.timing();
  if (p.free_all_mem) {
    newgfourier::force_free_cufft_plan(fft_patches_plan);
    ET.free();
    ctx.ET.reset();
  }
}

PatchCtfResult build_record(CallValues&& v) {
  PatchCtfResult r;
  r.N_patch = v.grid.N_patch;
  r.patch_coords = std::move(v.grid.patch_coords);
  r.pos_raw = std::move(v.grid.pos_raw);
  r.N_P = v.grid.N_P;
  r.freqs_trim = std::move(v.spectrum.freqs_trim);
  r.PSA_trim = std::move(v.spectrum.PSA_trim);
  r.timing = std::move(v.timing);
  return r;
}

}  // namespace

PatchCtfResult patchctf(const PatchCtfParams& params) {
  if (params.mic.ndim() != 2) throw ValueError("the micrograph must be two-dimensional");
  PatchCtfContext ctx;
  ctx.akv = params.akv;
  ctx.cs = params.cs;
  ctx.wgh = params.wgh;
  ctx.ET = params.ET;

  CallValues values;
  GpuContext gpu(params.cuda_dev);
  gpu.enter();
  try {
    run_stages(params, ctx, values);
  } catch (...) {
    // The context's exit sees the error; this context never handles one, so
    // the error always reaches the caller, with nothing freed on the way.
    gpu.exit(std::current_exception());
    throw;
  }
  gpu.exit(nullptr);
  return build_record(std::move(values));
}

}  // namespace patchctf
