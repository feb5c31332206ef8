// The asyncio exception classes the completion path raises, imported once per process.
#pragma once

#include <Python.h>

#include "python/once_object.h"

namespace uring::dispatch {

// Returns a new reference, or null with the exception set if the import or the lookup fails. The
// attribute lookup gives its own reference, so the module's can be dropped first.
inline PyObject* import_from(const char* module, const char* name) {
  PyObject* imported = PyImport_ImportModule(module);
  if (imported == nullptr) return nullptr;
  PyObject* value = PyObject_GetAttrString(imported, name);
  Py_DECREF(imported);
  return value;
}

inline PyObject* cancelled_error() {
  static OnceObject type;
  return type.get([] { return import_from("asyncio.exceptions", "CancelledError"); });
}

// A separate static from the one in cancelled_error, so each class has its own slot.
inline PyObject* invalid_state_error() {
  static OnceObject type;
  return type.get([] { return import_from("asyncio.exceptions", "InvalidStateError"); });
}

}  // namespace uring::dispatch
