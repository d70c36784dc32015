/*
 * Lays the 1D background and envelope profiles onto the kept Fourier samples, so that the 2D fit
 * reads one float32 value of each per sample. The buffers are requested once, then refilled before
 * each of the two fits, the second time with profiles re-estimated from the first EPA sum.
 */
#include "driver/maps_2d.hpp"

#include "platform/micrographs.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf {

// A frequency of 0.05 per Angstrom in a 400 Angstrom box becomes radius 20, the unit in which the
// kept samples' radii are given.
std::vector<double> profile_radii(const NdArray<double>& freqs_trim, double extent_align) {
  std::vector<double> out(freqs_trim.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = freqs_trim[i] * extent_align;
  return out;
}

void request_map_buffers(Engine& ET, std::int64_t N_J) {
  ET.ensure_allocated("truncBG2D", {N_J}, DType::Float32, false);
  ET.ensure_allocated("truncENV2D", {N_J}, DType::Float32, false);
}

namespace {

// float32 profiles are interpolated as float32 data, float64 ones as float64.
void upload_map(DeviceArray& buf, const std::vector<double>& radwns,
                const std::vector<double>& profile, bool float32_values,
                const std::vector<double>& radii) {
  std::vector<double> v;
  // The profile arrives as doubles either way; copying it to a float vector is what makes the
  // interpolation take float32 data.
  if (float32_values) {
    const std::vector<float> p32(profile.begin(), profile.end());
    v = spectrum_1d::radial_profile_at(radwns, p32, radii);
  } else {
    v = spectrum_1d::radial_profile_at(radwns, profile, radii);
  }
  NdArray<float> host(Shape{static_cast<std::int64_t>(v.size())});
  for (std::size_t j = 0; j < v.size(); ++j) host[j] = static_cast<float>(v[j]);
  buf.set(host);
}

}  // namespace

// Both buffers must already have been requested, with N_J equal to the number of radii.
void upload_bg_env_maps(Engine& ET, const std::vector<double>& radwns,
                        const BgEnvProfiles& profiles, const std::vector<double>& radii) {
  upload_map(ET.buffer("truncBG2D"), radwns, profiles.BGINT, profiles.float32_values, radii);
  upload_map(ET.buffer("truncENV2D"), radwns, profiles.ENVINT, profiles.float32_values, radii);
}

}  // namespace patchctf
