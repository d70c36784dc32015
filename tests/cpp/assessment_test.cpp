// Assessment of the final fit: windowed CTF correlation, relative ice
// thickness, astigmatism conversion, fit resolution, mean 2D patch power.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "driver/assessment.hpp"
#include "patch_fit_2d/assessment.hpp"
#include "patchctf/errors.hpp"

using namespace patchctf;
using patchctf::patch_fit_2d::compute_cc_fit;
using patchctf::patch_fit_2d::get_ice_thickness_rel;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

void expect_same(const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what, double tol = 1e-12) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] = " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
    }
  }
}

// Distance of x from the nearest multiple of pi.
double off_multiple_of_pi(double x) {
  const double r = std::remainder(x, kPi);
  return std::fabs(r);
}

}  // namespace

// Small curves with hand-derived windowed sums. hamming(2) = (0.08, 0.08),
// hamming(3) = (0.08, 1, 0.08). CTF values 0 and 1 give B = -1 and +1; with
// BGINT = 0.25 and scale 1, A = EPA - 0.25.
struct CcCase {
  const char* what;
  std::int64_t sigma;
  std::vector<float> EPA;
  std::vector<double> CTF;
  std::vector<double> expected;
};

TEST(ComputeCcFit, HandDerivedWindows) {
  const CcCase table[] = {
      // The even window covers samples i and i + 1: only sample 0 sees A.
      {"even window reaches forward", 2, {1.25f, 0.25f, 0.25f, 0.25f}, {1, 0, 1, 1},
       {1.0 / std::sqrt(2.0), kNaN, kNaN, kNaN}},
      // Odd window centred; at the first sample the window reaches past the
      // start, where B counts as 0 (not mirrored): BB = 1 + 0.08.
      {"odd window, zero beyond the start", 3, {1.25f, 0.25f, 0.25f, 0.25f, 0.25f}, {1, 1, 1, 1, 1},
       {1.0 / std::sqrt(1.08), std::sqrt(0.08 / 1.16), kNaN, kNaN, kNaN}},
      {"odd window in the middle", 3, {0.25f, 0.25f, 1.25f, 0.25f, 0.25f}, {1, 1, 1, 1, 1},
       {kNaN, std::sqrt(0.08 / 1.16), 1.0 / std::sqrt(1.16), std::sqrt(0.08 / 1.16), kNaN}},
      // One sample: the sign of A*B, NaN where A is 0.
      {"single-sample window", 1, {2.25f, -0.75f, 0.25f, 3.25f}, {1, 1, 0, 0},
       {1.0, -1.0, kNaN, -1.0}},
  };
  const std::vector<double> bg(5, 0.25);
  for (const auto& c : table) {
    const std::span<const double> BGINT(bg.data(), c.EPA.size());
    expect_same(compute_cc_fit(c.CTF, c.EPA, BGINT, 1.0f, c.sigma), c.expected, c.what);
  }
}

// EPA - BGINT proportional to 2 CTF^2 - 1 correlates perfectly: +1 for a
// positive factor, -1 for a negative one (or a negative scale), for an even
// and an odd window, up to the float32 rounding of EPA.
TEST(ComputeCcFit, ProportionalCurvesGiveOne) {
  const std::int64_t n = 120;
  std::vector<double> CTF(n), BGINT(n);
  for (std::int64_t i = 0; i < n; ++i) {
    const double f = 0.01 + 0.003 * i;
    CTF[i] = std::sin(3000.0 * f * f + 0.1);
    BGINT[i] = 2.0 + std::exp(-8.0 * f);
  }
  struct { double c; float scale; std::int64_t sigma; double want; } table[] = {
      {0.7, 1.5f, 30, 1.0}, {0.7, 1.5f, 5, 1.0}, {-0.4, 0.25f, 30, -1.0}, {0.7, -3.0f, 7, -1.0},
  };
  for (const auto& t : table) {
    std::vector<float> EPA(n);
    for (std::int64_t i = 0; i < n; ++i)
      EPA[i] = static_cast<float>(BGINT[i] + t.c * (2.0 * CTF[i] * CTF[i] - 1.0));
    const auto cc = compute_cc_fit(CTF, EPA, BGINT, t.scale, t.sigma);
    expect_same(cc, std::vector<double>(n, t.want),
                "c=" + std::to_string(t.c) + " sigma=" + std::to_string(t.sigma), 1e-5);
  }
}

TEST(ComputeCcFit, CurvesOfDifferentLengthsAreAValueError) {
  const std::vector<double> CTF(5, 0.5), BGINT(4, 0.0);
  const std::vector<float> EPA(5, 1.0f);
  EXPECT_THROW(compute_cc_fit(CTF, EPA, BGINT, 1.0f, 3), ValueError);
}

