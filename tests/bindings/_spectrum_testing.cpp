// Exposes the spectrum background, envelope, 1D score and radial maps to
// pytest, for comparisons with NumPy and SciPy transcriptions of the same steps.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "convert.hpp"
#include "errors_py.hpp"
#include "platform/newctf.hpp"
#include "spectrum_1d/spectrum_1d.hpp"

namespace py = pybind11;
using namespace patchctf;
namespace s1d = patchctf::spectrum_1d;

namespace {

// The array check comes first because the dtype can be read only from a NumPy array. A list or a
// Python number gives false and so takes the float64 overload.
bool is_float32(py::handle a) {
  return py::isinstance<py::array>(a) &&
         py::reinterpret_borrow<py::array>(a).dtype().equal(py::dtype::of<float>());
}

// float64 values that are exactly float32 values, as a float32 array.
py::array_t<float> narrow(const std::vector<double>& v) {
  // Each value is cast to float. This loses nothing only under the condition stated above, which
  // the caller has to ensure.
  return pyconv::to_numpy(std::vector<float>(v.begin(), v.end()));
}

// A context with just the three optical constants set and the other fields at their defaults, for
// functions that take a context but are tested without an engine.
PatchCtfContext optics(double akv, double cs, double wgh) {
  PatchCtfContext ctx;
  ctx.akv = Num::real(akv);
  ctx.cs = Num::real(cs);
  ctx.wgh = Num::real(wgh);
  return ctx;
}

}  // namespace

