/*
 * Checks the one-dimensional spectrum fit on small synthetic inputs whose answers are worked out
 * by hand or rebuilt from newctf. The tests follow the fit: the straight-line envelope and its
 * objective, the background, the defocus score, then background and envelope sampled at the zeros
 * and maxima of the CTF, and last the helpers that spread profiles and kept samples over a half
 * spectrum. Most score and envelope tests share the axis from band() and the optics constants,
 * which optics() repeats in context form, so the two must stay equal. A program-wide allocation
 * counter serves the one test that forbids allocation in the search loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "platform/newctf.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

using namespace patchctf;
using namespace patchctf::spectrum_1d;
using V = std::vector<double>;

// Counts heap allocations, so that the search's inner score can be shown to
// allocate nothing. (The replaced operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};
// malloc(0) may return null, which would be mistaken for exhaustion here, so an empty request asks
// for one byte. The default array form forwards to this operator, so array allocations are counted
// too.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized form are replaced because the language may call either one, and
// each must release memory that came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAkv = 300.0, kCs = 2.7, kWgh = 0.1;

// The voltage is stored as an integer Num and the other two as reals. The values must match kAkv,
// kCs and kWgh, since the score tests compare results obtained through the context with results
// computed from the constants.
PatchCtfContext optics() {
  PatchCtfContext ctx;
  ctx.akv = Num::integer(300);
  ctx.cs = Num::real(kCs);
  ctx.wgh = Num::real(kWgh);
  return ctx;
}

// The search band of a 512 box at 1 A/pixel: radii 17 to 127.
V band() {
  V f;
  // Gives 111 samples. Dividing by 512 is exact in binary, so the axis itself carries no rounding.
  for (int r = 17; r < 128; ++r) f.push_back(r / 512.0);
  return f;
}

}  // namespace

// ---------------------------------------------------------------- envelope line

TEST(Spectrum1dEnvelope, TwoSidedReluSlopes) {
  // Each side is multiplied by its own signed slope: -2 times -0.05 gives +0.1, while 3 times 1
  // stays 3. A negative first slope therefore turns negative inputs into positive outputs.
  const auto y = two_sided_relu(V{-2.0, 0.0, 3.0}, -0.05, 1.0);
  EXPECT_DOUBLE_EQ(y[0], 0.1);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_EQ(y[2], 3.0);
  EXPECT_TRUE(std::isnan(two_sided_relu(V{kNaN}, -0.05, 1.0)[0]));
}

TEST(Spectrum1dEnvelope, GetEnvLineAndDerivative) {
  // A third parameter is ignored.
  for (const V& splE : {V{1.0, -2.0}, V{1.0, -2.0, 7.0}}) {
    // The line is splE[0] + splE[1] * f, so 1 - 2 * 0.1 = 0.8. dE is flattened with one row per
    // parameter: ones for the offset, then the frequencies for the slope.
    const EnvLine line = get_env(V{0.1, 0.2}, splE);
    ASSERT_EQ(line.E.size(), 2u);
    EXPECT_DOUBLE_EQ(line.E[0], 0.8);
    EXPECT_DOUBLE_EQ(line.E[1], 0.6);
    EXPECT_EQ(line.dE, (V{1.0, 1.0, 0.1, 0.2}));
  }
  EXPECT_TRUE(get_env(V{}, V{0.0, 0.0}).dE.empty());
  EXPECT_THROW(get_env(V{0.1}, V{1.0}), ValueError);
}

// value, g0 and g1 are the expected objective and its derivatives with respect to splE[0] and
// splE[1]; neg and pos are the slopes for residuals below and above the line.
struct EnvelopeCase {
  const char* name;
  V freqs, data, splE;
  double neg, pos;
  double value, g0, g1;
};

class Spectrum1dEnvelopeObjective : public ::testing::TestWithParam<EnvelopeCase> {};

// The residual is D = data - line, and the value sums the squares of its two-sided slopes. In the
// first case -20 becomes 1 after the factor -0.05, so the value is 1 + 1 = 2. The gradient is
// minus dQ times the rows of dE: -(2 - 0.1) = -1.9 and -(2 * 0.1 - 0.1 * 0.2) = -0.18. Squaring
// removes the sign of neg, which the second case confirms.
TEST_P(Spectrum1dEnvelopeObjective, ValueAndGradient) {
  const auto& c = GetParam();
  const ValueGrad vg = obj_1D_envelope(c.freqs, c.data, c.splE, c.neg, c.pos);
  EXPECT_NEAR(vg.value, c.value, 1e-12);
  EXPECT_NEAR(vg.grad[0], c.g0, 1e-12);
  EXPECT_NEAR(vg.grad[1], c.g1, 1e-12);
  // float32 data are widened before the residual is formed.
  const std::vector<float> data32(c.data.begin(), c.data.end());
  const ValueGrad vg32 = obj_1D_envelope(c.freqs, data32, c.splE, c.neg, c.pos);
  V widened(data32.begin(), data32.end());
  const ValueGrad ref = obj_1D_envelope(c.freqs, widened, c.splE, c.neg, c.pos);
  // Exact equality is fair because widening a float to double loses nothing, so both calls see the
  // same numbers.
  EXPECT_EQ(vg32.value, ref.value);
  EXPECT_EQ(vg32.grad, ref.grad);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spectrum1dEnvelopeObjective,
    ::testing::Values(
        // D = (1, -20): Q = 1 + 1, dQ = (2, -0.1)
        EnvelopeCase{"asymmetric", {0.1, 0.2}, {1.0, -20.0}, {0.0, 0.0}, -0.05, 1.0, 2.0, -1.9, -0.18},
        EnvelopeCase{"sign of neg", {0.1, 0.2}, {1.0, -20.0}, {0.0, 0.0}, 0.05, 1.0, 2.0, -1.9, -0.18},
        // ordinary least squares: dQ = (2, -40)
        EnvelopeCase{"least squares", {0.1, 0.2}, {1.0, -20.0}, {0.0, 0.0}, 1.0, 1.0, 401.0, 38.0, 7.8},
        // a zero residual adds nothing to the value or the gradient
        EnvelopeCase{"zero residual", {0.1, 0.2}, {1.0, 0.0}, {0.0, 0.0}, -0.05, 1.0, 1.0, -2.0, -0.2},
        EnvelopeCase{"on the line", {0.1, 0.2, 0.4}, {0.5, 0.0, -1.0}, {1.0, -5.0}, -0.05, 1.0, 0.0, 0.0, 0.0},
        EnvelopeCase{"empty", {}, {}, {3.0, 1.0}, -0.05, 1.0, 0.0, 0.0, 0.0}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so spaces must
      // go.
      for (auto& ch : n) if (ch == ' ') ch = '_';
      return n;
    });

TEST(Spectrum1dEnvelope, NonFiniteResidualsPassThrough) {
  // The infinite residual is neither clipped nor dropped: the sum of squares becomes infinite, and
  // both gradient entries are expected to be NaN rather than a signed infinity.
  const ValueGrad vg = obj_1D_envelope(V{0.1, 0.2}, V{1.0, -kInf}, V{0.0, 0.0});
  EXPECT_EQ(vg.value, kInf);
  EXPECT_TRUE(std::isnan(vg.grad[0]) && std::isnan(vg.grad[1]));
  EXPECT_THROW(obj_1D_envelope(V{0.1, 0.2}, V{1.0}, V{0.0, 0.0}), ValueError);
}

// ---------------------------------------------------------------- envelope fit

TEST(Spectrum1dEnvelopeFit, EmptyBandGivesAFlatEnvelope) {
  const V f = band();
  std::vector<float> v(f.size(), 0.3f);
  // Both lengths select no samples: 0 directly, and -113 because it reaches back past the start of
  // the 111 samples. Without data the log envelope stays at zero, hence exactly 1 everywhere.
  for (std::int64_t trimlen : {std::int64_t{0}, -static_cast<std::int64_t>(f.size()) - 2})
    for (double e : estimate_env_spline(f, v, trimlen)) EXPECT_EQ(e, 1.0) << trimlen;
}

TEST(Spectrum1dEnvelopeFit, LogLinearEverywhereAndPrefixRules) {
  const V f = band();
  std::vector<float> v(f.size());
  for (std::size_t i = 0; i < f.size(); ++i)
    v[i] = static_cast<float>((1.0 + 0.5 * std::cos(40.0 * f[i])) * std::exp(-0.5 - 6.0 * f[i]));
  // Only the first 50 samples, radii 17 to 66, enter the fit; the returned envelope still covers
  // the whole axis.
  const auto env = estimate_env_spline(f, v, 50);
  ASSERT_EQ(env.size(), f.size());
  // log ENVSPL is a straight line, also past the band.
  const double slope = std::log(env[1] / env[0]) / (f[1] - f[0]);
  for (std::size_t i = 2; i < f.size(); ++i)
    EXPECT_NEAR(std::log(env[i] / env[0]), slope * (f[i] - f[0]), 1e-9);
  // Along the upper side of the band: few samples above the line, and the
  // line touches the highest ones.
  int above = 0;
  double top = 0.0;
  for (std::size_t i = 0; i < 50; ++i) {
    above += v[i] > env[i];
    top = std::max(top, v[i] / env[i]);
  }
  // The two limits work as a pair. A line through the middle of the oscillation would leave too
  // many samples above it, and a line floating over the data would keep the highest ratio below
  // 0.98.
  EXPECT_LT(above, 5);
  EXPECT_GT(top, 0.98);
  const auto n = static_cast<std::int64_t>(f.size());
  // A length past the end is cut to the sample count, and a negative one counts back from the end,
  // so -1 leaves out the last sample.
  EXPECT_EQ(estimate_env_spline(f, v, n + 10), estimate_env_spline(f, v, n));
  EXPECT_EQ(estimate_env_spline(f, v, -1), estimate_env_spline(f, v, n - 1));
}

// The rule matches a Python slice [:k]: with 5 samples, -2 keeps 3, and -5 or anything lower keeps
// none.
TEST(Spectrum1dEnvelopeFit, PrefixLength) {
  EXPECT_EQ(prefix_length(5, 3), 3u);
  EXPECT_EQ(prefix_length(5, 9), 5u);
  EXPECT_EQ(prefix_length(5, 0), 0u);
  EXPECT_EQ(prefix_length(5, -2), 3u);
  EXPECT_EQ(prefix_length(5, -5), 0u);
  EXPECT_EQ(prefix_length(5, -8), 0u);
}

// ---------------------------------------------------------------- background

TEST(Spectrum1dBackground, ConstantSpectrumIsItsOwnBackground) {
  for (double fmax : {0.25, 0.45}) {
    V f;
    for (int i = 0; i < 60; ++i) f.push_back(0.05 + i * (fmax - 0.05) / 59.0);
    const std::vector<float> c(f.size(), 1.75f);
    // The tolerance is about 17 float32 steps at 1.75, so only accumulated single-precision
    // rounding is allowed.
    for (float b : estimate_bg_hack(f, c)) EXPECT_NEAR(b, 1.75f, 2e-6f) << fmax;
  }
  EXPECT_THROW(estimate_bg_hack(V{}, std::vector<float>{}), ValueError);
}

// ---------------------------------------------------------------- 1D score

TEST(Spectrum1dScore, EqualsTheScoreOfComputeCtfBitForBit) {
  const V f = band();
  std::vector<float> ps(f.size());
  V env(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    ps[i] = static_cast<float>(0.3 + 0.6 * std::fabs(std::sin(700.0 * f[i] * f[i])));
    env[i] = 0.9 * std::exp(-5.0 * f[i]);
  }
  const PatchCtfContext ctx = optics();
  const NdArray<double> freqs(Shape{static_cast<std::int64_t>(f.size())}, f);
  for (double df : {1000.0, 12345.5, 39950.0})
    for (double phase : {0.0, 0.6, std::numbers::pi * 35 / 36}) {
      const NdArray<double> ctf = newctf::compute_ctf(freqs, kAkv, kCs, kWgh, df, phase);
      double sum = 0.0;
      for (std::size_t i = 0; i < f.size(); ++i) {
        // The grouping env * (ctf * ctf) and the summation in index order are part of what is
        // compared. Regrouping or reordering either side can change the last bits and fail the
        // exact comparison below.
        const double d = static_cast<double>(ps[i]) - std::sqrt(env[i] * (ctf[i] * ctf[i]));
        sum += d * d;
      }
      EXPECT_EQ(obj_1D_df(ctx, f, ps, env, df, phase), -std::sqrt(sum)) << df << " " << phase;
    }
}

TEST(Spectrum1dScore, PerfectModelScoresZeroAndNaNPropagates) {
  const V f = band();
  V env(f.size(), 0.7);
  const NdArray<double> freqs(Shape{static_cast<std::int64_t>(f.size())}, f);
  const NdArray<double> ctf = newctf::compute_ctf(freqs, kAkv, kCs, kWgh, 20000.0, 0.0);
  // The model amplitudes rounded to float32: only the rounding is left.
  std::vector<float> ps(f.size());
  for (std::size_t i = 0; i < f.size(); ++i)
    ps[i] = static_cast<float>(std::sqrt(env[i] * (ctf[i] * ctf[i])));
  const PatchCtfContext ctx = optics();
  const double s0 = obj_1D_df(ctx, f, ps, env, 20000.0, 0.0);
  EXPECT_LE(s0, 0.0);
  // Amplitudes stay below sqrt(0.7), about 0.84, so rounding to float32 moves each by at most
  // 2^-25, about 3e-8. Over 111 samples the norm is at most about 3.2e-7, inside the limit. Scores
  // are negated distances, so zero is the best possible.
  EXPECT_GT(s0, -1e-6);
  EXPECT_LT(obj_1D_df(ctx, f, ps, env, 20500.0, 0.0), -1.0);
  EXPECT_EQ(obj_1D_df(ctx, V{}, std::vector<float>{}, V{}, 20000.0, 0.0), 0.0);
  ps[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(obj_1D_df(ctx, f, ps, env, 20000.0, 0.0)));
}

TEST(Spectrum1dScore, SearchScoreAllocatesNothing) {
  const V f = band();
  const std::vector<float> ps(f.size(), 0.5f);
  const V env(f.size(), 0.8);
  // The terms that do not depend on defocus are built before the counter is read, so their storage
  // is not charged to the loop of 780 scores. Nothing that allocates may be added between the two
  // readings.
  const Ctf1DTerms t = ctf_1d_terms(f, kAkv, kCs, kWgh);
  const long before = g_allocations.load();
  double acc = 0.0;
  for (int df = 1000; df < 40000; df += 50) acc += score_1d(t, ps, env, df, 0.0);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_LT(acc, 0.0);
  EXPECT_THROW(score_1d(t, std::span<const float>(ps).first(3), env, 1000.0, 0.0), ValueError);
  EXPECT_THROW(ctf_1d_terms(f, kAkv, kCs, 1.5), ValueError);
}

// ---------------------------------------------------------------- background and envelope at CTF samples

namespace {

// An axis whose range holds exactly nz zeros and nm maxima of the CTF at
// defocus df: the special frequencies found over a wide range, merged in
// order, and a run of consecutive ones bracketed by midpoints.
V axis_with(std::size_t nz, std::size_t nm, double df) {
  // The two calls differ only in their second-to-last argument: pi/4 selects the zeros and 0 the
  // maxima. The flag in P records which kind each frequency is.
  const auto Z = newctf::ctf_zeros(0.01, 0.5, kAkv, kCs, kWgh, df, 0.0, std::numbers::pi / 4,
                                   std::numbers::pi / 2);
  const auto M = newctf::ctf_zeros(0.01, 0.5, kAkv, kCs, kWgh, df, 0.0, 0.0, std::numbers::pi / 2);
  std::vector<std::pair<double, bool>> P;
  for (double z : Z.data) P.emplace_back(z, true);
  for (double m : M.data) P.emplace_back(m, false);
  std::sort(P.begin(), P.end());
  // The run starts at the second entry and ends before the last one, so both neighbours needed for
  // the midpoints exist. Midpoints keep the ends of the axis away from any special frequency,
  // where rounding could change the count.
  for (std::size_t i = 1; i + 1 < P.size(); ++i) {
    std::size_t z = 0, m = 0;
    for (std::size_t j = i; j + 1 < P.size(); ++j) {
      (P[j].second ? z : m)++;
      if (z == nz && m == nm) {
        const double lo = 0.5 * (P[i - 1].first + P[i].first);
        const double hi = 0.5 * (P[j].first + P[j + 1].first);
        V f(120);
        for (std::size_t k = 0; k < f.size(); ++k) f[k] = lo + (hi - lo) * k / (f.size() - 1.0);
        return f;
      }
    }
  }
  // Empty means that no run has the requested counts; the caller must check for it before using
  // front() and back().
  return {};
}

std::vector<float> spectrum_on(const V& f, double df) {
  const NdArray<double> freqs(Shape{static_cast<std::int64_t>(f.size())}, f);
  const auto ctf = newctf::compute_ctf(freqs, kAkv, kCs, kWgh, df, 0.0);
  std::vector<float> p(f.size());
  // A falling background is multiplied by 1 at the CTF zeros and by up to 1.5 at the maxima. The
  // result is positive everywhere, so its logarithm is finite.
  for (std::size_t i = 0; i < f.size(); ++i)
    p[i] = static_cast<float>((0.3 + std::exp(-f[i] / 0.05)) * (1.0 + 0.5 * ctf[i] * ctf[i]));
  return p;
}

}  // namespace

TEST(Spectrum1dBgEnv, BranchFollowsTheCountsOfZerosAndMaxima) {
  struct Case {
    std::size_t nz, nm;
    bool fallback;
  };
  // The table pins the threshold: six zeros and six maxima are enough, and five of either kind
  // force the fallback.
  for (const Case c : {Case{6, 6, false}, Case{7, 6, false}, Case{5, 6, true}, Case{6, 5, true},
                       Case{5, 5, true}}) {
    const V f = axis_with(c.nz, c.nm, 15000.0);
    ASSERT_FALSE(f.empty());
    const double fmin = f.front(), fmax = f.back();
    ASSERT_EQ(newctf::ctf_zeros(fmin, fmax, kAkv, kCs, kWgh, 15000.0, 0.0, std::numbers::pi / 4,
                                std::numbers::pi / 2).size(), c.nz);
    const BgEnv r = compute_BGINT_ENVINT(f, spectrum_on(f, 15000.0), kAkv, kCs, kWgh, 15000.0, 0.0);
    EXPECT_EQ(r.float32_values, c.fallback) << c.nz << " " << c.nm;
    ASSERT_EQ(r.BGINT.size(), f.size());
    ASSERT_EQ(r.ENVINT.size(), f.size());
    for (double b : r.BGINT) {
      EXPECT_TRUE(std::isfinite(b));
      if (c.fallback) {
        // Surviving a round trip through float shows that the fallback values are float32 results
        // stored as doubles.
        EXPECT_EQ(b, static_cast<double>(static_cast<float>(b)));
      }
    }
  }
}

TEST(Spectrum1dBgEnv, FallbackOfAConstantIsFlatWithoutEnvelope) {
  V f;
  for (int i = 0; i < 50; ++i) f.push_back(0.03 + 0.001 * i);
  const std::vector<float> c(f.size(), 1.5f);
  const BgEnv r = compute_BGINT_ENVINT(f, c, kAkv, kCs, kWgh, 1000.0, 0.0);
  ASSERT_TRUE(r.float32_values);
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_NEAR(r.BGINT[i], 1.5, 1e-6);
    EXPECT_NEAR(r.ENVINT[i], 0.0, 1e-6);
  }
}

TEST(Spectrum1dBgEnv, ZeroUnderTheFallbackLogarithmFlowsThrough) {
  V f;
  for (int i = 0; i < 120; ++i) f.push_back(0.03 + 0.0005 * i);
  std::vector<float> p(f.size(), 1.0f);
  p[60] = 0.0f;
  // The logarithm of the zero sample is minus infinity, and smoothing spreads it to each output
  // whose kernel touches sample 60. The exponential turns those outputs into exact zeros.
  const BgEnv r = compute_BGINT_ENVINT(f, p, kAkv, kCs, kWgh, 1000.0, 0.0);
  ASSERT_TRUE(r.float32_values);
  // Zero within the sigma-10 kernel's reach of 40 samples, positive beyond.
  for (std::size_t i = 0; i < f.size(); ++i) {
    // True for i from 20 to 100. Adding 40 on the left avoids subtracting from the unsigned index,
    // which would wrap near the start.
    const bool near = i + 40 >= 60 && i <= 100;
    EXPECT_EQ(r.BGINT[i] == 0.0, near) << i;
  }
  EXPECT_THROW(compute_BGINT_ENVINT(V{}, std::vector<float>{}, kAkv, kCs, kWgh, 1000.0, 0.0),
               ValueError);
}

// ---------------------------------------------------------------- radial maps

TEST(Spectrum1dRadial, TwoSampleProfileIsALineInTheRadius) {
  // The profile falls by 2 per unit of radius, from 2 at radius 1 to -2 at radius 3. Entry (1, 1)
  // lies at radius sqrt(2) and gets about 1.17. Rows follow FFT order, with negative frequencies
  // in the upper half, and there are 8 / 2 + 1 = 5 columns.
  const auto m = rotational_expand(V{1.0, 3.0}, V{2.0, -2.0}, 8);
  ASSERT_EQ(m.shape, (Shape{8, 5}));
  EXPECT_EQ(m.at(0, 0), 0.0);                                      // radius 0: outside
  EXPECT_EQ(m.at(0, 1), 2.0);                                      // the first end
  EXPECT_EQ(m.at(0, 3), -2.0);                                     // the last end
  EXPECT_EQ(m.at(0, 4), 0.0);                                      // beyond it
  EXPECT_NEAR(m.at(1, 1), 2.0 - 2.0 * (std::sqrt(2.0) - 1.0), 1e-15);  // row 1 is ky = 1
  EXPECT_NEAR(m.at(7, 2), 2.0 - 2.0 * (std::sqrt(5.0) - 1.0), 1e-15);  // ky = -1
  EXPECT_EQ(m.at(4, 0), 0.0);                                      // ky = -4: beyond
  // The radii are given in descending order and must still be interpolated correctly: radius 2 is
  // halfway between 2 and -2, so 0. The next double after 3 is already outside and also gives 0.
  EXPECT_EQ(radial_profile_at(V{3.0, 1.0}, V{-2.0, 2.0}, V{2.0, std::nextafter(3.0, 4.0)}),
            (V{0.0, 0.0}));
  EXPECT_THROW(rotational_expand(V{1.0}, V{2.0}, 8), ValueError);
}

// ---------------------------------------------------------------- kept samples

TEST(Spectrum1dUntruncate, ScattersInRowMajorOrder) {
  PatchCtfContext ctx;
  ctx.N_patch = 5;
  // (5, 3): keep (0, 1), (1, 0), (1, 2), (4, 1)
  ctx.truncmask = NdArray<std::uint8_t>(Shape{5, 3}, std::vector<std::uint8_t>{
      0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  const auto m = untruncate(ctx, V{1.5, -2.0, 1.0 / 3.0, 4.0});
  ASSERT_EQ(m.shape, (Shape{5, 3}));
  const std::vector<float> expected{0, 1.5f, 0, -2.0f, 0, static_cast<float>(1.0 / 3.0),
                                    0, 0, 0, 0, 0, 0, 0, 4.0f, 0};
  EXPECT_EQ(m.data, expected);
  // A single value, given as a scalar or a one-element vector, fills all four kept positions.
  // Other lengths must equal the number of kept samples, so 3 and 5 throw.
  const auto one = untruncate(ctx, 2.5);
  EXPECT_EQ(one.data, untruncate(ctx, V{2.5}).data);
  EXPECT_EQ(one.at(4, 1), 2.5f);
  EXPECT_EQ(one.at(0, 0), 0.0f);
  EXPECT_THROW(untruncate(ctx, V{1.0, 2.0, 3.0}), ValueError);
  EXPECT_THROW(untruncate(ctx, V{1.0, 2.0, 3.0, 4.0, 5.0}), ValueError);
  // With nothing kept, an empty vector matches the count and a scalar has nowhere to go; both give
  // an all-zero map.
  ctx.truncmask = NdArray<std::uint8_t>(Shape{5, 3}, 0);
  for (const auto& z : {untruncate(ctx, V{}), untruncate(ctx, 7.0)})
    for (float v : z.data) EXPECT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------- node derivative matrix

TEST(Spectrum1dSpdiff, IdentityAtTheNodesAndEmptyNodes) {
  const V nodes{0.05, 0.12, 0.2, 0.31, 0.4};
  // Row i holds the derivative of the interpolated curve with respect to the value at node i.
  // Interpolation passes through its nodes, so evaluating at the nodes gives the identity.
  const auto dS = get_spdiff(nodes, nodes);
  ASSERT_EQ(dS.shape, (Shape{5, 5}));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(dS.at(i, j), i == j ? 1.0 : 0.0, 1e-12);
  // The shape is nodes by frequencies, even when there are no nodes.
  EXPECT_EQ(get_spdiff(V{0.1, 0.2, 0.3}, V{}).shape, (Shape{0, 3}));
  EXPECT_EQ(get_spdiff(V{0.1, 0.2, 0.3}, nodes, "gaussian").shape, (Shape{5, 3}));
  EXPECT_THROW(get_spdiff(V{0.1}, nodes, "spline"), ValueError);
  // Nodes must be strictly increasing; the repeated 0.2 is rejected.
  EXPECT_THROW(get_spdiff(V{0.1}, V{0.1, 0.2, 0.2}), ValueError);
}
