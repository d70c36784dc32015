// Exposes the spline weights to pytest for a comparison with SciPy's B-splines.
#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "platform/sigproc.hpp"

namespace py = pybind11;
using namespace patchctf;

PYBIND11_MODULE(_sigproc_testing, m) {
  m.def("spline_diff_traj", [](py::tuple gridshape, py::tuple splshape, py::handle pos) {
    Shape gs, ss;
    for (auto v : gridshape) gs.push_back(v.cast<std::int64_t>());
    for (auto v : splshape) ss.push_back(v.cast<std::int64_t>());
    return pyconv::to_numpy(sigproc::spline_diff_traj(gs, ss, pyconv::from_numpy<std::int32_t>(pos)));
  });
}
