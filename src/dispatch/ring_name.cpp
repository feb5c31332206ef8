// The ring takes a path as a str it encodes as UTF-8. A name that is no such str (bytes
// that are not UTF-8, a str with lone surrogates from os.fsdecode) only the thread pool
// can pass to the kernel as it is; a NUL in a name the ring could carry is refused as os
// refuses it, naming the os function the pool would call, so that both roads word it
// alike. The order matters: a name only the pool carries goes there with its NUL, and
// the pool's call raises os's own error for it.
#include "dispatch/ring_name.h"

#include <cstddef>
#include <cstring>

#include "python/py_ref.h"

namespace uring::dispatch {
namespace {

enum class Carry { ring, pool, nul, failed };

// What the ring makes of the str `name`; `failed` with an exception set.
Carry carry(PyObject* name) {
  const char* text = nullptr;
  Py_ssize_t length = 0;
  if (PyUnicode_IS_ASCII(name)) {
    // Nothing to encode and no surrogate: the usual name costs one scan.
    text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name));
    length = PyUnicode_GET_LENGTH(name);
  } else {
    text = PyUnicode_AsUTF8AndSize(name, &length);
    if (text == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Carry::failed;
      PyErr_Clear();
      return Carry::pool;
    }
  }
  return std::memchr(text, 0, static_cast<std::size_t>(length)) == nullptr ? Carry::ring
                                                                           : Carry::nul;
}

}  // namespace

bool ring_takes(PyObject* name) {
  const Carry answer = carry(name);
  if (answer == Carry::failed) PyErr_Clear();  // the Python side meets it again
  return answer == Carry::ring;
}

PyObject* ring_path(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "ring_path(path, call='open', argument='path', /)");
    return nullptr;
  }
  OwnedRef name = OwnedRef::steal(PyOS_FSPath(args[0]));
  if (!name) return nullptr;
  if (PyBytes_Check(name.get())) {
    name = OwnedRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name.get()),
                                                PyBytes_GET_SIZE(name.get()), "strict"));
    if (!name) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
      PyErr_Clear();
      Py_RETURN_NONE;
    }
  }
  switch (carry(name.get())) {
    case Carry::ring:
      return name.release();
    case Carry::pool:
      Py_RETURN_NONE;
    case Carry::nul: {
      OwnedRef call =
          nargs > 1 ? OwnedRef::incref(args[1]) : OwnedRef::steal(PyUnicode_FromString("open"));
      OwnedRef argument =
          nargs > 2 ? OwnedRef::incref(args[2]) : OwnedRef::steal(PyUnicode_FromString("path"));
      if (!call || !argument) return nullptr;
      PyErr_Format(PyExc_ValueError, "%S: embedded null character in %S", call.get(),
                   argument.get());
      return nullptr;
    }
    case Carry::failed:
      break;
  }
  return nullptr;
}

}  // namespace uring::dispatch
