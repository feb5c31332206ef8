/*
 * Queues operations on fixed-file slots: an open into a slot paired with a read or write of it,
 * and single reads, writes and closes. Each function takes its ids, gathers the memory the kernel
 * will use, builds the entries from those addresses and moves the owners into the pending table.
 * The linked pair shares one slot number and uses two consecutive ids, with the open first.
 */
#include <utility>

#include "kernel/path_entries.h"
#include "native/kernel_path.h"
#include "paths/path_operations.h"
#include "submission/operations.h"
#include "submission/push.h"

namespace uring {
namespace {

// The path is copied before the slot is checked, so a path that cannot be copied is reported ahead
// of a bad slot.
Result<KernelPath> chain_path(std::string_view path, std::uint32_t slot) {
  auto copy = to_kernel_path(path);
  if (copy && !valid_slot(slot)) {
    return std::unexpected(NativeError::detected("invalid fixed-file slot"));
  }
  return copy;
}

// Stores both records, then queues the pair; when the pair cannot be queued both
// records go again, the open's first. The records are built in their table slots.
template <class Transfer>
Result<ChainIds> store_and_push_pair(RingState& ring, std::uint64_t open_id, PathOp&& open,
                                     const io_uring_sqe& open_entry, Transfer&& transfer,
                                     const io_uring_sqe& transfer_entry) {
  // Relies on the caller having taken two ids at once: open_id 40 means the transfer is 41, the
  // same number the caller put into transfer_entry.
  const std::uint64_t transfer_id = open_id + 1;
  ring.pending.insert(open_id, std::move(open));
  ring.pending.insert(transfer_id, std::forward<Transfer>(transfer));
  if (auto pushed = push_sqe_pair(ring.ring, open_entry, transfer_entry); !pushed) {
    ring.pending.remove(open_id);
    ring.pending.remove(transfer_id);
    return std::unexpected(pushed.error());
  }
  return ChainIds{open_id, transfer_id};
}

}  // namespace

Result<ChainIds> submit_open_read(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode, std::uint32_t len, std::uint32_t slot) {
  const std::uint64_t open_id = ring.take_user_data(2);
  auto copy = chain_path(path, slot);
  if (!copy) return std::unexpected(copy.error());
  // The buffer is made before anything is stored or queued, so a failure here has only the path
  // copy to drop.
  OwnedRef buffer = new_read_buffer(ring, len);
  if (!buffer) return std::unexpected(NativeError::interpreter());
  // Both entries take raw addresses before the owners are moved into the table. That holds because
  // moving a KernelPath or an OwnedRef moves only the handle, not the memory behind it.
  const io_uring_sqe open_entry = chain_open_sqe(open_id, copy->address(), flags, mode, slot);
  const io_uring_sqe read_entry =
      chain_read_sqe(open_id + 1, slot, buffer_address(buffer.get()), len);
  // A PathOp, not an OpenOp: the open fills a fixed slot, so its result is no ordinary descriptor
  // for a teardown to close.
  return store_and_push_pair(ring, open_id, PathOp{std::move(*copy)}, open_entry,
                             ReadOp{std::move(buffer), len}, read_entry);
}

Result<ChainIds> submit_open_write(RingState& ring, std::string_view path, std::int32_t flags,
                                   std::uint32_t mode, CheckedBytes data, std::uint32_t slot) {
  const std::uint64_t open_id = ring.take_user_data(2);
  auto copy = chain_path(path, slot);
  if (!copy) return std::unexpected(copy.error());
  const io_uring_sqe open_entry = chain_open_sqe(open_id, copy->address(), flags, mode, slot);
  const io_uring_sqe write_entry = fixed_write_sqe(
      open_id + 1, slot, 0, data.address(), entry_length(data.size()));
  // data is only borrowed for this call, so the record takes its own reference to keep the bytes
  // alive until the completion is reaped.
  return store_and_push_pair(ring, open_id, PathOp{std::move(*copy)}, open_entry,
                             WriteOp{OwnedRef::incref(data.get())}, write_entry);
}

Result<std::uint64_t> submit_read_fixed(RingState& ring, std::uint32_t slot,
                                        std::uint64_t offset, std::uint32_t len) {
  const std::uint64_t user_data = ring.take_user_data();
  OwnedRef buffer = new_read_buffer(ring, len);
  if (!buffer) return std::unexpected(NativeError::interpreter());
  const io_uring_sqe entry =
      fixed_read_sqe(user_data, slot, offset, buffer_address(buffer.get()), len);
  // The entry above already holds the buffer's address, so the reference can move into the record
  // now.
  return store_and_push(ring, user_data, ReadOp{std::move(buffer), len}, entry);
}

Result<std::uint64_t> submit_write_fixed(RingState& ring, std::uint32_t slot,
                                         std::uint64_t offset, CheckedBytes data) {
  const std::uint64_t user_data = ring.take_user_data();
  const io_uring_sqe entry = fixed_write_sqe(user_data, slot, offset, data.address(),
                                             entry_length(data.size()));
  return store_and_push(ring, user_data, WriteOp{OwnedRef::incref(data.get())}, entry);
}

Result<std::uint64_t> submit_close_fixed(RingState& ring, std::uint32_t slot) {
  const std::uint64_t user_data = ring.take_user_data();
  if (!valid_slot(slot)) return std::unexpected(NativeError::detected("invalid fixed-file slot"));
  // A close lends the kernel no memory; the empty record just marks the id as in flight.
  return store_and_push(ring, user_data, EmptyOp{}, fixed_close_sqe(user_data, slot));
}

}  // namespace uring
