#include "module/thread_identity.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace uring {
namespace {

std::atomic<std::uint64_t> last_thread_id{0};
thread_local std::uint64_t this_thread_id = 0;

std::uint64_t fresh_thread_id() {
  // Relaxed: only uniqueness matters, which the atomic increment gives on its own; the
  // number publishes nothing, so there is no other side to pair with.
  return last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Runs in the child, on the only thread it has, before it returns from fork.
void renumber_forked_thread() { this_thread_id = fresh_thread_id(); }

}  // namespace

std::uint64_t current_thread_id() {
  if (this_thread_id == 0) this_thread_id = fresh_thread_id();
  return this_thread_id;
}

void install_fork_renumbering() {
  static std::once_flag installed;
  std::call_once(installed, [] { ::pthread_atfork(nullptr, nullptr, renumber_forked_thread); });
}

}  // namespace uring
