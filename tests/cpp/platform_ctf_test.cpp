// The CTF model: wavelength and phase convention, the defocus-free constants
// and the sample frequencies of ctf_zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/newctf.hpp"

using namespace patchctf;
namespace ctf = patchctf::newctf;

namespace {

constexpr double kPi = std::numbers::pi;

NdArray<double> axis(double lo, double hi, std::int64_t n) {
  NdArray<double> f(Shape{n});
  for (std::int64_t i = 0; i < n; ++i) f[i] = lo + (hi - lo) * i / (n - 1);
  return f;
}

struct Optics { double akv, cs, wgh, df, ps, fmin, fmax; };

// Typical data, overfocus, no Cs, a phase plate, a range starting above 0,
// and a small defocus whose phase turns back inside the range (the turn of
// 300 kV, Cs 2.7 mm, 2000 A lies near 0.437 1/A).
const Optics kOptics[] = {
    {300, 2.7, 0.07, 15000, 0.0, 0.0, 0.45},
    {300, 2.7, 0.07, -8000, 0.0, 0.0, 0.4},
    {200, 0.0, 0.1, 20000, 0.0, 0.01, 0.3},
    {300, 2.7, 0.07, 5000, kPi / 2, 0.02, 0.35},
    {100, 1.4, 0.15, 12000, 0.4, 0.033, 0.21},
    {300, 2.7, 0.07, 2000, 0.0, 0.0, 0.7},
};

// Sign changes of the sampled function: the crossings a dense grid sees.
int sign_changes(const NdArray<double>& v) {
  int n = 0;
  for (std::size_t i = 1; i < v.size(); ++i) n += (v[i - 1] < 0) != (v[i] < 0);
  return n;
}

}  // namespace

// Published relativistic wavelengths: 0.019687 A at 300 kV, 0.025079 A at
// 200 kV, 0.037014 A at 100 kV. The phase is
// pi lambda df s^2 - pi/2 Cs lambda^3 s^4 + phase shift + asin(wgh), CTF = -sin(phase).
TEST(PlatformCtf, TextbookFormula) {
  struct Case { double akv, lambda; };
  const Case volts[] = {{300, 0.019687}, {200, 0.025079}, {100, 0.037014}};
  const NdArray<double> f = axis(0.0, 0.4, 201);
  for (const auto& v : volts) {
    const double cs_A = 2.7e7, df = 1000.0, wgh = 0.1, ps = 0.3;
    const NdArray<double> c = ctf::compute_ctf(f, v.akv, 2.7, wgh, df, ps);
    for (std::size_t i = 0; i < f.size(); ++i) {
      const double s2 = f[i] * f[i], L = v.lambda;
      const double chi = kPi * L * df * s2 - 0.5 * kPi * cs_A * L * L * L * s2 * s2 + ps + std::asin(wgh);
      // The published wavelengths carry 5 digits: allow for that in the phase.
      const double tol = 3e-5 * (kPi * L * df * s2 + 1.5 * kPi * cs_A * L * L * L * s2 * s2) + 1e-12;
      ASSERT_NEAR(c[i], -std::sin(chi), tol) << v.akv << " kV, s = " << f[i];
    }
  }
  // Amplitude contrast alone at zero frequency, and a quarter-wave phase plate.
  const NdArray<double> zero(Shape{1}, 0.0);
  EXPECT_NEAR(ctf::compute_ctf(zero, 300, 2.7, 0.07, 15000, 0.0)[0], -0.07, 1e-15);
  EXPECT_NEAR(ctf::compute_ctf(zero, 300, 2.7, 0.0, 15000, kPi / 2)[0], -1.0, 1e-15);
}

TEST(PlatformCtf, ConstantsGiveTheSameCtf) {
  const NdArray<double> f = axis(0.0, 0.5, 301);
  for (const auto& o : kOptics) {
    const auto k = ctf::get_chi_consts(o.akv, o.cs, o.wgh, o.ps);
    const NdArray<double> c = ctf::compute_ctf(f, o.akv, o.cs, o.wgh, o.df, o.ps);
    for (std::size_t i = 0; i < f.size(); ++i) {
      const double s2 = f[i] * f[i];
      ASSERT_NEAR(c[i], -std::sin(k.CTF2 * o.df * s2 + k.CTF4 * s2 * s2 + k.chi_offset), 1e-12);
    }
  }
  EXPECT_THROW(ctf::get_chi_consts(300, 2.7, 1.5, 0.0), ValueError);
}

