/*
 * Queues reads and writes on ordinary descriptors and supplies the read buffers that slot reads
 * use too. Each operation hands submit_one a record that owns the memory and an entry that points
 * into it.
 */
#include "submission/read_write_ops.h"

#include "kernel/submission/descriptor_entries.h"
#include "submission/push.h"

namespace uring {

OwnedRef new_read_buffer(RingState& ring, std::uint32_t len) {
  // A kept buffer saves an allocation; otherwise the new bytes start uninitialised, for the kernel
  // to fill.
  if (OwnedRef kept = ring.read_buffers.take(len)) return kept;
  return OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len)));
}

std::uint64_t buffer_address(PyObject* bytes) {
  return reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(bytes));
}

Result<std::uint64_t> submit_read(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                  std::uint32_t len) {
  return submit_one(
      ring, [&] { return read_record(ring, len); },
      [&](std::uint64_t user_data, const ReadOp& read) {
        return read_sqe(user_data, fd, offset, buffer_address(read.buffer.get()), len);
      });
}

Result<std::uint64_t> submit_write(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                   CheckedBytes data) {
  return submit_one(
      ring, [&] { return write_record(data); },
      [&](std::uint64_t user_data, const WriteOp&) {
        return write_sqe(user_data, fd, offset, data.address(), entry_length(data.size()));
      });
}

Result<std::uint64_t> submit_writev(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                    OwnedRefList bufs) {
  return submit_one(
      ring,
      [&] {
        HeapArray<iovec> iovecs;
        // An empty list leaves the array null, and the entry then carries address 0 and count 0.
        if (!bufs.empty()) {
          iovecs = make_heap_array<iovec>(bufs.size());
          for (std::size_t i = 0; i < bufs.size(); ++i) {
            iovecs[i].iov_base = PyBytes_AS_STRING(bufs[i].get());
            iovecs[i].iov_len = static_cast<std::size_t>(PyBytes_GET_SIZE(bufs[i].get()));
          }
        }
        // Moving the list leaves the bytes objects where they are, so the iov_base pointers stay
        // good.
        return WritevOp{std::move(bufs), std::move(iovecs)};
      },
      [&](std::uint64_t user_data, const WritevOp& writev) {
        // The count must come from the record, because `bufs` has been moved from by now.
        return writev_sqe(user_data, fd, offset,
                          reinterpret_cast<std::uintptr_t>(writev.iovecs.get()),
                          static_cast<std::uint32_t>(writev.buffers.size()));
      });
}

}  // namespace uring
