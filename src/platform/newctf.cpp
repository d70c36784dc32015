// The CTF model shared by the 1D score, the kernels and the background estimate.
//
// One formula for everything (s = spatial frequency in 1/Angstrom):
//
//   lambda = h / sqrt(2 m0 e U (1 + e U / (2 m0 c^2)))   relativistic electron
//            wavelength in Angstrom, U = 1000 * akv volts
//   chi(s) = pi lambda df s^2 - (pi / 2) Cs lambda^3 s^4 + phase_shift + asin(wgh)
//   CTF(s) = -sin(chi(s))
//
// with df the defocus in Angstrom (positive for underfocus), Cs = 1e7 * cs
// (cs in millimetres) and wgh the amplitude contrast, so that
// CTF = -(sqrt(1 - wgh^2) sin chi0 + wgh cos chi0) with chi0 the phase without
// the amplitude term. get_chi_consts returns the defocus-free parts of chi:
//
//   CTF2 = pi lambda,   CTF4 = -(pi / 2) Cs lambda^3,   chi_offset = phase_shift + asin(wgh)
//
//   chi = CTF2 * df * s^2 + CTF4 * s^4 + chi_offset
//
// which is how the kernels build the phase for each sample's local defocus.
#include "platform/newctf.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace patchctf::newctf {

namespace {

constexpr double kPi = std::numbers::pi;

// Electron wavelength in Angstrom for an accelerating voltage in kV.
double electron_wavelength_A(double akv) {
  constexpr double h = 6.62607015e-34;      // J s
  constexpr double m0 = 9.1093837015e-31;   // kg
  constexpr double e = 1.602176634e-19;     // C
  constexpr double c = 299792458.0;         // m / s
  const double U = akv * 1e3;
  const double p2 = 2.0 * m0 * e * U * (1.0 + e * U / (2.0 * m0 * c * c));
  return h / std::sqrt(p2) * 1e10;
}

}  // namespace

ChiConsts get_chi_consts(double akv, double cs, double wgh, double phase_shift) {
  if (!(akv > 0.0) || !std::isfinite(akv))
    throw ValueError("accelerating voltage must be positive and finite, got " + std::to_string(akv));
  // An infinite Cs leaves no finite phase: no CTF to fit, and no end to its zeros.
  if (!std::isfinite(cs)) throw ValueError("spherical aberration must be finite, got " + std::to_string(cs));
  if (!(std::abs(wgh) <= 1.0))
    throw ValueError("amplitude contrast must lie in [-1, 1], got " + std::to_string(wgh));
  const double lambda = electron_wavelength_A(akv);
  const double cs_A = cs * 1e7;
  ChiConsts k;
  k.CTF2 = kPi * lambda;
  k.CTF4 = -0.5 * kPi * cs_A * lambda * lambda * lambda;
  k.chi_offset = phase_shift + std::asin(wgh);
  return k;
}

NdArray<double> compute_ctf(const NdArray<double>& freqs, double akv, double cs, double wgh,
                            double df, double phase_shift) {
  const ChiConsts k = get_chi_consts(akv, cs, wgh, phase_shift);
  NdArray<double> out(freqs.shape);
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const double s2 = freqs[i] * freqs[i];
    out[i] = -std::sin(k.CTF2 * df * s2 + k.CTF4 * s2 * s2 + k.chi_offset);
  }
  return out;
}

// The frequencies are found on the oscillation phase psi = (chi + pi/2) / 2,
// for which CTF = -sin(chi) = cos(2 psi): the CTF vanishes where
// psi = pi/4 + k pi/2 and its square is 1 where psi = k pi/2. In u = s^2, chi
// is a quadratic (the Cs term), so psi is monotone on at most two segments of
// the range, split where the Cs term makes the phase turn back; on each segment
// every target value offset + k * scale is found by bisection, so the points
// on both sides of the turn are reported.
NdArray<double> ctf_zeros(double fmin, double fmax, double akv, double cs, double wgh, double df,
                          double phase_shift, double offset, double scale) {
  if (!std::isfinite(fmin) || !std::isfinite(fmax))
    throw ValueError("frequency range must be finite");
  if (!std::isfinite(scale) || scale == 0.0)
    throw ValueError("phase spacing must be finite and non-zero");
  if (!std::isfinite(offset)) throw ValueError("phase offset must be finite");
  scale = std::abs(scale);
  if (fmin > fmax) return NdArray<double>(Shape{0});

  const ChiConsts k = get_chi_consts(akv, cs, wgh, phase_shift);
  const double A = k.CTF2 * df, B = k.CTF4, C = k.chi_offset;
  auto psi = [&](double u) { return 0.5 * ((B * u + A) * u + C) + 0.25 * kPi; };

  const double ulo = (fmin <= 0.0 && fmax >= 0.0) ? 0.0 : std::min(fmin * fmin, fmax * fmax);
  const double uhi = std::max(fmin * fmin, fmax * fmax);
  std::vector<std::pair<double, double>> segments;
  const double uturn = B != 0.0 ? -A / (2.0 * B) : -1.0;
  if (B != 0.0 && uturn > ulo && uturn < uhi) {
    segments.emplace_back(ulo, uturn);
    segments.emplace_back(uturn, uhi);
  } else {
    segments.emplace_back(ulo, uhi);
  }

  // Root of psi(u) = t on a segment where psi is monotone; when rounding puts t
  // just outside the segment's range, the nearer end is the root.
  auto solve = [&](double ua, double ub, double t) {
    double ga = psi(ua) - t, gb = psi(ub) - t;
    if (ga == 0.0) return ua;
    if (gb == 0.0) return ub;
    if ((ga < 0.0) == (gb < 0.0)) return std::abs(ga) <= std::abs(gb) ? ua : ub;
    double lo = ua, hi = ub;
    for (int it = 0; it < 2100; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (mid <= lo || mid >= hi) break;
      const double gm = psi(mid) - t;
      if (gm == 0.0) return mid;
      if ((gm < 0.0) == (ga < 0.0)) { lo = mid; ga = gm; } else { hi = mid; gb = gm; }
    }
    return std::abs(ga) <= std::abs(gb) ? lo : hi;
  };

  std::vector<double> us;
  for (std::size_t si = 0; si < segments.size(); ++si) {
    const auto [ua, ub] = segments[si];
    const double pa = psi(ua), pb = psi(ub);
    const double lo = std::min(pa, pb), hi = std::max(pa, pb);
    const double kmin = std::ceil((lo - offset) / scale), kmax = std::floor((hi - offset) / scale);
    for (double kk = kmin; kk <= kmax; kk += 1.0) {
      const double t = offset + kk * scale;
      // The turning point belongs to the first segment only.
      if (si == 1 && t == pa) continue;
      us.push_back(solve(ua, ub, t));
    }
  }

  std::vector<double> out;
  for (double u : us) {
    const double s = std::sqrt(std::max(u, 0.0));
    for (double v : {s, -s}) {
      if (v == 0.0) v = 0.0;  // no negative zero
      if (v >= fmin && v <= fmax) out.push_back(v);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  const auto n = static_cast<std::int64_t>(out.size());
  return NdArray<double>(Shape{n}, std::move(out));
}

}  // namespace patchctf::newctf
