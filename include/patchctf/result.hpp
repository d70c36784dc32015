#pragma once
// What one estimation returns: every entry of the host's record, filled by
// the stage that computes it.
#include <cstdint>
#include <utility>
#include <vector>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"

namespace patchctf {

// A 1D search grid: NumPy arange values (integer or float64 elements), or
// the list holding the integer 0 of a phase-shift search that is off.
struct SearchGrid {
  enum class Kind { IntArray, FloatArray, ListOfZero };
  Kind kind = Kind::IntArray;
  std::vector<Num> values;

  std::int64_t size() const { return static_cast<std::int64_t>(values.size()); }
};

// A background and envelope on freqs_trim. Their values are float32 ones
// (held as double) when float32_values is set, as the smoothing-only estimate
// computes them; the float64 values of the estimate through the CTF sample
// frequencies otherwise.
struct BgEnvProfiles {
  std::vector<double> BGINT, ENVINT;
  bool float32_values = false;
};

struct PatchCtfResult {
  // Final estimate (after the second 2D fit)
  double df_average = 0.0;                 // mean per-patch defocus, Angstrom
  double dfxx = 0.0, dfxy = 0.0;           // astigmatism terms, Angstrom
  double df1_A = 0.0, df2_A = 0.0;         // principal defoci, Angstrom
  double angast_rad = 0.0;                 // direction of df1_A, radians
  double phase_shift = 0.0;                // radians
  NdArray<double> splDF;                   // spline control values, clipped to the search range
  Shape gridshape, splshape;               // (1, ny, nx), (1, K_Y, K_X)
  // Patch grid
  std::int64_t N_patch = 0;
  NdArray<std::int64_t> patch_coords;      // (N_P, 2) rounded centres (x, y)
  NdArray<std::int32_t> pos_raw;           // the same, int32
  std::int64_t N_P = 0;
  // Averaged spectrum, background and envelope
  NdArray<double> freqs_trim;              // 1/Angstrom
  NdArray<float> PSA_trim;
  NdArray<float> BGSPL;
  NdArray<double> ENVSPL;
  // 1D search
  SearchGrid dfs_1D, pss_1D;
  NdArray<double> objs_1D;                 // (len(dfs_1D), len(pss_1D))
  Num df_opt_1D, ps_opt_1D;                // elements of the grids
  BgEnvProfiles bgenv_1D;                  // BGINT_1D, ENVINT_1D
  // The two 2D fits and their EPA curves
  std::vector<double> df_opt_2D_1;         // per-patch defocus
  double ps_opt_2D_1 = 0.0;
  std::pair<double, double> ast_opt_2D_1;
  NdArray<float> EPA_1;
  BgEnvProfiles bgenv_2D;                  // BGINT_2D, ENVINT_2D
  std::vector<double> df_opt_2D_2;
  double ps_opt_2D_2 = 0.0;
  std::pair<double, double> ast_opt_2D_2;
  NdArray<float> EPA_2;
  // Assessment
  std::vector<double> diag_ctf;            // CTF of the final fit on freqs_trim
  std::vector<double> diag_cc;             // its windowed correlation with EPA_2
  double diag_ctf_res = 0.0;               // Angstrom
  NdArray<float> diag_patch_avg_2D;        // (N_patch, N_patch/2 + 1)
  double ice_thickness_rel = 0.0;
  Timing timing;                           // phase timings, seconds
};

}  // namespace patchctf
