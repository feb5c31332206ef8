// The operations on ordinary descriptors. Each takes converted arguments, issues its
// user_data, stores what the kernel will use and queues one entry.
#pragma once

#include <cstdint>

#include "python/checked_bytes.h"
#include "python/py_ref.h"
#include "ring/ring_state.h"

namespace uring {

Result<std::uint64_t> submit_read(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                  std::uint32_t len);
Result<std::uint64_t> submit_write(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                   CheckedBytes data);
Result<std::uint64_t> submit_writev(RingState& ring, std::int32_t fd, std::uint64_t offset,
                                    OwnedRefList bufs);

Result<std::uint64_t> submit_close(RingState& ring, std::int32_t fd);
Result<std::uint64_t> submit_fsync(RingState& ring, std::int32_t fd, bool datasync);
Result<std::uint64_t> submit_ftruncate(RingState& ring, std::int32_t fd, std::uint64_t len);
Result<std::uint64_t> submit_cancel(RingState& ring, std::uint64_t target);

// A bytes object of `len` bytes for the kernel to fill, kept from an earlier read or
// new; nothing can see it until it is reaped. Null with the interpreter's exception set
// when it cannot be made.
OwnedRef new_read_buffer(RingState& ring, std::uint32_t len);

std::uint64_t buffer_address(PyObject* bytes);

}  // namespace uring
