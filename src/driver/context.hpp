#pragma once
// Values that one call shares with its nested computations. Written only by
// the entry; the nested computations read them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"

namespace patchctf {

namespace patch_fit_2d {
struct CtfSampleTables;
}

struct PatchCtfContext {
  std::shared_ptr<Engine> ET;          // the call's engine; reset at clean-up with free_all_mem
  std::int64_t N_P = 0;                // number of patches
  std::int64_t N_patch = 0;            // patch box side, pixels
  Num akv, cs, wgh;                    // optics, as given
  Shape gridshape;                     // (1, ny, nx): the defocus spline's domain
  NdArray<std::int32_t> pos_raw;       // (N_P, 2) patch centres (x, y), micrograph pixels
  float scale = 0.0f;                  // median of the trimmed averaged spectrum
  NdArray<std::uint8_t> truncmask;     // kept samples on the half-plane grid of a patch
  // Per-sample tables of the 2D objective (frequency terms and the rotations
  // of its finite-difference steps): made by the first 2D fit, reused by the
  // second; unset, a fit makes its own.
  std::shared_ptr<const patch_fit_2d::CtfSampleTables> ctf_tables;
  // The host's standard output; the 2D fits write their elapsed seconds to it.
  std::function<void(const std::string&)> write_stdout;
};

}  // namespace patchctf
