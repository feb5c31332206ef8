// The operations on direct-descriptor slots: the chains that open a path into a slot and
// read or write through it at once, and the reads, writes and closes through a slot that
// follow them.
#pragma once

#include <cstdint>
#include <string_view>

#include "python/checked_bytes.h"
#include "ring/ring_state.h"
#include "submission/push.h"

namespace uring {

Result<ChainIds> submit_open_read(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode, std::uint32_t len, std::uint32_t slot);
Result<ChainIds> submit_open_write(RingState& ring, std::string_view path, std::int32_t flags,
                                   std::uint32_t mode, CheckedBytes data, std::uint32_t slot);
Result<std::uint64_t> submit_read_fixed(RingState& ring, std::uint32_t slot,
                                        std::uint64_t offset, std::uint32_t len);
// A read into `len` bytes at `address` inside the bytes object `owner`, which the
// record holds until the completion is reaped.
Result<std::uint64_t> submit_read_fixed_into(RingState& ring, std::uint32_t slot,
                                             std::uint64_t offset, PyObject* owner,
                                             char* address, std::uint32_t len, bool to_workers);
Result<std::uint64_t> submit_write_fixed(RingState& ring, std::uint32_t slot,
                                         std::uint64_t offset, CheckedBytes data);
Result<std::uint64_t> submit_close_fixed(RingState& ring, std::uint32_t slot);

}  // namespace uring
