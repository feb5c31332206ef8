// The asyncio exception classes the completion path raises, imported once per process,
// and the way the dispatcher imports what it uses of other modules.
#pragma once

#include <Python.h>

#include "python/once_object.h"

namespace uring::dispatch {

// `from module import name`. Through the import machinery itself, not `__import__`:
// the first use may come from any frame, one whose globals hold no `__builtins__` (code
// run with a namespace of its own) among them.
inline PyObject* import_from(const char* module, const char* name) {
  PyObject* fromlist = Py_BuildValue("(s)", name);
  if (fromlist == nullptr) return nullptr;
  PyObject* imported = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0);
  Py_DECREF(fromlist);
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
