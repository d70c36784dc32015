// The 1D CTF score: the negated Euclidean distance between the observed
// amplitudes and the amplitudes of the enveloped CTF model.
#include <cmath>
#include <string>

#include "patchctf/errors.hpp"
#include "platform/newctf.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf::spectrum_1d {

Ctf1DTerms ctf_1d_terms(std::span<const double> freqs, double akv, double cs, double wgh) {
  // The constants (and their checks) of the CTF model itself; the phase shift
  // is added per candidate.
  const newctf::ChiConsts k = newctf::get_chi_consts(akv, cs, wgh, 0.0);
  Ctf1DTerms t;
  t.CTF2 = k.CTF2;
  t.asin_wgh = std::asin(wgh);
  t.s2.resize(freqs.size());
  t.cs4.resize(freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const double s2 = freqs[i] * freqs[i];
    t.s2[i] = s2;
    t.cs4[i] = k.CTF4 * s2 * s2;
  }
  return t;
}

double score_1d(const Ctf1DTerms& t, std::span<const float> PS, std::span<const double> ENV,
                double df, double phase_shift) {
  const std::size_t n = t.s2.size();
  if (PS.size() != n || ENV.size() != n)
    throw ValueError("the spectrum, the envelope and the frequencies differ in length (" +
                     std::to_string(PS.size()) + ", " + std::to_string(ENV.size()) + ", " +
                     std::to_string(n) + ")");
  // The phase as newctf::compute_ctf forms it:
  // CTF2 * df * s2 + CTF4 * s2 * s2 + chi_offset, left to right.
  const double a = t.CTF2 * df;
  const double chi_offset = phase_shift + t.asin_wgh;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ctf = -std::sin(a * t.s2[i] + t.cs4[i] + chi_offset);
    const double model = std::sqrt(ENV[i] * (ctf * ctf));
    const double d = static_cast<double>(PS[i]) - model;
    sum += d * d;
  }
  return -std::sqrt(sum);
}

double obj_1D_df(const PatchCtfContext& ctx, std::span<const double> freqs,
                 std::span<const float> PS, std::span<const double> ENV, double df,
                 double phase_shift) {
  const Ctf1DTerms t =
      ctf_1d_terms(freqs, ctx.akv.as_double(), ctx.cs.as_double(), ctx.wgh.as_double());
  return score_1d(t, PS, ENV, df, phase_shift);
}

}  // namespace patchctf::spectrum_1d
