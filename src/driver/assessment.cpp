/*
 * Turns a fitted CTF into the figures used to judge it: a normalised curve of the patch spectra,
 * principal defoci with their axis, a resolution, and the mean power over patches. The curve and
 * the mean power both read the engine's patches_f buffer, which has to be filled beforehand. The
 * curve also needs its own work buffers, so request_epa_buffers comes before compute_patch_epa.
 * The astigmatism and resolution steps work on host values alone.
 */
#include "driver/assessment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <complex>
#include <numbers>
#include <vector>

#include <Eigen/Core>

#include "driver/patch_power.hpp"
#include "numerics/broadcast.hpp"
#include "numerics/linalg.hpp"
#include "platform/cuda_kernels.hpp"
#include "platform/geometry.hpp"
#include "platform/newctf.hpp"
#include "platform/sigproc.hpp"

namespace patchctf {

// Sizes the two result buffers to N_patch / 2 bins, so 512 gives 256, and DF to one defocus per
// patch.
void request_epa_buffers(Engine& ET, std::int64_t N_patch, std::int64_t N_P) {
  ET.ensure_allocated("EPARES", Shape{N_patch / 2}, DType::Float32, false);
  ET.ensure_allocated("EPANRM", Shape{N_patch / 2}, DType::Float32, false);
  ET.ensure_allocated("DF", Shape{N_P}, DType::Float32);
}

// Uploads the per-patch defoci, lets the kernel gather sums and counts per bin, then normalises on
// the host. The buffers are found by name and reused between calls.
NdArray<float> compute_patch_epa(Engine& ET, const PatchCtfContext& ctx,
                                 std::span<const double> DF, double dfxx, double dfxy,
                                 double phase_shift, double DFT, bool zero_cs,
                                 double extent_align, std::int64_t trimmin) {
  DeviceArray& DF_gpu = ET.buffer("DF");
  NdArray<float> df32(Shape{static_cast<std::int64_t>(DF.size())});
  std::transform(DF.begin(), DF.end(), df32.data.begin(),
                 [](double d) { return static_cast<float>(d); });
  DF_gpu.set(df32);

  const newctf::ChiConsts k = newctf::get_chi_consts(ctx.akv.as_double(), ctx.cs.as_double(),
                                                     ctx.wgh.as_double(), phase_shift);
  DeviceArray& EPARES_gpu = ET.buffer("EPARES");
  DeviceArray& EPANRM_gpu = ET.buffer("EPANRM");
  // Clears what an earlier call left in the reused buffers before the kernel runs.
  EPARES_gpu.fill(0.0);
  EPANRM_gpu.fill(0.0);
  cuda_kernels::do_epa_sum_gpu(EPARES_gpu, EPANRM_gpu, ET.buffer("patches_f"), extent_align,
                               k.CTF2, k.CTF4, k.chi_offset, DF_gpu, dfxx, dfxy, DFT, zero_cs,
                               ET.stream());

  const NdArray<float> EPARES = EPARES_gpu.get<float>();
  const NdArray<float> EPANRM = EPANRM_gpu.get<float>();
  const std::span<const float> sums(EPARES.data), counts(EPANRM.data);
  const std::size_t n = numerics::broadcast_length(sums.size(), counts.size());
  NdArray<float> EPA(Shape{static_cast<std::int64_t>(n)});
  // Each sum is divided by its count, passed through bin_divisor, and then by the context's scale.
  for (std::size_t r = 0; r < n; ++r)
    EPA[r] = numerics::broadcast_at(sums, r) / bin_divisor(numerics::broadcast_at(counts, r)) /
             ctx.scale;
  return slice_from(EPA, trimmin);
}

// The matrix is symmetric with zero trace, so its eigenvalues are plus and minus sqrt(dfxx^2 +
// dfxy^2). For DFT 10000, dfxx 300 and dfxy 400 they are 500 and -500, giving df1_A 10500 and
// df2_A 9500; df1_A is the larger in both branches.
Astigmatism convert_df_ast(double DFT, double dfxx, double dfxy) {
  Eigen::Matrix2d M;
  M << dfxx, dfxy, dfxy, -dfxx;
  const numerics::Eig2 e = numerics::eig(M);
  // Embeds the 2x2 eigenvectors as a turn about z, so the third component of the log map is the
  // angle of the first eigenvector.
  Eigen::Matrix3d R3 = Eigen::Matrix3d::Identity();
  R3.topLeftCorner<2, 2>() = e.vectors;
  double angast_rad = geometry::logmap(R3)(2);

  Astigmatism a;
  // The branch makes the result independent of the eigenvalue order. If the negative one comes
  // first, df1_A belongs to the second eigenvector, which is perpendicular to the first, hence the
  // added quarter turn.
  if (e.values(0) > 0.0) {
    a.df1_A = DFT + e.values(0);
    a.df2_A = DFT + e.values(1);
  } else {
    a.df1_A = DFT + e.values(1);
    a.df2_A = DFT + e.values(0);
    angast_rad = angast_rad + std::numbers::pi / 2;
  }
  a.angast_rad = angast_rad;
  return a;
}

double fit_resolution(std::span<const double> freqs_trim, std::span<const double> CC,
                      double extent_align, std::int64_t run) {
  const auto n = static_cast<std::int64_t>(freqs_trim.size());
  // Frequencies are rescaled by the extent, and the radius found on that axis is scaled back
  // below: with extent 400, frequency 0.25 sits at 100, and a radius of 100 gives 1 / 0.25 = 4
  // Angstrom.
  NdArray<double> axis(Shape{n});
  for (std::int64_t i = 0; i < n; ++i) axis[i] = freqs_trim[i] * extent_align;
  const NdArray<double> curve(Shape{static_cast<std::int64_t>(CC.size())},
                              std::vector<double>(CC.begin(), CC.end()));
  const double radius = sigproc::fsc_res(axis, curve, 0.3, run, false);
  // Host float divisions: a zero divisor is an error, not an infinity.
  if (extent_align == 0.0) throw ZeroDivisionError("float division by zero");
  const double CTFRES_freq = radius / extent_align;
  if (CTFRES_freq == 0.0) throw ZeroDivisionError("float division by zero");
  return 1.0 / CTFRES_freq;
}

namespace {

// |z| of a complex64 as the C library's hypotf forms it: the root of the
// double-precision sum of squares, rounded to float; an infinite part gives
// infinity, otherwise a NaN part NaN. Inline, without the library call.
inline float magnitude(std::complex<float> z) {
  const float x = z.real(), y = z.imag();
  if (!std::isfinite(x) || !std::isfinite(y)) {
    if (std::isinf(x) || std::isinf(y)) return std::numeric_limits<float>::infinity();
    // At least one part is NaN here, so the sum is NaN.
    return x + y;
  }
  // The squares are formed in double because a float square overflows from about 1.8e19.
  return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
}

}  // namespace

// Averages the squared magnitude over the first axis and returns the shape of the remaining axes.
NdArray<float> average_patch_pow_fspace_2D(Engine& ET) {
  // Read in place: device memory is host memory in this build.
  const DeviceArray& F = ET.buffer("patches_f");
  if (F.shape().empty()) throw ValueError("patches_f has no patch axis");
  const std::int64_t P = F.shape()[0];
  const Shape plane(F.shape().begin() + 1, F.shape().end());
  const std::int64_t M = shape_size(plane);
  const std::complex<float>* src = F.data<std::complex<float>>();
  NdArray<float> out(plane);
  float* dst = out.ptr();

  // Blocks of a plane: each thread runs all patches over its block, so the
  // accumulators stay in cache and every element adds its patches in order.
  constexpr std::int64_t kBlock = 2048;
  // Rounds up: 5000 elements make three blocks, of 2048, 2048 and 904.
  const std::int64_t nblocks = (M + kBlock - 1) / kBlock;
#pragma omp parallel
  {
    // Declared inside the parallel region, so each thread has its own accumulator.
    std::vector<double> acc(static_cast<std::size_t>(kBlock));
#pragma omp for schedule(static)
    // Blocks write disjoint ranges of dst, so no locking is needed, and the result does not depend
    // on the number of threads.
    for (std::int64_t b = 0; b < nblocks; ++b) {
      const std::int64_t lo = b * kBlock, len = std::min(kBlock, M - lo);
      std::fill_n(acc.begin(), len, 0.0);
      for (std::int64_t p = 0; p < P; ++p) {
        const std::complex<float>* row = src + p * M + lo;
        for (std::int64_t e = 0; e < len; ++e) {
          const float mag = magnitude(row[e]);
          // Squares the already rounded float magnitude; summing x*x + y*y directly would change
          // the last bits.
          const float pw = mag * mag;
          acc[static_cast<std::size_t>(e)] += static_cast<double>(pw);
        }
      }
      for (std::int64_t e = 0; e < len; ++e)
        dst[lo + e] = static_cast<float>(acc[static_cast<std::size_t>(e)] / static_cast<double>(P));
    }
  }
  return out;
}

}  // namespace patchctf
