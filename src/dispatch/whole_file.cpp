// A whole file in one bytes object: read chunk by chunk and joined, a file is held twice
// at the end of its read. Here the result is made once, of the size the caller found
// plus one byte, and the file read into it from its start (the part the caller read to
// learn that it is large is read again, which costs little next to a copy of the
// whole): a read that fills the last byte says the file grew, and the object grows;
// only an empty read ends the file, after which the object is cut to what came. The
// reads run without the interpreter: nobody else sees the object until it is returned.
#include "dispatch/whole_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace uring::dispatch {
namespace {

// The most one read(2) transfers (MAX_RW_COUNT).
constexpr Py_ssize_t max_transfer = 0x7FFFF000;

}  // namespace

PyObject* read_whole(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "read_whole(fd, size)");
    return nullptr;
  }
  const int fd = PyLong_AsInt(args[0]);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  const Py_ssize_t size = PyLong_AsSsize_t(args[1]);
  if (size == -1 && PyErr_Occurred()) return nullptr;
  if (fd < 0 || size < 0 || size >= PY_SSIZE_T_MAX / 2) {
    PyErr_SetString(PyExc_ValueError, "read_whole: a descriptor and a size, neither negative");
    return nullptr;
  }
  Py_ssize_t capacity = size + 1;
  PyObject* data = PyBytes_FromStringAndSize(nullptr, capacity);
  if (data == nullptr) return nullptr;
  Py_ssize_t filled = 0;
  while (true) {
    ssize_t got = 0;
    int error = 0;
    char* start = PyBytes_AS_STRING(data);
    Py_BEGIN_ALLOW_THREADS;
    while (filled < capacity) {
      const Py_ssize_t want = capacity - filled < max_transfer ? capacity - filled : max_transfer;
      got = pread(fd, start + filled, static_cast<std::size_t>(want), static_cast<off_t>(filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (got == 0) break;
      filled += got;
    }
    Py_END_ALLOW_THREADS;
    if (error != 0) {
      Py_DECREF(data);
      errno = error;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (got == 0 && filled < capacity) break;
    // Full: the file grew since its size was taken. Grow the object and read on.
    if (PyErr_CheckSignals() < 0) {
      Py_DECREF(data);
      return nullptr;
    }
    if (capacity >= PY_SSIZE_T_MAX / 2) {
      Py_DECREF(data);
      return PyErr_NoMemory();
    }
    capacity *= 2;
    if (_PyBytes_Resize(&data, capacity) < 0) return nullptr;
  }
  if (filled != capacity && _PyBytes_Resize(&data, filled) < 0) return nullptr;
  return data;
}

}  // namespace uring::dispatch
