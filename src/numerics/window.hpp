#pragma once
// Tapering windows.
#include <cstdint>
#include <vector>

namespace patchctf::numerics {

// numpy.hamming(M): 0.54 + 0.46 cos(pi n / (M - 1)) for n = 1 - M, 3 - M, ..., M - 1;
// empty for M < 1 and [1.0] for M = 1.
std::vector<double> hamming(std::int64_t M);

}  // namespace patchctf::numerics
