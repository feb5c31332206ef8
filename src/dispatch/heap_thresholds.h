// settle_heap_thresholds(): glibc's heap moved once to the state it reaches by itself
// in a program that has freed a large block, so that many whole-file buffers in flight
// are not handed back to the kernel and faulted in again, file after file.
#pragma once

namespace uring::dispatch {

void settle_heap_thresholds() noexcept;

}  // namespace uring::dispatch
