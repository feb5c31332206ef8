#include <linux/stat.h>

#include <cstring>

#include "completion/completion.h"
#include "completion/statx_fields.h"

namespace uring {
namespace {

PyObject* time_ns(const statx_timestamp& t) {
  const __int128 ns = nanoseconds(t.tv_sec, t.tv_nsec);
  if (ns >= INT64_MIN && ns <= INT64_MAX) return PyLong_FromLongLong(static_cast<long long>(ns));
  return PyLong_FromNativeBytes(&ns, sizeof ns, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}

}  // namespace

PyObject* statx_tuple(const std::byte* buffer) {
  struct statx st;
  static_assert(sizeof st == 256);
  std::memcpy(&st, buffer, sizeof st);
  PyObject* items[] = {
      PyLong_FromUnsignedLong(st.stx_mode),
      PyLong_FromUnsignedLongLong(st.stx_ino),
      PyLong_FromUnsignedLongLong(device_number(st.stx_dev_major, st.stx_dev_minor)),
      PyLong_FromUnsignedLong(st.stx_nlink),
      PyLong_FromUnsignedLong(st.stx_uid),
      PyLong_FromUnsignedLong(st.stx_gid),
      PyLong_FromUnsignedLongLong(st.stx_size),
      time_ns(st.stx_atime),
      time_ns(st.stx_mtime),
      time_ns(st.stx_ctime),
      PyLong_FromUnsignedLong(st.stx_blksize),
      PyLong_FromUnsignedLongLong(st.stx_blocks),
      PyLong_FromUnsignedLongLong(device_number(st.stx_rdev_major, st.stx_rdev_minor)),
  };
  constexpr Py_ssize_t count = sizeof items / sizeof items[0];
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(count) : nullptr;
  if (tuple == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);
  return tuple;
}

}  // namespace uring
