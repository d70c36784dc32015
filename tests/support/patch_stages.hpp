#pragma once
// The patch stages of one call, run outside the entry: for tests and
// benchmarks of the stages that follow them.
#include "driver/context.hpp"
#include "driver/patch_grid.hpp"
#include "driver/patch_power.hpp"
#include "patchctf/params.hpp"
#include "platform/newgfourier.hpp"
#include "simulate.hpp"

namespace patchctf::testing {

struct PatchStages {
  PatchGrid grid;
  AveragedSpectrum spectrum;
  newgfourier::PlanHandle plan;  // the batched transform's plan, still held
};

// Lays out the patches of p.mic, fills the context as the entry does (a new
// engine, optics, patch grid, gridshape, scale) and computes the patch
// spectra, the kept samples and the averaged spectrum in the context's engine.
PatchStages run_patch_stages(const PatchCtfParams& p, PatchCtfContext& ctx);

// The parameters of a call on the simulated micrograph: its pixels, pixel
// size and optics; everything else at the defaults.
PatchCtfParams simulated_params(const SimulatedMicrograph& sim);

}  // namespace patchctf::testing
