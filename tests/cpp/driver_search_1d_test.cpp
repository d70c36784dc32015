// The 1D stages of the driver: search grids, the optimum's rules, the
// background's relative excess.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "driver/search_1d.hpp"
#include "platform/newctf.hpp"

namespace patchctf {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Drops the integer or float kind, so two grids can be compared by value alone.
std::vector<double> doubles(const SearchGrid& g) {
  std::vector<double> v;
  for (Num x : g.values) v.push_back(x.as_double());
  return v;
}

TEST(Search1D, GridsFollowNumpysArange) {
  // The stop is excluded: (40000 - 1000) / 50 = 780 values, the last one 39950.
  const SearchGrid d = arange(Num::integer(1000), Num::integer(40000), Num::integer(50));
  EXPECT_EQ(d.kind, SearchGrid::Kind::IntArray);
  ASSERT_EQ(d.size(), 780);
  EXPECT_EQ(d.values.front().as_int(), 1000);
  EXPECT_EQ(d.values.back().as_int(), 39950);

  // One float argument makes the whole grid float, while the values stay the same.
  const SearchGrid f = arange(Num::integer(1000), Num::integer(40000), Num::real(50.0));
  EXPECT_EQ(f.kind, SearchGrid::Kind::FloatArray);
  EXPECT_EQ(doubles(f), doubles(d));

  // The default phase grid: 36 steps of 5 degrees, pi itself left out.
  const double step = 5.0 * (std::numbers::pi / 180.0);
  const SearchGrid p = arange(Num::integer(0), Num::real(std::numbers::pi), Num::real(step));
  ASSERT_EQ(p.size(), 36);
  // Exact comparison holds because the start is 0, so the increment (0 + step) - 0 is step itself
  // with no rounding.
  for (int k = 0; k < 36; ++k) EXPECT_EQ(p.values[k].as_double(), k * step);

  // Float values are start + i * ((start + step) - start), as NumPy fills them.
  const SearchGrid q = arange(Num::real(0.1), Num::real(1.0), Num::real(0.3));
  ASSERT_EQ(q.size(), 3);
  // Rounding in 0.1 + 0.3 can make this differ from 0.3 in the last bits, so the expected value
  // repeats the same operations.
  const double delta = (0.1 + 0.3) - 0.1;
  EXPECT_EQ(q.values[2].as_double(), 0.1 + 2 * delta);

  // A range that is already past its stop, or that steps away from it, is empty and not an error.
  EXPECT_EQ(arange(Num::integer(5), Num::integer(1), Num::integer(1)).size(), 0);
  EXPECT_EQ(arange(Num::integer(5), Num::integer(5), Num::integer(1)).size(), 0);
  EXPECT_EQ(arange(Num::integer(0), Num::integer(10), Num::integer(-1)).size(), 0);
  // Counts down through 10, 7, 4 and 1; the next value, -2, would pass the stop.
  EXPECT_EQ(arange(Num::integer(10), Num::integer(0), Num::integer(-3)).size(), 4);
  EXPECT_THROW(arange(Num::integer(0), Num::integer(10), Num::integer(0)), ZeroDivisionError);
  EXPECT_THROW(arange(Num::integer(0), Num::real(kNaN), Num::integer(1)), ValueError);

  // The switched-off search still has one point, an integer 0, so the search loops run once. Its
  // kind stays distinct from a one-element array.
  const SearchGrid off = list_of_zero();
  EXPECT_EQ(off.kind, SearchGrid::Kind::ListOfZero);
  ASSERT_EQ(off.size(), 1);
  EXPECT_TRUE(off.values[0].is_int() && off.values[0].as_int() == 0);
}

TEST(Search1D, FirstMaximumWinsAndTheFirstNanIsTheMaximum) {
  struct Case {
    std::vector<double> v;
    std::int64_t want;
  };
  const Case cases[] = {
      {{-3, -1, -2}, 1},
      {{-1, -3, -1}, 0},              // a tie goes to the first
      {{-5, kNaN, 0, kNaN}, 1},       // NaN beats everything, the first NaN wins
      {{0, -1, kNaN}, 2},
      {{kNaN}, 0},
      {{-std::numeric_limits<double>::infinity(), -1e300}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(argmax(c.v), c.want);
  // With no values there is no index to return, so the empty case must throw.
  EXPECT_THROW(argmax({}), ValueError);
}

TEST(Search1D, ZeroBackgroundSampleGivesInfinityWithoutError) {
  NdArray<double> freqs(Shape{60});
  NdArray<float> psa(Shape{60});
  for (int i = 0; i < 60; ++i) {
    freqs[i] = 0.04 + 0.003 * i;
    // Stays at 0.5 or above, so the zero set below is the only one in the spectrum.
    psa[i] = 1.0f + 0.5f * std::sin(0.7f * i);
  }
  psa[30] = 0.0f;  // its cube root is 0, and the clipped background there too
  const Background1D bg = estimate_background(freqs, psa);
  ASSERT_EQ(bg.BGSPL.size(), 60u);
  for (std::size_t i = 0; i < 60; ++i) {
    // EXPECT_EQ fails when either side is NaN but accepts equal infinities, so this also shows
    // that V has no NaN.
    EXPECT_EQ(bg.V[i], (psa[i] - bg.BGSPL[i]) / bg.BGSPL[i]);
    EXPECT_FALSE(std::isnan(bg.BGSPL[i]));
  }
  psa[10] = std::numeric_limits<float>::quiet_NaN();
  const Background1D nan_bg = estimate_background(freqs, psa);
  // A NaN in the spectrum passes through to its own sample of V instead of raising an error.
  EXPECT_TRUE(std::isnan(nan_bg.V[10]));
}

TEST(Search1D, SearchScoresEveryPairAndPicksTheTrueDefocus) {
  PatchCtfContext ctx;
  ctx.akv = Num::real(300.0);
  ctx.cs = Num::real(2.7);
  ctx.wgh = Num::real(0.1);
  const std::int64_t L = 200;
  // Frequencies run from 0.04 to 0.239 under a flat envelope of 0.8, so the CTF alone shapes the
  // signal.
  NdArray<double> freqs(Shape{L}), env(Shape{L}, 0.8);
  for (std::int64_t i = 0; i < L; ++i) freqs[i] = 0.04 + 0.001 * i;
  // |V| is the enveloped CTF^2 of 12350 Angstrom and phase shift 0.6.
  const NdArray<double> ctf = newctf::compute_ctf(freqs, 300.0, 2.7, 0.1, 12350.0, 0.6);
  NdArray<float> V(Shape{L});
  for (std::int64_t i = 0; i < L; ++i) V[i] = static_cast<float>(0.8 * ctf[i] * ctf[i]);
  const double step = 5.0 * (std::numbers::pi / 180.0);
  const Search1D s =
      ctf_search_1D(ctx, freqs, V, env, 150, arange(Num::integer(1000), Num::integer(40000), Num::integer(50)),
                    arange(Num::integer(0), Num::real(std::numbers::pi), Num::real(step)));
  // Rows follow the defocus grid and columns the phase grid.
  EXPECT_EQ(s.objs_1D.shape, (Shape{780, 36}));
  // 12350 lies on the grid at index (12350 - 1000) / 50 = 227, so it must be hit exactly.
  EXPECT_EQ(s.dfs.values[s.dfidx].as_int(), 12350);
  // 0.6 rad is about 34.4 degrees and lies between grid points, so the nearest, 35 degrees, is
  // accepted within half a step.
  EXPECT_NEAR(s.pss.values[s.psidx].as_double(), 0.6, step / 2);
  // Scores are at most 0, so the best pair is the one closest to 0.
  for (double v : s.objs_1D.data) EXPECT_LE(v, 0.0);

  V[3] = std::numeric_limits<float>::quiet_NaN();
  const Search1D n = ctf_search_1D(ctx, freqs, V, env, 150,
                                   arange(Num::integer(1000), Num::integer(2000), Num::integer(50)),
                                   list_of_zero());
  // The NaN sample spoils the score of the first pair, and the first NaN counts as the maximum, so
  // the search reports index 0 instead of failing.
  EXPECT_EQ(n.dfidx, 0);
  EXPECT_TRUE(std::isnan(n.objs_1D[0]));
  // Equal start and stop give an empty defocus grid, which leaves no score to choose from.
  EXPECT_THROW(ctf_search_1D(ctx, freqs, V, env, 150,
                             arange(Num::integer(1000), Num::integer(1000), Num::integer(50)),
                             list_of_zero()),
               ValueError);
}

}  // namespace
}  // namespace patchctf
