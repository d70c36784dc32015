// Where a correlation curve falls to a threshold for good.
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
  std::int64_t run;
  double forward, reverse;  // expected result with reverse = false / true
};

// Threshold 0.5 throughout; an interpolated crossing between axis values a
// (curve c_a above) and b (curve c_b at or below) is a + (b - a) (c_a - 0.5) / (c_a - c_b),
// written out by hand in each row.
TEST(SigprocFscRes, CrossingsTable) {
  const std::vector<double> ax{10, 20, 30, 40, 50, 60, 70, 80};
  const Crossing table[] = {
      {"brief dip skipped, then a sustained fall", ax,
       {1.0, 0.2, 0.1, 0.9, 0.8, 0.4, 0.3, 0.2}, 3, 50.0 + 10.0 * 0.3 / 0.4, 50.0 + 10.0 * 0.3 / 0.4},
      {"dip one sample short of the run is skipped", ax,
       {1.0, 0.9, 0.2, 0.1, 0.9, 0.8, 0.7, 0.6}, 3, 80.0, 80.0},
      {"dip exactly as long as the run is the fall", ax,
       {1.0, 0.9, 0.2, 0.1, 0.3, 0.9, 0.8, 0.7}, 3, 20.0 + 10.0 * 0.4 / 0.7, 80.0},
      {"late rise: forward stops at the sustained fall, reverse at the last one", ax,
       {1.0, 0.8, 0.2, 0.1, 0.0, 0.0, 0.9, 0.1}, 3, 20.0 + 10.0 * 0.3 / 0.6, 70.0 + 10.0 * 0.4 / 0.8},
      {"never falls", ax, {0.9, 0.8, 0.7, 0.6, 0.55, 0.52, 0.51, 0.505}, 3, 80.0, 80.0},
      {"starts below for a run", ax, {0.4, 0.3, 0.2, 0.9, 0.8, 0.7, 0.6, 0.1}, 3, 10.0,
       70.0 + 10.0 * 0.1 / 0.5},
      {"starts below for less than a run", ax, {0.4, 0.3, 0.9, 0.8, 0.7, 0.2, 0.1, 0.0}, 3,
       50.0 + 10.0 * 0.2 / 0.5, 50.0 + 10.0 * 0.2 / 0.5},
      {"falls at the last sample: the run reaches the end", ax,
       {0.9, 0.8, 0.7, 0.6, 0.6, 0.7, 0.8, 0.3}, 3, 70.0 + 10.0 * 0.3 / 0.5, 70.0 + 10.0 * 0.3 / 0.5},
      {"falls two samples before the end", ax, {0.9, 0.8, 0.7, 0.6, 0.9, 0.6, 0.4, 0.2}, 3,
       60.0 + 10.0 * 0.1 / 0.2, 60.0 + 10.0 * 0.1 / 0.2},
      {"run longer than the curve", {10, 20, 30}, {1.0, 0.2, 0.1}, 30, 10.0 + 10.0 * 0.5 / 0.8,
       10.0 + 10.0 * 0.5 / 0.8},
      {"run of 1: every dip is a fall", {10, 20, 30, 40, 50}, {1.0, 0.2, 0.9, 0.8, 0.1}, 1,
       10.0 + 10.0 * 0.5 / 0.8, 40.0 + 10.0 * 0.3 / 0.7},
      {"sample exactly at the threshold", ax, {1.0, 0.7, 0.5, 0.1, 0.0, 0.0, 0.0, 0.0}, 3, 30.0, 30.0},
      {"uneven axis spacing", {1.0, 2.0, 6.0}, {0.9, 0.7, 0.3}, 3, 2.0 + 4.0 * 0.2 / 0.4,
       2.0 + 4.0 * 0.2 / 0.4},
      // A NaN sample does not agree: a short stretch of NaN is a dip, a run of
      // it a fall, and a crossing into or out of NaN is not interpolated.
      {"NaN dip shorter than the run", ax, {1.0, kNaN, 0.9, 0.8, 0.7, 0.6, 0.4, 0.3}, 3,
       60.0 + 10.0 * 0.1 / 0.2, 60.0 + 10.0 * 0.1 / 0.2},
      {"NaN for a run", ax, {1.0, 0.8, kNaN, kNaN, kNaN, 0.9, 0.8, 0.7}, 3, 20.0, 80.0},
      {"NaN at the end", ax, {1.0, 0.9, 0.8, 0.7, 0.6, 0.7, 0.8, kNaN}, 3, 70.0, 70.0},
      {"all NaN", {10, 20, 30}, {kNaN, kNaN, kNaN}, 3, 10.0, 10.0},
      {"one sample above", {7}, {0.9}, 3, 7.0, 7.0},
      {"one sample below", {7}, {0.1}, 3, 7.0, 7.0},
  };
  for (const auto& t : table) {
    EXPECT_NEAR(fsc_res(vec(t.axis), vec(t.curve), 0.5, t.run, false), t.forward, 1e-12) << t.what;
    EXPECT_NEAR(fsc_res(vec(t.axis), vec(t.curve), 0.5, t.run, true), t.reverse, 1e-12) << t.what;
  }
  // The default scans from the low end.
  EXPECT_NEAR(fsc_res(vec(ax), vec({1.0, 0.8, 0.2, 0.1, 0.0, 0.0, 0.9, 0.1}), 0.5, 3), 25.0, 1e-12);
}

