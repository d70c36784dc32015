// morvaleth2_compute.jobs.ctf_estimation.patchctf: the host's face of the
// estimation. Binds the 26 parameters with the host's own rules and messages,
// carries each number into the core with its kind, and turns the core's
// result into the host's record.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdio>
#include <string>

#include "convert.hpp"
#include "errors_py.hpp"
#include "patchctf/patchctf.hpp"

namespace py = pybind11;
using namespace patchctf;

namespace {

constexpr std::size_t kNumParams = 26;
constexpr std::size_t kNumRequired = 4;
constexpr std::array<const char*, kNumParams> kNames = {
    "mic", "psize_raw", "akv", "cs", "extent_patch", "patch_overlap", "res_min_align",
    "res_max_align", "res_max_env", "patchwindow_inrad", "patchwindow_outrad", "wgh",
    "df_search_min", "df_search_max", "df_search_step", "do_phase_shift_search",
    "phase_shift_min", "phase_shift_max", "phase_shift_step", "do_phase_shift_refine", "K_Y",
    "K_X", "spline_step_A", "cuda_dev", "ET", "free_all_mem"};

py::object num_to_py(Num v) {
  if (v.is_int()) return py::int_(v.as_int());
  return py::float_(v.as_double());
}

// The 22 defaults, in parameter order, from the core's defaults.
py::tuple make_defaults() {
  const PatchCtfParams d;
  return py::make_tuple(
      num_to_py(d.extent_patch), num_to_py(d.patch_overlap), num_to_py(d.res_min_align),
      num_to_py(d.res_max_align), num_to_py(d.res_max_env), num_to_py(d.patchwindow_inrad),
      num_to_py(d.patchwindow_outrad), num_to_py(d.wgh), num_to_py(d.df_search_min),
      num_to_py(d.df_search_max), num_to_py(d.df_search_step), py::bool_(d.do_phase_shift_search),
      num_to_py(d.phase_shift_min), num_to_py(d.phase_shift_max), num_to_py(d.phase_shift_step),
      py::bool_(d.do_phase_shift_refine), py::none(), py::none(), num_to_py(d.spline_step_A),
      py::none(), py::none(), py::bool_(d.free_all_mem));
}

[[noreturn]] void raise_type_error(const std::string& msg) {
  throw py::type_error(msg);
}

std::string positional_message(const char* bound, std::size_t n, std::size_t given) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                "patchctf", bound, n, n == 1 ? "" : "s", given);
  return buf;
}

// Binds positional and keyword values to the 26 parameters, with the
// host's messages for a bad call; unset parameters take their defaults.
std::array<py::object, kNumParams> bind_arguments(const py::args& args, const py::kwargs& kwargs,
                                                  const py::tuple& defaults) {
  if (args.size() > kNumParams) raise_type_error(positional_message("at most", kNumParams, args.size()));
  std::array<py::object, kNumParams> values;
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) raise_type_error("patchctf() keywords must be strings");
    const std::string key = py::cast<std::string>(item.first);
    std::size_t idx = kNumParams;
    for (std::size_t i = 0; i < kNumParams; ++i)
      if (key == kNames[i]) idx = i;
    if (idx == kNumParams)
      raise_type_error("patchctf() got an unexpected keyword argument '" + key + "'");
    if (values[idx]) raise_type_error("patchctf() got multiple values for keyword argument '" + key + "'");
    values[idx] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (std::size_t i = 0; i < kNumRequired; ++i)
    if (!values[i]) raise_type_error(positional_message("at least", kNumRequired, i));
  for (std::size_t i = kNumRequired; i < kNumParams; ++i)
    if (!values[i]) values[i] = defaults[i - kNumRequired];
  return values;
}

// A number with its kind: integers (anything with __index__, bool included)
// stay integers, everything else convertible to float is a float.
Num to_num(const py::object& v, const char* name) {
  if (PyIndex_Check(v.ptr())) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    long long x = PyLong_AsLongLong(i.ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Num::integer(x);
  }
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type_error(std::string("patchctf() argument '") + name + "' must be a number, not '" +
                     Py_TYPE(v.ptr())->tp_name + "'");
  }
  return Num::real(d);
}

std::optional<Num> to_optional_num(const py::object& v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return to_num(v, name);
}

