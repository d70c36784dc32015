#pragma once
// Background, envelope and the 1D defocus (and phase-shift) search of the
// averaged spectrum.
#include <cstdint>
#include <vector>

#include "driver/context.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"
#include "patchctf/result.hpp"

namespace patchctf {

// numpy.arange(start, stop, step): ceil((stop - start) / step) values, none
// when that is not positive; float values are start + i * delta with
// delta = (start + step) - start. ZeroDivisionError for a zero step,
// ValueError when the length cannot be computed or is too large.
SearchGrid arange(Num start, Num stop, Num step);
SearchGrid list_of_zero();

struct Background1D {
  NdArray<float> BGSPL;  // background of PSA_trim
  NdArray<float> V;      // (PSA_trim - BGSPL) / BGSPL
};

// The background on the cube-root scale, cubed back, and the relative excess.
Background1D estimate_background(const NdArray<double>& freqs_trim,
                                 const NdArray<float>& PSA_trim);

// The envelope of V fitted on its first trimlen samples, on all of freqs_trim.
NdArray<double> estimate_envelope(const NdArray<double>& freqs_trim, const NdArray<float>& V,
                                  std::int64_t trimlen);

struct Search1D {
  SearchGrid dfs, pss;
  NdArray<double> objs_1D;  // (len(dfs), len(pss))
  std::int64_t dfidx = 0, psidx = 0;
};

// Scores every defocus of dfs with every phase shift of pss on the first
// trimlen samples, and takes the first best pair in row-major order (a NaN
// score counts as the best). ValueError for an empty grid.
Search1D ctf_search_1D(const PatchCtfContext& ctx, const NdArray<double>& freqs_trim,
                       const NdArray<float>& V, const NdArray<double>& ENVSPL,
                       std::int64_t trimlen, SearchGrid dfs, SearchGrid pss);

// Flat index of the first maximum, NaN counting as the maximum, as numpy.argmax.
std::int64_t argmax(const std::vector<double>& values);

}  // namespace patchctf
