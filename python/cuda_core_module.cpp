// morvaleth2_compute.engine.cuda_core: the device context and the engine,
// as seen from the host. The same engine objects are used by the estimation
// core directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "errors_py.hpp"
#include "patchctf/engine.hpp"

namespace py = pybind11;
using namespace patchctf;

namespace {

// Reads a shape as NumPy does: a lone integer n is the one-axis shape (n,), anything else is
// iterated, one axis length per item.
Shape shape_from(py::handle obj) {
  if (py::isinstance<py::int_>(obj) || PyIndex_Check(obj.ptr()))
    return Shape{py::cast<std::int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr())))};
  Shape s;
  for (auto item : py::iter(obj)) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    // An item without __index__, such as 2.0, comes back null with the Python error already set;
    // throwing here passes that error on.
    if (!idx) throw py::error_already_set();
    s.push_back(py::cast<std::int64_t>(idx));
  }
  return s;
}

// Element type given as a type (numpy.float32), a dtype, a name or a value
// of that type (numpy.float32(0)).
DType dtype_from(py::handle obj) {
  py::module_ np = py::module_::import("numpy");
  py::object dt;
  // Types are excluded first because the class numpy.float32 also has a dtype attribute, but there
  // it is a descriptor and not a dtype; numpy.dtype(obj) handles classes, names and dtypes alike.
  if (!PyType_Check(obj.ptr()) && py::hasattr(obj, "dtype") && !py::isinstance<py::dtype>(obj))
    dt = obj.attr("dtype");
  else
    dt = np.attr("dtype")(obj);
  return pyconv::dtype_from_numpy(py::reinterpret_borrow<py::dtype>(dt));
}

// A C-contiguous host array of exactly the buffer's element type.
py::array host_array_for(const DeviceArray& d, py::handle host) {
  py::module_ np = py::module_::import("numpy");
  py::array arr = np.attr("asarray")(host);
  DType t = pyconv::dtype_from_numpy(arr.dtype());
  // Nothing is converted on upload: asarray turns a list of Python floats into float64, which
  // dtype_from_numpy rejects, and int32 data for a float32 buffer is refused here.
  if (t != d.dtype())
    throw TypeError(std::string("cannot upload ") + py::str(arr.dtype()).cast<std::string>() +
                    " data into a " + dtype_name(d.dtype()) + " device array");
  // Copies only if the data is not contiguous yet. NumPy gives the result at least one axis, so a
  // 0-d input arrives with shape (1,).
  return np.attr("ascontiguousarray")(arr);
}

Shape shape_of(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

py::tuple shape_tuple(const Shape& s) {
  py::tuple t(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) t[i] = py::int_(s[i]);
  return t;
}

// The engine's timing as a mapping of the host.
struct TimingView {
  // Shared ownership: a timing object kept by Python stays valid after the engine's own Python
  // object is gone.
  std::shared_ptr<Engine> engine;
  Timing& t() const { return engine->timing(); }
  // Builds a new dict at each call, so changing it leaves the engine's timings as they are.
  py::dict copy() const {
    py::dict d;
    for (const auto& [k, v] : t().entries()) d[py::str(k)] = v;
    return d;
  }
};

// The engine's stream, kept alive with its engine.
struct StreamView {
  std::shared_ptr<Engine> engine;
};

// Python-side context: entered and left with `with`; never swallows an error.
struct PyGpuContext {
  GpuContext ctx;
};

// None selects no explicit device. Booleans need their own test because Python's bool has
// __index__, and True would otherwise pass as device 1.
std::optional<std::int64_t> device_from(py::handle dev) {
  if (dev.is_none()) return std::nullopt;
  if (!PyIndex_Check(dev.ptr()) || PyBool_Check(dev.ptr()))
    throw TypeError("cuda_dev must be None or an integer device index");
  return py::cast<std::int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(dev.ptr())));
}

// The pointer is borrowed from the engine, which the Python Stream object keeps alive for the
// duration of the call; None becomes a null pointer.
Stream* stream_arg(py::handle s) {
  if (s.is_none()) return nullptr;
  return &py::cast<StreamView&>(s).engine->stream();
}

}  // namespace

