/*
 * Turns the raw bytes of a statx result into a tuple of Python ints. The bytes are copied into a
 * local struct, then fields are converted in tuple order, with device pairs and timestamps first
 * merged into single numbers. A failed conversion leaves Python's exception set and returns an
 * interpreter error.
 */
#include <linux/stat.h>

#include <cstring>

#include "completion/statx_fields.h"
#include "completion/statx_tuple.h"
#include "records/pending_op.h"

namespace uring {
namespace {

PyObject* time_ns(const statx_timestamp& t) {
  const __int128 ns = nanoseconds(t.tv_sec, t.tv_nsec);
  if (ns >= INT64_MIN && ns <= INT64_MAX) return PyLong_FromLongLong(static_cast<long long>(ns));
  // Past 64 bits: 9223372037 seconds gives 9223372037000000000 ns, above INT64_MAX
  // (9223372036854775807), so the int is made from all 16 bytes, read as signed.
  return PyLong_FromNativeBytes(&ns, sizeof ns, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}

}  // namespace

Result<OwnedRef> statx_tuple(const std::byte* buffer) {
  struct statx st;
  std::memcpy(&st, buffer, statx_buffer_size);
  // Must equal the number of put calls below: PyTuple_SET_ITEM checks no bounds, and a missing
  // item would leave a null place.
  constexpr Py_ssize_t count = 13;
  OwnedRef tuple = OwnedRef::steal(PyTuple_New(count));
  if (!tuple) return std::unexpected(NativeError::interpreter());
  // The items go in one by one; the first that cannot be made stops the rest, and the
  // tuple releases those already in it (its empty places are skipped).
  Py_ssize_t filled = 0;
  const auto put = [&](PyObject* item) {
    if (item == nullptr) return false;
    PyTuple_SET_ITEM(tuple.get(), filled++, item);
    return true;
  };
  const bool complete =
      put(PyLong_FromUnsignedLong(st.stx_mode)) && put(PyLong_FromUnsignedLongLong(st.stx_ino)) &&
      put(PyLong_FromUnsignedLongLong(device_number(st.stx_dev_major, st.stx_dev_minor))) &&
      put(PyLong_FromUnsignedLong(st.stx_nlink)) && put(PyLong_FromUnsignedLong(st.stx_uid)) &&
      put(PyLong_FromUnsignedLong(st.stx_gid)) && put(PyLong_FromUnsignedLongLong(st.stx_size)) &&
      put(time_ns(st.stx_atime)) && put(time_ns(st.stx_mtime)) && put(time_ns(st.stx_ctime)) &&
      put(PyLong_FromUnsignedLong(st.stx_blksize)) &&
      put(PyLong_FromUnsignedLongLong(st.stx_blocks)) &&
      put(PyLong_FromUnsignedLongLong(device_number(st.stx_rdev_major, st.stx_rdev_minor)));
  if (!complete) return std::unexpected(NativeError::interpreter());
  return tuple;
}

}  // namespace uring
