/*
 * Keeps the records of operations in flight in a linear-probing table whose slots are raw storage,
 * with used_ telling which hold a live record. Records are therefore constructed and destroyed by
 * hand, and used_ and size_ must change in step with that. Capacity is a power of two, so masking
 * a hash gives its home slot.
 */
#include "records/pending_table.h"

#include <memory>
#include <utility>

namespace uring {
namespace {
// Inserting the 33rd record doubles this, since 33 * 2 exceeds 64.
constexpr std::size_t initial_capacity = 64;
}

PendingTable::PendingTable()
    : hash_(random_sip_key()),
      slots_(make_heap_array<Slot>(initial_capacity)),
      used_(make_heap_array<std::uint8_t>(initial_capacity, /*zeroed=*/true)),
      mask_(initial_capacity - 1) {}

// The source is left with null storage and size 0, so its find reports absent and its destructor
// does nothing.
PendingTable::PendingTable(PendingTable&& other) noexcept
    : hash_(other.hash_),
      slots_(std::move(other.slots_)),
      used_(std::move(other.used_)),
      mask_(std::exchange(other.mask_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PendingTable::~PendingTable() { release_all(); }

void PendingTable::grow() {
  const std::size_t old_capacity = mask_ + 1;
  HeapArray<Slot> old_slots = std::exchange(slots_, make_heap_array<Slot>(old_capacity * 2));
  HeapArray<std::uint8_t> old_used =
      std::exchange(used_, make_heap_array<std::uint8_t>(old_capacity * 2, true));
  mask_ = old_capacity * 2 - 1;
  // claim counts each record again as it is placed in the new arrays.
  size_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old_used[i]) continue;
    Slot& moving = old_slots.get()[i];
    std::construct_at(&slot(claim(moving.hash)), std::move(moving));
    std::destroy_at(&moving);
  }
}

std::optional<PendingOp> PendingTable::remove(std::uint64_t user_data) {
  const std::size_t i = find(user_data);
  if (i == absent) return std::nullopt;
  // The record must be moved out first, as erase_at destroys the slot and may shift another record
  // into it.
  std::optional<PendingOp> found(std::move(slot(i).op));
  erase_at(i);
  return found;
}

void PendingTable::erase_at(std::size_t i) {
  std::destroy_at(&slot(i));
  used_[i] = 0;
  --size_;

  // Backward shift: pull later members of the probe run into the hole, so lookups never
  // need tombstones.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
    const std::size_t want = slot(j).hash & mask_;
    // Movable when its home is not in the cyclic interval (hole, j].
    const bool home_after_hole = ((j - want) & mask_) < ((j - hole) & mask_);
    // With the hole at 5 and j at 7, a record with home 6 stays (1 < 2), while one with home 4
    // moves (3 is not below 2). Masking keeps this right across the wrap.
    if (home_after_hole) continue;
    std::construct_at(&slot(hole), std::move(slot(j)));
    std::destroy_at(&slot(j));
    used_[hole] = 1;
    used_[j] = 0;
    hole = j;
  }
}

void PendingTable::release_all() {
  // Lets the destructor run after an explicit teardown.
  if (!slots_) return;
  for (std::size_t i = 0; i <= mask_; ++i) {
    // Freeing the array runs no destructors, so live records must release their memory and
    // references here.
    if (used_[i]) std::destroy_at(&slot(i));
  }
  slots_.reset();
  used_.reset();
  size_ = 0;
}

}  // namespace uring