// A long curve in the shape the fit correlation has: a dip of 15 samples near
// the start, the correlation above the threshold after it, a sustained fall
// far out. With the window length as the run only the sustained fall counts.
TEST(SigprocFscRes, LongDipShorterThanTheRunIsSkipped) {
  const std::int64_t n = 200, run = 30;
  std::vector<double> axis(n), curve(n, 0.8);
  for (std::int64_t i = 0; i < n; ++i) axis[i] = 5.0 + 0.5 * static_cast<double>(i);
  for (std::int64_t i = 10; i < 10 + run - 1; ++i) curve[i] = 0.1;  // 29 samples: skipped
  for (std::int64_t i = 150; i < n; ++i) curve[i] = 0.2;           // the fall for good
  curve[149] = 0.6;
  const double fall = axis[149] + 0.5 * (0.6 - 0.3) / (0.6 - 0.2);
  EXPECT_NEAR(fsc_res(vec(axis), vec(curve), 0.3, run), fall, 1e-12);
  EXPECT_NEAR(fsc_res(vec(axis), vec(curve), 0.3, run, true), fall, 1e-12);
  // One sample more and the dip is the fall.
  curve[10 + run - 1] = 0.1;
  EXPECT_NEAR(fsc_res(vec(axis), vec(curve), 0.3, run), axis[9] + 0.5 * (0.8 - 0.3) / (0.8 - 0.1),
              1e-12);
}

TEST(SigprocFscRes, RejectsUnusableInput) {
  EXPECT_THROW(fsc_res(vec({}), vec({}), 0.3, 1), ValueError);
  EXPECT_THROW(fsc_res(vec({1, 2, 3}), vec({1, 0}), 0.3, 1), ValueError);
  EXPECT_THROW(fsc_res(vec({1, 2}), vec({1, 0}), kNaN, 1), ValueError);
  EXPECT_THROW(fsc_res(vec({1, kNaN}), vec({1, 0}), 0.3, 1), ValueError);
  EXPECT_THROW(fsc_res(NdArray<double>(Shape{1, 2}, 1.0), vec({1, 0}), 0.3, 1), ValueError);
  for (std::int64_t run : {0, -1})
    for (bool reverse : {false, true})
      EXPECT_THROW(fsc_res(vec({1, 2}), vec({1, 0}), 0.3, run, reverse), ValueError) << run;
}

}  // namespace
}  // namespace patchctf::sigproc
