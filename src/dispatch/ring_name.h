// Whether the ring can carry a path, decided once: for the driver's Python side (this is
// `_dispatch.ring_path`, which `_paths` exports) and for the names the dispatcher pushes
// itself.
#pragma once

#include <Python.h>

namespace uring::dispatch {

// Whether the str `name` goes to the ring as it is: it encodes as UTF-8 (no lone
// surrogate) and holds no NUL. Leaves no exception set; a name it says no to is the
// Python side's to decide (the pool, or the ValueError of a NUL).
bool ring_takes(PyObject* name);

// ring_path(path, call="open", argument="path", /): the str the ring takes for `path`,
// None for a name only the thread pool can carry, ValueError in os's words for a NUL.
PyObject* ring_path(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace uring::dispatch
