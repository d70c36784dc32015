#pragma once
// A dense row-major host array: a shape and its elements. The core's host
// values (spectra, grids, tables) are NdArrays; the binding turns them into
// NumPy arrays of the same element type.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "patchctf/errors.hpp"

namespace patchctf {

using Shape = std::vector<std::int64_t>;

inline std::int64_t shape_size(const Shape& shape) {
  std::int64_t n = 1;
  for (auto s : shape)
    if (s < 0) throw ValueError("negative dimensions are not allowed");
  for (auto s : shape) {
    // Elements of up to 8 bytes must stay addressable.
    if (__builtin_mul_overflow(n, s, &n) || n > (std::int64_t{1} << 59))
      throw ValueError("array is too big");
  }
  return n;
}

// A shape as NumPy prints it: (3,), (2, 4).
inline std::string shape_repr(const Shape& s) {
  std::string out = "(";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s[i]);
  }
  return out + (s.size() == 1 ? ",)" : ")");
}

template <class T>
struct NdArray {
  Shape shape;
  std::vector<T> data;

  NdArray() = default;
  explicit NdArray(Shape s, T value = T{})
      : shape(std::move(s)), data(static_cast<std::size_t>(shape_size(shape)), value) {}
  NdArray(Shape s, std::vector<T> d) : shape(std::move(s)), data(std::move(d)) {
    if (static_cast<std::int64_t>(data.size()) != shape_size(shape))
      throw ValueError("array data does not match its shape");
  }

  std::size_t size() const { return data.size(); }
  std::size_t ndim() const { return shape.size(); }
  T* ptr() { return data.data(); }
  const T* ptr() const { return data.data(); }
  T& operator[](std::size_t i) { return data[i]; }
  const T& operator[](std::size_t i) const { return data[i]; }
  // Element (i, j) of a two-dimensional array.
  T& at(std::int64_t i, std::int64_t j) { return data[static_cast<std::size_t>(i * shape[1] + j)]; }
  const T& at(std::int64_t i, std::int64_t j) const {
    return data[static_cast<std::size_t>(i * shape[1] + j)];
  }
};

// A read-only view of a dense row-major array held elsewhere; an NdArray
// converts to it. The array it shows must outlive it.
template <class T>
struct NdView {
  Shape shape;
  const T* data = nullptr;

  NdView() = default;
  NdView(Shape s, const T* d) : shape(std::move(s)), data(d) {}
  NdView(const NdArray<T>& a) : shape(a.shape), data(a.ptr()) {}  // NOLINT: implicit by design

  std::size_t size() const { return static_cast<std::size_t>(shape_size(shape)); }
  std::size_t ndim() const { return shape.size(); }
  const T* ptr() const { return data; }
  const T& operator[](std::size_t i) const { return data[i]; }
  const T& at(std::int64_t i, std::int64_t j) const {
    return data[static_cast<std::size_t>(i * shape[1] + j)];
  }
};

}  // namespace patchctf
