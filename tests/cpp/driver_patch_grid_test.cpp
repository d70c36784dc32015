// Patch grid layout, edge check and kept Fourier samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/patch_grid.hpp"
#include "platform/micrographs.hpp"

namespace patchctf {
namespace {

// Sets only the pixel size and the two microscope values. The patch extent, overlap and resolution
// limits stay at their defaults, and the expected numbers in these tests depend on them.
PatchCtfParams params_with(Num psize) {
  PatchCtfParams p;
  p.psize_raw = psize;
  p.akv = Num::real(300.0);
  p.cs = Num::real(2.7);
  return p;
}

TEST(DriverPatchGrid, WorkedExample4096) {
  const PatchGrid g = setup_patch_grid(4096, 4096, params_with(Num::real(1.0)));
  ASSERT_EQ(g.N_patch, 1000);
  EXPECT_EQ(g.N_pad, 4096);
  EXPECT_EQ(g.num_patch_x, 9);
  EXPECT_EQ(g.num_patch_y, 9);
  ASSERT_EQ(g.N_P, 81);
  // Centres run from h + 1 = 501 to 4096 - 501 = 3595 in 8 steps of 386.75, then round half to
  // even: 887.75 gives 888, 1274.5 gives 1274 and 2821.5 gives 2822.
  const std::vector<std::int64_t> axis = {501, 888, 1274, 1661, 2048, 2435, 2822, 3208, 3595};
  for (std::int64_t p = 0; p < g.N_P; ++p) {
    // Column 0 is x and column 1 is y, so p % 9 selects the x centre and p / 9 the y centre.
    EXPECT_EQ(g.patch_coords.at(p, 0), axis[p % 9]) << "patch " << p;
    EXPECT_EQ(g.patch_coords.at(p, 1), axis[p / 9]) << "patch " << p;
  }
  EXPECT_EQ(g.patch_coords.at(1, 0), 888);  // x runs fastest
  EXPECT_EQ(g.patch_coords.at(1, 1), 501);
  EXPECT_EQ(g.patch_coords.at(9, 0), 501);
  EXPECT_EQ(g.patch_coords.at(9, 1), 888);
  for (std::size_t k = 0; k < g.patch_coords.size(); ++k) {
    EXPECT_EQ(g.pos_raw[k], g.patch_coords[k]);
    // Flat index k alternates between x and y, so k % 2 picks the matching offset from the raw
    // micrograph to the padded frame.
    EXPECT_EQ(g.pos[k] - g.pos_raw[k], g.pos_offset[k % 2]);
  }
  // A 4096 square already fills the padded frame, so nothing shifts.
  EXPECT_EQ(g.pos_offset[0], 0);
  EXPECT_EQ(g.pos_offset[1], 0);
}

TEST(DriverPatchGrid, LinspaceMatchesNumpy) {
  const NdArray<double> xs = linspace(501, 3595, 9);
  // The step 386.75 is exact in binary, so the halves that decide the rounding of patch centres
  // carry no error.
  EXPECT_DOUBLE_EQ(xs[2], 1274.5);
  EXPECT_DOUBLE_EQ(xs[6], 2821.5);
  EXPECT_EQ(xs[8], 3595.0);
  // A single sample is the start value; the usual division by count - 1 would be by zero.
  EXPECT_EQ(linspace(5, 3, 1)[0], 5.0);
  const NdArray<double> down = linspace(5, 3, 3);
  // A stop below the start is valid and gives a descending sequence.
  EXPECT_EQ(down[1], 4.0);
  EXPECT_EQ(linspace(1, 2, 0).size(), 0u);
  EXPECT_THROW(linspace(1, 2, -1), ValueError);
}

// One overlap setting and the number of patches it must give on each axis of a 4096 square.
struct CountCase {
  Num overlap;
  std::int64_t expected;
};

TEST(DriverPatchGrid, OverlapKindDecidesTheCount) {
  // The count is the ceiling of side / (patch * overlap). For 0.5 that is ceil(8.192) = 9 and for
  // 10.0 it is ceil(0.4096) = 1. Integer operands floor the quotient first, which is why 1 and 1.0
  // differ.
  const std::vector<CountCase> cases = {
      {Num::integer(1), 4},   // floor(4096 / 1000) before the ceiling
      {Num::real(1.0), 5},    // ceil(4.096)
      {Num::real(0.5), 9},
      {Num::real(10.0), 1},   // one patch per axis, centred at h + 1
  };
  for (const auto& c : cases) {
    PatchCtfParams p = params_with(Num::real(1.0));
    p.patch_overlap = c.overlap;
    const PatchGrid g = setup_patch_grid(4096, 4096, p);
    EXPECT_EQ(g.num_patch_x, c.expected) << c.overlap.repr();
    EXPECT_EQ(g.num_patch_y, c.expected) << c.overlap.repr();
  }
  PatchCtfParams one = params_with(Num::real(1.0));
  one.patch_overlap = Num::real(10.0);
  EXPECT_EQ(setup_patch_grid(4096, 4096, one).patch_coords.at(0, 0), 501);
}

TEST(DriverPatchGrid, EdgeCheckAtTheSmallestSides) {
  // nx = 2h + 2: the bounds coincide and every centre of a row lies at x = 501.
  const PatchGrid g = setup_patch_grid(4096, 1002, params_with(Num::real(1.0)));
  // The count comes from the spacing alone, ceil(1002 / 500) = 3, so three patches share one
  // centre instead of being merged.
  EXPECT_EQ(g.num_patch_x, 3);
  for (std::int64_t p = 0; p < g.N_P; ++p) EXPECT_EQ(g.patch_coords.at(p, 0), 501);
  // At 1001 pixels the upper bound is 1001 - 501 = 500, below the lower bound of 501. The first
  // two sizes fail on one axis each, the last on both.
  for (auto [ny, nx] : std::vector<std::pair<int, int>>{{4096, 1001}, {1001, 4096}, {600, 600}}) {
    try {
      setup_patch_grid(ny, nx, params_with(Num::real(1.0)));
      ADD_FAILURE() << "no error for " << ny << " x " << nx;
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), "Get rid of patches that are too close to edges");
    }
  }
}

