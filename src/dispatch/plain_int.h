// plain_int(): whether an argument is an exact int in a range, the test the native starts
// of the driver's calls and the dispatcher's read push both make before they take an
// argument as it is (anything else is left to the Python side, which gives the errors).
#pragma once

#include <Python.h>

namespace uring::dispatch {

// An exact int's value in `out` when it lies in [low, high]; leaves no exception set.
inline bool plain_int(PyObject* object, long long low, long long high, long long& out) {
  if (!PyLong_CheckExact(object)) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0 && low <= out && out <= high;
}

}  // namespace uring::dispatch
