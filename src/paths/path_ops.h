// The path operations. Paths arrive as borrowed UTF-8 views; each operation copies them
// into KernelPath records after issuing its user_data.
#pragma once

#include <cstdint>
#include <string_view>

#include "ring/ring_state.h"

namespace uring {

Result<std::uint64_t> submit_open(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode);
Result<std::uint64_t> submit_statx(RingState& ring, std::string_view path, bool follow);
Result<std::uint64_t> submit_fstatx(RingState& ring, std::int32_t fd);
Result<std::uint64_t> submit_mkdir(RingState& ring, std::string_view path, std::uint32_t mode);
Result<std::uint64_t> submit_unlink(RingState& ring, std::string_view path, bool remove_dir);
Result<std::uint64_t> submit_rename(RingState& ring, std::string_view src, std::string_view dst);
Result<std::uint64_t> submit_symlink(RingState& ring, std::string_view target,
                                     std::string_view linkpath);
Result<std::uint64_t> submit_link(RingState& ring, std::string_view src, std::string_view dst);

}  // namespace uring
