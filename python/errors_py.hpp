#pragma once
// The core's error kinds as the host's exceptions of the same name.
#include <pybind11/pybind11.h>

#include "patchctf/errors.hpp"

namespace patchctf::pyerr {

inline void register_translators() {
  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const AssertionError& e) {
      PyErr_SetString(PyExc_AssertionError, e.what());
    } catch (const ZeroDivisionError& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const AttributeError& e) {
      PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const LinAlgError& e) {
      // The translator runs with the interpreter lock held.
      pybind11::object kind = pybind11::module_::import("numpy.linalg").attr("LinAlgError");
      PyErr_SetString(kind.ptr(), e.what());
    } catch (const Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace patchctf::pyerr
