// Entry builders for operations on direct-descriptor slots: the linked open of a chain
// into a slot, and reads, writes and closes through one.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>

#include "kernel/paths/path_entries.h"
#include "kernel/submission/descriptor_entries.h"

namespace uring {

// Slots travel as file_index = slot + 1 in opens and closes (0 means an ordinary
// descriptor), and as `fd` with IOSQE_FIXED_FILE in reads and writes. slot + 1 must
// neither wrap to 0 nor reach IORING_FILE_INDEX_ALLOC (all ones), which asks the kernel
// to pick a free slot itself.
inline constexpr std::uint32_t first_invalid_slot = IORING_FILE_INDEX_ALLOC - 1;
static_assert(first_invalid_slot == 4'294'967'294u);

inline bool valid_slot(std::uint32_t slot) { return slot < first_invalid_slot; }

inline io_uring_sqe chain_open_sqe(std::uint64_t user_data, std::uint64_t path,
                                   std::int32_t flags, std::uint32_t mode, std::uint32_t slot) {
  io_uring_sqe sqe = open_sqe(user_data, path, flags, mode);
  sqe.flags = IOSQE_IO_LINK;
  sqe.file_index = slot + 1;
  return sqe;
}

inline io_uring_sqe fixed_read_sqe(std::uint64_t user_data, std::uint32_t slot,
                                   std::uint64_t offset, std::uint64_t buffer, std::uint32_t len) {
  io_uring_sqe sqe = read_sqe(user_data, static_cast<std::int32_t>(slot), offset, buffer, len);
  sqe.flags |= IOSQE_FIXED_FILE;
  return sqe;
}

// A read through a slot whose way to the kernel is the caller's choice: to the workers
// at once, or tried inline first whatever its length.
inline io_uring_sqe fixed_read_sqe(std::uint64_t user_data, std::uint32_t slot,
                                   std::uint64_t offset, std::uint64_t buffer, std::uint32_t len,
                                   bool to_workers) {
  io_uring_sqe sqe = fixed_read_sqe(user_data, slot, offset, buffer, len);
  sqe.flags = IOSQE_FIXED_FILE | (to_workers ? IOSQE_ASYNC : 0);
  return sqe;
}

// The read of a chain never goes to the workers directly: it follows its open.
inline io_uring_sqe chain_read_sqe(std::uint64_t user_data, std::uint32_t slot,
                                   std::uint64_t buffer, std::uint32_t len) {
  io_uring_sqe sqe = fixed_read_sqe(user_data, slot, 0, buffer, len);
  sqe.flags = IOSQE_FIXED_FILE;
  return sqe;
}

inline io_uring_sqe fixed_write_sqe(std::uint64_t user_data, std::uint32_t slot,
                                    std::uint64_t offset, std::uint64_t buffer,
                                    std::uint32_t len) {
  io_uring_sqe sqe = write_sqe(user_data, static_cast<std::int32_t>(slot), offset, buffer, len);
  sqe.flags = IOSQE_FIXED_FILE;
  return sqe;
}

inline io_uring_sqe fixed_close_sqe(std::uint64_t user_data, std::uint32_t slot) {
  io_uring_sqe sqe = blank_sqe(IORING_OP_CLOSE, user_data);
  sqe.file_index = slot + 1;
  return sqe;
}

}  // namespace uring
