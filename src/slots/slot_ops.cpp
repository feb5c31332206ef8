/*
 * Queues reads, writes, opens and closes that work on the ring's direct-descriptor slots. The two
 * chains go through submit_pair under two consecutive user_data values, the other operations
 * through submit_one. Each passes a closure that makes the record and one that builds the entry
 * from it; the record then sits in the pending table, so the memory lent to the kernel has an
 * owner until the completion is reaped. Argument checks belong in the first closure, where a
 * refusal stores and queues nothing.
 */
#include "slots/slot_ops.h"

#include "native/kernel_path.h"
#include "kernel/slots/slot_entries.h"
#include "submission/push.h"
#include "submission/read_write_ops.h"

namespace uring {
namespace {

// The open of a chain holds its path; a bad slot is refused once the path is known good.
Result<PathOp> chain_open_record(std::string_view path, std::uint32_t slot) {
  // The entry is only queued here and the kernel reads the path later, so the record needs its own
  // copy, not the caller's view.
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  if (!valid_slot(slot)) return std::unexpected(NativeError::detected("invalid fixed-file slot"));
  return PathOp{std::move(*copy)};
}

}  // namespace

Result<ChainIds> submit_open_read(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode, std::uint32_t len, std::uint32_t slot) {
  // The read buffer is made after the open record, so a bad path or slot allocates none.
  return submit_pair(
      ring, [&] { return chain_open_record(path, slot); }, [&] { return read_record(ring, len); },
      [&](std::uint64_t open_id, const PathOp& open) {
        return chain_open_sqe(open_id, open.path.address(), flags, mode, slot);
      },
      [&](std::uint64_t read_id, const ReadOp& read) {
        return chain_read_sqe(read_id, slot, buffer_address(read.buffer.get()), len);
      });
}

Result<ChainIds> submit_open_write(RingState& ring, std::string_view path, std::int32_t flags,
                                   std::uint32_t mode, CheckedBytes data, std::uint32_t slot) {
  return submit_pair(
      ring, [&] { return chain_open_record(path, slot); }, [&] { return write_record(data); },
      [&](std::uint64_t open_id, const PathOp& open) {
        return chain_open_sqe(open_id, open.path.address(), flags, mode, slot);
      },
      [&](std::uint64_t write_id, const WriteOp&) {
        // The chain writes at offset 0. entry_length clamps: 4294967296 bytes become 4294967295,
        // where plain truncation would give 0.
        return fixed_write_sqe(write_id, slot, 0, data.address(), entry_length(data.size()));
      });
}

Result<std::uint64_t> submit_read_fixed(RingState& ring, std::uint32_t slot,
                                        std::uint64_t offset, std::uint32_t len) {
  return submit_one(
      ring, [&] { return read_record(ring, len); },
      [&](std::uint64_t user_data, const ReadOp& read) {
        return fixed_read_sqe(user_data, slot, offset, buffer_address(read.buffer.get()), len);
      });
}

Result<std::uint64_t> submit_read_fixed_into(RingState& ring, std::uint32_t slot,
                                             std::uint64_t offset, PyObject* owner,
                                             char* address, std::uint32_t len, bool to_workers) {
  return submit_one(
      ring,
      [&]() -> Result<ReadIntoOp> {
        // The kernel writes where it is told: only inside the object the record holds.
        if (!PyBytes_CheckExact(owner)) {
          PyErr_Format(PyExc_TypeError, "a read's owner must be bytes, not %T", owner);
          return std::unexpected(NativeError::interpreter());
        }
        const char* start = PyBytes_AS_STRING(owner);
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(owner));
        // The order matters: the first two tests keep both subtractions from wrapping. With an
        // owner of 100 bytes and an address 90 in, a len of 10 passes and 11 is refused.
        if (address < start || static_cast<std::size_t>(address - start) > size ||
            len > size - static_cast<std::size_t>(address - start)) {
          PyErr_SetString(PyExc_ValueError, "a read's buffer lies outside its owner");
          return std::unexpected(NativeError::interpreter());
        }
        // The record takes its own reference, so the bytes outlive the caller's.
        return ReadIntoOp{OwnedRef::incref(owner)};
      },
      [&](std::uint64_t user_data, const ReadIntoOp&) {
        return fixed_read_sqe(user_data, slot, offset, reinterpret_cast<std::uintptr_t>(address),
                              len, to_workers);
      });
}

Result<std::uint64_t> submit_write_fixed(RingState& ring, std::uint32_t slot,
                                         std::uint64_t offset, CheckedBytes data) {
  return submit_one(
      ring, [&] { return write_record(data); },
      [&](std::uint64_t user_data, const WriteOp&) {
        return fixed_write_sqe(user_data, slot, offset, data.address(), entry_length(data.size()));
      });
}

Result<std::uint64_t> submit_close_fixed(RingState& ring, std::uint32_t slot) {
  return submit_one(
      ring,
      [&]() -> Result<EmptyOp> {
        // The entry carries slot + 1. Unchecked, slot 4294967295 would wrap to 0 and the close
        // would name an ordinary descriptor.
        if (!valid_slot(slot)) {
          return std::unexpected(NativeError::detected("invalid fixed-file slot"));
        }
        return EmptyOp{};
      },
      [&](std::uint64_t user_data, EmptyOp&) { return fixed_close_sqe(user_data, slot); });
}

}  // namespace uring