// Zeros (offset pi/4) are exactly where the CTF vanishes and maxima
// (offset 0) exactly where its square is 1; none is missed: the count equals
// the sign changes that a dense grid sees of the CTF, and of the CTF with
// its phase moved by pi/2 (whose zeros are the maxima of the square).
TEST(PlatformCtf, ZerosAndMaxima) {
  for (const auto& o : kOptics) {
    const NdArray<double> Z = ctf::ctf_zeros(o.fmin, o.fmax, o.akv, o.cs, o.wgh, o.df, o.ps, kPi / 4, kPi / 2);
    const NdArray<double> M = ctf::ctf_zeros(o.fmin, o.fmax, o.akv, o.cs, o.wgh, o.df, o.ps, 0.0, kPi / 2);
    ASSERT_GT(Z.size(), 3u);
    ASSERT_GT(M.size(), 3u);
    for (const NdArray<double>* set : {&Z, &M}) {
      for (std::size_t i = 0; i < set->size(); ++i) {
        EXPECT_GE((*set)[i], o.fmin);
        EXPECT_LE((*set)[i], o.fmax);
        if (i) {
          EXPECT_LT((*set)[i - 1], (*set)[i]) << "sorted and distinct";
        }
      }
    }
    const NdArray<double> cz = ctf::compute_ctf(Z, o.akv, o.cs, o.wgh, o.df, o.ps);
    const NdArray<double> cm = ctf::compute_ctf(M, o.akv, o.cs, o.wgh, o.df, o.ps);
    for (std::size_t i = 0; i < Z.size(); ++i) EXPECT_NEAR(cz[i], 0.0, 1e-9) << "df " << o.df;
    for (std::size_t i = 0; i < M.size(); ++i) EXPECT_NEAR(cm[i] * cm[i], 1.0, 1e-9) << "df " << o.df;

    const NdArray<double> f = axis(o.fmin, o.fmax, 400001);
    EXPECT_EQ(static_cast<int>(Z.size()), sign_changes(ctf::compute_ctf(f, o.akv, o.cs, o.wgh, o.df, o.ps)))
        << "df " << o.df;
    EXPECT_EQ(static_cast<int>(M.size()),
              sign_changes(ctf::compute_ctf(f, o.akv, o.cs, o.wgh, o.df, o.ps + kPi / 2)))
        << "df " << o.df;
  }
}

TEST(PlatformCtf, ZerosBeyondThePhaseTurn) {
  const double akv = 300, cs = 2.7, wgh = 0.07, df = 2000;
  const auto k = ctf::get_chi_consts(akv, cs, wgh, 0.0);
  const double s_turn = std::sqrt(-k.CTF2 * df / (2 * k.CTF4));
  ASSERT_LT(s_turn, 0.7);
  const NdArray<double> Z = ctf::ctf_zeros(0.0, 0.7, akv, cs, wgh, df, 0.0, kPi / 4, kPi / 2);
  int beyond = 0;
  for (std::size_t i = 0; i < Z.size(); ++i) beyond += Z[i] > s_turn;
  EXPECT_GE(beyond, 2);
}

TEST(PlatformCtf, FirstZeroOfUnderfocus) {
  // Without Cs the first zero of an underfocused CTF lies where
  // pi lambda df s^2 + asin(wgh) = pi.
  const double df = 20000, wgh = 0.1;
  const auto k = ctf::get_chi_consts(200, 0.0, wgh, 0.0);
  const NdArray<double> Z = ctf::ctf_zeros(0.0, 0.2, 200, 0.0, wgh, df, 0.0, kPi / 4, kPi / 2);
  ASSERT_GT(Z.size(), 0u);
  EXPECT_NEAR(Z[0], std::sqrt((kPi - std::asin(wgh)) / (kPi * 0.025079 * df)), 2e-6);
  EXPECT_NEAR(k.CTF2 / kPi, 0.025079, 1e-6);
}
