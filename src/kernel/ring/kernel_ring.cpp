/*
 * Builds one io_uring instance and hands it over ready for use. Creation runs in three dependent
 * steps: the setup call fills the parameters with entry counts, features and field offsets, the
 * mapping step derives its lengths from them, and the last step turns the offsets into pointers.
 * The views point into the mappings, so they are usable only while those stay mapped.
 */
#include "kernel/ring/kernel_ring.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

#include "kernel/ring/io_uring_syscalls.h"

namespace uring {
namespace {

// MAP_POPULATE: the first submissions and completions take no page faults.
Result<MappedRegion> map_ring_memory(int ring_fd, std::uint64_t length, off_t offset) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         ring_fd, offset);
  // mmap signals failure with MAP_FAILED, which is not null, so a null check would let it through.
  if (address == MAP_FAILED) return std::unexpected(NativeError::system(errno));
  return MappedRegion(address, length);
}

template <class T>
T* at(char* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(base + offset);
}

// The submission ring ends with its index array, one 32-bit entry index per entry.
constexpr std::uint64_t sq_index_size = sizeof(std::uint32_t);

}  // namespace

Result<KernelRing> KernelRing::create(std::uint32_t entries) {
  KernelRing ring;
  // Every early return releases through ~KernelRing, in its fixed order.
  if (auto set_up = ring.set_up(entries); !set_up) return std::unexpected(set_up.error());
  if (auto mapped = ring.map_regions(); !mapped) return std::unexpected(mapped.error());
  ring.make_views();
  // The views survive the move: they hold addresses inside the mappings, which stay where they are
  // while ownership passes on.
  return ring;
}

Result<void> KernelRing::set_up(std::uint32_t entries) {
  // Zeroed parameters: no polling thread, no clamping, the index array kept.
  const int fd = sys::io_uring_setup(entries, &params_);
  if (fd < 0) return std::unexpected(NativeError::system(errno));
  ring_fd_ = UniqueFd(fd);
  return ok();
}

Result<void> KernelRing::map_regions() {
  const io_uring_params& p = params_;
  const int fd = ring_fd_.get();
  // The lengths follow the counts the kernel wrote back, not the ones requested: asked for 100
  // entries it grants 128, so the index array adds 128 * 4 = 512 bytes to its offset.
  const std::uint64_t sq_ring_size = p.sq_off.array + std::uint64_t{p.sq_entries} * sq_index_size;
  const std::uint64_t cq_ring_size =
      p.cq_off.cqes + std::uint64_t{p.cq_entries} * sizeof(io_uring_cqe);

  auto sqes = map_ring_memory(fd, std::uint64_t{p.sq_entries} * sizeof(io_uring_sqe),
                              IORING_OFF_SQES);
  if (!sqes) return std::unexpected(sqes.error());
  sqe_region_ = std::move(*sqes);

  // With this feature one mapping at the submission offset covers both rings, so it must be as
  // long as the larger of them.
  if (p.features & IORING_FEAT_SINGLE_MMAP) {
    auto both = map_ring_memory(fd, std::max(sq_ring_size, cq_ring_size), IORING_OFF_SQ_RING);
    if (!both) return std::unexpected(both.error());
    sq_ring_region_ = std::move(*both);
    // The null address keeps the shared memory from being unmapped twice and tells make_views to
    // use the submission ring's base; the length still records the completion ring's size.
    cq_ring_region_ = MappedRegion(nullptr, cq_ring_size);
    return ok();
  }
  auto sq_ring = map_ring_memory(fd, sq_ring_size, IORING_OFF_SQ_RING);
  if (!sq_ring) return std::unexpected(sq_ring.error());
  sq_ring_region_ = std::move(*sq_ring);
  auto cq_ring = map_ring_memory(fd, cq_ring_size, IORING_OFF_CQ_RING);
  if (!cq_ring) return std::unexpected(cq_ring.error());
  cq_ring_region_ = std::move(*cq_ring);
  return ok();
}

void KernelRing::make_views() {
  const io_uring_params& p = params_;
  char* sq_base = sq_ring_region_.address();
  // A null completion region shares the submission ring's single mapping.
  char* cq_base = cq_ring_region_.address() ? cq_ring_region_.address() : sq_base;

  SubmissionQueue& sq = sq_;
  // Mask and entry count are fixed after setup and are copied; head, tail and flags change while
  // the ring runs, so the views keep pointers to them.
  sq.ring_mask = *at<std::uint32_t>(sq_base, p.sq_off.ring_mask);
  sq.ring_entries = *at<std::uint32_t>(sq_base, p.sq_off.ring_entries);

  // The identity map, written once: pushes never touch the index array again.
  if (!(p.flags & IORING_SETUP_NO_SQARRAY)) {
    std::uint32_t* array = at<std::uint32_t>(sq_base, p.sq_off.array);
    for (std::uint32_t i = 0; i < sq.ring_entries; ++i) array[i] = i;
  }

  sq.head = at<std::uint32_t>(sq_base, p.sq_off.head);
  sq.tail = at<std::uint32_t>(sq_base, p.sq_off.tail);
  sq.flags = at<std::uint32_t>(sq_base, p.sq_off.flags);
  sq.dropped = at<std::uint32_t>(sq_base, p.sq_off.dropped);
  sq.sqes = reinterpret_cast<io_uring_sqe*>(sqe_region_.address());

  CompletionQueue& cq = cq_;
  cq.head = at<std::uint32_t>(cq_base, p.cq_off.head);
  cq.tail = at<std::uint32_t>(cq_base, p.cq_off.tail);
  cq.overflow = at<std::uint32_t>(cq_base, p.cq_off.overflow);
  cq.cqes = at<io_uring_cqe>(cq_base, p.cq_off.cqes);
  cq.flags = at<std::uint32_t>(cq_base, p.cq_off.flags);
  cq.ring_mask = *at<std::uint32_t>(cq_base, p.cq_off.ring_mask);
  cq.ring_entries = *at<std::uint32_t>(cq_base, p.cq_off.ring_entries);
}

// When both rings share a mapping, the first reset already unmaps the completion ring, and its own
// reset does nothing.
void KernelRing::close() {
  sq_ring_region_.reset();
  sqe_region_.reset();
  cq_ring_region_.reset();
  ring_fd_.reset();
}

}  // namespace uring
