// CPU implementation of the engine: device buffers in aligned host memory.
#include "patchctf/engine.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace patchctf {

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::Float32: return 4;
    case DType::Int32: return 4;
    case DType::Complex64: return 8;
  }
  // Reached only by a value outside the three enumerators, since the switch has no default.
  return 0;
}

const char* dtype_name(DType t) {
  switch (t) {
    case DType::Float32: return "float32";
    case DType::Int32: return "int32";
    case DType::Complex64: return "complex64";
  }
  return "?";
}

// 64-byte alignment suits the vector units FFTW uses. Pages are left
// untouched until written, so a large request costs no time by itself.
// Large buffers are mapped on their own, aligned to and advised for 2 MiB
// pages: first touch and release then cost one fault and one unmapping per
// 2 MiB instead of per 4 KiB page. Small ones come from the heap.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// 8 MiB. Rounding up to whole huge pages adds less than 2 MiB, so the waste stays under a quarter
// of the request.
constexpr std::size_t kMapAtLeast = 4 * kHugePage;

// Owns one block from either source; map_bytes tells the destructor which one to release it to.
// Not copyable, because two owners would release the same block twice. Mapped memory starts as
// zeros but heap memory does not, so callers cannot rely on initial contents.
struct DeviceStorage {
  explicit DeviceStorage(std::size_t n) : bytes(n) {
    if (n == 0) return;
    if (n >= kMapAtLeast) {
      map_bytes = (n + kHugePage - 1) / kHugePage * kHugePage;
      // One extra huge page guarantees an aligned start wherever mmap places the block. A 9 MiB
      // request gives map_bytes of 10 MiB and a span of 12 MiB.
      const std::size_t span = map_bytes + kHugePage;
      void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      // Keep the 2 MiB-aligned part and return the rest.
      const auto base = reinterpret_cast<std::uintptr_t>(p);
      // With that span and a base at 3 MiB, aligned is 4 MiB: 1 MiB is returned in front and 1 MiB
      // behind. An already aligned base returns the whole spare 2 MiB from the end.
      const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > base) munmap(p, aligned - base);
      const std::uintptr_t end = base + span, used_end = aligned + map_bytes;
      if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
      ptr = reinterpret_cast<void*>(aligned);
      madvise(ptr, map_bytes, MADV_HUGEPAGE);  // a hint; refused, it changes nothing
      return;
    }
    void* p = nullptr;
    if (posix_memalign(&p, 64, n) != 0) throw std::bad_alloc();
    ptr = p;
  }
  ~DeviceStorage() {
    // An empty buffer also has map_bytes 0; its null ptr is harmless to free.
    if (map_bytes)
      munmap(ptr, map_bytes);
    else
      std::free(ptr);
  }
  DeviceStorage(const DeviceStorage&) = delete;
  DeviceStorage& operator=(const DeviceStorage&) = delete;
  void* ptr = nullptr;
  std::size_t bytes = 0;
  std::size_t map_bytes = 0;  // non-zero for a mapped buffer
};

// The size is computed from shape_, not from the moved-from parameter, so shape_ must be declared
// before size_ in the class.
DeviceArray::DeviceArray(Shape shape, DType dtype)
    : shape_(std::move(shape)), size_(shape_size(shape_)), dtype_(dtype) {
  storage_ = std::make_shared<DeviceStorage>(nbytes());
}

// An unallocated array throws, while an allocated array of zero bytes returns null.
void* DeviceArray::raw() const {
  if (!storage_) throw ValueError("device array is not allocated");
  return storage_->ptr;
}

void DeviceArray::set(const void* host, const Shape& shape, DType dtype) {
  if (dtype != dtype_)
    throw TypeError(std::string("cannot upload ") + dtype_name(dtype) + " data into a " +
                    dtype_name(dtype_) + " device array");
  if (shape != shape_)
    throw ValueError("cannot upload an array of shape " + shape_repr(shape) +
                     " into a device array of shape " + shape_repr(shape_));
  // Skips empty arrays, whose pointer may be null; memcpy requires valid pointers even for zero
  // bytes.
  if (nbytes() != 0) std::memcpy(raw(), host, nbytes());
}

void DeviceArray::set_async(const void* host, const Shape& shape, DType dtype, Stream& stream) {
  // The copy runs when queued, so the host data may go away once this returns.
  stream.enqueue([&] { set(host, shape, dtype); });
}

template <class T>
static void fill_typed(void* p, std::int64_t n, T v) {
  std::fill_n(static_cast<T*>(p), n, v);
}

