/*
 * Builds a micrograph by shaping white noise in Fourier space and transforming it back. One noise
 * field becomes the background and floor; a second is filtered with the CTF at several defocus
 * levels, and the resulting images are blended per pixel to follow the defocus gradient. All
 * transforms go through one object whose buffers are reused, so each result must be consumed
 * before the next transform.
 */
#include "simulate.hpp"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/newctf.hpp"

namespace patchctf::testing {

namespace {

using cfloat = std::complex<float>;

// Spacing of the defocus levels that are blended into the defocus field.
constexpr double kLevelStep = 50.0;

// Gaussian white noise, reproducible for a seed whatever the thread count:
// each block of rows has its own generator.
std::vector<float> white_noise(std::int64_t ny, std::int64_t nx, std::uint64_t seed) {
  std::vector<float> out(static_cast<std::size_t>(ny * nx));
  constexpr std::int64_t kRows = 64;
  // Rounds up so that a short last block is kept: 100 rows give 2 blocks, the second holding rows
  // 64 to 99.
  const std::int64_t nblocks = (ny + kRows - 1) / kRows;
#pragma omp parallel for schedule(static)
  for (std::int64_t b = 0; b < nblocks; ++b) {
    // The seed depends on the block, not on the thread that runs it; the unsigned product may
    // wrap, which is well defined.
    std::mt19937_64 gen(seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(b));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::int64_t end = std::min(ny, (b + 1) * kRows) * nx;
    for (std::int64_t i = b * kRows * nx; i < end; ++i) out[static_cast<std::size_t>(i)] = normal(gen);
  }
  return out;
}

// Forward and inverse transforms of one (ny, nx) image.
class ImageFft {
 public:
  ImageFft(std::int64_t ny, std::int64_t nx)
      : ny_(ny), nx_(nx), real_(fftwf_alloc_real(ny * nx)), cplx_(fftwf_alloc_complex(ny * (nx / 2 + 1))) {
    fftwf_init_threads();
    fftwf_plan_with_nthreads(omp_get_max_threads());
    fwd_ = fftwf_plan_dft_r2c_2d(int(ny), int(nx), real_, cplx_, FFTW_ESTIMATE);
    inv_ = fftwf_plan_dft_c2r_2d(int(ny), int(nx), cplx_, real_, FFTW_ESTIMATE);
  }
  ~ImageFft() {
    fftwf_destroy_plan(fwd_);
    fftwf_destroy_plan(inv_);
    fftwf_free(real_);
    fftwf_free(cplx_);
  }
  // The object owns raw buffers and plans, so a copy would free them twice.
  ImageFft(const ImageFft&) = delete;
  ImageFft& operator=(const ImageFft&) = delete;

  std::vector<cfloat> forward(const std::vector<float>& img) {
    std::copy(img.begin(), img.end(), real_);
    fftwf_execute(fwd_);
    auto* c = reinterpret_cast<cfloat*>(cplx_);
    // Returns a copy because the inverse overwrites cplx_; the caller can then filter the same
    // spectrum repeatedly.
    return std::vector<cfloat>(c, c + ny_ * (nx_ / 2 + 1));
  }
  // Inverse of a spectrum filtered by `filter` (one real factor per sample),
  // normalised so that white noise of unit variance keeps the filter's power.
  const float* inverse_filtered(const std::vector<cfloat>& spec, const std::vector<float>& filter) {
    auto* c = reinterpret_cast<cfloat*>(cplx_);
    const float norm = 1.0f / static_cast<float>(std::sqrt(double(ny_) * double(nx_)));
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(spec.size()); ++k)
      c[k] = spec[std::size_t(k)] * (filter[std::size_t(k)] * norm);
    fftwf_execute(inv_);
    // Points into the object's own buffer: the next forward or inverse call overwrites it, and it
    // dies with the object.
    return real_;
  }

 private:
  std::int64_t ny_, nx_;
  float* real_;
  fftwf_complex* cplx_;
  fftwf_plan fwd_, inv_;
};

struct SpectrumGrid {
  std::vector<float> s2;     // squared frequency, 1/Angstrom^2
  std::vector<float> cos2t;  // cos and sin of twice the angle from the x axis toward y
  std::vector<float> sin2t;
};

SpectrumGrid spectrum_grid(std::int64_t ny, std::int64_t nx, double psize) {
  // A real image needs only the nx / 2 + 1 non-negative x frequencies; this layout must match the
  // one ImageFft uses.
  const std::int64_t nc = nx / 2 + 1;
  SpectrumGrid g;
  g.s2.resize(std::size_t(ny * nc));
  g.cos2t.resize(g.s2.size());
  g.sin2t.resize(g.s2.size());
  for (std::int64_t i = 0; i < ny; ++i) {
    // Rows past the middle hold negative frequencies: with ny = 8, row 4 stays 4 and row 5 becomes
    // -3.
    const double fy = double(i <= ny / 2 ? i : i - ny) / (double(ny) * psize);
    for (std::int64_t j = 0; j < nc; ++j) {
      const double fx = double(j) / (double(nx) * psize);
      const double t = std::atan2(fy, fx);
      const std::size_t k = std::size_t(i * nc + j);
      g.s2[k] = float(fx * fx + fy * fy);
      g.cos2t[k] = float(std::cos(2 * t));
      g.sin2t[k] = float(std::sin(2 * t));
    }
  }
  return g;
}

}  // namespace

