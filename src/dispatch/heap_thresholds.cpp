#include "dispatch/heap_thresholds.h"

#include <cstdlib>
#include <mutex>

namespace uring::dispatch {

namespace {

// glibc takes blocks above its mmap threshold (128 KiB at first) from mmap, and hands
// the top of its heap back to the kernel whenever a free of 64 KiB or more leaves more
// than its trim threshold (twice the mmap threshold) free there. A driver keeps up to a
// slot's worth of 64 KiB buffers in flight and frees them in the order their owners
// drop them, so with the first thresholds nearly every free of one trims the heap and
// the next read faults its pages in again: 5 page faults and a trim per 64 KiB file,
// half the speed of the same reads without them.
//
// glibc raises both thresholds by itself the first time a block it took from mmap is
// freed: to that block's size, and twice that. So the driver frees one such block once,
// sized for 256 buffers of 64 KiB in flight (16 MiB of trim threshold): the heap is then
// as any program's that has read an 8 MiB file. Where thresholds were set by hand
// (mallopt, MALLOC_*_ environment variables, tunables) glibc keeps them, and this is a
// plain mmap and munmap.
constexpr std::size_t kFreedBlock = std::size_t{8} << 20;

}  // namespace

void settle_heap_thresholds() noexcept {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    // Through a volatile pointer: a malloc freed unused may otherwise be left out.
    void* volatile block = std::malloc(kFreedBlock);
    std::free(block);
  });
#endif
}

}  // namespace uring::dispatch