void DeviceArray::fill(double value, Stream* stream) {
  // Captures by reference, so enqueue has to run the work before this call returns.
  auto work = [&] {
    if (size_ == 0) return;
    switch (dtype_) {
      case DType::Float32: fill_typed(raw(), size_, static_cast<float>(value)); break;
      // The cast truncates toward zero: 2.7 fills with 2.
      case DType::Int32: fill_typed(raw(), size_, static_cast<std::int32_t>(value)); break;
      case DType::Complex64:
        fill_typed(raw(), size_, std::complex<float>(static_cast<float>(value), 0.0f));
        break;
    }
  };
  if (stream) stream->enqueue(work); else work();
}

void DeviceArray::get(void* host) const {
  if (nbytes() != 0) std::memcpy(host, raw(), nbytes());
}

// Returns a view on the same storage, so writes through either array show in both and the memory
// lives until the last holder goes. One dimension may be -1 and is worked out from the rest: 24
// elements as (4, -1) become (4, 6).
DeviceArray DeviceArray::reshape(Shape shape) const {
  if (!storage_) throw ValueError("device array is not allocated");
  int unknown = -1;
  std::int64_t known = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (unknown >= 0) throw ValueError("can only specify one unknown dimension");
      unknown = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw ValueError("negative dimensions are not allowed");
    } else {
      known *= shape[i];
    }
  }
  if (unknown >= 0) {
    // The zero test comes first because it guards the modulo, and with a zero dimension the
    // unknown one could not be determined.
    if (known == 0 || size_ % known != 0)
      throw ValueError("cannot reshape array of size " + std::to_string(size_) +
                       " into shape " + shape_repr(shape));
    shape[static_cast<std::size_t>(unknown)] = size_ / known;
  } else if (known != size_) {
    throw ValueError("cannot reshape array of size " + std::to_string(size_) +
                     " into shape " + shape_repr(shape));
  }
  DeviceArray view = *this;
  view.shape_ = std::move(shape);
  return view;
}

// A repeated label overwrites its time in place, keeping the order of first use.
void Timing::record(const std::string& label, double seconds) {
  for (auto& e : entries_) {
    if (e.first == label) { e.second = seconds; return; }
  }
  entries_.emplace_back(label, seconds);
}

std::optional<double> Timing::find(const std::string& label) const {
  for (const auto& e : entries_)
    if (e.first == label) return e.second;
  return std::nullopt;
}

void Engine::tic() { last_ = std::chrono::steady_clock::now(); }

// Restarts the interval from the same reading, so consecutive calls split the time without gaps:
// calls 2 s and 5 s after tic record 2 and 3.
double Engine::toc(const std::string& label) {
  auto now = std::chrono::steady_clock::now();
  double s = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  timing_.record(label, s);
  return s;
}

// A buffer matching in shape and dtype is returned with its old contents, so callers needing zeros
// must fill it. Any mismatch replaces it, even at equal byte size, and invalidates references
// returned earlier for that name.
DeviceArray& Engine::ensure_allocated(const std::string& name, const Shape& shape, DType dtype,
                                      bool /*cpu*/) {
  shape_size(shape);  // rejects negative dimensions before anything changes
  auto it = buffers_.find(name);
  if (it != buffers_.end() && it->second.valid() && it->second.shape() == shape &&
      it->second.dtype() == dtype)
    return it->second;
  if (it != buffers_.end()) buffers_.erase(it);  // release before the new request
  return buffers_.emplace(name, DeviceArray(shape, dtype)).first->second;
}

DeviceArray& Engine::buffer(const std::string& name) {
  auto it = buffers_.find(name);
  if (it == buffers_.end()) throw AttributeError("engine has no device buffer '" + name + "'");
  return it->second;
}

std::vector<std::string> Engine::buffer_names() const {
  std::vector<std::string> names;
  for (const auto& kv : buffers_) names.push_back(kv.first);
  return names;
}

// Counts requested bytes, without the rounding to huge pages.
std::size_t Engine::allocated_bytes() const {
  std::size_t n = 0;
  for (const auto& kv : buffers_) n += kv.second.nbytes();
  return n;
}

// Invalidates references handed out by the engine; copies and views of the arrays keep their
// storage.
void Engine::free() { buffers_.clear(); }

GpuContext::GpuContext(std::optional<std::int64_t> device) : device_(device) {
  if (device && *device < 0)
    throw ValueError("invalid device ordinal " + std::to_string(*device));
}

void GpuContext::enter() { entered_ = true; }

// Returns false whether or not an error is passed.
bool GpuContext::exit(std::exception_ptr /*error*/) {
  entered_ = false;
  return false;
}

}  // namespace patchctf
