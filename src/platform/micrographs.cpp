// Half-plane grids of an N box and the padded micrograph.
#include "platform/micrographs.hpp"

#include <algorithm>

#include <cmath>
#include <string>
#include <vector>

namespace patchctf::mg {

namespace {

// Wave number of row i of an N-point transform in the standard DFT order:
// 0, 1, ..., then the negative frequencies; for even N the row N/2 is -N/2.
inline std::int64_t row_wavenumber(std::int64_t i, std::int64_t N) {
  return i <= (N - 1) / 2 ? i : i - N;
}

void check_box(std::int64_t N) {
  if (N < 1) throw ValueError("box size must be positive, got " + std::to_string(N));
}

// Squared radius of grid point (i, j).
inline double radius2(std::int64_t i, std::int64_t j, std::int64_t N) {
  const double ky = static_cast<double>(row_wavenumber(i, N));
  const double kx = static_cast<double>(j);
  return kx * kx + ky * ky;
}

}  // namespace

// The grid is that of a real-to-complex transform of an N x N box: row i has
// the wave number ky of row_wavenumber (DFT order), column j the non-negative
// wave number kx = j, both in Fourier pixels (sample spacings of the transform).
NdArray<double> gen_radwn_herm(std::int64_t N, bool do_sqrt) {
  check_box(N);
  const std::int64_t W = N / 2 + 1;
  NdArray<double> out(Shape{N, W});
#pragma omp parallel for schedule(static) if (N * W > 65536)
  for (std::int64_t i = 0; i < N; ++i) {
    for (std::int64_t j = 0; j < W; ++j) {
      const double r2 = radius2(i, j, N);
      out.at(i, j) = do_sqrt ? std::sqrt(r2) : r2;
    }
  }
  return out;
}

std::vector<double> gen_radwn_herm_at(std::int64_t N, const NdArray<std::uint8_t>& mask) {
  check_box(N);
  const std::int64_t W = N / 2 + 1;
  if (mask.shape != Shape{N, W}) throw ValueError("mask does not match the half-plane grid");
  // Rows in parallel: count, place by the running count, then fill.
  std::vector<std::int64_t> start(static_cast<std::size_t>(N + 1), 0);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < N; ++i) {
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < W; ++j) c += mask.at(i, j) != 0;
    start[static_cast<std::size_t>(i + 1)] = c;
  }
  for (std::int64_t i = 0; i < N; ++i) start[i + 1] += start[i];
  std::vector<double> out(static_cast<std::size_t>(start[N]));
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < N; ++i) {
    std::int64_t k = start[i];
    for (std::int64_t j = 0; j < W; ++j)
      if (mask.at(i, j)) out[static_cast<std::size_t>(k++)] = std::sqrt(radius2(i, j, N));
  }
  return out;
}

NdArray<float> gen_wv_2D_herm(std::int64_t N) {
  check_box(N);
  const std::int64_t W = N / 2 + 1;
  NdArray<float> out(Shape{N, W, 2});
#pragma omp parallel for schedule(static) if (N * W > 65536)
  for (std::int64_t i = 0; i < N; ++i) {
    const float ky = static_cast<float>(row_wavenumber(i, N));
    for (std::int64_t j = 0; j < W; ++j) {
      float* v = out.ptr() + (i * W + j) * 2;
      v[0] = static_cast<float>(j);  // x: along the columns
      v[1] = ky;                     // y: along the rows
    }
  }
  return out;
}

// The micrograph sits centred, each half-size floored: its pixel (x, y) lands
// at (x + N_pad/2 - nx/2, y + N_pad/2 - ny/2). Everything outside it is set
// to the micrograph's mean, so the frame has no step at the micrograph's
// border (0 for an empty micrograph).
void pad_mic_into(const NdView<float>& mic, std::int64_t N_pad, float* frame) {
  if (mic.ndim() != 2) throw ValueError("micrograph must be two-dimensional");
  const std::int64_t ny = mic.shape[0], nx = mic.shape[1];
  if (N_pad < ny || N_pad < nx)
    throw ValueError("padded frame of side " + std::to_string(N_pad) + " cannot hold a " +
                     std::to_string(ny) + " x " + std::to_string(nx) + " micrograph");

  // Mean in double: row sums in parallel, added in row order.
  std::vector<double> row_sum(static_cast<std::size_t>(ny), 0.0);
#pragma omp parallel for schedule(static)
  for (std::int64_t y = 0; y < ny; ++y) {
    double s = 0.0;
    const float* row = mic.ptr() + y * nx;
    for (std::int64_t x = 0; x < nx; ++x) s += row[x];
    row_sum[static_cast<std::size_t>(y)] = s;
  }
  double total = 0.0;
  for (double s : row_sum) total += s;
  const std::int64_t count = ny * nx;
  const float fill = count > 0 ? static_cast<float>(total / static_cast<double>(count)) : 0.0f;

  // Every frame row written once: the mean outside the micrograph, its pixels inside.
  const std::int64_t ox = N_pad / 2 - nx / 2, oy = N_pad / 2 - ny / 2;
#pragma omp parallel for schedule(static)
  for (std::int64_t r = 0; r < N_pad; ++r) {
    float* dst = frame + r * N_pad;
    const std::int64_t y = r - oy;
    if (y < 0 || y >= ny) {
      std::fill(dst, dst + N_pad, fill);
      continue;
    }
    std::fill(dst, dst + ox, fill);
    std::copy(mic.ptr() + y * nx, mic.ptr() + (y + 1) * nx, dst + ox);
    std::fill(dst + ox + nx, dst + N_pad, fill);
  }
}

NdArray<float> pad_mic(const NdArray<float>& mic, std::int64_t N_pad) {
  if (N_pad < 0) throw ValueError("negative frame side");
  NdArray<float> out(Shape{N_pad, N_pad});
  pad_mic_into(mic, N_pad, out.ptr());
  return out;
}

}  // namespace patchctf::mg
