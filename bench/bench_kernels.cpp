// Benchmark of the patch kernels alone at the sizes of a 4096 x 4096
// micrograph at 1 Angstrom per pixel with the defaults: 81 patches of
// 1000 x 1000, 95858 kept samples. Prints the median time of each kernel and
// a checksum of its output, so two builds can be compared for identical
// results as well as for speed. `--reps n` sets the repetitions (default 9).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "platform/cuda_kernels.hpp"
#include "platform/newctf.hpp"

using namespace patchctf;
using bench::median_seconds;
using Clock = std::chrono::steady_clock;
using cfloat = std::complex<float>;

namespace {


// FNV-1a over the bytes of a buffer.
std::uint64_t checksum(const DeviceArray& a) {
  // Works on raw bytes, so results that compare equal as floats can still differ here, as 0.0 and
  // -0.0 do. The multiplier is odd, which makes each step reversible: two buffers of equal length
  // that differ in a single byte always get different sums.
  const auto* b = static_cast<const unsigned char*>(a.raw());
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0, n = a.nbytes(); i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

void report(const char* name, double seconds, std::uint64_t sum) {
  std::printf("%-34s %8.2f ms   checksum %016llx\n", name, 1e3 * seconds,
              static_cast<unsigned long long>(sum));
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  // The bound a + 1 < argc skips a trailing --reps without a value. atoi returns 0 for text that
  // is not a number, and max lifts that to 1, because median_seconds indexes its list of times and
  // needs at least one.
  for (int a = 1; a + 1 < argc; ++a)
    if (std::string(argv[a]) == "--reps") reps = std::max(1, std::atoi(argv[a + 1]));
  // W = 501 is the number of columns a real transform of 1000 samples keeps, and R = 500 is the
  // number of radial bins.
  const std::int64_t P = 81, N = 1000, W = N / 2 + 1, R = N / 2, H = 4096, J = 95858;
  Stream stream;
  // Fixed seeds repeat the same input on each run, which the checksums rely on. The standard
  // leaves the algorithm of normal_distribution to the library, so compare builds that use the
  // same one.
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss;

  // Frame, window and patch centres on a 9 x 9 grid reaching past the edges.
  DeviceArray frame(Shape{H, H}, DType::Float32), window(Shape{N, N}, DType::Float32);
  {
    float* f = frame.data<float>();
    for (std::int64_t q = 0; q < H * H; ++q) f[q] = gauss(rng);
    float* w = window.data<float>();
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t j = 0; j < N; ++j)
        w[i * N + j] = static_cast<float>(std::sin(3.14159 * (i + 0.5) / N) * std::sin(3.14159 * (j + 0.5) / N));
  }
  DeviceArray coords(Shape{P, 2}, DType::Int32);
  // Centres run from 300 to 300 + 8 * 440 = 3820. With a half-side of 500, the outer patches reach
  // 200 pixels before the frame and 224 past its 4096.
  for (std::int64_t p = 0; p < P; ++p) {
    coords.data<std::int32_t>()[2 * p] = static_cast<std::int32_t>(300 + (p % 9) * 440);
    coords.data<std::int32_t>()[2 * p + 1] = static_cast<std::int32_t>(300 + (p / 9) * 440);
  }
  DeviceArray patches(Shape{P, N, N}, DType::Float32);
  // Must precede the repetitions: it times the first kernel run that writes the 324 MB of patches,
  // which cannot be repeated on the same buffer.
  const auto a0 = Clock::now();
  cuda_kernels_motion::do_extract_patches_gpu(patches, frame, coords, window, stream);
  stream.synchronize();
  const double t_first = std::chrono::duration<double>(Clock::now() - a0).count();
  const double t_extract = median_seconds(reps, [&] {
    cuda_kernels_motion::do_extract_patches_gpu(patches, frame, coords, window, stream);
    stream.synchronize();
  });
  report("do_extract_patches_gpu", t_extract, checksum(patches));
  std::printf("  first call (fresh pages)         %8.2f ms\n", 1e3 * t_first);

  // Spectra: complex Gaussian noise, power falling with the radius.
  DeviceArray F(Shape{P, N, W}, DType::Complex64);
  {
    cfloat* f = F.data<cfloat>();
#pragma omp parallel for schedule(static)
    for (std::int64_t p = 0; p < P; ++p) {
      // Each patch has its own generator and distribution, so the spectra do not depend on the
      // number of threads or on their order. The distribution may hold back a second value and so
      // must not be shared either.
      std::mt19937 r(static_cast<unsigned>(100 + p));
      std::normal_distribution<float> g;
      for (std::int64_t i = 0; i < N; ++i) {
        // Rows are in transform order: 0 to 499 stand for themselves, 500 becomes -500 and 999
        // becomes -1.
        const double ky = i <= (N - 1) / 2 ? i : i - N;
        for (std::int64_t j = 0; j < W; ++j) {
          // The amplitude halves at radius 100, where 1 / (1 + 0.01 * 100) = 0.5.
          const float a = static_cast<float>(1.0 / (1.0 + 0.01 * std::hypot(ky, double(j))));
          f[(p * N + i) * W + j] = {a * g(r), a * g(r)};
        }
      }
    }
  }

  // Kept samples: every half-plane sample in a band of radii, in grid order.
  DeviceArray tc(Shape{J, 2}, DType::Int32), bw(Shape{J, 1}, DType::Float32);
  {
    std::int64_t n = 0;
    // The band holds roughly pi / 2 * (260² - 40²), or 103,700 samples, which is more than J. The
    // scan therefore stops at J, before the last rows of small negative ky, with tc and bw
    // completely filled. A narrower band could leave their tails unset.
    for (std::int64_t i = 0; i < N && n < J; ++i)
      for (std::int64_t j = 0; j < W && n < J; ++j) {
        const double ky = i <= (N - 1) / 2 ? i : i - N, r = std::hypot(ky, double(j));
        if (r < 40 || r > 260) continue;
        tc.data<std::int32_t>()[2 * n] = static_cast<std::int32_t>(i);
        tc.data<std::int32_t>()[2 * n + 1] = static_cast<std::int32_t>(j);
        bw.data<float>()[n] = static_cast<float>(std::exp(-r / 300.0));
        ++n;
      }
  }
  DeviceArray framedata(Shape{P, 1, J}, DType::Complex64);
  const double t_gather = median_seconds(reps, [&] {
    cuda_kernels_motion::do_extract_and_weight_gpu(framedata, F, tc, bw, 0, stream);
    stream.synchronize();
  });
  report("do_extract_and_weight_gpu", t_gather, checksum(framedata));

  DeviceArray PS(Shape{P, R}, DType::Float32), NRM(Shape{R}, DType::Float32);
  const double t_rot = median_seconds(reps, [&] {
    // Zeroing inside the timed body starts each run from the same state, so the checksums cannot
    // depend on the number of repetitions even if the kernel adds to its outputs. The cost of the
    // fills is part of the time.
    PS.fill(0.0);
    NRM.fill(0.0);
    cuda_kernels::do_rot_avg_gpu(PS, NRM, F, stream);
    stream.synchronize();
  });
  // One call fills both outputs, so the two rows show the same time and differ only in the
  // checksum.
  report("do_rot_avg_gpu (PS)", t_rot, checksum(PS));
  report("do_rot_avg_gpu (NRM)", t_rot, checksum(NRM));

  DeviceArray DF(Shape{P}, DType::Float32), ER(Shape{R}, DType::Float32), EN(Shape{R}, DType::Float32);
  for (std::int64_t p = 0; p < P; ++p)
    DF.data<float>()[p] = static_cast<float>(15000.0 + 40.0 * (p % 9) - 30.0 * (p / 9));
  // The flag passed to the kernel and the Cs behind its constants come from the same bool and must
  // agree.
  for (bool zero_cs : {false, true}) {
    const auto k = newctf::get_chi_consts(300.0, zero_cs ? 0.0 : 2.7, 0.1, 0.0);
    const double t_epa = median_seconds(reps, [&] {
      ER.fill(0.0);
      EN.fill(0.0);
      cuda_kernels::do_epa_sum_gpu(ER, EN, F, 1000.0, k.CTF2, k.CTF4, k.chi_offset, DF, 180.0,
                                   -120.0, 15100.0, zero_cs, stream);
      stream.synchronize();
    });
    report(zero_cs ? "do_epa_sum_gpu, Cs 0 (EPARES)" : "do_epa_sum_gpu (EPARES)", t_epa, checksum(ER));
    report(zero_cs ? "do_epa_sum_gpu, Cs 0 (EPANRM)" : "do_epa_sum_gpu (EPANRM)", t_epa, checksum(EN));
  }
  return 0;
}
