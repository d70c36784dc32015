#pragma once
// Conversions between the core's host arrays and NumPy arrays.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "patchctf/engine.hpp"
#include "patchctf/ndarray.hpp"

namespace patchctf::pyconv {

namespace py = pybind11;

// A NumPy array that takes over the elements of `a` without copying them.
template <class T>
py::array_t<T> to_numpy(NdArray<T> a) {
  auto* owner = new std::vector<T>(std::move(a.data));
  py::capsule free_when_done(owner, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<py::ssize_t> shape(a.shape.begin(), a.shape.end());
  return py::array_t<T>(shape, owner->data(), free_when_done);
}

// A host array copied from any array-like; its elements are converted to T
// the way NumPy's astype would (so a float64 array becomes float32).
template <class T>
NdArray<T> from_numpy(py::handle obj) {
  auto arr = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!arr) throw py::error_already_set();
  Shape shape(arr.shape(), arr.shape() + arr.ndim());
  NdArray<T> out(shape);
  if (out.size() != 0) std::memcpy(out.ptr(), arr.data(), out.size() * sizeof(T));
  return out;
}

// A one-dimensional NumPy array that takes over the elements of `v`.
template <class T>
py::array_t<T> to_numpy(std::vector<T> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return to_numpy(NdArray<T>(Shape{n}, std::move(v)));
}

// The elements of any array-like, converted to T, in row-major order.
template <class T>
std::vector<T> vector_from_numpy(py::handle obj) {
  return from_numpy<T>(obj).data;
}

// The core's element type of a NumPy dtype; TypeError for any other type.
DType dtype_from_numpy(const py::dtype& dt);
py::dtype dtype_to_numpy(DType t);

}  // namespace patchctf::pyconv
