// Entry builders for path operations. Paths travel as the addresses of their KernelPath
// copies; every directory descriptor is AT_FDCWD.
#pragma once

#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/stat.h>

#include <cstdint>

#include "kernel/submission/descriptor_entries.h"

namespace uring {

inline io_uring_sqe open_sqe(std::uint64_t user_data, std::uint64_t path, std::int32_t flags,
                             std::uint32_t mode) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_OPENAT, user_data);
  sqe.fd = AT_FDCWD;
  sqe.addr = path;
  sqe.len = mode;
  sqe.open_flags = static_cast<std::uint32_t>(flags);
  return sqe;
}

// The statx buffer travels in `off` (addr2), the requested mask in `len`.
inline io_uring_sqe statx_sqe(std::uint64_t user_data, std::int32_t dir_fd, std::uint64_t path,
                              std::uint64_t statx_buffer, std::uint32_t statx_flags) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_STATX, user_data);
  sqe.fd = dir_fd;
  sqe.off = statx_buffer;
  sqe.addr = path;
  sqe.len = STATX_BASIC_STATS;
  sqe.statx_flags = statx_flags;
  return sqe;
}

inline io_uring_sqe path_statx_sqe(std::uint64_t user_data, std::uint64_t path,
                                   std::uint64_t statx_buffer, bool follow) {
  return statx_sqe(user_data, AT_FDCWD, path, statx_buffer, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The empty path with AT_EMPTY_PATH describes the descriptor itself.
inline io_uring_sqe fd_statx_sqe(std::uint64_t user_data, std::int32_t fd,
                                 std::uint64_t empty_path, std::uint64_t statx_buffer) {
  return statx_sqe(user_data, fd, empty_path, statx_buffer, AT_EMPTY_PATH);
}

inline io_uring_sqe mkdir_sqe(std::uint64_t user_data, std::uint64_t path, std::uint32_t mode) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_MKDIRAT, user_data);
  sqe.fd = AT_FDCWD;
  sqe.addr = path;
  sqe.len = mode;
  return sqe;
}

inline io_uring_sqe unlink_sqe(std::uint64_t user_data, std::uint64_t path, bool remove_dir) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_UNLINKAT, user_data);
  sqe.fd = AT_FDCWD;
  sqe.addr = path;
  sqe.unlink_flags = remove_dir ? AT_REMOVEDIR : 0;
  return sqe;
}

// Two-path operations: the first path in `addr` relative to `fd`, the second in `addr2`
// (`off`) relative to the directory in `len`.
inline io_uring_sqe two_path_sqe(std::uint8_t opcode, std::uint64_t user_data,
                                 std::uint64_t first, std::uint64_t second) {
  io_uring_sqe sqe = blank_sqe(opcode, user_data);
  sqe.fd = AT_FDCWD;
  sqe.addr = first;
  sqe.addr2 = second;
  sqe.len = static_cast<std::uint32_t>(AT_FDCWD);
  return sqe;
}

inline io_uring_sqe rename_sqe(std::uint64_t user_data, std::uint64_t src, std::uint64_t dst) {
  return two_path_sqe(IORING_OP_RENAMEAT, user_data, src, dst);
}

inline io_uring_sqe link_sqe(std::uint64_t user_data, std::uint64_t src, std::uint64_t dst) {
  return two_path_sqe(IORING_OP_LINKAT, user_data, src, dst);
}

// symlinkat takes no second directory: `len` stays 0 and `fd` is the directory of the
// new link.
inline io_uring_sqe symlink_sqe(std::uint64_t user_data, std::uint64_t target,
                                std::uint64_t linkpath) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_SYMLINKAT, user_data);
  sqe.fd = AT_FDCWD;
  sqe.addr = target;
  sqe.addr2 = linkpath;
  return sqe;
}

}  // namespace uring