bool truth(const py::object& v) {
  int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// The micrograph as float32 (ny, nx); another number of axes fails as the
// host's unpacking of its shape would.
// The returned view shows the pixels of `keep`, which the caller holds until
// the call has returned: a float32 C-ordered array is used without a copy.
Micrograph to_micrograph(const py::object& mic, py::array& keep) {
  py::module_ np = py::module_::import("numpy");
  py::array arr = np.attr("asarray")(mic);
  const auto nd = arr.ndim();
  if (nd > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (nd < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(nd) + ")");
  keep = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float32"));
  Shape shape(keep.shape(), keep.shape() + keep.ndim());
  return Micrograph::borrowed(std::move(shape), static_cast<const float*>(keep.data()));
}

PatchCtfParams to_params(const std::array<py::object, kNumParams>& v, py::array& mic_pixels) {
  PatchCtfParams p;
  p.mic = to_micrograph(v[0], mic_pixels);
  Num* nums[] = {&p.psize_raw, &p.akv, &p.cs, &p.extent_patch, &p.patch_overlap,
                 &p.res_min_align, &p.res_max_align, &p.res_max_env, &p.patchwindow_inrad,
                 &p.patchwindow_outrad, &p.wgh, &p.df_search_min, &p.df_search_max,
                 &p.df_search_step};
  for (std::size_t i = 0; i < std::size(nums); ++i) *nums[i] = to_num(v[i + 1], kNames[i + 1]);
  p.do_phase_shift_search = truth(v[15]);
  p.phase_shift_min = to_num(v[16], kNames[16]);
  p.phase_shift_max = to_num(v[17], kNames[17]);
  p.phase_shift_step = to_num(v[18], kNames[18]);
  p.do_phase_shift_refine = truth(v[19]);
  p.K_Y = to_optional_num(v[20], kNames[20]);
  p.K_X = to_optional_num(v[21], kNames[21]);
  p.spline_step_A = to_num(v[22], kNames[22]);
  if (!v[23].is_none()) {
    if (!PyIndex_Check(v[23].ptr()) || PyBool_Check(v[23].ptr()))
      raise_type_error("patchctf() argument 'cuda_dev' must be None or an integer device index");
    p.cuda_dev = to_num(v[23], kNames[23]).as_int();
  }
  if (!v[24].is_none()) {
    try {
      p.ET = v[24].cast<std::shared_ptr<Engine>>();
    } catch (const py::cast_error&) {
      raise_type_error("patchctf() argument 'ET' must be None or an EngineBaseThread engine");
    }
  }
  p.free_all_mem = truth(v[25]);
  return p;
}

py::tuple shape_tuple(const Shape& s) {
  py::tuple t(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) t[i] = py::int_(s[i]);
  return t;
}

// A background or envelope in the element type it was computed in.
py::object profile_to_numpy(const std::vector<double>& v, bool float32_values) {
  if (float32_values) return pyconv::to_numpy(std::vector<float>(v.begin(), v.end()));
  return pyconv::to_numpy(std::vector<double>(v));
}

// A grid as the host holds it: an integer or float64 array, or the list [0].
py::object grid_to_py(const SearchGrid& g) {
  if (g.kind == SearchGrid::Kind::ListOfZero) {
    py::list l;
    l.append(py::int_(0));
    return std::move(l);
  }
  if (g.kind == SearchGrid::Kind::IntArray) {
    std::vector<std::int64_t> v;
    for (Num x : g.values) v.push_back(x.as_int());
    return pyconv::to_numpy(std::move(v));
  }
  std::vector<double> v;
  for (Num x : g.values) v.push_back(x.as_double());
  return pyconv::to_numpy(std::move(v));
}

// An element of a grid: a NumPy scalar of the array's type, or the integer 0 of the list.
py::object grid_element(const SearchGrid& g, Num x) {
  py::module_ np = py::module_::import("numpy");
  if (g.kind == SearchGrid::Kind::ListOfZero) return py::int_(x.as_int());
  if (g.kind == SearchGrid::Kind::IntArray) return np.attr("int64")(x.as_int());
  return np.attr("float64")(x.as_double());
}

// The host's record: its 42 entries, in the order of their keys.
py::dict to_record(PatchCtfResult&& r, const py::object& psize_raw) {
  py::module_ np = py::module_::import("numpy");
  py::object f64 = np.attr("float64");
  auto pair = [&](const std::pair<double, double>& p) {
    return py::make_tuple(f64(p.first), f64(p.second));
  };
  py::dict d;
  d["df_average"] = f64(r.df_average);
  d["dfxx"] = f64(r.dfxx);
  d["dfxy"] = f64(r.dfxy);
  d["df1_A"] = f64(r.df1_A);
  d["df2_A"] = f64(r.df2_A);
  d["angast_rad"] = f64(r.angast_rad);
  d["phase_shift"] = f64(r.phase_shift);
  d["splDF"] = pyconv::to_numpy(std::move(r.splDF));
  d["gridshape"] = shape_tuple(r.gridshape);
  d["splshape"] = shape_tuple(r.splshape);
  d["N_patch"] = py::int_(r.N_patch);
  d["psize_raw"] = psize_raw;
  d["patch_coords"] = pyconv::to_numpy(std::move(r.patch_coords));
  d["pos_raw"] = pyconv::to_numpy(std::move(r.pos_raw));
  d["N_P"] = py::int_(r.N_P);
  d["freqs_trim"] = pyconv::to_numpy(std::move(r.freqs_trim));
  d["PSA_trim"] = pyconv::to_numpy(std::move(r.PSA_trim));
  d["BGSPL"] = pyconv::to_numpy(std::move(r.BGSPL));
  d["ENVSPL"] = pyconv::to_numpy(std::move(r.ENVSPL));
  d["dfs_1D"] = grid_to_py(r.dfs_1D);
  d["pss_1D"] = grid_to_py(r.pss_1D);
  d["objs_1D"] = pyconv::to_numpy(std::move(r.objs_1D));
  d["df_opt_1D"] = grid_element(r.dfs_1D, r.df_opt_1D);
  d["ps_opt_1D"] = grid_element(r.pss_1D, r.ps_opt_1D);
  d["BGINT_1D"] = profile_to_numpy(r.bgenv_1D.BGINT, r.bgenv_1D.float32_values);
  d["ENVINT_1D"] = profile_to_numpy(r.bgenv_1D.ENVINT, r.bgenv_1D.float32_values);
  d["df_opt_2D_1"] = pyconv::to_numpy(std::move(r.df_opt_2D_1));
  d["ps_opt_2D_1"] = f64(r.ps_opt_2D_1);
  d["ast_opt_2D_1"] = pair(r.ast_opt_2D_1);
  d["EPA_1"] = pyconv::to_numpy(std::move(r.EPA_1));
  d["BGINT_2D"] = profile_to_numpy(r.bgenv_2D.BGINT, r.bgenv_2D.float32_values);
  d["ENVINT_2D"] = profile_to_numpy(r.bgenv_2D.ENVINT, r.bgenv_2D.float32_values);
  d["df_opt_2D_2"] = pyconv::to_numpy(std::move(r.df_opt_2D_2));
  d["ps_opt_2D_2"] = f64(r.ps_opt_2D_2);
  d["ast_opt_2D_2"] = pair(r.ast_opt_2D_2);
  d["EPA_2"] = pyconv::to_numpy(std::move(r.EPA_2));
  d["diag_ctf"] = pyconv::to_numpy(std::move(r.diag_ctf));
  d["diag_cc"] = pyconv::to_numpy(std::move(r.diag_cc));
  d["diag_ctf_res"] = f64(r.diag_ctf_res);
  d["diag_patch_avg_2D"] = pyconv::to_numpy(std::move(r.diag_patch_avg_2D));
  d["ice_thickness_rel"] = f64(r.ice_thickness_rel);
  py::dict t;
  for (const auto& [k, sec] : r.timing.entries()) t[py::str(k)] = sec;
  d["timing"] = t;
  return d;
}

// One line to the host's current standard output (looked up at each write,
// so that a redirection by the host applies); not flushed.
void write_host_stdout(const std::string& line) {
  py::gil_scoped_acquire gil;
  py::module_::import("sys").attr("stdout").attr("write")(line);
}

bool host_checks_assertions() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// The entry as a callable object, so that the host sees its defaults and
// its signature like those of any function.
struct PatchCtfEntry {
  py::tuple defaults;
  py::object signature;
};

py::object make_signature(const py::tuple& defaults) {
  py::module_ inspect = py::module_::import("inspect");
  py::object Parameter = inspect.attr("Parameter");
  py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list params;
  for (std::size_t i = 0; i < kNumParams; ++i) {
    if (i < kNumRequired)
      params.append(Parameter(kNames[i], kind));
    else
      params.append(Parameter(kNames[i], kind, py::arg("default") = defaults[i - kNumRequired]));
  }
  return inspect.attr("Signature")(params);
}

}  // namespace

PYBIND11_MODULE(patchctf, m) {
  m.doc() = "Patch-based CTF estimation of one micrograph.";
  patchctf::pyerr::register_translators();
  m.attr("n") = py::module_::import("numpy");
  m.attr("cuda_core") = py::module_::import("morvaleth2_compute.engine.cuda_core");

  py::class_<PatchCtfEntry>(m, "PatchCtfEntry", py::dynamic_attr())
      .def("__call__", [](const PatchCtfEntry& e, py::args args, py::kwargs kwargs) {
        auto values = bind_arguments(args, kwargs, e.defaults);
        py::array mic_pixels;  // alive, and viewed by params.mic, until the call returns
        PatchCtfParams params = to_params(values, mic_pixels);
        params.write_stdout = write_host_stdout;
        params.host_assertions = host_checks_assertions();
        // The estimation touches no Python object (the 2D fits' lines take
        // the lock back to write): other host threads run meanwhile.
        PatchCtfResult result;
        {
          py::gil_scoped_release release;
          result = patchctf::patchctf(params);
        }
        params = PatchCtfParams();  // drop this call's hold on the engine before returning
        return to_record(std::move(result), values[1]);
      })
      .def("__repr__", [](const PatchCtfEntry&) { return std::string("<function patchctf>"); });

  // Start-up: the defaults (two of them computed here) and the signature, once.
  PatchCtfEntry entry;
  entry.defaults = make_defaults();
  entry.signature = make_signature(entry.defaults);
  py::object fn = py::cast(std::move(entry));
  fn.attr("__name__") = "patchctf";
  fn.attr("__qualname__") = "patchctf";
  fn.attr("__defaults__") = fn.cast<PatchCtfEntry&>().defaults;
  fn.attr("__signature__") = fn.cast<PatchCtfEntry&>().signature;
  fn.attr("__doc__") = "Estimates the CTF of one micrograph from its patch spectra.";
  m.attr("patchctf") = fn;
}
