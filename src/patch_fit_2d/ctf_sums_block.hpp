#pragma once
// The inner loop of the fused 2D CTF sums: one patch over one block of samples.
#include <cstdint>

#include "patch_fit_2d/ctf_sums.hpp"

namespace patchctf::patch_fit_2d {

// Partial sums of one block, in this order:
//   0 sum w C,  1 sum w S,  2 sum e2 C^2,  3 sum e2 S^2,  4 sum e2 C S,
//   then for each of the defocus, dfxx and dfxy steps (m = 0, 1, 2):
//   5 + 4m sum w C cos d,  6 + 4m sum w S sin d,
//   7 + 4m sum e2 (C^2 cos^2 d + S^2 sin^2 d),  8 + 4m sum e2 C S 2 cos d sin d
// with (S, C) the sine and cosine of the trial 2 chi, w = a ENV, e2 = ENV^2.
inline constexpr int kBlockSums = 17;

// The longest block of samples one call takes.
inline constexpr std::int64_t kMaxBlock = 2048;

struct BlockArgs {
  float dfxx, dfxy;
  float two_chi_offset;
};

// Samples j0 .. j1 (both multiples of 8, at most kMaxBlock apart) of the patch whose data terms start
// at w; DF the patch's trial defocus. Writes kBlockSums doubles to out.
void ctf_block_sums(const CtfSampleTables& t, const float* w, const float* e2, std::int64_t j0,
                    std::int64_t j1, float DF, const BlockArgs& args, double* out);

// Whether ctf_block_sums can run on this CPU.
bool ctf_block_sums_supported();

}  // namespace patchctf::patch_fit_2d
