#include "kernel/descriptor_entries.h"
#include "submission/operations.h"
#include "submission/push.h"

namespace uring {

OwnedRef new_read_buffer(RingState& ring, std::uint32_t len) {
  if (OwnedRef kept = ring.read_buffers.take(len)) return kept;
  return OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
}

std::uint64_t buffer_address(PyObject* bytes) {
  return reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(bytes));
}

Result<std::uint64_t> submit_read(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                  std::uint32_t len) {
  const std::uint64_t user_data = ring.take_user_data();
  OwnedRef buffer = new_read_buffer(ring, len);
  if (!buffer) return std::unexpected(NativeError::interpreter());
  const io_uring_sqe entry = read_sqe(user_data, fd, offset, buffer_address(buffer.get()), len);
  return store_and_push(ring, user_data, ReadOp{std::move(buffer), len}, entry);
}

Result<std::uint64_t> submit_write(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                   CheckedBytes data) {
  const std::uint64_t user_data = ring.take_user_data();
  const io_uring_sqe entry = write_sqe(user_data, fd, offset, data.address(),
                                       entry_length(data.size()));
  return store_and_push(ring, user_data, WriteOp{OwnedRef::incref(data.get())}, entry);
}

Result<std::uint64_t> submit_writev(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                    OwnedRefList bufs) {
  const std::uint64_t user_data = ring.take_user_data();
  HeapArray<iovec> iovecs;
  if (!bufs.empty()) {
    iovecs = make_heap_array<iovec>(bufs.size());
    for (std::size_t i = 0; i < bufs.size(); ++i) {
      iovecs[i].iov_base = PyBytes_AS_STRING(bufs[i].get());
      iovecs[i].iov_len = static_cast<std::size_t>(PyBytes_GET_SIZE(bufs[i].get()));
    }
  }
  const io_uring_sqe entry =
      writev_sqe(user_data, fd, offset, reinterpret_cast<std::uintptr_t>(iovecs.get()),
                 static_cast<std::uint32_t>(bufs.size()));
  return store_and_push(ring, user_data, WritevOp{std::move(bufs), std::move(iovecs)}, entry);
}

}  // namespace uring
