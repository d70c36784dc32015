// Exposes the fit assessment and the EPA sum stage to pytest, for comparisons
// with NumPy and SciPy. Engines are those of cuda_core.EngineBaseThread.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "convert.hpp"
#include "driver/assessment.hpp"
#include "errors_py.hpp"
#include "patch_fit_2d/assessment.hpp"

namespace py = pybind11;
using namespace patchctf;

namespace {

// Keeps Python's int/float distinction in the Num: 2 becomes an integer Num, 2.0 a real one. The
// int test must come first, because an int would also cast to double. A bool is a Python int, so
// True takes the integer branch, while a NumPy integer scalar is not one and becomes real.
Num num(py::handle v) {
  if (py::isinstance<py::int_>(v)) return Num::integer(v.cast<std::int64_t>());
  return Num::real(v.cast<double>());
}

}  // namespace

PYBIND11_MODULE(_assessment_testing, m) {
  pyerr::register_translators();
  // pybind11 can convert a shared_ptr<Engine> argument only once some module has registered that
  // type; without this import the engine functions below would reject their ET with a TypeError.
  py::module_::import("morvaleth2_compute.engine.cuda_core");  // the engine type

  // CTF_trim and BGINT are taken as float64, EPA_trim as float32.
  m.def("compute_cc_fit", [](py::handle CTF_trim, py::handle EPA_trim, py::handle BGINT,
                             float scale, std::int64_t sigma, bool do_cbrt) {
    return pyconv::to_numpy(patch_fit_2d::compute_cc_fit(pyconv::vector_from_numpy<double>(CTF_trim), pyconv::vector_from_numpy<float>(EPA_trim),
                                            pyconv::vector_from_numpy<double>(BGINT), scale, sigma, do_cbrt));
  }, py::arg("CTF_trim"), py::arg("EPA_trim"), py::arg("BGINT"), py::arg("scale"),
     py::arg("sigma") = 5, py::arg("do_cbrt") = false);

  m.def("get_ice_thickness_rel", [](py::handle f, py::handle bg, py::handle env) {
    return patch_fit_2d::get_ice_thickness_rel(pyconv::vector_from_numpy<double>(f), pyconv::vector_from_numpy<double>(bg), pyconv::vector_from_numpy<double>(env));
  });

  m.def("convert_df_ast", [](double DFT, double dfxx, double dfxy) {
    const Astigmatism a = convert_df_ast(DFT, dfxx, dfxy);
    // A plain tuple, in the order df1, df2, angle in radians, spares registering Astigmatism as a
    // Python type.
    return py::make_tuple(a.df1_A, a.df2_A, a.angast_rad);
  });

  m.def("fit_resolution", [](py::handle f, py::handle CC, double extent_align, std::int64_t run) {
    return fit_resolution(pyconv::vector_from_numpy<double>(f), pyconv::vector_from_numpy<double>(CC), extent_align, run);
  }, py::arg("freqs_trim"), py::arg("CC"), py::arg("extent_align"), py::arg("run") = kCcWindow);

  // The argument passes through num, so tests can tell cs = 0 from cs = 0.0.
  m.def("zero_cs", [](py::handle cs) { return zero_cs(num(cs)); });

  m.def("request_epa_buffers", [](std::shared_ptr<Engine> ET, std::int64_t N_patch,
                                  std::int64_t N_P) { request_epa_buffers(*ET, N_patch, N_P); });

  // The context holds only what the EPA sum reads.
  m.def("compute_patch_epa", [](std::shared_ptr<Engine> ET, py::handle akv, py::handle cs,
                                py::handle wgh, float scale, py::handle DF, double dfxx,
                                double dfxy, double phase_shift, double DFT, bool zero_cs,
                                double extent_align, std::int64_t trimmin) {
    // Built afresh on each call, so no settings carry over between tests. A further field read by
    // the EPA sum must also be set here, or it keeps its default.
    PatchCtfContext ctx;
    ctx.ET = ET;
    ctx.akv = num(akv);
    ctx.cs = num(cs);
    ctx.wgh = num(wgh);
    ctx.scale = scale;
    // Here zero_cs is the caller's flag, which hides the function of that name; it is not derived
    // from cs.
    return pyconv::to_numpy(compute_patch_epa(*ET, ctx, pyconv::vector_from_numpy<double>(DF), dfxx, dfxy, phase_shift,
                                              DFT, zero_cs, extent_align, trimmin));
  });

  m.def("average_patch_pow_fspace_2D", [](std::shared_ptr<Engine> ET) {
    // The engine is the sole argument, so the data to average has to be in place on that same ET
    // before the call.
    return pyconv::to_numpy(average_patch_pow_fspace_2D(*ET));
  });
}
