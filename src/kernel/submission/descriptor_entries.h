// Entry builders for operations on ordinary descriptors. Each returns a complete entry
// in which every field the operation does not set is zero.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>

namespace uring {

// Reads this large go straight to the kernel's workers instead of first being tried
// inline during submission.
inline constexpr std::uint32_t async_read_threshold = 1'048'576;

// The entry's length field has 32 bits. A longer buffer is offered in part: the kernel
// reports a short transfer, which the caller continues, rather than a length that wrapped
// to a small number and would report a truncated write as complete.
constexpr std::uint32_t entry_length(std::uint64_t size) {
  return size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
}

inline io_uring_sqe blank_sqe(std::uint8_t opcode, std::uint64_t user_data) {
  io_uring_sqe sqe{};
  sqe.opcode = opcode;
  sqe.user_data = user_data;
  return sqe;
}

// Reads and writes: `addr` is the buffer (or the iovec array), `len` its length (or
// the number of iovecs).
inline io_uring_sqe transfer_sqe(std::uint8_t opcode, std::uint64_t user_data, std::int32_t fd,
                                 std::uint64_t offset, std::uint64_t addr, std::uint32_t len) {
  io_uring_sqe sqe = blank_sqe(opcode, user_data);
  sqe.fd = fd;
  sqe.off = offset;
  sqe.addr = addr;
  sqe.len = len;
  return sqe;
}

inline io_uring_sqe read_sqe(std::uint64_t user_data, std::int32_t fd, std::uint64_t offset,
                             std::uint64_t buffer, std::uint32_t len) {
  io_uring_sqe sqe = transfer_sqe(IORING_OP_READ, user_data, fd, offset, buffer, len);
  sqe.flags = len >= async_read_threshold ? IOSQE_ASYNC : 0;
  return sqe;
}

inline io_uring_sqe write_sqe(std::uint64_t user_data, std::int32_t fd, std::uint64_t offset,
                              std::uint64_t buffer, std::uint32_t len) {
  return transfer_sqe(IORING_OP_WRITE, user_data, fd, offset, buffer, len);
}

inline io_uring_sqe writev_sqe(std::uint64_t user_data, std::int32_t fd, std::uint64_t offset,
                               std::uint64_t iovecs, std::uint32_t count) {
  return transfer_sqe(IORING_OP_WRITEV, user_data, fd, offset, iovecs, count);
}

inline io_uring_sqe close_sqe(std::uint64_t user_data, std::int32_t fd) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_CLOSE, user_data);
  sqe.fd = fd;
  return sqe;
}

inline io_uring_sqe fsync_sqe(std::uint64_t user_data, std::int32_t fd, bool datasync) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_FSYNC, user_data);
  sqe.fd = fd;
  sqe.fsync_flags = datasync ? IORING_FSYNC_DATASYNC : 0;
  return sqe;
}

inline io_uring_sqe ftruncate_sqe(std::uint64_t user_data, std::int32_t fd, std::uint64_t len) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_FTRUNCATE, user_data);
  sqe.fd = fd;
  sqe.off = len;
  return sqe;
}

// Cancels the operation submitted with `target`; with IORING_ASYNC_CANCEL_ANY in
// `cancel_flags` the target is ignored and any operation matches.
inline io_uring_sqe cancel_sqe(std::uint64_t user_data, std::uint64_t target,
                               std::uint32_t cancel_flags = 0) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_ASYNC_CANCEL, user_data);
  sqe.fd = -1;
  sqe.addr = target;
  sqe.cancel_flags = cancel_flags;
  return sqe;
}

}  // namespace uring
