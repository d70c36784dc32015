// FFT sizes and the batched real-to-complex patch transform on FFTW (single
// precision, multi-threaded).
#include "platform/newgfourier.hpp"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <string>

namespace patchctf::newgfourier {

namespace {

// Size rule: a size is fast when its only prime factors are 2, 3, 5 and 7;
// FFTW has hand-written codelets for these radices. The rule returns the
// smallest fast size at or above the request, so 4096 stays 4096, 5760
// (2^7 * 3^2 * 5) and 1000 (2^3 * 5^3) stay as they are, odd sizes such as
// 375 (3 * 5^3) are possible, and 4095 (which holds the factor 13) becomes 4096.
bool is_fast_size(std::int64_t n) {
  if (n < 1) return false;
  for (std::int64_t p : {2, 3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

std::int64_t lowest_fast_size_at_or_above(std::int64_t n) {
  if (n < 1) n = 1;
  while (!is_fast_size(n)) ++n;
  return n;
}

// A request in pixels that may be fractional (extent over pixel size): the
// box must hold the whole request, so it is rounded up to the next whole
// pixel. An excess over a whole number of less than 1e-9 of the value is
// taken as rounding noise of the quotient (1000 / 1.0, or an extent over a
// pixel size that divides it), so such a value keeps its whole number.
std::int64_t whole_pixels(double v) {
  if (!std::isfinite(v) || v <= 0.0)
    throw ValueError("FFT size request must be a positive finite number of pixels, got " +
                     std::to_string(v));
  if (v > 1e15) throw ValueError("FFT size request is too large: " + std::to_string(v));
  double r = std::round(v);
  if (std::abs(v - r) <= 1e-9 * v) return static_cast<std::int64_t>(r);
  return static_cast<std::int64_t>(std::ceil(v));
}

// The FFTW planner is not thread-safe and its thread count is global state:
// every plan creation and destruction holds this lock. Executing a plan needs
// no lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

void init_fftw_threads_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (fftwf_init_threads() == 0) throw Error("FFTW threads could not be initialised");
  });
}

}  // namespace

std::int64_t get_lowest_fast_size(const std::vector<std::int64_t>& frame_shape, int d,
                                  bool /*batch*/) {
  // The rule is the same for every number of dimensions d and for single or
  // batched transforms: a square box of the fast size at or above the largest side.
  (void)d;
  if (frame_shape.empty()) throw ValueError("frame shape is empty");
  std::int64_t largest = *std::max_element(frame_shape.begin(), frame_shape.end());
  if (largest < 1) throw ValueError("frame sides must be positive");
  return lowest_fast_size_at_or_above(largest);
}

std::int64_t get_lowest_fast_size(const std::vector<Num>& sizes, int d, bool /*batch*/) {
  (void)d;
  if (sizes.empty()) throw ValueError("no size requested");
  std::int64_t largest = 0;
  for (const Num& s : sizes) largest = std::max(largest, whole_pixels(s.as_double()));
  return lowest_fast_size_at_or_above(largest);
}

class FftPlan {
 public:
  FftPlan(std::int64_t batch, std::int64_t n, Stream& stream) : batch_(batch), n_(n), stream_(&stream) {
    if (batch < 1 || n < 1) throw ValueError("FFT plan needs a positive batch and box size");
    if (n > std::numeric_limits<int>::max() / 2 || batch > std::numeric_limits<int>::max() ||
        n * n > std::numeric_limits<int>::max())
      throw ValueError("FFT plan size exceeds the FFTW interface");
    init_fftw_threads_once();
    const int dims[2] = {static_cast<int>(n), static_cast<int>(n)};
    const int idist = static_cast<int>(n * n);
    const int odist = static_cast<int>(n * (n / 2 + 1));
    // FFTW_ESTIMATE plans in microseconds and never touches the arrays it is
    // given, so small aligned stand-ins serve for planning; transforms run on
    // the caller's buffers through the new-array execute function, which
    // requires only the same SIMD alignment (checked in fft()).
    float* in = fftwf_alloc_real(16);
    fftwf_complex* out = fftwf_alloc_complex(16);
    if (!in || !out) {
      fftwf_free(in);
      fftwf_free(out);
      throw std::bad_alloc();
    }
    in_align_ = fftwf_alignment_of(in);
    out_align_ = fftwf_alignment_of(reinterpret_cast<float*>(out));
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      fftwf_plan_with_nthreads(std::max(1, omp_get_max_threads()));
      plan_ = fftwf_plan_many_dft_r2c(2, dims, static_cast<int>(batch), in, nullptr, 1, idist,
                                      out, nullptr, 1, odist,
                                      FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    fftwf_free(in);
    fftwf_free(out);
    if (!plan_) throw Error("FFTW could not make a plan for " + std::to_string(batch) +
                            " boxes of " + std::to_string(n) + " x " + std::to_string(n));
  }
  ~FftPlan() { release(); }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  void release() {
    std::lock_guard<std::mutex> lock(planner_mutex());
    if (plan_) fftwf_destroy_plan(plan_);
    plan_ = nullptr;
  }

  void execute(const DeviceArray& in, DeviceArray& out) {
    if (!plan_) throw ValueError("FFT plan has been freed");
    const std::int64_t in_size = batch_ * n_ * n_;
    const std::int64_t out_size = batch_ * n_ * (n_ / 2 + 1);
    float* src = in.data<float>();
    auto* dst = out.data<std::complex<float>>();
    if (in.size() != in_size || out.size() != out_size)
      throw ValueError("FFT buffers do not match the plan: " + std::to_string(batch_) + " boxes of " +
                       std::to_string(n_) + " x " + std::to_string(n_));
    if (fftwf_alignment_of(src) != in_align_ ||
        fftwf_alignment_of(reinterpret_cast<float*>(dst)) != out_align_)
      throw ValueError("FFT buffers are not aligned as the plan requires");
    stream_->enqueue([&] {
      fftwf_execute_dft_r2c(plan_, src, reinterpret_cast<fftwf_complex*>(dst));
    });
  }

 private:
  std::int64_t batch_;
  std::int64_t n_;
  Stream* stream_;
  fftwf_plan plan_ = nullptr;
  int in_align_ = 0;
  int out_align_ = 0;
};

PlanHandle get_plan_R2C_2D_outofplace(std::int64_t batch, std::int64_t n, Stream& stream) {
  return std::make_shared<FftPlan>(batch, n, stream);
}

void force_free_cufft_plan(const PlanHandle& plan) {
  if (plan) plan->release();
}

void fft(const DeviceArray& in, DeviceArray& out, const PlanHandle& plan) {
  if (!plan) throw ValueError("no FFT plan");
  plan->execute(in, out);
}

}  // namespace patchctf::newgfourier
