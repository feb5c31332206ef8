// The one shape of every operation, and the push that queues its entries.
#pragma once

#include <linux/io_uring.h>

#include <cstdint>
#include <utility>
#include <variant>

#include "kernel/submission/submission_queue.h"
#include "ring/ring_state.h"

namespace uring {

// Queuing one entry or a linked pair, under one contract: the caller has stored a
// record under each entry's user_data. A full ring is flushed once; when that fails or
// leaves no room, nothing is queued, those records are removed and released (in entry
// order) and the error is returned.
inline Result<void> push_sqe(RingState& ring, const io_uring_sqe& entry) {
  if (auto room = reserve_entries(ring.kernel, 1); !room) [[unlikely]] {
    ring.pending.remove(entry.user_data);
    return room;
  }
  queue_entry(ring.kernel.sq(), entry);
  return ok();
}

// Both entries or neither; the kernel links the second to the first.
Result<void> push_sqe_pair(RingState& ring, const io_uring_sqe& first, const io_uring_sqe& second);

namespace detail {

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;

// The record that `make()` returns, directly or (when making it can fail) in a Result.
template <class Make>
auto make_record(Make& make) {
  auto made = make();
  if constexpr (is_result<decltype(made)>) {
    return made;
  } else {
    return Result<decltype(made)>(std::move(made));
  }
}

}  // namespace detail

// The shape of every operation of one entry: issue the user_data, make the native parts
// with `make()` (the PendingOp alternative, or a Result of it), build the entry with
// `build(user_data, record)`, store the record, push (which removes the record again
// when it fails). The entry's addresses point into heap memory the record owns, which
// stays put when the record moves into the table. A failure of `make` stores nothing;
// the user_data stays consumed either way. Always inline: the compiler's own choice
// leaves it (and with it the table's insert and hash) as a call in some operations,
// several instructions more per submission.
template <class Make, class Build>
[[gnu::always_inline]] inline Result<std::uint64_t> submit_one(RingState& ring, Make&& make,
                                                               Build&& build) {
  const std::uint64_t user_data = ring.take_user_data();
  auto record = detail::make_record(make);
  if (!record) return std::unexpected(record.error());
  const io_uring_sqe entry = build(user_data, *record);
  ring.pending.insert(user_data, std::move(*record));
  if (auto pushed = push_sqe(ring, entry); !pushed) [[unlikely]] {
    return std::unexpected(pushed.error());
  }
  return user_data;
}

using ChainIds = std::pair<std::uint64_t, std::uint64_t>;

// The same shape for a linked pair under two consecutive user_data values: the first
// record is made, then the second, each entry built from its own user_data and record;
// both records are stored before the pair is pushed.
template <class MakeFirst, class MakeSecond, class BuildFirst, class BuildSecond>
Result<ChainIds> submit_pair(RingState& ring, MakeFirst&& make_first, MakeSecond&& make_second,
                             BuildFirst&& build_first, BuildSecond&& build_second) {
  const std::uint64_t first_id = ring.take_user_data(2);
  const std::uint64_t second_id = first_id + 1;
  auto first = detail::make_record(make_first);
  if (!first) return std::unexpected(first.error());
  auto second = detail::make_record(make_second);
  if (!second) return std::unexpected(second.error());
  const io_uring_sqe first_entry = build_first(first_id, *first);
  const io_uring_sqe second_entry = build_second(second_id, *second);
  ring.pending.insert(first_id, std::move(*first));
  ring.pending.insert(second_id, std::move(*second));
  if (auto pushed = push_sqe_pair(ring, first_entry, second_entry); !pushed) {
    return std::unexpected(pushed.error());
  }
  return ChainIds{first_id, second_id};
}

// Ring.submit(): hands everything queued to the kernel.
Result<std::monostate> submit(RingState& ring);

}  // namespace uring