Astigmatism astigmatism_terms(const SimulatedMicrograph& s) {
  // The defocus swings by half the difference either side of the mean: astigmatism 200 at angle 0
  // gives dfxx = 100, so df + 100 along x and df - 100 along y.
  const double half = 0.5 * s.astigmatism;
  return {half * std::cos(2 * s.angast), half * std::sin(2 * s.angast)};
}

double local_defocus(const SimulatedMicrograph& s, double x, double y) {
  return s.df + s.ddf_dx * (x - 0.5 * double(s.nx)) + s.ddf_dy * (y - 0.5 * double(s.ny));
}

NdArray<float> simulate_micrograph(const SimulatedMicrograph& s) {
  const std::int64_t ny = s.ny, nx = s.nx;
  ImageFft fft(ny, nx);
  const SpectrumGrid g = spectrum_grid(ny, nx, s.psize);
  const std::size_t nspec = g.s2.size();
  const newctf::ChiConsts k = newctf::get_chi_consts(s.akv, s.cs, s.wgh, s.phase_shift);
  const Astigmatism ast = astigmatism_terms(s);

  NdArray<float> mic(Shape{ny, nx});

  // Smooth background plus white floor, from its own noise.
  std::vector<float> filter(nspec);
  for (std::size_t q = 0; q < nspec; ++q) {
    const double f2 = double(s.background_falloff) * s.background_falloff;
    // The filter scales amplitudes, hence the square root of the wanted power. The defaults give
    // sqrt(0.5 + 0.05), about 0.74, at zero frequency.
    filter[q] = float(std::sqrt(s.background / (1.0 + g.s2[q] / f2) + s.noise_floor));
  }
  {
    // Odd seeds serve the background and even ones the CTF part, so the two fields never share a
    // seed.
    const float* bg = fft.inverse_filtered(fft.forward(white_noise(ny, nx, 2 * s.seed + 1)), filter);
    std::copy(bg, bg + ny * nx, mic.ptr());
  }

  // CTF-modulated part: one filtered image per defocus level, each added with
  // a hat weight around its level.
  const double corner = std::abs(s.ddf_dx) * 0.5 * double(nx) + std::abs(s.ddf_dy) * 0.5 * double(ny);
  const double lo = s.df - corner, hi = s.df + corner;
  // Keeps the spacing at or below kLevelStep: a gradient of 0.1 along x over 1024 pixels spans
  // 102.4, giving 4 levels about 34.1 apart. Without a gradient there is one level, handled apart
  // below to avoid dividing by zero.
  const int nlevels = std::max(1, int(std::ceil((hi - lo) / kLevelStep)) + 1);
  // All levels filter this same noise, so neighbouring images add coherently; independent noise
  // would lose power halfway between levels.
  const std::vector<cfloat> W = fft.forward(white_noise(ny, nx, 2 * s.seed));
  for (int level = 0; level < nlevels; ++level) {
    const double dfl = nlevels == 1 ? s.df : lo + level * (hi - lo) / (nlevels - 1);
    const double step = nlevels == 1 ? 1.0 : (hi - lo) / (nlevels - 1);
#pragma omp parallel for schedule(static)
    for (std::size_t q = 0; q < nspec; ++q) {
      const double s2 = g.s2[q];
      const double dfq = dfl + ast.dfxx * g.cos2t[q] + ast.dfxy * g.sin2t[q];
      const double chi = k.CTF2 * dfq * s2 + k.CTF4 * s2 * s2 + k.chi_offset;
      const double env = std::exp(-s.bfactor * s2 / 4.0);
      filter[q] = float(std::sqrt(s.signal) * env * -std::sin(chi));
    }
    const float* img = fft.inverse_filtered(W, filter);
#pragma omp parallel for schedule(static)
    for (std::int64_t y = 0; y < ny; ++y) {
      for (std::int64_t x = 0; x < nx; ++x) {
        // Weights fall linearly to zero one step away, so the two levels around a pixel sum to
        // one: a quarter of the way between them gives 0.75 and 0.25.
        const double w = nlevels == 1 ? 1.0
                                      : std::max(0.0, 1.0 - std::abs(local_defocus(s, double(x), double(y)) - dfl) / step);
        if (w > 0.0) mic.at(y, x) += float(w) * img[y * nx + x];
      }
    }
  }
  return mic;
}

}  // namespace patchctf::testing
