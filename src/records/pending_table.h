// The map from user_data to the PendingOp of every operation not yet reaped.
//
// Open addressing with linear probing and backward-shift removal, so the steady state
// (one insert and one removal per operation) never allocates. Keys are hashed with
// SipHash-1-3 under a key drawn when the table is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "native/native_memory.h"
#include "native/siphash.h"
#include "records/pending_op.h"

namespace uring {

class PendingTable {
 public:
  PendingTable();
  PendingTable(PendingTable&& other) noexcept;
  PendingTable& operator=(PendingTable&&) = delete;
  PendingTable(const PendingTable&) = delete;
  ~PendingTable();

  static constexpr std::size_t absent = ~std::size_t{0};

  std::size_t size() const { return size_; }

  // Stores `op` (any PendingOp alternative, or a PendingOp) under `user_data`, built
  // straight in its slot: records are moved only when the table grows or shifts. Always
  // inline, into every operation: a shared out-of-line copy costs each one a call.
  template <class Op>
  [[gnu::always_inline]] void insert(std::uint64_t user_data, Op&& op) {
    // At most half full, so probe runs stay short.
    if ((size_ + 1) * 2 > mask_ + 1) grow();
    const std::uint64_t key_hash = hash_(user_data);
    ::new (static_cast<void*>(&slot(claim(key_hash))))
        Slot{user_data, key_hash, PendingOp(std::forward<Op>(op))};
  }

  // The slot of `user_data`'s record, or `absent`; valid until the table next changes.
  std::size_t find(std::uint64_t user_data) const {
    if (size_ == 0) return absent;
    std::size_t i = hash_(user_data) & mask_;
    while (used_[i] && slot(i).key != user_data) i = (i + 1) & mask_;
    return used_[i] ? i : absent;
  }
  PendingOp& op_at(std::size_t index) { return slot(index).op; }
  const PendingOp& op_at(std::size_t index) const { return slot(index).op; }
  // Releases the record in a slot that `find` returned.
  void erase_at(std::size_t index);

  std::optional<PendingOp> remove(std::uint64_t user_data);
  // Calls `visit(user_data)` for every record, in slot order.
  template <class Visit>
  void for_each_key(Visit visit) const {
    if (!slots_) return;
    for (std::size_t i = 0; i <= mask_; ++i) {
      if (used_[i]) visit(slots_.get()[i].key);
    }
  }
  // Releases every record, in slot order, and frees the storage; the table takes no
  // further records afterwards (teardown).
  void release_all();

 private:
  // The hash is kept beside the key, so that moving records (removal, growth) never
  // hashes again.
  struct Slot {
    std::uint64_t key;
    std::uint64_t hash;
    PendingOp op;
  };

  Slot& slot(std::size_t index) { return slots_.get()[index]; }
  const Slot& slot(std::size_t index) const { return slots_.get()[index]; }
  // Marks the first free slot of `key_hash`'s probe run used and returns it, to be
  // constructed by the caller.
  std::size_t claim(std::uint64_t key_hash) {
    std::size_t i = key_hash & mask_;
    while (used_[i]) i = (i + 1) & mask_;
    used_[i] = 1;
    ++size_;
    return i;
  }
  void grow();

  SipHasher13 hash_;
  HeapArray<Slot> slots_;          // raw storage; a slot holds a live record when used_[i]
  HeapArray<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace uring
