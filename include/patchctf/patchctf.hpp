#pragma once
// Patch-based CTF estimation of one micrograph.
#include "patchctf/engine.hpp"
#include "patchctf/errors.hpp"
#include "patchctf/params.hpp"
#include "patchctf/result.hpp"

namespace patchctf {

// Estimates the CTF of params.mic. Runs on the caller's thread; raises the
// errors of errors.hpp (and std::bad_alloc) on bad input.
PATCHCTF_API PatchCtfResult patchctf(const PatchCtfParams& params);

}  // namespace patchctf
