/*
 * Evaluates a piecewise-linear interpolant in three steps: sort the samples, compute a value for
 * each query, then apply the rule for queries outside the range. Two evaluators exist because
 * their rounding and their handling of exact hits differ. Float64 values use numpy_interp unless
 * extrapolating, while float32 values go through segment_interp under every rule. Both evaluators
 * rely on sorted_samples for ascending abscissae and at least two samples.
 */
#include "numerics/interpolate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

#include "patchctf/errors.hpp"

namespace patchctf::numerics {

namespace {

// Seventeen significant digits identify a double exactly, so 0.1 prints as 0.10000000000000001.
std::string repr(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// y keeps its element type so that segment_interp can subtract neighbours in that precision.
template <class T>
struct Samples {
  std::vector<double> x;
  std::vector<T> y;
};

// The samples ordered by ascending abscissa, equal abscissae in input order.
template <class T>
Samples<T> sorted_samples(std::span<const double> x, std::span<const T> y) {
  if (x.size() != y.size())
    throw ValueError("x and y arrays must be equal in length along interpolation axis.");
  if (x.size() < 2) throw ValueError("x and y arrays must have at least 2 entries");
  // NaN has no place in the ordering that the sort and the later bisections depend on.
  for (double v : x)
    if (std::isnan(v)) throw ValueError("the x array must not contain NaN");
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices rather than values lets x and y be reordered together.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  Samples<T> s;
  s.x.reserve(x.size());
  s.y.reserve(x.size());
  for (auto i : order) {
    s.x.push_back(x[i]);
    s.y.push_back(y[i]);
  }
  return s;
}

// Query sets up to this size stay on one thread.
constexpr std::size_t kParallelQueries = 16384;

// numpy.interp on sorted samples (inside the range; the ends are overwritten
// by the caller's out-of-range rule).
std::vector<double> numpy_interp(const Samples<double>& s, std::span<const double> x_new) {
  const auto& xp = s.x;
  const auto& fp = s.y;
  const std::size_t n = xp.size();
  std::vector<double> out(x_new.size());
  // Every query on its own: large query sets are split over threads.
#pragma omp parallel for schedule(static) if (x_new.size() > kParallelQueries)
  for (std::size_t i = 0; i < x_new.size(); ++i) {
    const double v = x_new[i];
    if (std::isnan(v)) {
      out[i] = v;
      continue;
    }
    // This test must come before the bisection: a query below xp[0] has insertion point 0, and
    // subtracting 1 would wrap around.
    if (v < xp[0]) {
      out[i] = fp[0];
      continue;
    }
    if (v > xp[n - 1]) {
      out[i] = fp[n - 1];
      continue;
    }
    // j with xp[j] <= v < xp[j + 1], or n - 1 at the last abscissa.
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), v) - xp.begin()) - 1;
    // The last sample has no right neighbour to form a slope with. Among equal abscissae the last
    // one wins: for x = 0, 1, 1, 2 a query of 1 gives j = 2. Past this test the segment has
    // positive width.
    if (j == n - 1 || xp[j] == v) {
      out[i] = fp[j];
      continue;
    }
    const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double r = slope * (v - xp[j]) + fp[j];
    // Infinite samples can make the left-hand form NaN, so it is retried from the right end.
    // Between -inf and 5 the slope is inf: the left form gives inf - inf, the right form gives
    // -inf. Two equal infinities have a NaN slope and return their shared value.
    if (std::isnan(r)) {
      r = slope * (v - xp[j + 1]) + fp[j + 1];
      if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
    }
    out[i] = r;
  }
  return out;
}

// interp1d's own evaluation: the segment below the left insertion point,
// clipped to the first and the last segment.
template <class T>
std::vector<double> segment_interp(const Samples<T>& s, std::span<const double> x_new) {
  const auto& xs = s.x;
  const auto& ys = s.y;
  const std::size_t n = xs.size();
  std::vector<double> out(x_new.size());
#pragma omp parallel for schedule(static) if (x_new.size() > kParallelQueries)
  for (std::size_t i = 0; i < x_new.size(); ++i) {
    const double v = x_new[i];
    // NaN sorts after every abscissa.
    std::size_t hi = std::isnan(v)
                         ? n
                         : static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), v) -
                                                    xs.begin());
    // Keeps both ends of the segment valid. For x = 0, 1, 2 a query of 3 has insertion point 3,
    // clipped to 2, so the segment from 1 to 2 is continued; a query of -1 moves from 0 up to 1.
    hi = std::clamp<std::size_t>(hi, 1, n - 1);
    const std::size_t lo = hi - 1;
    const T dy = ys[hi] - ys[lo];  // in the values' own precision
    const double slope = static_cast<double>(dy) / (xs[hi] - xs[lo]);
    out[i] = slope * (v - xs[lo]) + static_cast<double>(ys[lo]);
  }
  return out;
}

template <class T>
void apply_out_of_range(const Samples<T>& s, std::span<const double> x_new,
                        const OutOfRange& rule, std::vector<double>& out) {
  if (rule.kind == OutOfRange::Kind::Extrapolate) return;
  const double lo = s.x.front(), hi = s.x.back();
  if (rule.kind == OutOfRange::Kind::Error) {
    // The whole set is searched for low queries first, so one is reported even when a high query
    // precedes it.
    for (double v : x_new)
      if (v < lo)
        throw ValueError("A value (" + repr(v) + ") in x_new is below the interpolation range's minimum value (" +
                         repr(lo) + ").");
    for (double v : x_new)
      if (v > hi)
        throw ValueError("A value (" + repr(v) + ") in x_new is above the interpolation range's maximum value (" +
                         repr(hi) + ").");
    return;
  }
  // A NaN query fails both comparisons and keeps its NaN rather than taking the fill value.
  for (std::size_t i = 0; i < x_new.size(); ++i)
    if (x_new[i] < lo || x_new[i] > hi) out[i] = rule.fill_value;
}

}  // namespace

std::vector<double> interp1d(std::span<const double> x, std::span<const double> y,
                             std::span<const double> x_new, const OutOfRange& out_of_range) {
  const auto s = sorted_samples(x, y);
  auto out = out_of_range.kind == OutOfRange::Kind::Extrapolate ? segment_interp(s, x_new)
                                                                : numpy_interp(s, x_new);
  apply_out_of_range(s, x_new, out_of_range, out);
  return out;
}

std::vector<double> interp1d(std::span<const double> x, std::span<const float> y,
                             std::span<const double> x_new, const OutOfRange& out_of_range) {
  const auto s = sorted_samples(x, y);
  auto out = segment_interp(s, x_new);
  apply_out_of_range(s, x_new, out_of_range, out);
  return out;
}

}  // namespace patchctf::numerics
