/*
 * Maps the core's three element types to the NumPy dtypes float32, int32 and complex64 and back,
 * raising TypeError for anything without a counterpart.
 */
#include "convert.hpp"

namespace patchctf::pyconv {

DType dtype_from_numpy(const py::dtype& dt) {
  // Equality is by value, so a separately built float32 dtype matches too, while a byte-swapped
  // one ends in the TypeError.
  if (dt.is(py::dtype::of<float>()) || dt.equal(py::dtype::of<float>())) return DType::Float32;
  if (dt.equal(py::dtype::of<std::int32_t>())) return DType::Int32;
  if (dt.equal(py::dtype::of<std::complex<float>>())) return DType::Complex64;
  throw TypeError("unsupported device element type " + py::str(static_cast<py::handle>(dt)).cast<std::string>() +
                  " (float32, int32 or complex64)");
}

py::dtype dtype_to_numpy(DType t) {
  switch (t) {
    case DType::Float32: return py::dtype::of<float>();
    case DType::Int32: return py::dtype::of<std::int32_t>();
    case DType::Complex64: return py::dtype::of<std::complex<float>>();
  }
  throw TypeError("unknown element type");
}

}  // namespace patchctf::pyconv
