#pragma once
// Order statistics and sums with NumPy's rules.
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "patchctf/errors.hpp"

namespace patchctf::numerics {

// numpy.median of float32 data: the middle value for an odd count, the mean of
// the two middle values for an even count, computed in float32 as
// (a + b) / 2; NaN for an empty input or when any value is NaN.
float median(std::span<const float> values);

// numpy.sum of a contiguous array, in its own element type and in NumPy's
// order: pairwise, with eight running sums in blocks of up to 128.
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
  if (n < 8) {
    T res = T(0);
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// numpy's min and max of an array: NaN when any element is NaN; an empty
// array is a ValueError.
template <class T>
T array_min(std::span<const T> x) {
  if (x.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");
  T m = x[0];
  for (T v : x) {
    if (std::isnan(v)) return v;
    if (v < m) m = v;
  }
  return m;
}

template <class T>
T array_max(std::span<const T> x) {
  if (x.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  T m = x[0];
  for (T v : x) {
    if (std::isnan(v)) return v;
    if (v > m) m = v;
  }
  return m;
}

inline double pairwise_sum(std::span<const double> values) {
  return pairwise_sum(values.data(), values.size());
}

}  // namespace patchctf::numerics
