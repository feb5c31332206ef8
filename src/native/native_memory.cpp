/*
 * Ends the process after reporting the size of a failed native allocation.
 */
#include "native/native_memory.h"

#include <cstdio>

namespace uring {

void abort_allocation_failed(std::size_t bytes) {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

}  // namespace uring
