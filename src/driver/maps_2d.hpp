#pragma once
// The background and envelope of the 2D objective: radial profiles re-estimated
// through the CTF sample frequencies, laid onto the kept Fourier samples.
#include <cstdint>
#include <vector>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/result.hpp"

namespace patchctf {

// The radial axis of the profiles on freqs_trim: their Fourier radii in the
// patch box, freqs_trim * extent_align.
std::vector<double> profile_radii(const NdArray<double>& freqs_trim, double extent_align);

// Requests truncBG2D and truncENV2D, (N_J,) float32.
void request_map_buffers(Engine& ET, std::int64_t N_J);

// Writes BGINT and ENVINT, expanded over the half plane and taken at the
// kept samples, into truncBG2D and truncENV2D as float32 (blocking uploads).
// A sample whose radius lies outside the profiles' axis gets 0.
void upload_bg_env_maps(Engine& ET, const std::vector<double>& radwns,
                        const BgEnvProfiles& profiles, const std::vector<double>& radii);

}  // namespace patchctf
