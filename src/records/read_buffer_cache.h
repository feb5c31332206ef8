// Read buffers that came back unused, kept for the next read of the same length.
//
// Why it exists: a whole-file read asks for more than the file holds, so most reads are
// short. Each one used to allocate a large `bytes`, copy the few bytes that arrived and
// free the large object; the allocator then gave the freed memory back to the system and
// the next batch faulted it in again, page by page (about a fault per file, several
// microseconds of kernel time each). Keeping the objects that nobody ever saw breaks
// that cycle.
//
// Only objects Python code cannot know about enter: a read buffer whose completion was
// short or failed, still at one reference (the record's). Such an object's contents are
// never observed except through the bytes the kernel writes into it next time, so
// handing it out again is indistinguishable from allocating a new one. Kept buffers are
// never in flight; the ones in flight live in the pending table as before.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "python/py_ref.h"

namespace uring {

class ReadBufferCache {
 public:
  // Bounds per ring: one buffer for each read a default ring of 256 entries keeps in
  // flight (fewer and a batch of 256 short reads faults in the rest afresh), and at most
  // 16 MiB, which those reads hold in flight anyway at the driver's 64 KiB first read.
  static constexpr std::uint32_t max_buffers = 256;
  static constexpr std::size_t max_bytes = std::size_t{16} << 20;
  static constexpr std::uint32_t max_length = std::uint32_t{1} << 20;

  ReadBufferCache() = default;
  ReadBufferCache(ReadBufferCache&& other) noexcept
      : kept_(std::move(other.kept_)),
        kept_per_class_(std::exchange(other.kept_per_class_, {})),
        oldest_(std::exchange(other.oldest_, 0)),
        count_(std::exchange(other.count_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  ReadBufferCache& operator=(ReadBufferCache&&) = delete;
  ReadBufferCache(const ReadBufferCache&) = delete;

  std::uint32_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

  // A kept buffer of exactly `len` bytes, or a null ref when there is none. The newest
  // are looked at first: a run of equal reads finds its match at once.
  OwnedRef take(std::uint32_t len) {
    // Most misses end here, without a walk over every kept buffer (a cache full of
    // first reads is asked for each continuation read's larger length).
    if (kept_per_class_[length_class(len)] == 0) return {};
    for (std::uint32_t n = count_; n > 0; --n) {
      Kept& candidate = at(n - 1);
      if (candidate.len != len) continue;
      OwnedRef found = std::move(candidate.buffer);
      // The newest fills the gap, so the kept ones stay contiguous.
      if (n != count_) candidate = std::move(at(count_ - 1));
      --count_;
      bytes_ -= len;
      --kept_per_class_[length_class(len)];
      return found;
    }
    return {};
  }

  // Keeps `buffer` (a read buffer of `len` bytes) when nothing else can reach it and it
  // fits the bounds, giving up the oldest kept ones for room; otherwise lets it go.
  void offer(OwnedRef buffer, std::uint32_t len) {
    // The empty object is shared by the interpreter; one reference means ours alone.
    if (len == 0 || len > max_length || Py_REFCNT(buffer.get()) != 1) return;
    while (count_ == max_buffers || bytes_ + len > max_bytes) drop_oldest();
    at(count_) = Kept{std::move(buffer), len};
    ++count_;
    bytes_ += len;
    ++kept_per_class_[length_class(len)];
  }

  // Teardown: every kept buffer goes, with the thread attached to the interpreter.
  void release_all() {
    while (count_ > 0) drop_oldest();
  }

  ~ReadBufferCache() { release_all(); }

 private:
  struct Kept {
    OwnedRef buffer;
    std::uint32_t len = 0;
  };

  // The kept buffers sit in a circle from the oldest onwards, so that dropping the
  // oldest moves nothing.
  Kept& at(std::uint32_t age) { return kept_[(oldest_ + age) % max_buffers]; }

  void drop_oldest() {
    Kept gone = std::move(at(0));
    oldest_ = (oldest_ + 1) % max_buffers;
    --count_;
    bytes_ -= gone.len;
    --kept_per_class_[length_class(gone.len)];
  }

  // Kept buffers are counted by a few bits of their length, so that a length none of
  // them has is usually known at once.
  static constexpr std::uint32_t length_classes = 64;
  static std::uint32_t length_class(std::uint32_t len) {
    return (len ^ (len >> 6) ^ (len >> 12) ^ (len >> 18)) % length_classes;
  }

  std::array<Kept, max_buffers> kept_;
  std::array<std::uint16_t, length_classes> kept_per_class_{};
  std::uint32_t oldest_ = 0;
  std::uint32_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace uring
