/*
 * Finds the common length of two one-dimensional operands, or throws when they cannot be combined.
 */
#include "numerics/broadcast.hpp"

#include <cstdint>

#include "patchctf/errors.hpp"
#include "patchctf/ndarray.hpp"

namespace patchctf::numerics {

std::size_t broadcast_length(std::size_t a, std::size_t b) {
  // A length of 1 also adapts to an empty operand: 1 and 0 give 0.
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  throw ValueError("operands could not be broadcast together with shapes " +
                   shape_repr({static_cast<std::int64_t>(a)}) + " " +
                   shape_repr({static_cast<std::int64_t>(b)}) + " ");
}

}  // namespace patchctf::numerics