struct IceCase {
  const char* what;
  std::vector<double> freqs, bg, env;
  double expected;  // NaN: a ValueError is expected
};

TEST(IceThickness, Table) {
  const std::vector<double> f028 = {0.2, 0.25, 0.265, 0.28};
  const IceCase table[] = {
      // Below 0.28 nothing else is read: exactly 1.0 even for empty or NaN profiles.
      {"just below 0.28, empty profiles", {0.1, 0.2, 0.2799999}, {}, {}, 1.0},
      {"just below 0.28, NaN profiles", {0.1, 0.2, 0.2799999}, {kNaN, kNaN, kNaN}, {1, 2, 3}, 1.0},
      // At 0.28 the probes are 0.25, 0.28 (the last sample) and 0.265.
      {"largest exactly 0.28", f028, {9, 4, 6, 2}, {1, 1, 1, 1}, 5.0 / (0.5 * (3.0 + 1.0))},
      // Largest 0.33: probes 0.2, 0.33 and 0.265, halfway between 0.26 and 0.27.
      {"linear interpolation at 0.265", {0.2, 0.26, 0.27, 0.33}, {1, 2, 4, 3}, {1, 1, 1, 1},
       2.0 / (0.5 * (0.0 + 2.0))},
      {"constant difference", {0.15, 0.2, 0.3, 0.4, 0.5}, {7, 7, 7, 7, 7}, {2, 2, 2, 2, 2}, 1.0},
      // Largest 0.5: probes 0.165 and 0.365 bracket 0.265 symmetrically.
      {"linear difference", {0.16, 0.5}, {1.16, 1.5}, {0, 0}, 1.0},
      {"bump at 0.265", {0.165, 0.265, 0.365, 0.5}, {1, 3, 1, 1}, {0, 0, 0, 0}, 3.0},
      {"vmin = -vmax", {0.165, 0.265, 0.365, 0.5}, {-1, 3, 1, 1}, {0, 0, 0, 0}, kInf},
      // Largest 0.5 but nothing sampled below 0.2 > 0.165: the range error.
      {"low probe below the samples", {0.2, 0.3, 0.5}, {1, 1, 1}, {0, 0, 0}, kNaN},
  };
  for (const auto& c : table) {
    if (std::isnan(c.expected)) {
      EXPECT_THROW(get_ice_thickness_rel(c.freqs, c.bg, c.env), ValueError) << c.what;
      continue;
    }
    const double got = get_ice_thickness_rel(c.freqs, c.bg, c.env);
    if (!std::isfinite(c.expected) || c.freqs.back() < 0.28)
      EXPECT_EQ(got, c.expected) << c.what;
    else
      EXPECT_NEAR(got, c.expected, 1e-12) << c.what;
  }
}

struct AstCase {
  const char* what;
  double dfxx, dfxy;
  double lambda;
  double angle;      // expected angast_rad
  bool exact_angle;  // false: only modulo pi
};

TEST(ConvertDfAst, Table) {
  const double DFT = 15000.0;
  const AstCase table[] = {
      // Both eigenvalues 0: the second branch, pi/2 on the identity.
      {"no astigmatism", 0, 0, 0, kPi / 2, true},
      {"dfxx positive", 250, 0, 250, 0.0, true},
      {"dfxx negative", -250, 0, 250, kPi / 2, true},
      {"dfxy only", 0, 400, 400, kPi / 4, false},
      {"dfxy only, negative", 0, -400, 400, -kPi / 4, false},
      {"dfxx 300, dfxy 400", 300, 400, 500, std::atan2(400.0, 300.0) / 2, false},
      {"dfxx -300, dfxy 400", -300, 400, 500, std::atan2(400.0, -300.0) / 2, false},
      {"dfxx -300, dfxy -400", -300, -400, 500, std::atan2(-400.0, -300.0) / 2, false},
  };
  for (const auto& c : table) {
    const Astigmatism a = convert_df_ast(DFT, c.dfxx, c.dfxy);
    EXPECT_NEAR(a.df1_A, DFT + c.lambda, 1e-9) << c.what;
    EXPECT_NEAR(a.df2_A, DFT - c.lambda, 1e-9) << c.what;
    if (c.exact_angle)
      EXPECT_NEAR(a.angast_rad, c.angle, 1e-12) << c.what;
    else
      EXPECT_LT(off_multiple_of_pi(a.angast_rad - c.angle), 1e-9) << c.what << ": " << a.angast_rad;
  }
}

