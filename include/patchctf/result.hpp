#pragma once
// What one estimation returns. Each entry is set by the stage that computes it.
#include <cstdint>
#include <optional>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"

namespace patchctf {

struct PatchCtfResult {
  std::optional<std::int64_t> N_patch;              // patch box side, pixels
  std::optional<NdArray<std::int64_t>> patch_coords;  // (N_P, 2) centres (x, y), micrograph pixels
  std::optional<NdArray<std::int32_t>> pos_raw;     // the same centres, int32
  std::optional<std::int64_t> N_P;                  // number of patches
  std::optional<NdArray<double>> freqs_trim;        // trimmed frequency axis, 1/Angstrom
  std::optional<NdArray<float>> PSA_trim;           // averaged spectrum on freqs_trim / scale
  std::optional<Timing> timing;                     // phase timings, seconds
};

}  // namespace patchctf
