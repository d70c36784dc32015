// Where a correlation curve falls to a threshold.
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sigproc.hpp"

namespace patchctf::sigproc {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

NdArray<double> vec(std::vector<double> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return NdArray<double>(Shape{n}, std::move(v));
}

struct Crossing {
  const char* what;
  std::vector<double> axis, curve;
  double forward, reverse;  // expected result with reverse = false / true
};

TEST(SigprocFscRes, CrossingsTable) {
  const std::vector<double> ax{10, 20, 30, 40, 50};
  const Crossing table[] = {
      {"single crossing, interpolated", ax, {1.0, 0.8, 0.6, 0.4, 0.2}, 35.0, 35.0},
      {"sample exactly at the threshold", ax, {1.0, 0.7, 0.5, 0.1, 0.0}, 30.0, 30.0},
      {"dip before the last crossing", ax, {1.0, 0.2, 0.9, 0.8, 0.1}, 16.25, 40.0 + 30.0 / 7.0},
      {"never falls", ax, {0.9, 0.8, 0.7, 0.6, 0.51}, 50.0, 50.0},
      {"starts at the threshold", ax, {0.5, 0.4, 0.3, 0.2, 0.1}, 10.0, 10.0},
      {"starts below, rises, falls", {10, 20, 30}, {0.2, 0.9, 0.1}, 10.0, 25.0},
      {"uneven axis spacing", {1.0, 2.0, 6.0}, {0.9, 0.7, 0.3}, 4.0, 4.0},
      {"NaN where it falls", {10, 20, 30}, {1.0, kNaN, 0.2}, 10.0, 10.0},
      {"NaN after the crossing", {10, 20, 30, 40}, {1.0, 0.2, kNaN, 0.9}, 10.0 + 10.0 * 0.5 / 0.8, 40.0},
      {"NaN at the end", {10, 20, 30}, {1.0, 0.8, kNaN}, 20.0, 20.0},
      {"all NaN", {10, 20, 30}, {kNaN, kNaN, kNaN}, 10.0, 10.0},
      {"one sample above", {7}, {0.9}, 7.0, 7.0},
      {"one sample below", {7}, {0.1}, 7.0, 7.0},
  };
  for (const auto& t : table) {
    EXPECT_NEAR(fsc_res(vec(t.axis), vec(t.curve), 0.5, false), t.forward, 1e-12) << t.what;
    EXPECT_NEAR(fsc_res(vec(t.axis), vec(t.curve), 0.5, true), t.reverse, 1e-12) << t.what;
  }
  // The default scans from the low end.
  EXPECT_NEAR(fsc_res(vec(ax), vec({1.0, 0.2, 0.9, 0.8, 0.1}), 0.5), 16.25, 1e-12);
}

TEST(SigprocFscRes, RejectsUnusableInput) {
  EXPECT_THROW(fsc_res(vec({}), vec({}), 0.3), ValueError);
  EXPECT_THROW(fsc_res(vec({1, 2, 3}), vec({1, 0}), 0.3), ValueError);
  EXPECT_THROW(fsc_res(vec({1, 2}), vec({1, 0}), kNaN), ValueError);
  EXPECT_THROW(fsc_res(vec({1, kNaN}), vec({1, 0}), 0.3), ValueError);
  EXPECT_THROW(fsc_res(NdArray<double>(Shape{1, 2}, 1.0), vec({1, 0}), 0.3), ValueError);
}

}  // namespace
}  // namespace patchctf::sigproc
