// Identifiers of the calling thread that are never reused within a process.
#pragma once

#include <cstdint>

namespace uring {

// The calling thread's identifier: drawn from a process-wide counter the first time a
// thread asks, so a later thread never inherits the number of one that exited. A forked
// child's thread gets a fresh number too, so objects the child inherited from its parent
// never recognise it as their owner and it cannot touch the rings it shares with the
// parent.
std::uint64_t current_thread_id();

// Arranges for forked children to renumber their thread; idempotent.
void install_fork_renumbering();

}  // namespace uring
