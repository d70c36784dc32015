// Patch window, the defocus spline over the micrograph and threshold crossings.
#include "platform/sigproc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace patchctf::sigproc {

// ---------------------------------------------------------------- window

// The window is centred on pixel (N/2, N/2) (integer halving): the patch cut
// takes rows and columns c - N/2 .. c - N/2 + N - 1 around a centre c, so box
// index N/2 is the centre pixel, for even and odd N alike. A pixel's relative
// radius is its distance from that pixel divided by the window radius N/2
// (real halving). The "cosine" window is 1 up to inrad, falls as
// 0.5 (1 + cos(pi (r - inrad) / (outrad - inrad))) between the radii and is 0
// from outrad on; inrad == outrad gives a hard edge (1 up to and at inrad).
// For even N, row and column 0 lie at relative radius 1 and have no mirror
// partner; every other pixel's mirror image through the centre has its value.
NdArray<float> window_mask(std::int64_t N, int d, double inrad, double outrad,
                           const std::string& kind) {
  if (d != 2) throw ValueError("window_mask: only 2-dimensional windows are supported");
  if (kind != "cosine") throw ValueError("window_mask: unknown window kind '" + kind + "'");
  if (N < 1) throw ValueError("window_mask: the window size must be at least 1");
  if (!(inrad >= 0.0) || !(outrad >= inrad))
    throw ValueError("window_mask: radii must satisfy 0 <= inrad <= outrad");

  NdArray<float> w(Shape{N, N});
  const std::int64_t c = N / 2;
  const double radius = static_cast<double>(N) / 2.0;
  const double width = outrad - inrad;
#pragma omp parallel for schedule(static) if (N >= 128)
  for (std::int64_t i = 0; i < N; ++i) {
    for (std::int64_t j = 0; j < N; ++j) {
      const double dy = static_cast<double>(i - c);
      const double dx = static_cast<double>(j - c);
      const double r = std::sqrt(dx * dx + dy * dy) / radius;
      double v;
      if (r <= inrad)
        v = 1.0;
      else if (r >= outrad)
        v = 0.0;
      else
        v = 0.5 * (1.0 + std::cos(std::numbers::pi * (r - inrad) / width));
      w.at(i, j) = static_cast<float>(v);
    }
  }
  return w;
}

// ---------------------------------------------------------------- spline

// The defocus field is a tensor product of two clamped uniform B-splines, one
// along y (rows) and one along x (columns). Along an axis of n pixels with K
// control values the degree is p = min(3, K - 1) (cubic from K = 4 on; K = 3
// quadratic, K = 2 linear, K = 1 constant) and the knot vector is
// 0 (p + 1 times), 1, ..., K - p - 1, K - p (p + 1 times). Pixel x maps to the
// spline parameter u = x (K - p) / (n - 1), so the domain runs from pixel 0 to
// pixel n - 1 (u = 0 when n = 1). The first and last control values are the
// field at those edge pixels; control value j sits at its Greville abscissa
// (the mean of knots j + 1 .. j + p), the inner ones spread over the micrograph.
// Positions outside 0 .. n - 1 are taken at the nearest edge pixel.
//
// B-spline weights are non-negative and sum to 1, so the field is a convex
// combination of the control values: a constant set of control values gives
// that constant everywhere, and the field stays within their range.
namespace {

constexpr int kMaxDegree = 3;

struct AxisWeights {
  std::int64_t first = 0;           // index of the first control value with a weight
  int count = 0;                    // number of weights (p + 1)
  double w[kMaxDegree + 1] = {};    // weights of control values first .. first + count - 1
};

AxisWeights axis_weights(std::int64_t n, std::int64_t K, std::int64_t x) {
  const int p = static_cast<int>(std::min<std::int64_t>(kMaxDegree, K - 1));
  const std::int64_t segs = K - p;  // number of knot intervals of the domain, >= 1
  x = std::clamp<std::int64_t>(x, 0, n - 1);
  const double u = n > 1 ? static_cast<double>(x) * static_cast<double>(segs) /
                               static_cast<double>(n - 1)
                         : 0.0;
  std::int64_t s = static_cast<std::int64_t>(std::floor(u));
  s = std::clamp<std::int64_t>(s, 0, segs - 1);  // the right end belongs to the last interval
  const std::int64_t span = s + p;               // t[span] <= u < t[span + 1]
  auto knot = [&](std::int64_t j) {
    return static_cast<double>(std::clamp<std::int64_t>(j - p, 0, segs));
  };

  // Cox-de Boor recursion for the p + 1 basis functions that are non-zero
  // on this knot interval; every step forms convex combinations.
  AxisWeights a;
  a.first = span - p;
  a.count = p + 1;
  double left[kMaxDegree + 1], right[kMaxDegree + 1];
  a.w[0] = 1.0;
  for (int j = 1; j <= p; ++j) {
    left[j] = u - knot(span + 1 - j);
    right[j] = knot(span + j) - u;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double tmp = a.w[r] / (right[r + 1] + left[j - r]);
      a.w[r] = saved + right[r + 1] * tmp;
      saved = left[j - r] * tmp;
    }
    a.w[j] = saved;
  }
  return a;
}

