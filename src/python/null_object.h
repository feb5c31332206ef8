// The failure of an object-creating call, as native code reports it.
#pragma once

#include <Python.h>

#include <source_location>

#include "native/native_error.h"

namespace uring {

// An object-creating call returned null: the interpreter's own exception goes to
// sys.unraisablehook and the call panics instead.
inline NativeError null_object_panic(
    std::source_location where = std::source_location::current()) {
  PyErr_WriteUnraisable(nullptr);
  return NativeError::panic("PyObject pointer is null", where);
}

}  // namespace uring
