#pragma once
// The per-patch CTF sums of the 2D objective, laid out for speed.
//
// One value and gradient of the spline objective needs the sums AB, AA, BB of
// every patch at nine points: the trial point, the per-patch defocus moved by
// +-kEpsDF (1 Angstrom), dfxx and dfxy moved by +-kEpsDF, and the phase shift
// moved by +-epsps. Each sum is that of the package kernel do_ctf_val_gpu:
//
//   chi = CTF2 D s^2 + CTF4 s^4 + chi_offset,  D = DF[p] + dfxx cos2t + dfxy sin2t
//   a   = |F|^2 / scale - BG - ENV / 2,        b = -ENV cos 2chi
//   AB  = sum a b,  AA = sum a^2,  BB = sum b^2
//
// Every one of the eight moves shifts 2 chi by an amount that depends on the
// sample only (2 CTF2 s^2, 2 CTF2 s^2 cos2t, 2 CTF2 s^2 sin2t, each times
// kEpsDF) or not at all (2 epsps). So one sine and cosine of the trial phase
// per sample gives all nine models: cos(2chi +- d) = C cos d -+ S sin d, with
// cos d and sin d in tables made once per call. AB of a move is then -X +- Y and BB is P -+ Q
// with X, Y, P, Q sums over the samples of the trial point's C and S against
// those tables; AA does not depend on the model at all.
//
// What is computed when:
//   - per call (CtfSampleTables): everything that depends on the kept
//     samples' frequencies and on CTF2, CTF4 (voltage and Cs) only;
//   - per fit (CtfPatchTerms): a ENV per sample and patch, ENV^2, and AA,
//     from framedata, the background, the envelope and scale, which do not
//     change during a fit;
//   - per evaluation: one pass over the samples of all patches.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "patchctf/engine.hpp"

namespace patchctf::patch_fit_2d {

// Finite-difference steps of the gradient: 1 Angstrom for every patch's
// defocus, dfxx and dfxy; half a degree for the phase shift. Both paths of
// the objective take them from here: the sample tables rotate by kEpsDF,
// the fused pass is handed kEpsPs.
inline constexpr double kEpsDF = 1.0;
inline constexpr double kEpsPs = 3.14159265358979323846 / 360.0;

// The nine evaluation points, in the order the spline objective uses them.
enum Move : int {
  kTrial = 0,
  kDfUp, kDfDown,
  kDfxxUp, kDfxxDown,
  kDfxyUp, kDfxyDown,
  kPsUp, kPsDown,
  kNumMoves
};

// Per kept sample, for a whole call. Arrays are padded with zeros to a
// multiple of 8 samples (padding contributes nothing to any sum).
struct CtfSampleTables {
  double CTF2 = 0.0, CTF4 = 0.0;  // the constants the tables were made for
  std::int64_t N_J = 0;           // kept samples
  std::int64_t stride = 0;        // N_J rounded up to a multiple of 8
  // 2 chi = q DF + qc dfxx + qs dfxy + r + 2 chi_offset
  std::vector<float> q, qc, qs, r;
  // Rotation of 2 chi by the defocus, dfxx and dfxy steps of kEpsDF:
  // for move m in {df, xx, xy}: cos, sin, cos^2, sin^2, 2 cos sin.
  std::array<std::array<std::vector<float>, 5>, 3> rot;
};

// Per patch and kept sample, for one fit.
struct CtfPatchTerms {
  std::int64_t N_P = 0;
  std::int64_t stride = 0;
  std::unique_ptr<float[]> w;  // (N_P, stride): a * ENV
  std::vector<float> e2;   // (stride): ENV^2
  std::vector<float> AA;   // (N_P): sum of a^2, float32 as the kernel stores it
};

// Tables for frequencies truncfreqs (N_J, 2) and constants CTF2, CTF4.
CtfSampleTables make_sample_tables(const DeviceArray& truncfreqs, double CTF2, double CTF4);

// Data terms of every patch from the engine's buffers.
CtfPatchTerms make_patch_terms(const DeviceArray& framedata, const DeviceArray& truncBG2D,
                               const DeviceArray& truncENV2D, float scale);

// Sums of the nine moves for every patch: sums[(m * 3 + k) * N_P + p] with
// k = 0, 1, 2 for AB, AA, BB, stored in float32 like the kernel's buffers.
// DF (N_P values) is the trial per-patch defocus, already float32 as the
// kernel would read it; epsps the phase step (radians). `scratch` is reused
// between calls. Deterministic for any number of threads.
void fused_ctf_sums(const CtfSampleTables& t, const CtfPatchTerms& d, const float* DF,
                    double dfxx, double dfxy, double chi_offset, double epsps,
                    std::vector<double>& scratch, float* sums);

// True when this machine runs the vectorised pass (AVX2 and FMA).
bool fused_ctf_sums_available();

}  // namespace patchctf::patch_fit_2d
