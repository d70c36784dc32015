#pragma once
// NumPy's broadcasting of one-dimensional operands in element-wise arithmetic.
#include <cstddef>
#include <span>

namespace patchctf::numerics {

// Length of the element-wise combination of operands of lengths a and b:
// equal lengths, or either of them 1 (that operand's one element meets every
// element of the other). ValueError with NumPy's message otherwise.
std::size_t broadcast_length(std::size_t a, std::size_t b);

// Element i of an operand taking part in a combination of broadcast length.
template <class T>
T broadcast_at(std::span<const T> a, std::size_t i) {
  return a.size() == 1 ? a[0] : a[i];
}

}  // namespace patchctf::numerics
