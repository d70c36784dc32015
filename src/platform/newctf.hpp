#pragma once
// The CTF model shared by the 1D score, the kernels and the background estimate.
#include "patchctf/ndarray.hpp"

namespace patchctf::newctf {

// Defocus-free constants of the CTF phase for one phase shift.
struct ChiConsts {
  double CTF2;
  double CTF4;
  double chi_offset;
};

ChiConsts get_chi_consts(double akv, double cs, double wgh, double phase_shift);

// Signed CTF without astigmatism at each frequency (1/Angstrom).
NdArray<double> compute_ctf(const NdArray<double>& freqs, double akv, double cs, double wgh,
                            double df, double phase_shift);

// Sorted, distinct frequencies in [fmin, fmax] where the CTF phase equals
// offset + k * scale for an integer k: offset pi/4 and scale pi/2 give the
// zeros of the CTF, offset 0 the maxima of its square.
NdArray<double> ctf_zeros(double fmin, double fmax, double akv, double cs, double wgh, double df,
                          double phase_shift, double offset, double scale);

}  // namespace patchctf::newctf
