/*
 * Creates a kernel ring and maps its shared memory into the process. The setup call returns a
 * descriptor and fills in the parameters, whose entry counts and offsets then size the mappings
 * and locate the fields inside them. Submission and completion code works through the raw pointers
 * stored in sq_ and cq_, while the region members own the memory behind them, so those pointers
 * are usable only until close().
 */
#include "kernel/kernel_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "kernel/io_uring_syscalls.h"

namespace uring {
namespace {

// MAP_POPULATE: the first submissions and completions take no page faults.
Result<MappedRegion> map_ring_memory(int ring_fd, std::uint64_t length, off_t offset) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         ring_fd, offset);
  // mmap signals failure with MAP_FAILED, not null, and errno is read at once, before another call
  // can overwrite it.
  if (address == MAP_FAILED) return std::unexpected(NativeError::system(errno));
  return MappedRegion(address, length);
}

template <class T>
T* at(char* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(base + offset);
}

}  // namespace

Result<KernelRing> KernelRing::create(std::uint32_t entries) {
  KernelRing ring;
  // Zeroed parameters: no polling thread, no clamping, the index array kept.
  int fd = sys::io_uring_setup(entries, &ring.params_);
  if (fd < 0) return std::unexpected(NativeError::system(errno));
  // Ownership passes to the ring before the first mapping is tried, so a failed mapping also
  // closes the descriptor. The raw fd stays usable below.
  ring.ring_fd_ = UniqueFd(fd);

  const io_uring_params& p = ring.params_;
  // The index array ends the submission ring, with four bytes per entry: 8 entries need
  // p.sq_off.array + 32 bytes. The kernel may round the requested count up, so p.sq_entries is
  // used, not `entries`.
  const std::uint64_t sq_ring_size = p.sq_off.array + std::uint64_t{p.sq_entries} * 4;
  const std::uint64_t cq_ring_size =
      p.cq_off.cqes + std::uint64_t{p.cq_entries} * sizeof(io_uring_cqe);

  // From here on every early return releases through ~KernelRing, in its fixed order.
  auto sqes = map_ring_memory(fd, std::uint64_t{p.sq_entries} * sizeof(io_uring_sqe),
                              IORING_OFF_SQES);
  if (!sqes) return std::unexpected(sqes.error());
  ring.sqe_region_ = std::move(*sqes);

  char* cq_base;
  if (p.features & IORING_FEAT_SINGLE_MMAP) {
    // One mapping serves both rings, so it must reach the end of the longer one.
    auto both = map_ring_memory(fd, std::max(sq_ring_size, cq_ring_size), IORING_OFF_SQ_RING);
    if (!both) return std::unexpected(both.error());
    ring.sq_ring_region_ = std::move(*both);
    // The null address marks a region without a mapping of its own; sq_ring_region_ owns the
    // shared one.
    ring.cq_ring_region_ = MappedRegion(nullptr, cq_ring_size);
    cq_base = ring.sq_ring_region_.address();
  } else {
    auto sq_ring = map_ring_memory(fd, sq_ring_size, IORING_OFF_SQ_RING);
    if (!sq_ring) return std::unexpected(sq_ring.error());
    ring.sq_ring_region_ = std::move(*sq_ring);
    auto cq_ring = map_ring_memory(fd, cq_ring_size, IORING_OFF_CQ_RING);
    if (!cq_ring) return std::unexpected(cq_ring.error());
    ring.cq_ring_region_ = std::move(*cq_ring);
    cq_base = ring.cq_ring_region_.address();
  }

  char* sq_base = ring.sq_ring_region_.address();
  SubmissionQueue& sq = ring.sq_;
  sq.ring_mask = *at<std::uint32_t>(sq_base, p.sq_off.ring_mask);
  sq.ring_entries = *at<std::uint32_t>(sq_base, p.sq_off.ring_entries);

  // The identity map, written once: pushes never touch the index array again.
  if (!(p.flags & IORING_SETUP_NO_SQARRAY)) {
    std::uint32_t* array = at<std::uint32_t>(sq_base, p.sq_off.array);
    for (std::uint32_t i = 0; i < sq.ring_entries; ++i) array[i] = i;
  }

  // Head, tail and flags stay pointers because their values change while the ring runs; the mask
  // and entry count are fixed at setup and were copied.
  sq.head = at<std::uint32_t>(sq_base, p.sq_off.head);
  sq.tail = at<std::uint32_t>(sq_base, p.sq_off.tail);
  sq.flags = at<std::uint32_t>(sq_base, p.sq_off.flags);
  sq.dropped = at<std::uint32_t>(sq_base, p.sq_off.dropped);
  sq.sqes = reinterpret_cast<io_uring_sqe*>(ring.sqe_region_.address());

  CompletionQueue& cq = ring.cq_;
  cq.head = at<std::uint32_t>(cq_base, p.cq_off.head);
  cq.tail = at<std::uint32_t>(cq_base, p.cq_off.tail);
  cq.overflow = at<std::uint32_t>(cq_base, p.cq_off.overflow);
  cq.cqes = at<io_uring_cqe>(cq_base, p.cq_off.cqes);
  cq.flags = at<std::uint32_t>(cq_base, p.cq_off.flags);
  cq.ring_mask = *at<std::uint32_t>(cq_base, p.cq_off.ring_mask);
  cq.ring_entries = *at<std::uint32_t>(cq_base, p.cq_off.ring_entries);
  return ring;
}

void KernelRing::close() {
  // With a single mapping, this also unmaps the completion ring.
  sq_ring_region_.reset();
  sqe_region_.reset();
  cq_ring_region_.reset();
  ring_fd_.reset();
}

}  // namespace uring