void check_grid(const Shape& gridshape, const Shape& splshape, const NdArray<std::int32_t>& pos) {
  if (gridshape.size() != 3 || gridshape[0] != 1 || gridshape[1] < 1 || gridshape[2] < 1)
    throw ValueError("spline: gridshape must be (1, ny, nx) with ny, nx >= 1");
  if (splshape.size() != 3 || splshape[0] != 1)
    throw ValueError("spline: the control values must have shape (1, K_Y, K_X)");
  if (splshape[1] < 1 || splshape[2] < 1)
    throw ValueError("spline: at least one control value is needed along each axis");
  if (pos.ndim() != 2 || pos.shape[1] != 2)
    throw ValueError("spline: positions must have shape (N_P, 2)");
}

// Calls f(k, weight) for every control value k (row-major over (K_Y, K_X))
// that has a weight at pixel (x, y); y outer, x inner, both ascending.
template <class F>
void for_each_weight(const Shape& gridshape, const Shape& splshape, std::int32_t x,
                     std::int32_t y, F&& f) {
  const std::int64_t KY = splshape[1], KX = splshape[2];
  const AxisWeights wy = axis_weights(gridshape[1], KY, y);
  const AxisWeights wx = axis_weights(gridshape[2], KX, x);
  for (int a = 0; a < wy.count; ++a)
    for (int b = 0; b < wx.count; ++b)
      f((wy.first + a) * KX + (wx.first + b), wy.w[a] * wx.w[b]);
}

}  // namespace

// Returns the N_P field values as a one-dimensional array, in the order of pos.
NdArray<double> spline_interp_traj1(const Shape& gridshape, const NdArray<double>& splDF,
                                    const NdArray<std::int32_t>& pos) {
  check_grid(gridshape, splDF.shape, pos);
  const std::int64_t NP = pos.shape[0];
  NdArray<double> out(Shape{NP});
  for (std::int64_t p = 0; p < NP; ++p) {
    double v = 0.0;
    for_each_weight(gridshape, splDF.shape, pos.at(p, 0), pos.at(p, 1),
                    [&](std::int64_t k, double w) { v += w * splDF[static_cast<std::size_t>(k)]; });
    out[static_cast<std::size_t>(p)] = v;
  }
  return out;
}

// The weights of spline_interp_traj1 themselves: the field is linear in the
// control values, so entry (k, p) does not depend on them.
NdArray<double> spline_diff_traj(const Shape& gridshape, const Shape& splshape,
                                 const NdArray<std::int32_t>& pos) {
  check_grid(gridshape, splshape, pos);
  const std::int64_t NP = pos.shape[0];
  NdArray<double> out(Shape{splshape[1] * splshape[2], NP}, 0.0);
  for (std::int64_t p = 0; p < NP; ++p)
    for_each_weight(gridshape, splshape, pos.at(p, 0), pos.at(p, 1),
                    [&](std::int64_t k, double w) { out.at(k, p) = w; });
  return out;
}

// ---------------------------------------------------------------- crossings

// A sample "agrees" when curve > threshold; NaN never does. The forward scan
// keeps the start of the current stretch of samples that do not agree and
// stops as soon as that stretch is `run` long or reaches the last sample.
double fsc_res(const NdArray<double>& axis, const NdArray<double>& curve, double threshold,
               std::int64_t run, bool reverse) {
  if (axis.ndim() != 1 || curve.ndim() != 1)
    throw ValueError("fsc_res: axis and curve must be one-dimensional");
  if (axis.size() != curve.size())
    throw ValueError("fsc_res: axis and curve must have the same length");
  if (axis.size() == 0) throw ValueError("fsc_res: empty curve");
  if (std::isnan(threshold)) throw ValueError("fsc_res: the threshold is NaN");
  if (run < 1) throw ValueError("fsc_res: the run length must be at least 1");
  for (double a : axis.data)
    if (!std::isfinite(a)) throw ValueError("fsc_res: the axis has a non-finite value");

  const std::size_t n = curve.size();
  auto agrees = [&](std::size_t i) { return curve[i] > threshold; };
  // Crossing between sample hi (agrees) and sample lo (does not).
  auto crossing = [&](std::size_t hi, std::size_t lo) {
    const double ch = curve[hi], cl = curve[lo];
    if (!std::isfinite(ch) || !std::isfinite(cl)) return axis[hi];
    const double t = (ch - threshold) / (ch - cl);  // in (0, 1]: ch > threshold >= cl
    return axis[hi] + t * (axis[lo] - axis[hi]);
  };
  // The crossing into the stretch that starts at sample s.
  auto fall_at = [&](std::size_t s) { return s == 0 ? axis[0] : crossing(s - 1, s); };

  if (!reverse) {
    const auto need = static_cast<std::size_t>(run);
    std::size_t start = 0;  // first sample of the current stretch below
    for (std::size_t i = 0; i < n; ++i) {
      if (agrees(i)) {
        start = i + 1;
        continue;
      }
      if (i + 1 - start >= need || i == n - 1) return fall_at(start);
    }
    return axis[n - 1];
  }
  for (std::size_t j = n; j-- > 0;) {
    if (!agrees(j)) continue;
    return j == n - 1 ? axis[n - 1] : crossing(j, j + 1);
  }
  return axis[0];
}

}  // namespace patchctf::sigproc