TEST(FitResolution, CrossingOnTheFrequencyAxis) {
  // CC falls through 0.3 halfway between 0.2 and 0.3 1/A: 4 A whatever the box.
  const std::vector<double> f = {0.1, 0.2, 0.3, 0.4}, cc = {0.9, 0.5, 0.1, 0.0};
  for (double extent : {1000.0, 7.0})
    EXPECT_NEAR(fit_resolution(f, cc, extent, kCcWindow), 4.0, 1e-12) << extent;
}

TEST(FitResolution, DipShorterThanTheWindowIsNotTheResolution) {
  // 1/A from 0.02 in steps of 0.002: a dip of kCcWindow - 1 samples from
  // sample 20 on, CC above 0.3 again after it, then a fall for good at
  // sample 150, halfway between 0.318 and 0.320 1/A.
  const std::size_t n = 200;
  std::vector<double> f(n), cc(n, 0.8);
  for (std::size_t i = 0; i < n; ++i) f[i] = 0.02 + 0.002 * static_cast<double>(i);
  const auto window = static_cast<std::size_t>(kCcWindow);
  for (std::size_t i = 20; i < 20 + window - 1; ++i) cc[i] = 0.1;
  for (std::size_t i = 150; i < n; ++i) cc[i] = 0.1;
  cc[149] = 0.5;
  EXPECT_NEAR(fit_resolution(f, cc, 500.0, kCcWindow), 1.0 / 0.319, 1e-9);
  // CC that never falls gives the last frequency.
  const std::vector<double> high(n, 0.8);
  EXPECT_NEAR(fit_resolution(f, high, 500.0, kCcWindow), 1.0 / f[n - 1], 1e-9);
}

TEST(FitResolution, CrossingAtZeroFrequencyIsAZeroDivision) {
  // Below the threshold from the first sample at frequency 0 to the end.
  const std::vector<double> f = {0.0, 0.1, 0.2}, cc = {0.2, 0.25, 0.1};
  try {
    fit_resolution(f, cc, 500.0, kCcWindow);
    FAIL() << "no error";
  } catch (const ZeroDivisionError& e) {
    EXPECT_STREQ(e.what(), "float division by zero");
  }
}

TEST(ZeroCs, StrictlyBelowPointOne) {
  struct { Num cs; bool want; } table[] = {
      {Num::real(0.1), false}, {Num::real(0.05), true}, {Num::integer(0), true},
      {Num::real(-1.0), true}, {Num::real(2.7), false}, {Num::integer(2), false},
  };
  for (const auto& t : table) EXPECT_EQ(zero_cs(t.cs), t.want) << t.cs.repr();
}

// More samples per plane than one block of the parallel pass, an odd patch
// count; the result must agree bit for bit with one thread and with a plain
// double sum in patch order.
TEST(AveragePatchPow, DoubleSumInPatchOrderForAnyThreadCount) {
  const std::int64_t P = 5, N = 96, W = N / 2 + 1;
  Engine ET;
  DeviceArray& F = ET.ensure_allocated("patches_f", Shape{P, N, W}, DType::Complex64);
  std::mt19937 rng(17);
  std::normal_distribution<float> g(0.0f, 30.0f);
  std::vector<std::complex<float>> v(static_cast<std::size_t>(P * N * W));
  for (auto& x : v) x = {g(rng), g(rng)};
  // Magnitudes as the C library's hypotf gives them, at the extremes too.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  v[3] = {inf, nan};
  v[4] = {nan, 2.0f};
  v[5] = {-inf, 1.0f};
  v[6] = {3e38f, 3e38f};
  v[7] = {1e-45f, -1e-45f};
  F.set(NdArray<std::complex<float>>(Shape{P, N, W}, v));

  std::vector<float> want(static_cast<std::size_t>(N * W));
  for (std::size_t e = 0; e < want.size(); ++e) {
    double s = 0.0;
    for (std::int64_t p = 0; p < P; ++p) {
      const float m = std::abs(v[p * N * W + e]);
      s += static_cast<double>(m * m);
    }
    want[e] = static_cast<float>(s / P);
  }

  const int saved = omp_get_max_threads();
  for (int threads : {1, 6}) {
    omp_set_num_threads(threads);
    const NdArray<float> got = average_patch_pow_fspace_2D(ET);
    EXPECT_EQ(got.shape, (Shape{N, W}));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t e = 0; e < want.size(); ++e) {
      if (std::isnan(want[e]))
        EXPECT_TRUE(std::isnan(got[e])) << e;
      else
        EXPECT_EQ(got[e], want[e]) << e << " " << threads;
    }
  }
  omp_set_num_threads(saved);
}