TEST(DriverPatchGrid, BadSpacingAndPixelSizeAreErrors) {
  PatchCtfParams p = params_with(Num::real(1.0));
  // A zero overlap makes the patch spacing zero, and both the float and the integer kind must
  // raise the same error type.
  p.patch_overlap = Num::real(0.0);
  EXPECT_THROW(setup_patch_grid(4096, 4096, p), ZeroDivisionError);
  p.patch_overlap = Num::integer(0);
  EXPECT_THROW(setup_patch_grid(4096, 4096, p), ZeroDivisionError);
  p.patch_overlap = Num::integer(5);  // floor(4096 / 5000) = 0: no patches at all
  EXPECT_THROW(setup_patch_grid(4096, 4096, p), ValueError);
  // A NaN spacing gives a patch count that cannot become an integer.
  p.patch_overlap = Num::real(NAN);
  EXPECT_THROW(setup_patch_grid(4096, 4096, p), ValueError);
  EXPECT_THROW(setup_patch_grid(4096, 4096, params_with(Num::real(0.0))), ZeroDivisionError);
  EXPECT_THROW(setup_patch_grid(4096, 4096, params_with(Num::integer(0))), ZeroDivisionError);
}

TEST(DriverPatchGrid, FrameOffsetFloorsEachHalf) {
  const PatchGrid wide = setup_patch_grid(4092, 5760, params_with(Num::real(1.0)));
  ASSERT_EQ(wide.N_pad, 5760);
  EXPECT_EQ(wide.pos_offset[0], 0);
  // The short side is centred in the padded square: (5760 - 4092) / 2 = 834.
  EXPECT_EQ(wide.pos_offset[1], 834);
  const PatchGrid odd = setup_patch_grid(4096, 4095, params_with(Num::real(1.0)));
  ASSERT_EQ(odd.N_pad, 4096);
  // Each half is floored on its own: 4096 / 2 - 4095 / 2 = 2048 - 2047 = 1. Flooring the
  // difference instead would give 1 / 2 = 0 and shift the patches by a pixel.
  EXPECT_EQ(odd.pos_offset[0], 1);
}

