#include "driver/patch_power.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include "numerics/statistics.hpp"
#include "platform/cuda_kernels.hpp"
#include "platform/geometry.hpp"
#include "platform/micrographs.hpp"

namespace patchctf {

void upload_micrograph(Engine& ET, const NdView<float>& mic, std::int64_t N_pad) {
  // Device memory is host memory here: the padded frame is written straight
  // into the buffer, in queue order on the stream.
  DeviceArray& prepframe = ET.buffer("prepframe");
  if (prepframe.shape() != Shape{N_pad, N_pad})
    throw ValueError("prepframe does not have the padded frame's shape");
  ET.stream().enqueue([&] { mg::pad_mic_into(mic, N_pad, prepframe.data<float>()); });
}

void cut_patches(Engine& ET) {
  cuda_kernels_motion::do_extract_patches_gpu(ET.buffer("patches"), ET.buffer("prepframe"),
                                              ET.buffer("coords"), ET.buffer("patchwindow"),
                                              ET.stream());
}

void transform_patches(Engine& ET, const newgfourier::PlanHandle& plan) {
  ET.stream().synchronize();
  newgfourier::fft(ET.buffer("patches"), ET.buffer("patches_f"), plan);
  ET.stream().synchronize();
}

void gather_kept_samples(Engine& ET, std::int64_t N_P, std::int64_t N_J) {
  // The view shares framedata's memory, so the samples land in framedata itself.
  DeviceArray view = ET.buffer("framedata").reshape({N_P, 1, N_J});
  cuda_kernels_motion::do_extract_and_weight_gpu(view, ET.buffer("patches_f"),
                                                 ET.buffer("trunccoords"),
                                                 ET.buffer("bfactor_weights"), 0, ET.stream());
  ET.stream().synchronize();
}

void radial_sums(Engine& ET) {
  cuda_kernels::do_rot_avg_gpu(ET.buffer("PS"), ET.buffer("NRM"), ET.buffer("patches_f"),
                               ET.stream());
}

std::int64_t slice_start(std::int64_t start, std::int64_t n) {
  if (start < 0) start = std::max<std::int64_t>(start + n, 0);
  return std::min(start, n);
}

// Per bin: the square of the mean over patches of the root of the patch's
// mean power per sample. Accumulated in double, stored in float32.
static NdArray<float> average_amplitudes(const NdArray<float>& PS, const NdArray<float>& NRM) {
  const std::int64_t N_P = PS.shape[0], nbin = PS.shape[1];
  NdArray<float> PSA(Shape{nbin});
  for (std::int64_t r = 0; r < nbin; ++r) {
    const float count = bin_divisor(NRM[r]);
    double sum = 0.0;
    for (std::int64_t p = 0; p < N_P; ++p) sum += std::sqrt(PS.at(p, r) / count);
    const float mean = static_cast<float>(sum / static_cast<double>(N_P));
    PSA[r] = mean * mean;
  }
  return PSA;
}

AveragedSpectrum averaged_spectrum(Engine& ET, std::int64_t N_patch, Num psize_align,
                                   Num res_min_align, Num res_max_align, Num res_max_env) {
  const NdArray<float> PS = ET.buffer("PS").get<float>();
  const NdArray<float> NRM = ET.buffer("NRM").get<float>();
  const std::int64_t nbin = N_patch / 2;
  const double psize = psize_align.as_double();

  NdArray<double> bins(Shape{nbin});
  for (std::int64_t r = 0; r < nbin; ++r) bins[r] = static_cast<double>(r);
  const NdArray<double> freqs_patch = geometry::radwn_to_freq(bins, N_patch, psize);
  const NdArray<float> PSA = average_amplitudes(PS, NRM);

  AveragedSpectrum s;
  s.trimmin = Num::whole_to_int(std::floor(geometry::ang_to_radwn(res_min_align.as_double(), N_patch, psize)));
  s.trimmax = Num::whole_to_int(std::ceil(geometry::ang_to_radwn(res_max_align.as_double(), N_patch, psize)));
  s.trimmaxenv = Num::whole_to_int(std::ceil(geometry::ang_to_radwn(res_max_env.as_double(), N_patch, psize)));

  s.freqs_trim = slice_from(freqs_patch, s.trimmin);
  s.PSA_trim = slice_from(PSA, s.trimmin);

  // A zero or NaN scale gives infinities or NaNs here, as the host's float division does.
  s.scale = numerics::median(std::span<const float>(s.PSA_trim.data));
  for (auto& v : s.PSA_trim.data) v /= s.scale;
  return s;
}

}  // namespace patchctf
