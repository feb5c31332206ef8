// The map from user_data to the PendingOp of every operation not yet reaped.
//
// Open addressing with linear probing and backward-shift removal, so the steady state
// (one insert and one removal per operation) never allocates. Keys are hashed with
// SipHash-1-3 under a key drawn when the table is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ring/native_memory.h"
#include "submission/pending_op.h"
#include "submission/siphash.h"

namespace uring {

class PendingTable {
 public:
  PendingTable();
  PendingTable(PendingTable&& other) noexcept;
  PendingTable& operator=(PendingTable&&) = delete;
  PendingTable(const PendingTable&) = delete;
  ~PendingTable();

  std::size_t size() const { return size_; }
  void insert(std::uint64_t user_data, PendingOp op);
  std::optional<PendingOp> remove(std::uint64_t user_data);
  // The record kept under `user_data`, or null; valid until the table next changes.
  const PendingOp* find(std::uint64_t user_data) const;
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

  std::uint64_t hash(std::uint64_t key) const { return siphash13_u64(hash_key_, key); }
  Slot& slot(std::size_t index) { return slots_.get()[index]; }
  const Slot& slot(std::size_t index) const { return slots_.get()[index]; }
  // The index of `user_data`'s slot, or of the free slot that ends its probe run.
  std::size_t probe(std::uint64_t user_data) const;
  void grow();
  void place(std::uint64_t key, std::uint64_t hash, PendingOp&& op);

  SipKey hash_key_;
  HeapArray<Slot> slots_;          // raw storage; a slot holds a live record when used_[i]
  HeapArray<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace uring
