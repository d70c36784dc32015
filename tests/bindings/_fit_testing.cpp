// Exposes the 2D fit to pytest on a context built from given arrays, so that
// its minimisation can be followed against SciPy's on a NumPy transcription
// of the objective.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "errors_py.hpp"
#include "patch_fit_2d/patch_fit_2d.hpp"

namespace py = pybind11;
using namespace patchctf;
using cfloat = std::complex<float>;

namespace {

template <class T>
void upload(Engine& ET, const char* name, py::handle obj) {
  const NdArray<T> h = pyconv::from_numpy<T>(obj);
  ET.ensure_allocated(name, h.shape, dtype_of<T>()).set(h);
}

// The nine-pass fit (each evaluation through the package kernel) from the
// start (splDF, dfxx, dfxy, phase_shift): the fitted values, the
// minimiser's record and every vector at which it evaluated the objective,
// in order.
py::dict fit_2d(py::handle framedata, py::handle truncfreqs, py::handle truncBG2D,
                py::handle truncENV2D, float scale, py::handle pos_raw, py::tuple gridshape,
                double akv, double cs, double wgh, py::handle splDF, double dfxx, double dfxy,
                double phase_shift, bool do_phase_shift) {
  PatchCtfContext ctx;
  ctx.ET = std::make_shared<Engine>();
  Engine& ET = *ctx.ET;
  upload<cfloat>(ET, "framedata", framedata);
  upload<float>(ET, "truncfreqs", truncfreqs);
  upload<float>(ET, "truncBG2D", truncBG2D);
  upload<float>(ET, "truncENV2D", truncENV2D);
  ctx.pos_raw = pyconv::from_numpy<std::int32_t>(pos_raw);
  ctx.N_P = ctx.pos_raw.shape.at(0);
  for (const char* name : {"AB", "AA", "BB", "DF"})
    ET.ensure_allocated(name, {ctx.N_P}, DType::Float32);
  for (auto v : gridshape) ctx.gridshape.push_back(v.cast<std::int64_t>());
  ctx.akv = Num::real(akv);
  ctx.cs = Num::real(cs);
  ctx.wgh = Num::real(wgh);
  ctx.scale = scale;
  ctx.write_stdout = [](const std::string&) {};

  std::vector<double> visited;
  std::int64_t n_visited = 0;
  const auto record = [&](std::span<const double> u) {
    visited.insert(visited.end(), u.begin(), u.end());
    ++n_visited;
  };
  const patch_fit_2d::Fit2DResult r =
      patch_fit_2d::do_fit_2D_ctf_patches(ctx, pyconv::from_numpy<double>(splDF), dfxx, dfxy,
                                          phase_shift, do_phase_shift, /*fused=*/false, record);
  const auto n = n_visited == 0 ? 0 : static_cast<std::int64_t>(visited.size()) / n_visited;

  py::dict out;
  out["splDF"] = pyconv::to_numpy(r.splDF);
  out["dfxx"] = r.dfxx;
  out["dfxy"] = r.dfxy;
  out["phase_shift"] = r.phase_shift;
  out["funcalls"] = r.optinfo.funcalls;
  out["nit"] = r.optinfo.nit;
  out["task"] = r.optinfo.task;
  out["grad"] = pyconv::to_numpy(r.optinfo.grad);
  out["evaluated"] = pyconv::to_numpy(NdArray<double>({n_visited, n}, std::move(visited)));
  return out;
}

}  // namespace

PYBIND11_MODULE(_fit_testing, m) {
  pyerr::register_translators();
  m.def("fit_2d", &fit_2d, py::arg("framedata"), py::arg("truncfreqs"), py::arg("truncBG2D"),
        py::arg("truncENV2D"), py::arg("scale"), py::arg("pos_raw"), py::arg("gridshape"),
        py::arg("akv"), py::arg("cs"), py::arg("wgh"), py::arg("splDF"), py::arg("dfxx"),
        py::arg("dfxy"), py::arg("phase_shift"), py::arg("do_phase_shift"));
}
