#pragma once
// FFT sizes and the batched real-to-complex patch transform (FFTW, single precision).
#include <cstdint>
#include <memory>
#include <vector>

#include "patchctf/engine.hpp"
#include "patchctf/num.hpp"

namespace patchctf::newgfourier {

// Square frame side for a frame of shape (ny, nx) (batch = false): the fast
// size at or above the larger side.
std::int64_t get_lowest_fast_size(const std::vector<std::int64_t>& frame_shape, int d,
                                  bool batch = false);
// Box side for the batched transform of boxes of the requested side (a list of
// one value, integer or float; batch = true).
std::int64_t get_lowest_fast_size(const std::vector<Num>& sizes, int d, bool batch = true);

// A batched 2D real-to-complex out-of-place plan of `batch` boxes of n x n,
// bound to a stream. Opaque to callers.
class FftPlan;
using PlanHandle = std::shared_ptr<FftPlan>;

PlanHandle get_plan_R2C_2D_outofplace(std::int64_t batch, std::int64_t n, Stream& stream);
// Releases the plan's resources; the handle must not be used for a transform again.
void force_free_cufft_plan(const PlanHandle& plan);
// Forward, unnormalised transform of `in` (batch, n, n) float32 into
// `out` (batch, n, n/2 + 1) complex64: rows in DFT order, columns the
// non-negative frequencies of the last axis. Runs on the plan's stream.
void fft(const DeviceArray& in, DeviceArray& out, const PlanHandle& plan);

}  // namespace patchctf::newgfourier
