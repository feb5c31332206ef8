// The native record inside every Ring object: the kernel ring and everything that
// in-flight operations keep alive.
#pragma once

#include <cstdint>

#include "native/native_error.h"
#include "native/unique_fd.h"
#include "records/pending_table.h"
#include "records/read_buffer_cache.h"
#include "records/result_ints.h"
#include "kernel/ring/kernel_ring.h"

namespace uring {

inline constexpr std::uint32_t direct_descriptor_slots = 512;

struct RingState {
  // Sets up the ring, maps it, creates and registers the eventfd and registers the
  // sparse direct-descriptor table (fixed_slots is 0 when the kernel refuses it). On
  // failure everything acquired is released and the error holds the failing errno.
  static Result<RingState> create(std::uint32_t entries);

  RingState(RingState&&) = default;
  // Waits for every operation that still has a record, then closes the eventfd, unmaps
  // and closes the ring, and releases the records last.
  ~RingState();

  // Issues `count` consecutive user_data values and returns the first.
  std::uint64_t take_user_data(std::uint64_t count = 1) {
    const std::uint64_t first = next_user_data;
    next_user_data += count;
    return first;
  }

  KernelRing kernel;
  PendingTable pending;
  ReadBufferCache read_buffers;  // reaped, never seen by Python; none is in flight
  ResultInts result_ints;
  std::uint64_t next_user_data = 1;
  UniqueFd eventfd;
  std::uint32_t fixed_slots = 0;

 private:
  RingState(KernelRing kernel_ring, UniqueFd event_fd, std::uint32_t slots)
      : kernel(std::move(kernel_ring)), eventfd(std::move(event_fd)), fixed_slots(slots) {}
};

// Waits until the kernel has posted a completion for every record of `pending`,
// discarding them, and closes the descriptor of every open among them that succeeded.
// Entries still queued are submitted by the first call. After a second without any
// completion (measured across signals), every outstanding operation is cancelled, and
// the cancel's own completion is counted too. Returns false when the wait had to stop
// early (the kernel refused to wait), in which case operations may still be using their
// memory.
bool await_completions_for_teardown(const KernelRing& ring, const PendingTable& pending);

}  // namespace uring
