// One io_uring instance: its descriptor, its three mappings and the module's views of
// the two shared rings. Knows nothing of Python.
#pragma once

#include <linux/io_uring.h>

#include <atomic>
#include <cstdint>

#include "kernel/ring/mapped_region.h"
#include "native/native_error.h"
#include "native/unique_fd.h"

namespace uring {

// The submission ring as the module sees it. The index array is filled once at setup
// (slot i holds i), so an entry is written at tail & ring_mask and published by the tail.
struct SubmissionQueue {
  std::uint32_t* head = nullptr;  // written by the kernel
  std::uint32_t* tail = nullptr;  // written by the module
  std::uint32_t* flags = nullptr;
  std::uint32_t* dropped = nullptr;
  io_uring_sqe* sqes = nullptr;
  std::uint32_t ring_mask = 0;
  std::uint32_t ring_entries = 0;

  // Acquire: pairs with the kernel's release of the head after it consumed entries,
  // so their slots may be overwritten.
  std::uint32_t load_head() const {
    return std::atomic_ref(*head).load(std::memory_order_acquire);
  }
  // Only the module writes the tail; a relaxed read sees its own last store.
  std::uint32_t load_tail() const {
    return std::atomic_ref(*tail).load(std::memory_order_relaxed);
  }
  // Release: the entries written below `value` become visible to the kernel, which
  // reads the tail with acquire.
  void publish_tail(std::uint32_t value) const {
    std::atomic_ref(*tail).store(value, std::memory_order_release);
  }
  // Relaxed: the kernel sets and clears these bits (CQ overflow, the polling thread's
  // need of a wakeup) with atomic operations that publish nothing else. Where the order
  // against the tail matters, the caller reads again after a full fence, which pairs
  // with the polling thread's barrier between setting the wakeup bit and re-reading the
  // tail.
  std::uint32_t load_flags() const {
    return std::atomic_ref(*flags).load(std::memory_order_relaxed);
  }
  std::uint32_t queued() const { return load_tail() - load_head(); }
  std::uint32_t free_entries() const { return ring_entries - queued(); }
  io_uring_sqe& slot(std::uint32_t index) const { return sqes[index & ring_mask]; }
};

// The completion ring as the module sees it.
struct CompletionQueue {
  std::uint32_t* head = nullptr;  // written by the module
  std::uint32_t* tail = nullptr;  // written by the kernel
  std::uint32_t* overflow = nullptr;
  io_uring_cqe* cqes = nullptr;
  std::uint32_t* flags = nullptr;
  std::uint32_t ring_mask = 0;
  std::uint32_t ring_entries = 0;

  // Only the module writes the head; a relaxed read sees its own last store.
  std::uint32_t load_head() const {
    return std::atomic_ref(*head).load(std::memory_order_relaxed);
  }
  // Acquire: pairs with the kernel's release of the tail, so the entries below it are
  // fully written before they are read.
  std::uint32_t load_tail() const {
    return std::atomic_ref(*tail).load(std::memory_order_acquire);
  }
  // Release: the entries below `value` have been read before the kernel, which reads
  // the head with acquire, may reuse their slots.
  void publish_head(std::uint32_t value) const {
    std::atomic_ref(*head).store(value, std::memory_order_release);
  }
  const io_uring_cqe& entry(std::uint32_t index) const { return cqes[index & ring_mask]; }
};

class KernelRing {
 public:
  // Sets up a ring of `entries` submission entries (the kernel rounds up and sizes the
  // completion ring) and maps it. On failure nothing is left behind and the error holds
  // the errno of the call that failed.
  static Result<KernelRing> create(std::uint32_t entries);

  KernelRing(KernelRing&&) = default;
  // Assigning would release the old ring member by member, descriptor first.
  KernelRing& operator=(KernelRing&&) = delete;
  // Releases in the order of the members below, last declared first.
  ~KernelRing() = default;

  // Unmaps the submission ring, the entry array and the separate completion ring, then
  // closes the descriptor (the destructor's order, earlier); the views are dangling
  // afterwards.
  void close();

  int fd() const { return ring_fd_.get(); }
  const io_uring_params& params() const { return params_; }
  const SubmissionQueue& sq() const { return sq_; }
  const CompletionQueue& cq() const { return cq_; }
  const MappedRegion& sq_ring_region() const { return sq_ring_region_; }
  const MappedRegion& sqe_region() const { return sqe_region_; }
  const MappedRegion& cq_ring_region() const { return cq_ring_region_; }

 private:
  KernelRing() = default;

  // The three steps of create, each on a ring that holds what the earlier ones made.
  Result<void> set_up(std::uint32_t entries);
  Result<void> map_regions();
  void make_views();

  // Declared in the reverse of the release order: the descriptor goes last, after every
  // mapping of it.
  UniqueFd ring_fd_;
  MappedRegion cq_ring_region_;
  MappedRegion sqe_region_;
  MappedRegion sq_ring_region_;
  io_uring_params params_{};
  SubmissionQueue sq_;
  CompletionQueue cq_;
};

}  // namespace uring
