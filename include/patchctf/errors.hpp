#pragma once
// Error kinds of the core. Each maps onto the host's exception of the same name
// in the Python binding; std::bad_alloc becomes MemoryError.
#include <stdexcept>
#include <string>

#define PATCHCTF_API __attribute__((visibility("default")))

namespace patchctf {

struct PATCHCTF_API Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A guard of the estimation itself (edge patches, too few patches for the spline).
struct PATCHCTF_API AssertionError : Error {
  using Error::Error;
};
struct PATCHCTF_API ValueError : Error {
  using Error::Error;
};
struct PATCHCTF_API TypeError : Error {
  using Error::Error;
};
struct PATCHCTF_API ZeroDivisionError : Error {
  using Error::Error;
};
struct PATCHCTF_API AttributeError : Error {
  using Error::Error;
};
// A failure of the linear algebra (the host's numpy.linalg.LinAlgError).
struct PATCHCTF_API LinAlgError : Error {
  using Error::Error;
};

}  // namespace patchctf
