// Patch grid and the band of kept Fourier samples.
#include "driver/patch_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/geometry.hpp"
#include "platform/micrographs.hpp"
#include "platform/newgfourier.hpp"
#include "platform/sigproc.hpp"

namespace patchctf {

NdArray<double> linspace(double start, double stop, std::int64_t num) {
  if (num < 0)
    throw ValueError("Number of samples, " + std::to_string(num) + ", must be non-negative.");
  NdArray<double> out(Shape{num});
  if (num == 0) return out;
  const double step = (stop - start) / static_cast<double>(num - 1 > 0 ? num - 1 : 1);
  for (std::int64_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
  if (num > 1) out[num - 1] = stop;  // the last value is exactly the end point
  return out;
}

// int(ceil(q)) of the host: integers stay, floats are rounded up; NaN and
// infinity cannot become an integer.
static std::int64_t ceil_to_int(Num q) {
  if (q.is_int()) return q.as_int();
  return Num::whole_to_int(std::ceil(q.as_double()));
}

// Patches per axis: ceil(side / (N_patch * patch_overlap)), the quotient
// floored first when patch_overlap is an integer.
static std::int64_t patches_along(std::int64_t side, std::int64_t N_patch, Num overlap) {
  return ceil_to_int(Num::integer(side) / (Num::integer(N_patch) * overlap));
}

// Centres of a num_x by num_y grid, x fastest, rounded half to even.
static NdArray<std::int64_t> grid_centres(const NdArray<double>& xs, const NdArray<double>& ys) {
  const auto num_x = static_cast<std::int64_t>(xs.size());
  const auto num_y = static_cast<std::int64_t>(ys.size());
  NdArray<std::int64_t> coords(Shape{num_x * num_y, 2});
  for (std::int64_t iy = 0; iy < num_y; ++iy) {
    for (std::int64_t ix = 0; ix < num_x; ++ix) {
      const std::int64_t p = iy * num_x + ix;
      coords.at(p, 0) = static_cast<std::int64_t>(std::nearbyint(xs[ix]));  // ties to even
      coords.at(p, 1) = static_cast<std::int64_t>(std::nearbyint(ys[iy]));
    }
  }
  return coords;
}

// Every centre must lie more than half a box (h) from each edge.
static void check_edges(const NdArray<std::int64_t>& coords, std::int64_t h, std::int64_t nx,
                        std::int64_t ny) {
  if (coords.size() == 0)
    throw ValueError("zero-size array to reduction operation minimum which has no identity");
  const std::int64_t lo = *std::min_element(coords.data.begin(), coords.data.end());
  std::int64_t max_x = std::numeric_limits<std::int64_t>::min(), max_y = max_x;
  for (std::int64_t p = 0; p < coords.shape[0]; ++p) {
    max_x = std::max(max_x, coords.at(p, 0));
    max_y = std::max(max_y, coords.at(p, 1));
  }
  if (!(lo > h) || !(max_x < nx - h) || !(max_y < ny - h)) throw AssertionError(kEdgeMessage);
}

PatchGrid setup_patch_grid(std::int64_t ny, std::int64_t nx, const PatchCtfParams& p) {
  PatchGrid g;
  g.ny = ny;
  g.nx = nx;
  g.N_pad = newgfourier::get_lowest_fast_size({ny, nx}, 2, false);
  g.N_patch = newgfourier::get_lowest_fast_size({p.extent_patch / p.psize_raw}, 2, true);
  const std::int64_t h = g.N_patch / 2;

  g.num_patch_x = patches_along(nx, g.N_patch, p.patch_overlap);
  g.num_patch_y = patches_along(ny, g.N_patch, p.patch_overlap);
  const NdArray<double> xs = linspace(double(h + 1), double(nx - h - 1), g.num_patch_x);
  const NdArray<double> ys = linspace(double(h + 1), double(ny - h - 1), g.num_patch_y);
  g.patch_coords = grid_centres(xs, ys);
  check_edges(g.patch_coords, h, nx, ny);
  g.N_P = g.patch_coords.shape[0];

  g.psize_align = p.psize_raw;
  g.extent_align = g.psize_align * Num::integer(g.N_patch);
  const double extent = g.extent_align.as_double();
  g.radwn_min = geometry::ang_to_radwn(p.res_min_align.as_double(), extent);
  const double radwn_res_max = geometry::ang_to_radwn(p.res_max_align.as_double(), extent);
  g.radwn_max = double(h - 1) < radwn_res_max ? double(h - 1) : radwn_res_max;

  // Kept samples: radwn_min < radius <= radwn_max, in row-major grid order.
  const NdArray<double> r2 = mg::gen_radwn_herm(g.N_patch, false);
  const NdArray<float> wv = mg::gen_wv_2D_herm(g.N_patch);
  const double lo2 = g.radwn_min * g.radwn_min, hi2 = g.radwn_max * g.radwn_max;
  g.truncmask = NdArray<std::uint8_t>(r2.shape);
  const float extent_f = static_cast<float>(extent);  // a float32 array over a scalar stays float32
  const std::int64_t nrow = r2.shape[0], ncol = r2.shape[1];
  // Rows in parallel: the mask and each row's count, then every row writes
  // its samples from its place in the row-major order.
  std::vector<std::int64_t> start(static_cast<std::size_t>(nrow + 1), 0);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < nrow; ++i) {
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < ncol; ++j) {
      const double v = r2.at(i, j);
      const bool kept = v > lo2 && v <= hi2;
      g.truncmask.at(i, j) = kept;
      c += kept;
    }
    start[static_cast<std::size_t>(i + 1)] = c;
  }
  for (std::int64_t i = 0; i < nrow; ++i) start[i + 1] += start[i];
  std::vector<std::int32_t> coords(static_cast<std::size_t>(2 * start[nrow]));
  std::vector<float> freqs(coords.size());
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < nrow; ++i) {
    std::int64_t k = start[i];
    for (std::int64_t j = 0; j < ncol; ++j) {
      if (!g.truncmask.at(i, j)) continue;
      const std::size_t src = static_cast<std::size_t>((i * ncol + j) * 2);
      const std::size_t dst = static_cast<std::size_t>(2 * k++);
      coords[dst] = static_cast<std::int32_t>(i);
      coords[dst + 1] = static_cast<std::int32_t>(j);
      freqs[dst] = wv[src] / extent_f;
      freqs[dst + 1] = wv[src + 1] / extent_f;
    }
  }
  g.N_J = static_cast<std::int64_t>(coords.size() / 2);
  g.trunccoords = NdArray<std::int32_t>(Shape{g.N_J, 2}, std::move(coords));
  g.truncfreqs = NdArray<float>(Shape{g.N_J, 2}, std::move(freqs));

  g.pos_offset = {static_cast<std::int32_t>(g.N_pad / 2 - nx / 2),
                  static_cast<std::int32_t>(g.N_pad / 2 - ny / 2)};
  g.pos_raw = NdArray<std::int32_t>(g.patch_coords.shape);
  g.pos = NdArray<std::int32_t>(g.patch_coords.shape);
  for (std::size_t k = 0; k < g.patch_coords.size(); ++k) {
    g.pos_raw[k] = static_cast<std::int32_t>(g.patch_coords[k]);
    g.pos[k] = g.pos_raw[k] + g.pos_offset[k % 2];
  }
  g.patchwindow = sigproc::window_mask(g.N_patch, 2, p.patchwindow_inrad.as_double(),
                                       p.patchwindow_outrad.as_double(), "cosine");
  return g;
}

}  // namespace patchctf
