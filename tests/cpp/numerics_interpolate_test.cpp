/*
 * Pins down how interp1d orders its samples, treats queries outside their range and rejects
 * unusable input. The OutOfRange rule passed with a call selects a fill value, extrapolation or an
 * error, and the error is the default. NaN queries bypass that choice, while bad samples throw
 * before a result exists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numerics/interpolate.hpp"
#include "patchctf/errors.hpp"

using namespace patchctf;
using namespace patchctf::numerics;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(NumericsInterp1d, UnsortedSamplesAreOrderedFirst) {
  // y = 2x + 1 sampled out of order
  const std::vector<double> x = {0.3, 0.0, 1.0, 0.6};
  const std::vector<double> y = {1.6, 1.0, 3.0, 2.2};
  // Single-precision values must work too; 1.6 and 2.2 are inexact as floats, hence the 1e-6
  // tolerance.
  const std::vector<float> yf(y.begin(), y.end());
  const std::vector<double> q = {0.0, 0.15, 0.45, 0.8, 1.0};
  for (const auto& out : {interp1d(x, y, q), interp1d(x, yf, q)})
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(out[i], 2.0 * q[i] + 1.0, 1e-6) << q[i];
}

TEST(NumericsInterp1d, OutOfRangeRules) {
  const std::vector<double> x = {1.0, 2.0, 4.0};
  const std::vector<double> y = {10.0, 20.0, 0.0};
  const std::vector<double> q = {0.0, 1.0, 4.0, 5.0};

  const auto filled = interp1d(x, y, q, OutOfRange::fill(-1.0));
  // Both end points count as inside, so 1.0 and 4.0 return their samples and only 0.0 and 5.0 are
  // filled.
  EXPECT_EQ(filled, (std::vector<double>{-1.0, 10.0, 0.0, -1.0}));

  // The end slopes are 10 and -10 per unit: 10 - 10 = 0 at x = 0, and 0 - 10 = -10 at x = 5.
  const auto ext = interp1d(x, y, q, OutOfRange::extrapolate());
  EXPECT_DOUBLE_EQ(ext[0], 0.0);    // first segment continued
  EXPECT_DOUBLE_EQ(ext[3], -10.0);  // last segment continued

  try {
    // 7.5 comes before 0.5 in the query, so a check in query order would report the wrong value.
    interp1d(x, y, std::vector<double>{3.0, 7.5, 0.5});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The value below the range is reported before the one above it.
    EXPECT_NE(std::string(e.what()).find("0.5"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("below"), std::string::npos) << e.what();
  }
  EXPECT_THROW(interp1d(x, y, std::vector<double>{7.5}), ValueError);
}

TEST(NumericsInterp1d, NaNQueryGivesNaNWithoutError) {
  const std::vector<double> x = {0.0, 1.0};
  const std::vector<double> y = {0.0, 1.0};
  // NaN compares neither below nor above the range, so no rule applies to it.
  for (const auto& rule : {OutOfRange::error(), OutOfRange::fill(0.0), OutOfRange::extrapolate()})
    EXPECT_TRUE(std::isnan(interp1d(x, y, std::vector<double>{kNaN}, rule)[0]));
}

TEST(NumericsInterp1d, InvalidSamplesAreErrors) {
  const std::vector<double> one = {1.0};
  const std::vector<double> two = {1.0, 2.0};
  const std::vector<double> three = {1.0, 2.0, 3.0};
  const std::vector<double> with_nan = {1.0, kNaN};
  const std::vector<double> q = {1.0};
  // One sample forms no segment; the later cases cover unequal lengths both ways and a NaN that
  // cannot be sorted.
  EXPECT_THROW(interp1d(one, one, q), ValueError);
  EXPECT_THROW(interp1d(two, three, q), ValueError);
  EXPECT_THROW(interp1d(three, two, q), ValueError);
  EXPECT_THROW(interp1d(with_nan, two, q), ValueError);
}
