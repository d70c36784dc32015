#pragma once
// Device buffers of the patch stage and the batched patch transform plan.
#include "driver/patch_grid.hpp"
#include "patchctf/engine.hpp"
#include "platform/newgfourier.hpp"

namespace patchctf {

// Requests the patch buffers, queues the constant uploads and the zeroing of
// the radial sums, and returns a new batched plan for all patches.
newgfourier::PlanHandle setup_patch_buffers(Engine& ET, const PatchGrid& grid);

}  // namespace patchctf