PYBIND11_MODULE(cuda_core, m) {
  m.doc() = "Device context and compute engine (CPU implementation).";
  // Must be in place before a bound call can fail, so that the core's TypeError or ValueError
  // reaches Python as the exception of that name.
  patchctf::pyerr::register_translators();

  py::class_<PyGpuContext>(m, "GPUContext")
      .def(py::init([](py::object dev) { return new PyGpuContext{GpuContext(device_from(dev))}; }),
           py::arg("cuda_dev") = py::none())
      .def("__enter__", [](py::object self) {
        // Works on the object Python already holds and returns that same object, so the name bound
        // by `with ... as` is the context that __exit__ later leaves.
        self.cast<PyGpuContext&>().ctx.enter();
        return self;
      })
      .def("__exit__", [](PyGpuContext& c, py::object, py::object, py::object) {
        (void)c.ctx.exit(nullptr);
        return false;  // an error inside the context always reaches the caller
      })
      .def_property_readonly("cuda_dev", [](const PyGpuContext& c) -> py::object {
        if (!c.ctx.device()) return py::none();
        return py::int_(*c.ctx.device());
      });

  py::class_<StreamView>(m, "Stream")
      .def("synchronize", [](StreamView& s) { s.engine->stream().synchronize(); });

  // Behaves as a read-only mapping apart from clear, which empties the engine's own timings.
  // Lookups read the live entries, while keys, items, values and iteration go through a copy and
  // so are not disturbed by later tic and toc calls.
  py::class_<TimingView>(m, "Timing")
      .def("clear", [](TimingView& v) { v.t().clear(); })
      .def("copy", &TimingView::copy)
      .def("keys", [](const TimingView& v) { return v.copy().attr("keys")(); })
      .def("items", [](const TimingView& v) { return v.copy().attr("items")(); })
      .def("values", [](const TimingView& v) { return v.copy().attr("values")(); })
      .def("get", [](const TimingView& v, const std::string& k, py::object dflt) -> py::object {
        auto x = v.t().find(k);
        return x ? py::float_(*x) : dflt;
      }, py::arg("key"), py::arg("default") = py::none())
      .def("__getitem__", [](const TimingView& v, const std::string& k) {
        auto x = v.t().find(k);
        // Subscripting a missing label raises KeyError, whereas get returns its default.
        if (!x) throw py::key_error(k);
        return *x;
      })
      .def("__contains__", [](const TimingView& v, const std::string& k) {
        return v.t().find(k).has_value();
      })
      .def("__len__", [](const TimingView& v) { return v.t().size(); })
      .def("__iter__", [](const TimingView& v) { return py::iter(v.copy()); })
      .def("__repr__", [](const TimingView& v) { return py::repr(v.copy()); });

  // Makes isinstance(timing, Mapping) true. Registration adds no methods, so each mapping method
  // that callers need has to be bound above, and the class must already exist in the module at
  // this point.
  py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("Timing"));

  py::class_<DeviceArray>(m, "DeviceArray")
      .def_property_readonly("shape", [](const DeviceArray& d) { return shape_tuple(d.shape()); })
      .def_property_readonly("dtype", [](const DeviceArray& d) { return pyconv::dtype_to_numpy(d.dtype()); })
      .def_property_readonly("size", &DeviceArray::size)
      .def_property_readonly("nbytes", &DeviceArray::nbytes)
      .def("set", [](DeviceArray& d, py::handle host) {
        // The local array holds the contiguous data while it is uploaded; its dtype has been
        // checked to equal the buffer's, which is why d.dtype() is passed as the source type.
        py::array a = host_array_for(d, host);
        d.set(a.data(), shape_of(a), d.dtype());
      }, py::arg("ary"))
      .def("set_async", [](DeviceArray& d, py::handle host, py::handle stream) {
        py::array a = host_array_for(d, host);
        Stream* s = stream_arg(stream);
        // Without a stream the upload falls back to the plain set.
        if (s) d.set_async(a.data(), shape_of(a), d.dtype(), *s);
        else d.set(a.data(), shape_of(a), d.dtype());
      }, py::arg("ary"), py::arg("stream") = py::none())
      .def("fill", [](DeviceArray& d, double value, py::handle stream) {
        d.fill(value, stream_arg(stream));
      }, py::arg("value"), py::arg("stream") = py::none())
      .def("get", [](const DeviceArray& d) {
        // A new host array is allocated at each call and filled from the device, so later writes
        // to the buffer do not alter it.
        py::array out(pyconv::dtype_to_numpy(d.dtype()),
                      std::vector<py::ssize_t>(d.shape().begin(), d.shape().end()));
        d.get(out.mutable_data());
        return out;
      })
      .def("reshape", [](const DeviceArray& d, py::args args) {
        // Accepts both call styles: reshape((2, 3)) has one argument that is not an integer and is
        // itself the shape, while reshape(2, 3) and reshape(6) use the argument tuple, giving (2,
        // 3) and (6,).
        if (args.size() == 1 && !PyIndex_Check(args[0].ptr())) return d.reshape(shape_from(args[0]));
        return d.reshape(shape_from(args));
      })
      .def("__repr__", [](const DeviceArray& d) {
        return "<DeviceArray shape=" + py::repr(shape_tuple(d.shape())).cast<std::string>() +
               " dtype=" + dtype_name(d.dtype()) + ">";
      });

  // The shared_ptr holder lets the timing and stream views, and an estimation given this engine,
  // co-own it with Python.
  py::class_<Engine, std::shared_ptr<Engine>>(m, "EngineBaseThread")
      .def(py::init<>())
      .def_property_readonly("timing", [](std::shared_ptr<Engine> e) { return TimingView{e}; })
      .def_property_readonly("stream", [](std::shared_ptr<Engine> e) { return StreamView{e}; })
      .def("tic", &Engine::tic)
      .def("toc", &Engine::toc, py::arg("label"))
      .def("ensure_allocated", [](Engine& e, const std::string& name, py::handle shape,
                                  py::handle dtype, bool cpu) {
        e.ensure_allocated(name, shape_from(shape), dtype_from(dtype), cpu);
      }, py::arg("name"), py::arg("shape"), py::arg("dtype"), py::arg("cpu") = false)
      .def("free", &Engine::free)
      .def("allocated_bytes", &Engine::allocated_bytes)
      .def("__getattr__", [](Engine& e, const std::string& attr) {
        // Python calls __getattr__ only after normal lookup has failed, so bound methods and
        // properties take precedence. A buffer is reached by its name plus the suffix:
        // patches_f_gpu looks up patches_f.
        const std::string suffix = "_gpu";
        // The strict comparison demands a non-empty name before the suffix, so the attribute
        // "_gpu" alone is unknown.
        if (attr.size() > suffix.size() &&
            attr.compare(attr.size() - suffix.size(), suffix.size(), suffix) == 0) {
          const std::string name = attr.substr(0, attr.size() - suffix.size());
          if (e.has_buffer(name)) return e.buffer(name);
        }
        // It has to be AttributeError for hasattr and getattr with a default to work; hasattr is
        // thus false for a buffer that has not been allocated.
        throw py::attribute_error("'EngineBaseThread' object has no attribute '" + attr + "'");
      });
}
