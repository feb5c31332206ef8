// The path operations and the direct-descriptor chains. Paths arrive as borrowed UTF-8
// views; each operation copies them into KernelPath records after issuing its user_data.
#pragma once

#include <cstdint>
#include <string_view>

#include "python/checked_bytes.h"
#include "python/py_ref.h"
#include "ring/ring_state.h"
#include "submission/push.h"

namespace uring {

// The completion's result is an ordinary descriptor, which a teardown closes if nobody reaped it.
Result<std::uint64_t> submit_open(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode);
// With follow false, a symlink at the end of the path is described itself instead of its target.
Result<std::uint64_t> submit_statx(RingState& ring, std::string_view path, bool follow);
Result<std::uint64_t> submit_fstatx(RingState& ring, std::int32_t fd);
Result<std::uint64_t> submit_mkdir(RingState& ring, std::string_view path, std::uint32_t mode);
// remove_dir selects directory removal; without it the entry asks for a plain unlink.
Result<std::uint64_t> submit_unlink(RingState& ring, std::string_view path, bool remove_dir);
Result<std::uint64_t> submit_rename(RingState& ring, std::string_view src, std::string_view dst);
// target is the text stored in the link and linkpath is where the link is made.
Result<std::uint64_t> submit_symlink(RingState& ring, std::string_view target,
                                     std::string_view linkpath);
Result<std::uint64_t> submit_link(RingState& ring, std::string_view src, std::string_view dst);

// Returns the open's id and the read's, which is one higher; each has its own record.
Result<ChainIds> submit_open_read(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode, std::uint32_t len, std::uint32_t slot);
// The write starts at offset 0 of the opened file and holds its own reference to data.
Result<ChainIds> submit_open_write(RingState& ring, std::string_view path, std::int32_t flags,
                                   std::uint32_t mode, CheckedBytes data, std::uint32_t slot);
Result<std::uint64_t> submit_read_fixed(RingState& ring, std::uint32_t slot,
                                        std::uint64_t offset, std::uint32_t len);
Result<std::uint64_t> submit_write_fixed(RingState& ring, std::uint32_t slot,
                                         std::uint64_t offset, CheckedBytes data);
// Refuses an invalid slot before anything is stored or queued.
Result<std::uint64_t> submit_close_fixed(RingState& ring, std::uint32_t slot);

}  // namespace uring