TEST(DriverPatchGrid, KeptAnnulusBounds) {
  const PatchGrid g = setup_patch_grid(4096, 4096, params_with(Num::real(1.0)));
  EXPECT_DOUBLE_EQ(g.radwn_min, 40.0);
  EXPECT_DOUBLE_EQ(g.radwn_max, 250.0);
  // Row 0 holds the samples on the x axis: radius = column.
  EXPECT_EQ(g.truncmask.at(0, 0), 0);    // zero frequency
  // The annulus excludes its inner radius and includes its outer one, so the tests sit exactly on
  // both limits and one column beyond.
  EXPECT_EQ(g.truncmask.at(0, 40), 0);   // squared radius exactly 1600: outside
  EXPECT_EQ(g.truncmask.at(0, 41), 1);
  EXPECT_EQ(g.truncmask.at(0, 250), 1);  // exactly 62500: inside
  EXPECT_EQ(g.truncmask.at(0, 251), 0);

  PatchCtfParams fine = params_with(Num::real(1.0));
  fine.res_max_align = Num::real(1.5);  // radius 666.7 > h - 1
  // A radius past the half-size is clamped to h - 1 = 499, which keeps the annulus inside the
  // sampled spectrum.
  EXPECT_DOUBLE_EQ(setup_patch_grid(4096, 4096, fine).radwn_max, 499.0);
}

TEST(DriverPatchGrid, KeptSamplesInRowMajorOrderWithTheirFrequencies) {
  // 1000 / 4.0 gives the 250-pixel patch, small enough for a 700-pixel micrograph to hold the
  // grid.
  PatchCtfParams p = params_with(Num::real(4.0));  // 250-pixel patches
  const PatchGrid g = setup_patch_grid(700, 700, p);
  ASSERT_EQ(g.N_patch, 250);
  const NdArray<float> wv = mg::gen_wv_2D_herm(g.N_patch);
  std::int64_t count = 0;
  for (auto v : g.truncmask.data) count += v;
  ASSERT_EQ(g.N_J, count);
  ASSERT_GT(g.N_J, 0);
  // A Hermitian half-spectrum keeps N / 2 + 1 = 126 columns per row.
  const std::int64_t ncol = g.N_patch / 2 + 1;
  for (std::int64_t j = 0; j < g.N_J; ++j) {
    const std::int64_t r = g.trunccoords.at(j, 0), c = g.trunccoords.at(j, 1);
    EXPECT_EQ(g.truncmask.at(r, c), 1);
    if (j > 0) {
      const std::int64_t prev = g.trunccoords.at(j - 1, 0) * ncol + g.trunccoords.at(j - 1, 1);
      // Strictly increasing flat indices prove row-major order and rule out duplicates. Together
      // with the count check, each kept mask sample is listed exactly once.
      EXPECT_LT(prev, r * ncol + c);
    }
    const std::size_t k = std::size_t((r * ncol + c) * 2);
    // wv stores two components per sample. Dividing by the patch extent, 250 pixels * 4.0 = 1000,
    // turns them into spatial frequencies.
    EXPECT_FLOAT_EQ(g.truncfreqs.at(j, 0), wv[k] / 1000.0f);
    EXPECT_FLOAT_EQ(g.truncfreqs.at(j, 1), wv[k + 1] / 1000.0f);
  }
  EXPECT_EQ(g.patchwindow.shape, (Shape{250, 250}));
}

TEST(DriverPatchGrid, IntegerDivisionOfExtentByPixelSize) {
  EXPECT_EQ(Num::integer(1000) / Num::integer(3), Num::integer(333));
  EXPECT_TRUE((Num::integer(1000) / Num::integer(3)).is_int());
  EXPECT_NEAR((Num::integer(1000) / Num::real(3.0)).as_double(), 333.3333333333333, 1e-12);
  // Floors toward minus infinity, unlike C++ integer division, which would truncate -3.5 to -3.
  EXPECT_EQ(Num::integer(-7) / Num::integer(2), Num::integer(-4));  // floors
  // The kind of the quotient reaches the size rule: 1001 // 2 = 500 is a fast
  // size; 500.5 needs a box of 501 pixels or more.
  PatchCtfParams ints = params_with(Num::integer(2));
  ints.extent_patch = Num::integer(1001);
  EXPECT_EQ(setup_patch_grid(2000, 2000, ints).N_patch, 500);
  PatchCtfParams floats = params_with(Num::real(2.0));
  floats.extent_patch = Num::integer(1001);
  // Only the lower bound is checked, because the exact size depends on the fast-size rule.
  EXPECT_GT(setup_patch_grid(2000, 2000, floats).N_patch, 500);
  // An integer pixel size keeps the patch extent an integer.
  const PatchGrid g = setup_patch_grid(2000, 2000, params_with(Num::integer(3)));
  EXPECT_TRUE(g.extent_align.is_int());
  // The extent is recomputed from the chosen box size, so it may differ from the requested 1000.
  EXPECT_EQ(g.extent_align.as_int(), 3 * g.N_patch);
}

}  // namespace
}  // namespace patchctf
