#include <unistd.h>

#include <cstdint>

#include "completion/eventfd.h"

namespace uring {

// Any outcome but a full 8-byte read ends the loop: normally EAGAIN from the empty,
// non-blocking counter. A counter bumped between two reads is simply read again.
Result<std::monostate> drain_eventfd(const RingState& ring) {
  std::uint64_t counter;
  while (::read(ring.eventfd.get(), &counter, sizeof counter) == sizeof counter) {
  }
  return std::monostate{};
}

}  // namespace uring