PYBIND11_MODULE(_spectrum_testing, m) {
  pyerr::register_translators();

  // The frequencies go in as float64 and the spectrum as float32. The other bindings here that
  // take a spectrum without a dtype branch do the same.
  m.def("estimate_bg_hack", [](py::handle freqs, py::handle psa) {
    return pyconv::to_numpy(s1d::estimate_bg_hack(pyconv::vector_from_numpy<double>(freqs), pyconv::vector_from_numpy<float>(psa)));
  });

  m.def("two_sided_relu", [](py::handle x, double neg, double pos) {
    return pyconv::to_numpy(s1d::two_sided_relu(pyconv::vector_from_numpy<double>(x), neg, pos));
  });

  m.def("get_env", [](py::handle freqs, py::handle splE) {
    const auto f = pyconv::vector_from_numpy<double>(freqs);
    // Not const, so that both buffers can be moved out below.
    auto line = s1d::get_env(f, pyconv::vector_from_numpy<double>(splE));
    // dE is one flat buffer of 2n values, read as two rows in C order: with n = 3, dE[3] becomes
    // element [1, 0].
    const auto n = static_cast<std::int64_t>(f.size());
    return py::make_tuple(pyconv::to_numpy(std::move(line.E)),
                          pyconv::to_numpy(NdArray<double>({2, n}, std::move(line.dE))));
  });

  // V of dtype float32 takes the float32 overload, anything else float64.
  m.def("obj_1D_envelope", [](py::handle freqs, py::handle V, py::handle splE, double neg,
                              double pos) {
    const auto f = pyconv::vector_from_numpy<double>(freqs);
    const auto p = pyconv::vector_from_numpy<double>(splE);
    // Both overloads return a ValueGrad, which lets one conditional choose between them. Only V
    // changes precision; frequencies and spline parameters stay float64.
    const s1d::ValueGrad vg = is_float32(V) ? s1d::obj_1D_envelope(f, pyconv::vector_from_numpy<float>(V), p, neg, pos)
                                            : s1d::obj_1D_envelope(f, pyconv::vector_from_numpy<double>(V), p, neg, pos);
    // The gradient is copied into a vector, the form to_numpy is given throughout this module, and
    // follows the value as in SciPy's (f, g) convention.
    return py::make_tuple(vg.value, pyconv::to_numpy(std::vector<double>(vg.grad.begin(), vg.grad.end())));
  }, py::arg("freqs"), py::arg("V"), py::arg("splE"), py::arg("neg") = -0.05, py::arg("pos") = 1.0);

  m.def("estimate_env_spline", [](py::handle freqs, py::handle V, std::int64_t trimlen) {
    return pyconv::to_numpy(s1d::estimate_env_spline(pyconv::vector_from_numpy<double>(freqs), pyconv::vector_from_numpy<float>(V), trimlen));
  });

  m.def("obj_1D_df", [](py::handle freqs, py::handle PS, py::handle ENV, double df, double ps,
                        double akv, double cs, double wgh) {
    // The context is rebuilt on each call from the constants given, so successive calls cannot
    // influence one another.
    return s1d::obj_1D_df(optics(akv, cs, wgh), pyconv::vector_from_numpy<double>(freqs), pyconv::vector_from_numpy<float>(PS),
                          pyconv::vector_from_numpy<double>(ENV), df, ps);
  });

  // The scores of a whole grid from one set of band terms, as the search runs.
  m.def("score_1d_grid", [](py::handle freqs, py::handle PS, py::handle ENV, py::handle dfs,
                            py::handle pss, double akv, double cs, double wgh) {
    // The terms depend on the frequencies and the optics but not on defocus or phase, so one set
    // serves the whole grid.
    const auto t = s1d::ctf_1d_terms(pyconv::vector_from_numpy<double>(freqs), akv, cs, wgh);
    const auto ps = pyconv::vector_from_numpy<float>(PS);
    const auto env = pyconv::vector_from_numpy<double>(ENV);
    const auto d = pyconv::vector_from_numpy<double>(dfs), p = pyconv::vector_from_numpy<double>(pss);
    std::vector<double> out;
    // Defocus is the outer loop and phase the inner one, which is the C order that the shape below
    // relies on. With 2 defoci and 3 phases, the pair (1, 2) is pushed last, as element 1 * 3 + 2
    // = 5. Swapping the loops would scramble the grid without any error.
    for (double df : d)
      for (double phase : p) out.push_back(s1d::score_1d(t, ps, env, df, phase));
    // Taken from the inputs, not from out, so an empty list of defoci still gives the shape (0,
    // number of phases).
    const auto nd = static_cast<std::int64_t>(d.size()), np_ = static_cast<std::int64_t>(p.size());
    return pyconv::to_numpy(NdArray<double>({nd, np_}, std::move(out)));
  });

  // Takes the frequencies as an NdArray, which carries a shape, unlike the flat vectors used by
  // most bindings here.
  m.def("compute_ctf", [](py::handle freqs, double akv, double cs, double wgh, double df,
                          double ps) {
    return pyconv::to_numpy(
        newctf::compute_ctf(pyconv::from_numpy<double>(freqs), akv, cs, wgh, df, ps));
  });

  m.def("ctf_zeros", [](double fmin, double fmax, double akv, double cs, double wgh, double df,
                        double ps, double offset, double scale) {
    return pyconv::to_numpy(newctf::ctf_zeros(fmin, fmax, akv, cs, wgh, df, ps, offset, scale));
  });

  // float32 arrays when the values are float32 ones (the fallback branch).
  m.def("compute_BGINT_ENVINT", [](py::handle freqs, py::handle psa, double akv, double cs,
                                   double wgh, double DFT, double ps) -> py::tuple {
    const auto r = s1d::compute_BGINT_ENVINT(pyconv::vector_from_numpy<double>(freqs), pyconv::vector_from_numpy<float>(psa), akv, cs, wgh,
                                             DFT, ps);
    // The result holds its values as double in either case, and the flag tells which dtype they
    // stand for. Narrowing here lets a test compare the dtype as well as the numbers.
    if (r.float32_values) return py::make_tuple(narrow(r.BGINT), narrow(r.ENVINT));
    return py::make_tuple(pyconv::to_numpy(r.BGINT), pyconv::to_numpy(r.ENVINT));
  });

  // sig of dtype float32 takes the float32 overload, anything else float64.
  m.def("rotational_expand", [](py::handle radwns, py::handle sig, std::int64_t N) {
    // The radii are float64 for both overloads; the dtype of sig alone decides, as in
    // radial_profile_at.
    const auto r = pyconv::vector_from_numpy<double>(radwns);
    return pyconv::to_numpy(is_float32(sig) ? s1d::rotational_expand(r, pyconv::vector_from_numpy<float>(sig), N)
                                            : s1d::rotational_expand(r, pyconv::vector_from_numpy<double>(sig), N));
  });

  m.def("radial_profile_at", [](py::handle radwns, py::handle sig, py::handle radii) {
    const auto r = pyconv::vector_from_numpy<double>(radwns);
    // These are the radii at which the profile is wanted, as opposed to r, where sig is sampled.
    const auto q = pyconv::vector_from_numpy<double>(radii);
    return pyconv::to_numpy(is_float32(sig) ? s1d::radial_profile_at(r, pyconv::vector_from_numpy<float>(sig), q)
                               : s1d::radial_profile_at(r, pyconv::vector_from_numpy<double>(sig), q));
  });

  // x a Python number takes the single-value overload, anything else the vector one.
  m.def("untruncate", [](std::int64_t N_patch, py::handle truncmask, py::handle x) {
    // Only the patch size and the mask are filled in; the rest of the context stays at its
    // defaults.
    PatchCtfContext ctx;
    ctx.N_patch = N_patch;
    ctx.truncmask = pyconv::from_numpy<std::uint8_t>(truncmask);
    // Subclasses count too: numpy.float64 derives from Python's float and takes the single-value
    // path, whereas numpy.float32 does not and goes to the vector conversion.
    if (py::isinstance<py::float_>(x) || py::isinstance<py::int_>(x))
      return pyconv::to_numpy(s1d::untruncate(ctx, x.cast<double>()));
    return pyconv::to_numpy(s1d::untruncate(ctx, pyconv::vector_from_numpy<double>(x)));
  });

  // Without a basis the core's own default holds.
  m.def("get_spdiff", [](py::handle freqs, py::handle nodes, py::object function) {
    const auto f = pyconv::vector_from_numpy<double>(freqs);
    const auto r = pyconv::vector_from_numpy<double>(nodes);
    // Two separate calls, because leaving the argument out is the only way to get the C++ default
    // without repeating its name here. The cast to string runs only when a basis was given, so
    // None never reaches it.
    return pyconv::to_numpy(function.is_none() ? s1d::get_spdiff(f, r)
                                               : s1d::get_spdiff(f, r, function.cast<std::string>()));
  }, py::arg("freqs"), py::arg("rbf_nodes"), py::arg("function") = py::none());
}
