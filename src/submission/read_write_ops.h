// Reads and writes on ordinary descriptors, and the read and write records that the slot
// operations share with them. Each operation takes converted arguments and has the shape
// of submit_one (push.h).
#pragma once

#include <cstdint>

#include "python/checked_bytes.h"
#include "python/py_ref.h"
#include "records/pending_op.h"
#include "ring/ring_state.h"

namespace uring {

Result<std::uint64_t> submit_read(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                  std::uint32_t len);
Result<std::uint64_t> submit_write(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                   CheckedBytes data);
Result<std::uint64_t> submit_writev(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                    OwnedRefList bufs);

// A bytes object of `len` bytes for the kernel to fill, kept from an earlier read or
// new; nothing can see it until it is reaped. Null with the interpreter's exception set
// when it cannot be made.
OwnedRef new_read_buffer(RingState& ring, std::uint32_t len);

std::uint64_t buffer_address(PyObject* bytes);

// The record of a read of `len` bytes into a new buffer.
inline Result<ReadOp> read_record(RingState& ring, std::uint32_t len) {
  OwnedRef buffer = new_read_buffer(ring, len);
  if (!buffer) return std::unexpected(NativeError::interpreter());
  return ReadOp{std::move(buffer), len};
}

// The record of a write read in place from the caller's `data`: it keeps the object
// alive until the completion is reaped.
inline WriteOp write_record(CheckedBytes data) { return WriteOp{OwnedRef::incref(data.get())}; }

}  // namespace uring
