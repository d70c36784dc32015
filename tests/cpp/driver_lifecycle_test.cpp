// One call of the entry from C++: stages in order, engine use and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patchctf/patchctf.hpp"
#include "patch_stages.hpp"
#include "simulate.hpp"

namespace patchctf {
namespace {

// Compared as an ordered list, so a stage that is renamed, dropped, repeated or moved fails the
// tests that use it.
const std::vector<std::string> kLabels = {
    "setup_patches_coords", "setup_gpu_mem_allocate_for_patches", "setup_gpu_align_download",
    "setup_gpu_align_extract", "setup_gpu_align_transform", "setup_gpu_align_fextract_weight",
    "setup_gpu_do_rot_avg", "get_avg_psa", "estimate_bg_hack", "estimate_env_spline",
    "ctf_search_1D", "estimate_bg_env_interpol", "setup_gpu_2D_patch_ctf",
    "optimize_2D_patch_ctf", "compute_patch_EPA", "update_bg_env_interpol",
    "optimize_2D_patch_ctf_update", "compute_patch_EPA_update", "compute_cc_fit",
    "convert_df_ast", "average_patch_pow_fspace_2D"};

PatchCtfParams simulated_call() {
  testing::SimulatedMicrograph s;
  s.ny = 1200;
  s.nx = 1280;
  s.psize = 2.0;
  s.df = 12000.0;
  PatchCtfParams p = testing::simulated_params(s);
  p.write_stdout = [](const std::string&) {};
  return p;
}

std::vector<std::string> labels(const Timing& t) {
  std::vector<std::string> out;
  for (const auto& e : t.entries()) out.push_back(e.first);
  return out;
}

TEST(DriverLifecycle, CallersEngineKeepsOrReleasesItsBuffers) {
  PatchCtfParams p = simulated_call();
  // The caller owns the engine here, so its buffers and timing can still be inspected after the
  // call returns.
  p.ET = std::make_shared<Engine>();
  p.free_all_mem = false;
  const PatchCtfResult kept = patchctf(p);
  EXPECT_EQ(labels(kept.timing), kLabels);
  EXPECT_EQ(labels(p.ET->timing()), kLabels);
  EXPECT_TRUE(p.ET->has_buffer("patches_f"));
  EXPECT_EQ(p.ET.use_count(), 1);  // the call holds no reference once it returns

  // Puts a stray label on the reused engine. The label check below then passes only if earlier
  // timing does not leak into the next result.
  p.ET->toc("stale");
  p.free_all_mem = true;
  const PatchCtfResult freed = patchctf(p);
  EXPECT_EQ(labels(freed.timing), kLabels);
  EXPECT_TRUE(p.ET->buffer_names().empty());
  EXPECT_EQ(p.ET->allocated_bytes(), 0u);
  // Compared exactly: a second run on a reused engine must reproduce the first bit for bit.
  EXPECT_EQ(freed.PSA_trim.data, kept.PSA_trim.data);
  EXPECT_EQ(freed.df_opt_2D_2, kept.df_opt_2D_2);
  // With 500-pixel patches spaced 250 apart, x takes ceil(1280 / 250) = 6 and y takes ceil(1200 /
  // 250) = 5, so 6 * 5 = 30.
  EXPECT_EQ(freed.N_P, 30);
  EXPECT_EQ(freed.N_patch, 500);
}

TEST(DriverLifecycle, ErrorInAStageReachesTheCallerWithNothingFreed) {
  PatchCtfParams p = simulated_call();
  p.ET = std::make_shared<Engine>();
  p.free_all_mem = false;
  patchctf(p);
  // The shape is rows by columns: 400 rows cannot hold a 500-pixel patch, while 2000 columns can.
  NdArray<float> short_mic(Shape{400, 2000});  // too short for a patch
  for (std::size_t i = 0; i < short_mic.size(); ++i) short_mic[i] = static_cast<float>(i % 7);
  p.mic = std::move(short_mic);
  p.free_all_mem = true;
  EXPECT_THROW(patchctf(p), AssertionError);
  // free_all_mem is set, yet the buffer survives, so clean-up is not reached when a stage throws.
  EXPECT_TRUE(p.ET->has_buffer("prepframe"));
  // The entries of the successful first call are gone and the failing stage has added none.
  EXPECT_EQ(p.ET->timing().size(), 0u);
}

TEST(DriverLifecycle, MicrographMustBeTwoDimensional) {
  PatchCtfParams p = simulated_call();
  p.mic = NdArray<float>(Shape{10});
  EXPECT_THROW(patchctf(p), ValueError);
}

}  // namespace
}  // namespace patchctf
