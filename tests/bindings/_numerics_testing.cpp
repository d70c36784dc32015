// Exposes the numerics library to pytest for comparisons with NumPy and SciPy.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "convert.hpp"
#include "errors_py.hpp"
#include "numerics/filters.hpp"
#include "numerics/interpolate.hpp"
#include "numerics/lbfgsb.hpp"
#include "numerics/linalg.hpp"
#include "numerics/rbf.hpp"
#include "numerics/statistics.hpp"
#include "numerics/window.hpp"

namespace py = pybind11;
using namespace patchctf;

namespace {

// Maps the mode string to the rule interp1d hands to the library. fill_value is read for "fill"
// alone and ignored for the other two modes. A string outside the three throws ValueError instead
// of falling back to a default, so a typo in a test cannot select some other rule unnoticed.
numerics::OutOfRange out_of_range(const std::string& mode, double fill_value) {
  if (mode == "error") return numerics::OutOfRange::error();
  if (mode == "fill") return numerics::OutOfRange::fill(fill_value);
  if (mode == "extrapolate") return numerics::OutOfRange::extrapolate();
  throw ValueError("unknown out-of-range mode " + mode);
}

}  // namespace

PYBIND11_MODULE(_numerics_testing, m) {
  pyerr::register_translators();

  // y of dtype float32 takes the float32 overload, anything else float64.
  m.def("interp1d", [](py::handle x, py::array y, py::handle x_new, const std::string& mode,
                       double fill_value) {
    // The rule is resolved before the arrays are converted, so an unknown mode is reported first.
    const auto rule = out_of_range(mode, fill_value);
    const auto xs = pyconv::vector_from_numpy<double>(x);
    const auto qs = pyconv::vector_from_numpy<double>(x_new);
    // The dtype of y alone picks the overload, while abscissae and queries are double in both. y
    // is declared py::array so that its dtype can be read, which means pybind11 refuses a plain
    // list here.
    if (y.dtype().equal(py::dtype::of<float>()))
      return pyconv::to_numpy(numerics::interp1d(xs, pyconv::vector_from_numpy<float>(y), qs, rule));
    return pyconv::to_numpy(numerics::interp1d(xs, pyconv::vector_from_numpy<double>(y), qs, rule));
  }, py::arg("x"), py::arg("y"), py::arg("x_new"), py::arg("mode") = "error",
     py::arg("fill_value") = 0.0);

  // float32 input takes the float32 overload, anything else float64.
  m.def("gaussian_filter1d", [](py::array input, double sigma) -> py::array {
    // The result keeps the precision of the overload that made it, so a float32 input can be
    // compared with a float32 computation.
    if (input.dtype().equal(py::dtype::of<float>()))
      return pyconv::to_numpy(numerics::gaussian_filter1d(pyconv::vector_from_numpy<float>(input), sigma));
    return pyconv::to_numpy(numerics::gaussian_filter1d(pyconv::vector_from_numpy<double>(input), sigma));
  });

  m.def("convolve", [](py::handle input, py::handle weights) {
    return pyconv::to_numpy(numerics::convolve(pyconv::vector_from_numpy<double>(input), pyconv::vector_from_numpy<double>(weights)));
  });

  m.def("hamming", [](std::int64_t M) { return pyconv::to_numpy(numerics::hamming(M)); });

  // Works on float32 values only, hence no dtype branch as in interp1d.
  m.def("median", [](py::handle values) { return numerics::median(pyconv::vector_from_numpy<float>(values)); });

  m.def("eig", [](py::handle a) {
    const auto v = pyconv::vector_from_numpy<double>(a);
    // Only the element count is checked. It guards the reads v[0] to v[3] below.
    if (v.size() != 4) throw ValueError("a 2x2 matrix is required");
    Eigen::Matrix2d mat;
    // Eigen's comma initialiser fills row by row, matching NumPy's C order: (1, 2, 3, 4) puts 2 at
    // mat(0, 1) and 3 at mat(1, 0).
    mat << v[0], v[1], v[2], v[3];
    const auto e = numerics::eig(mat);
    // Written out element by element in row order, because Eigen stores matrices column by column
    // by default and a raw copy of such a buffer would arrive transposed. Element [i, j] in Python
    // is e.vectors(i, j).
    std::vector<double> vectors = {e.vectors(0, 0), e.vectors(0, 1), e.vectors(1, 0), e.vectors(1, 1)};
    return py::make_tuple(pyconv::to_numpy(std::vector<double>{e.values(0), e.values(1)}),
                          pyconv::to_numpy(NdArray<double>({2, 2}, std::move(vectors))));
  });

  // The interpolant is built from the nodes anew on each call and then evaluated at x, so no state
  // passes between calls.
  m.def("rbf_thin_plate", [](py::handle nodes, py::handle values, py::handle x) {
    const numerics::ThinPlateRbf rbf(pyconv::vector_from_numpy<double>(nodes), pyconv::vector_from_numpy<double>(values));
    return pyconv::to_numpy(rbf(pyconv::vector_from_numpy<double>(x)));
  });

  m.def("rbf", [](py::handle nodes, py::handle values, py::handle x, const std::string& function) {
    const numerics::Rbf rbf(pyconv::vector_from_numpy<double>(nodes), pyconv::vector_from_numpy<double>(values), function);
    return pyconv::to_numpy(rbf(pyconv::vector_from_numpy<double>(x)));
  });

  // func(x) returns (f, g) like the objective of fmin_l_bfgs_b; callback(x)
  // sees every iterate. Returns (x, f, info) with SciPy's keys in info.
  m.def("fmin_l_bfgs_b", [](py::function func, py::handle x0, int m_, double factr, double pgtol,
                            int maxfun, int maxiter, py::object callback) {
    // The keyword defaults at the end of this binding are read from a default-constructed
    // LbfgsbOptions, so an omitted argument leaves its field at the library's own value.
    numerics::LbfgsbOptions opt;
    opt.m = m_;
    opt.factr = factr;
    opt.pgtol = pgtol;
    opt.maxfun = maxfun;
    opt.maxiter = maxiter;
    // Adapts the Python function to the solver's interface: the value is returned, the gradient
    // written into the solver's span. x is copied into a fresh vector, so the function does not
    // receive a view of the solver's own buffer. Capturing by reference is enough because the
    // objective is used only during the call below.
    numerics::LbfgsbObjective objective = [&](std::span<const double> x, std::span<double> grad) {
      py::tuple fg = func(pyconv::to_numpy(std::vector<double>(x.begin(), x.end())));
      const auto g = pyconv::vector_from_numpy<double>(fg[1]);
      // Must precede the copy: a longer gradient would be written past the end of grad, and a
      // shorter one would leave old entries in its tail.
      if (g.size() != grad.size()) throw ValueError("gradient of the wrong length");
      std::copy(g.begin(), g.end(), grad.begin());
      return fg[0].cast<double>();
    };
    // Stays empty when Python passes None, and is handed to the solver in that state.
    numerics::LbfgsbCallback cb;
    if (!callback.is_none())
      cb = [&](std::span<const double> x) { callback(pyconv::to_numpy(std::vector<double>(x.begin(), x.end()))); };
    const auto r = numerics::fmin_l_bfgs_b(objective, pyconv::vector_from_numpy<double>(x0), opt, cb);
    py::dict info;
    info["grad"] = pyconv::to_numpy(r.info.grad);
    info["task"] = r.info.task;
    info["funcalls"] = r.info.funcalls;
    info["nit"] = r.info.nit;
    // Converted to int so that Python gets a plain number, as in SciPy's info dictionary.
    info["warnflag"] = static_cast<int>(r.info.warnflag);
    return py::make_tuple(pyconv::to_numpy(r.x), r.f, info);
  }, py::arg("func"), py::arg("x0"), py::arg("m") = numerics::LbfgsbOptions{}.m,
     py::arg("factr") = numerics::LbfgsbOptions{}.factr,
     py::arg("pgtol") = numerics::LbfgsbOptions{}.pgtol,
     py::arg("maxfun") = numerics::LbfgsbOptions{}.maxfun,
     py::arg("maxiter") = numerics::LbfgsbOptions{}.maxiter, py::arg("callback") = py::none());
}
