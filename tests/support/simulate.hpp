#pragma once
// Simulated micrographs with a known CTF, for tests, benchmarks and the main job.
#include <cstdint>

#include "patchctf/ndarray.hpp"

namespace patchctf::testing {

struct SimulatedMicrograph {
  std::int64_t ny = 1024, nx = 1024;  // rows, columns
  double psize = 1.0;                 // Angstrom per pixel
  double akv = 300.0, cs = 2.7, wgh = 0.1;
  double df = 15000.0;                // mean of df1 and df2 at the micrograph centre, Angstrom
  double ddf_dx = 0.0, ddf_dy = 0.0;  // defocus gradient, Angstrom per pixel along x and y
  double astigmatism = 0.0;           // df1 - df2 >= 0: df1 = df + astigmatism / 2, df2 = df - astigmatism / 2
  double angast = 0.0;                // direction of df1 from the x axis toward y, radians
  double phase_shift = 0.0;           // radians
  double bfactor = 60.0;              // envelope exp(-bfactor s^2 / 4), Angstrom^2
  double signal = 1.0;                // power of the CTF-modulated part at s = 0
  double background = 0.5;            // power of the smooth background at s = 0
  double background_falloff = 0.08;   // background decays as 1 / (1 + (s / falloff)^2), 1/Angstrom
  double noise_floor = 0.05;          // white noise power
  std::uint64_t seed = 1;
};

// Astigmatism terms of the simulation: defocus along direction theta is
// df + dfxx cos 2 theta + dfxy sin 2 theta.
struct Astigmatism {
  double dfxx, dfxy;
};
Astigmatism astigmatism_terms(const SimulatedMicrograph& s);

// Local mean defocus at micrograph pixel (x, y).
double local_defocus(const SimulatedMicrograph& s, double x, double y);

// A float32 (ny, nx) micrograph whose power spectrum is
// signal * env(s)^2 * CTF(s, theta; local defocus)^2 + background(s) + floor,
// up to noise. The defocus field is built from CTF-filtered images of one
// noise realisation at defocus levels 50 Angstrom apart, blended per pixel.
NdArray<float> simulate_micrograph(const SimulatedMicrograph& s);

}  // namespace patchctf::testing
