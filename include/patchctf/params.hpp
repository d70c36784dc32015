#pragma once
// The parameters of one estimation, in the entry's positional order, with
// their defaults. Numeric values keep their kind (integer or float), which
// decides the arithmetic where a parameter is divided or counted with.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"
#include "patchctf/num.hpp"

namespace patchctf {

// The micrograph of a call: pixels of its own, or a view of pixels that the
// caller keeps alive and unchanged until the call returns (the host's array,
// without a copy).
class Micrograph {
 public:
  Micrograph() = default;
  Micrograph(NdArray<float> pixels)  // NOLINT: implicit, takes the pixels over
      : own_(std::make_shared<const NdArray<float>>(std::move(pixels))), view_(*own_) {}
  static Micrograph borrowed(Shape shape, const float* pixels) {
    Micrograph m;
    m.view_ = NdView<float>(std::move(shape), pixels);
    return m;
  }
  const NdView<float>& view() const { return view_; }
  const Shape& shape() const { return view_.shape; }
  std::size_t ndim() const { return view_.ndim(); }

 private:
  std::shared_ptr<const NdArray<float>> own_;
  NdView<float> view_;
};

struct PatchCtfParams {
  Micrograph mic;                               // (ny, nx) micrograph
  Num psize_raw;                                // Angstrom per pixel
  Num akv;                                      // accelerating voltage, kV
  Num cs;                                       // spherical aberration, mm
  Num extent_patch = Num::integer(1000);        // patch extent, Angstrom
  Num patch_overlap = Num::real(0.5);           // patch spacing factor
  Num res_min_align = Num::integer(25);         // low-resolution end of the fit, Angstrom
  Num res_max_align = Num::integer(4);          // high-resolution end of the fit, Angstrom
  Num res_max_env = Num::integer(7);            // high-resolution end of the envelope band
  Num patchwindow_inrad = Num::real(0.2);       // window radii, fractions of the box half-side
  Num patchwindow_outrad = Num::real(0.99);
  Num wgh = Num::real(0.1);                     // amplitude contrast
  Num df_search_min = Num::integer(1000);       // 1D defocus grid, Angstrom (end excluded)
  Num df_search_max = Num::integer(40000);
  Num df_search_step = Num::integer(50);
  bool do_phase_shift_search = false;
  Num phase_shift_min = Num::integer(0);        // 1D phase grid, radians (end excluded)
  Num phase_shift_max = Num::real(M_PI);
  Num phase_shift_step = Num::real(5.0 * (M_PI / 180.0));
  bool do_phase_shift_refine = false;
  std::optional<Num> K_Y;                       // spline control points; derived when unset
  std::optional<Num> K_X;
  Num spline_step_A = Num::real(1200.0);        // control point spacing when derived, Angstrom
  std::optional<std::int64_t> cuda_dev;         // device index; unset = default device
  std::shared_ptr<Engine> ET;                   // engine to use; unset = a new one per call
  bool free_all_mem = true;                     // release plan and buffers at the end
  // Where the host's standard output goes (each 2D fit writes one line);
  // unset writes to std::cout.
  std::function<void(const std::string&)> write_stdout;
  // Whether the host checks assertions (it skips them when run optimised);
  // the spline's patch-count check is such an assertion.
  bool host_assertions = true;
};

}  // namespace patchctf
