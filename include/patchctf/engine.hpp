#pragma once
// The compute engine: device context, one work stream, named device buffers
// and the phase timer. This build runs on the CPU: "device" memory is host
// memory, and the stream runs each piece of work when it is queued, so
//   - work on the stream completes in the order it was queued,
//   - an operation without a stream sees all stream work queued before it,
//   - a download returns final data,
// hold without any waiting, and stream.synchronize() returns at once.
#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patchctf/errors.hpp"
#include "patchctf/ndarray.hpp"

namespace patchctf {

enum class DType { Float32, Int32, Complex64 };

PATCHCTF_API std::size_t dtype_size(DType t);
PATCHCTF_API const char* dtype_name(DType t);

template <class T> constexpr DType dtype_of();
template <> constexpr DType dtype_of<float>() { return DType::Float32; }
template <> constexpr DType dtype_of<std::int32_t>() { return DType::Int32; }
template <> constexpr DType dtype_of<std::complex<float>>() { return DType::Complex64; }

class PATCHCTF_API Stream {
 public:
  // Runs `work` in queue order. On the CPU the work runs now, on the caller's
  // thread (kernels parallelise inside with OpenMP).
  template <class F>
  void enqueue(F&& work) { std::forward<F>(work)(); }
  void synchronize() {}
};

// Memory block shared by a buffer and its reshaped views.
struct DeviceStorage;

class PATCHCTF_API DeviceArray {
 public:
  DeviceArray() = default;
  DeviceArray(Shape shape, DType dtype);

  const Shape& shape() const { return shape_; }
  DType dtype() const { return dtype_; }
  std::int64_t size() const { return size_; }
  std::size_t nbytes() const { return static_cast<std::size_t>(size_) * dtype_size(dtype_); }
  bool valid() const { return storage_ != nullptr; }

  // Typed access; throws TypeError when T is not the element type.
  template <class T>
  T* data() const {
    if (dtype_of<T>() != dtype_)
      throw TypeError(std::string("device array holds ") + dtype_name(dtype_));
    return static_cast<T*>(raw());
  }
  void* raw() const;

  // Blocking upload of host data of exactly this shape and element type.
  void set(const void* host, const Shape& shape, DType dtype);
  template <class T>
  void set(const NdArray<T>& host) { set(host.ptr(), host.shape, dtype_of<T>()); }
  // Upload queued on `stream`; the data are taken before the call returns.
  void set_async(const void* host, const Shape& shape, DType dtype, Stream& stream);
  template <class T>
  void set_async(const NdArray<T>& host, Stream& stream) {
    set_async(host.ptr(), host.shape, dtype_of<T>(), stream);
  }
  // Every element set to `value` (its real part for integers, imaginary part 0).
  void fill(double value, Stream* stream = nullptr);
  // Download into `host`, which holds nbytes().
  void get(void* host) const;
  template <class T>
  NdArray<T> get() const {
    const T* src = data<T>();  // checks the element type
    return NdArray<T>(shape_, std::vector<T>(src, src + size_));
  }
  // A view of the same memory with a new shape; one entry may be -1.
  DeviceArray reshape(Shape shape) const;

 private:
  std::shared_ptr<DeviceStorage> storage_;
  Shape shape_;
  std::int64_t size_ = 0;
  DType dtype_ = DType::Float32;
};

// Phase timings: label -> seconds, in order of first recording.
class PATCHCTF_API Timing {
 public:
  void record(const std::string& label, double seconds);
  void clear() { entries_.clear(); }
  const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }
  std::optional<double> find(const std::string& label) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, double>> entries_;
};

class PATCHCTF_API Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Timing& timing() { return timing_; }
  const Timing& timing() const { return timing_; }
  // Starts the phase clock.
  void tic();
  // Records under `label` the seconds since the last tic() or toc(), and returns them.
  double toc(const std::string& label);

  // After the call the buffer `name` has exactly this shape and element type.
  // A buffer of the same shape and type is kept (its contents unspecified);
  // otherwise it is replaced. `cpu` asks for nothing extra here: device memory
  // is host memory already.
  DeviceArray& ensure_allocated(const std::string& name, const Shape& shape, DType dtype,
                                bool cpu = false);
  bool has_buffer(const std::string& name) const { return buffers_.count(name) != 0; }
  // The registered buffer; AttributeError when none of that name exists.
  DeviceArray& buffer(const std::string& name);
  std::vector<std::string> buffer_names() const;
  // Bytes held by all registered buffers.
  std::size_t allocated_bytes() const;

  Stream& stream() { return stream_; }
  // Releases every buffer. The engine can serve again: later requests allocate anew.
  void free();

  // An engine serves one estimation at a time: every call uses the same
  // buffer names and clears the same timing. A call holds this claim from
  // its start to its end; a second call on the same engine waits for it.
  std::unique_lock<std::mutex> claim() { return std::unique_lock<std::mutex>(in_use_); }

 private:
  std::mutex in_use_;
  Timing timing_;
  Stream stream_;
  std::map<std::string, DeviceArray> buffers_;
  std::chrono::steady_clock::time_point last_{std::chrono::steady_clock::now()};
};

// The device context of one call. On the CPU every device index selects the
// host; a negative index is rejected like an invalid device ordinal. Its exit
// never declares an error handled, so an error inside the context always
// reaches the caller.
class PATCHCTF_API GpuContext {
 public:
  explicit GpuContext(std::optional<std::int64_t> device);
  void enter();
  // Leaves the context; `error` is the exception in flight, if any.
  // Returns whether the error was handled: never, here.
  bool exit(std::exception_ptr error);
  bool entered() const { return entered_; }
  std::optional<std::int64_t> device() const { return device_; }

 private:
  std::optional<std::int64_t> device_;
  bool entered_ = false;
};

}  // namespace patchctf
