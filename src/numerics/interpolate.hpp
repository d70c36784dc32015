#pragma once
// Piecewise-linear interpolation with the rules of scipy.interpolate.interp1d
// (kind "linear").
#include <span>
#include <vector>

namespace patchctf::numerics {

// What a query outside [min(x), max(x)] gets.
struct OutOfRange {
  enum class Kind { Error, Fill, Extrapolate };
  Kind kind = Kind::Error;
  double fill_value = 0.0;

  // ValueError naming the first query below, else above, the range.
  static OutOfRange error() { return {Kind::Error, 0.0}; }
  // The fill value (bounds_error=False, fill_value=value).
  static OutOfRange fill(double value) { return {Kind::Fill, value}; }
  // The first and the last segment continued (fill_value="extrapolate").
  static OutOfRange extrapolate() { return {Kind::Extrapolate, 0.0}; }
};

// The linear interpolant through (x[i], y[i]) evaluated at x_new. The samples
// are ordered by ascending x first (stably); a query equal to an end abscissa
// is inside the range. ValueError for fewer than 2 samples, unequal lengths or
// a NaN abscissa. Non-finite values and queries follow the floating-point rules;
// a NaN query yields NaN.
//
// Values in float64: without extrapolation the values inside the range are
// those of numpy.interp (a query at an abscissa takes that sample's value), as
// interp1d computes them then; with extrapolation every value is
// slope * (x_new - x_lo) + y_lo on the segment found by a left bisection.
std::vector<double> interp1d(std::span<const double> x, std::span<const double> y,
                             std::span<const double> x_new,
                             const OutOfRange& out_of_range = OutOfRange::error());
// Values in float32: the differences of neighbouring values are taken in
// float32 and the rest in float64, as interp1d does for float32 data.
std::vector<double> interp1d(std::span<const double> x, std::span<const float> y,
                             std::span<const double> x_new,
                             const OutOfRange& out_of_range = OutOfRange::error());

}  // namespace patchctf::numerics
