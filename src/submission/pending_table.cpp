/*
 * Stores pending records in raw slots, with a parallel byte array telling which slots are live.
 * Lookup and removal share one probe that stops at the first free slot, so no record may have a
 * gap between its home slot and its place: insertion takes the first free slot and removal closes
 * the hole it makes. Capacity stays a power of two, so a mask can wrap the index.
 */
#include "submission/pending_table.h"

#include <memory>
#include <utility>

namespace uring {
namespace {
constexpr std::size_t initial_capacity = 64;
}

PendingTable::PendingTable()
    : hash_key_(random_sip_key()),
      slots_(make_heap_array<Slot>(initial_capacity)),
      used_(make_heap_array<std::uint8_t>(initial_capacity, /*zeroed=*/true)),
      mask_(initial_capacity - 1) {}

// The source is left with size 0, so find() and remove() on it return before they touch the arrays
// that moved away.
PendingTable::PendingTable(PendingTable&& other) noexcept
    : hash_key_(other.hash_key_),
      slots_(std::move(other.slots_)),
      used_(std::move(other.used_)),
      mask_(std::exchange(other.mask_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PendingTable::~PendingTable() { release_all(); }

// Never compares keys, so the key must not be in the table already; without a free slot the loop
// would not end.
void PendingTable::place(std::uint64_t key, std::uint64_t key_hash, PendingOp&& op) {
  std::size_t i = key_hash & mask_;
  while (used_[i]) i = (i + 1) & mask_;
  std::construct_at(&slot(i), Slot{key, key_hash, std::move(op)});
  used_[i] = 1;
  ++size_;
}

// With capacity 64, the 33rd record triggers growth: (32 + 1) * 2 = 66 exceeds 64.
void PendingTable::insert(std::uint64_t user_data, PendingOp op) {
  // At most half full, so probe runs stay short.
  if ((size_ + 1) * 2 > mask_ + 1) grow();
  place(user_data, hash(user_data), std::move(op));
}

void PendingTable::grow() {
  const std::size_t old_capacity = mask_ + 1;
  HeapArray<Slot> old_slots = std::exchange(slots_, make_heap_array<Slot>(old_capacity * 2));
  HeapArray<std::uint8_t> old_used =
      std::exchange(used_, make_heap_array<std::uint8_t>(old_capacity * 2, true));
  // Set before the loop, because place() derives the home slots from the new mask and counts size_
  // up again.
  mask_ = old_capacity * 2 - 1;
  size_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old_used[i]) continue;
    Slot& moving = old_slots.get()[i];
    place(moving.key, moving.hash, std::move(moving.op));
    std::destroy_at(&moving);
  }
}

std::size_t PendingTable::probe(std::uint64_t user_data) const {
  std::size_t i = hash(user_data) & mask_;
  while (used_[i] && slot(i).key != user_data) i = (i + 1) & mask_;
  return i;
}

const PendingOp* PendingTable::find(std::uint64_t user_data) const {
  if (size_ == 0) return nullptr;
  const std::size_t i = probe(user_data);
  return used_[i] ? &slot(i).op : nullptr;
}

std::optional<PendingOp> PendingTable::remove(std::uint64_t user_data) {
  if (size_ == 0) return std::nullopt;
  const std::size_t i = probe(user_data);
  if (!used_[i]) return std::nullopt;

  std::optional<PendingOp> found(std::move(slot(i).op));
  std::destroy_at(&slot(i));
  used_[i] = 0;
  --size_;

  // Backward shift: pull later members of the probe run into the hole, so lookups never
  // need tombstones.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
    // With mask 63, hole 62 and j 0, a record whose home is 63 stays, since 1 < 2; one whose home
    // is 62 moves, since 2 < 2 is false.
    const std::size_t want = slot(j).hash & mask_;
    // Movable when its home is not in the cyclic interval (hole, j].
    const bool home_after_hole = ((j - want) & mask_) < ((j - hole) & mask_);
    if (home_after_hole) continue;
    std::construct_at(&slot(hole), std::move(slot(j)));
    std::destroy_at(&slot(j));
    used_[hole] = 1;
    used_[j] = 0;
    hole = j;
  }
  return found;
}

void PendingTable::release_all() {
  if (!slots_) return;
  for (std::size_t i = 0; i <= mask_; ++i) {
    if (used_[i]) std::destroy_at(&slot(i));
  }
  slots_.reset();
  used_.reset();
  size_ = 0;
}

}  // namespace uring
