#include "ring/ring_state.h"

#include <sys/eventfd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <variant>

#include "kernel/ring/io_uring_syscalls.h"
#include "kernel/submission/submission_queue.h"
#include "ring/teardown_cancel.h"

namespace uring {

Result<RingState> RingState::create(std::uint32_t entries) {
  auto ring = KernelRing::create(entries);
  if (!ring) return std::unexpected(ring.error());

  UniqueFd event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (event_fd.get() < 0) return std::unexpected(NativeError::system(errno));

  // Locals are released in reverse order on the way out: the eventfd, then the ring.
  const std::int32_t registered_fd = event_fd.get();
  if (sys::io_uring_register(ring->fd(), IORING_REGISTER_EVENTFD, &registered_fd, 1) < 0) {
    return std::unexpected(NativeError::system(errno));
  }

  io_uring_rsrc_register sparse{};
  sparse.nr = direct_descriptor_slots;
  sparse.flags = IORING_RSRC_REGISTER_SPARSE;
  // A kernel without sparse tables still gives a working ring, only without slots.
  const bool slots_registered =
      sys::io_uring_register(ring->fd(), IORING_REGISTER_FILES2, &sparse, sizeof sparse) >= 0;

  return RingState(std::move(*ring), std::move(event_fd),
                   slots_registered ? direct_descriptor_slots : 0);
}

RingState::~RingState() {
  const bool kernel_done = await_completions_for_teardown(kernel, pending);
  eventfd.reset();
  kernel.close();
  read_buffers.release_all();
  if (kernel_done) {
    pending.release_all();
  } else {
    // The kernel may still write into these buffers: keeping them is the only safe
    // choice once it refused to wait.
    new PendingTable(std::move(pending));
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// How long the teardown waits without any completion before it cancels what is left.
constexpr Clock::duration quiet_limit = std::chrono::seconds(1);

unsigned teardown_enter_flags(const KernelRing& ring) {
  unsigned flags = IORING_ENTER_GETEVENTS;
  if (ring.params().flags & IORING_SETUP_SQPOLL) {
    // Orders the tail stores of the cancels before the read of the wakeup flag; the
    // polling thread has the matching full barrier between setting the flag and its last
    // read of the tail, so either it sees the new entries or this read sees the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring.sq().load_flags() & IORING_SQ_NEED_WAKEUP) flags |= IORING_ENTER_SQ_WAKEUP;
  }
  return flags;
}

// One pass: submit what is queued and wait for at least one completion, for at most
// `timeout` where the kernel supports a timeout. Returns 0, or the failing errno.
int enter_and_wait(const KernelRing& ring, Clock::duration timeout) {
  const unsigned flags = teardown_enter_flags(ring);
  const std::uint32_t to_submit = ring.sq().queued();
  int result;
  if (ring.params().features & IORING_FEAT_EXT_ARG) {
    const auto nanoseconds =
        std::max<std::int64_t>(0, std::chrono::nanoseconds(timeout).count());
    __kernel_timespec wait_time{.tv_sec = nanoseconds / 1'000'000'000,
                                .tv_nsec = nanoseconds % 1'000'000'000};
    io_uring_getevents_arg wait{};
    wait.sigmask_sz = sys::kernel_sigset_size;
    wait.ts = reinterpret_cast<std::uintptr_t>(&wait_time);
    result = sys::io_uring_enter(ring.fd(), to_submit, 1, flags | IORING_ENTER_EXT_ARG, &wait,
                                 sizeof wait);
  } else {
    result = sys::io_uring_enter(ring.fd(), to_submit, 1, flags, nullptr,
                                 sys::kernel_sigset_size);
  }
  return result < 0 ? errno : 0;
}

// The state of one teardown wait: what is still to come, and how silent operations are
// being cancelled.
class TeardownWait {
 public:
  TeardownWait(const KernelRing& ring, const PendingTable& pending)
      : ring_(ring), pending_(pending), expected_(pending.size()) {}

  bool run() {
    Clock::time_point quiet_deadline = Clock::now() + quiet_limit;
    while (expected_ > 0) {
      queue_cancels_of_each();
      // The deadline is kept across passes: a signal interrupts a pass, not the count
      // of quiet time.
      const int error = enter_and_wait(ring_, quiet_deadline - Clock::now());
      if (error != 0 && error != EINTR && error != ETIME) return false;
      const std::uint32_t arrived = consume_completions();
      if (arrived >= expected_) return true;
      expected_ -= arrived;
      const Clock::time_point now = Clock::now();
      if (arrived > 0) {
        quiet_deadline = now + quiet_limit;
      } else if (now >= quiet_deadline) {
        // Quiet for a while: something may never complete (a read from a silent pipe).
        cancel_outstanding();
        quiet_deadline = now + quiet_limit;
      }
    }
    return true;
  }

 private:
  // Completions are counted, not delivered. A teardown cancel's result may call for the
  // other way of cancelling; an open nobody reaped leaves a descriptor nobody else
  // can learn, so it is closed here.
  std::uint32_t consume_completions() {
    const CompletionQueue& cq = ring_.cq();
    const std::uint32_t head = cq.load_head();
    const std::uint32_t tail = cq.load_tail();
    for (std::uint32_t i = head; i != tail; ++i) {
      const io_uring_cqe& cqe = cq.entry(i);
      if (cqe.user_data == teardown_user_data) {
        const TeardownCancel next = next_teardown_cancel(mode_, cqe.res);
        if (next != mode_) {
          mode_ = next;
          start_cancels_of_each();
        }
        continue;
      }
      const std::size_t index = pending_.find(cqe.user_data);
      if (index != PendingTable::absent && std::holds_alternative<OpenOp>(pending_.op_at(index)) &&
          cqe.res >= 0) {
        ::close(cqe.res);
      }
    }
    cq.publish_head(tail);
    return tail - head;
  }

  void cancel_outstanding() {
    if (mode_ == TeardownCancel::each) {
      start_cancels_of_each();
      return;
    }
    if (ring_.sq().free_entries() == 0) return;
    // The cancel posts a completion of its own, which is counted too.
    queue_entry(ring_.sq(), teardown_cancel_any_sqe());
    ++expected_;
  }

  // Every record's user_data, each cancelled on its own; records that completed
  // meanwhile just get a cancel that finds nothing.
  void start_cancels_of_each() {
    if (!targets_) {
      target_count_ = pending_.size();
      targets_ = make_heap_array<std::uint64_t>(target_count_);
      std::size_t i = 0;
      pending_.for_each_key([&](std::uint64_t key) { targets_[i++] = key; });
    }
    next_target_ = 0;
  }

  // As many as the submission ring has room for; the rest on later passes.
  void queue_cancels_of_each() {
    while (next_target_ < target_count_ && ring_.sq().free_entries() > 0) {
      queue_entry(ring_.sq(), teardown_cancel_one_sqe(targets_[next_target_++]));
      ++expected_;
    }
  }

  const KernelRing& ring_;
  const PendingTable& pending_;
  std::uint64_t expected_;
  TeardownCancel mode_ = TeardownCancel::any;
  HeapArray<std::uint64_t> targets_;
  std::size_t target_count_ = 0;
  std::size_t next_target_ = 0;
};

}  // namespace

bool await_completions_for_teardown(const KernelRing& ring, const PendingTable& pending) {
  if (pending.size() == 0) return true;
  return TeardownWait(ring, pending).run();
}

}  // namespace uring
