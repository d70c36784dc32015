/*
 * Turns an averaged spectrum into its relative excess over a background, then finds the defocus
 * and phase shift whose model scores best against it. estimate_background yields V, the form of
 * input that estimate_envelope and ctf_search_1D both take. The search scores every pair of its
 * two grids into one matrix and has argmax pick the winner. The grids are moved into the result,
 * so dfidx and psidx index the grids stored beside them.
 */
#include "driver/search_1d.hpp"

#include <cmath>
#include <span>

#include "spectrum_1d/spectrum_1d.hpp"

namespace patchctf {

SearchGrid arange(Num start, Num stop, Num step) {
  SearchGrid g;
  // NumPy divides by the step as integers only when all three bounds are.
  const bool integers = start.is_int() && stop.is_int() && step.is_int();
  if (step.as_double() == 0.0)
    throw ZeroDivisionError(integers ? "division by zero" : "float division by zero");
  // With start 5, stop 0 and step -2 this is ceil(2.5) = 3, giving 5, 3, 1; the stop itself is
  // left out.
  const double len = std::ceil((stop.as_double() - start.as_double()) / step.as_double());
  if (std::isnan(len)) throw ValueError("arange: cannot compute length");
  // Beyond this no grid could be held (and numpy refuses it the same way).
  if (len > static_cast<double>(std::int64_t{1} << 40)) throw ValueError("Maximum allowed size exceeded");
  // NaN and huge lengths must be rejected before this cast, which is undefined for them. Negative
  // lengths, minus infinity included, become an empty grid.
  const std::int64_t n = len > 0 ? static_cast<std::int64_t>(len) : 0;
  g.values.reserve(static_cast<std::size_t>(n));
  if (integers) {
    g.kind = SearchGrid::Kind::IntArray;
    for (std::int64_t i = 0; i < n; ++i) g.values.push_back(start + Num::integer(i) * step);
    return g;
  }
  g.kind = SearchGrid::Kind::FloatArray;
  const double first = start.as_double();
  // The step as it survives rounding at this magnitude, not the step passed in. From 1e16 with
  // step 1 the sum rounds back to 1e16, so delta is 0 and every value is equal.
  const double delta = (first + step.as_double()) - first;
  for (std::int64_t i = 0; i < n; ++i)
    g.values.push_back(Num::real(i == 0 ? first : first + static_cast<double>(i) * delta));
  return g;
}

// A grid of the single integer 0, so a search over it still has one row or column to score.
SearchGrid list_of_zero() {
  SearchGrid g;
  g.kind = SearchGrid::Kind::ListOfZero;
  g.values = {Num::integer(0)};
  return g;
}

Background1D estimate_background(const NdArray<double>& freqs_trim,
                                 const NdArray<float>& PSA_trim) {
  const std::size_t L = PSA_trim.size();
  std::vector<float> C(L);
  // The fit sees cube roots, which compress strong peaks; its result is cubed below to return to
  // the scale of PSA_trim.
  for (std::size_t i = 0; i < L; ++i) C[i] = std::cbrt(PSA_trim[i]);
  const std::vector<float> bg = spectrum_1d::estimate_bg_hack(freqs_trim.data, C);
  Background1D out{NdArray<float>(PSA_trim.shape), NdArray<float>(PSA_trim.shape)};
  for (std::size_t i = 0; i < L; ++i) {
    const float b = std::pow(bg[i], 3.0f);
    out.BGSPL[i] = b;
    // A sample of 12 over a background of 8 gives 0.5, and one below its background gives a
    // negative value.
    out.V[i] = (PSA_trim[i] - b) / b;  // a zero background gives inf or NaN, unguarded
  }
  return out;
}

NdArray<double> estimate_envelope(const NdArray<double>& freqs_trim, const NdArray<float>& V,
                                  std::int64_t trimlen) {
  std::vector<double> env = spectrum_1d::estimate_env_spline(freqs_trim.data, V.data, trimlen);
  return NdArray<double>(freqs_trim.shape, std::move(env));
}

std::int64_t argmax(const std::vector<double>& values) {
  if (values.empty()) throw ValueError("attempt to get argmax of an empty sequence");
  std::int64_t best = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) return static_cast<std::int64_t>(i);
    // The strict comparison keeps the earliest of equal maxima: 2, 5, 5 gives index 1.
    if (values[i] > values[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
  }
  return best;
}

Search1D ctf_search_1D(const PatchCtfContext& ctx, const NdArray<double>& freqs_trim,
                       const NdArray<float>& V, const NdArray<double>& ENVSPL,
                       std::int64_t trimlen, SearchGrid dfs, SearchGrid pss) {
  Search1D s;
  s.dfs = std::move(dfs);
  s.pss = std::move(pss);
  // Sizes are read from s because the parameters have already been moved from.
  const std::int64_t Nd = s.dfs.size(), Np = s.pss.size();
  s.objs_1D = NdArray<double>(Shape{Nd, Np});

  const auto n = static_cast<std::int64_t>(spectrum_1d::prefix_length(freqs_trim.size(), trimlen));
  const std::span<const double> freqs(freqs_trim.ptr(), static_cast<std::size_t>(n));
  const std::span<const double> env(ENVSPL.ptr(), static_cast<std::size_t>(n));
  std::vector<float> PS_PREP(static_cast<std::size_t>(n));
  // V is negative where the spectrum dips below its background. The absolute value keeps the root
  // real, so -0.25 and 0.25 both give 0.5.
  for (std::int64_t i = 0; i < n; ++i) PS_PREP[i] = std::sqrt(std::fabs(V[i]));

  // The terms of the band that no candidate changes, once; every score is
  // independent of the others, so rows may run on any thread.
  const spectrum_1d::Ctf1DTerms terms = spectrum_1d::ctf_1d_terms(
      freqs, ctx.akv.as_double(), ctx.cs.as_double(), ctx.wgh.as_double());
#pragma omp parallel for schedule(static)
  for (std::int64_t d = 0; d < Nd; ++d) {
    const double df = s.dfs.values[static_cast<std::size_t>(d)].as_double();
    for (std::int64_t p = 0; p < Np; ++p)
      s.objs_1D.at(d, p) = spectrum_1d::score_1d(terms, PS_PREP, env, df,
                                                 s.pss.values[static_cast<std::size_t>(p)].as_double());
  }

  // argmax throws when either grid is empty, so the divisions by Np below never meet zero. With Np
  // = 3, flat index 7 is row 2, column 1.
  const std::int64_t flat = argmax(s.objs_1D.data);
  s.dfidx = flat / Np;
  s.psidx = flat % Np;
  return s;
}

}  // namespace patchctf
